// vexlo-tap: joins a Linux TAP interface to the gateway as one simulated device.
#include "pkg/base/console.hpp"
#include "tools/vexlo-tap/options.hpp"
#include "tools/vexlo-tap/session.hpp"

#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  using vexlo::console::err;
  // A reader that went away must not end the run halfway through a line.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command = vexlo::tap::parse_command_line(args);
    if (!command) {
      err("vexlo-tap: " + command.error().text() + "\nTry 'vexlo-tap --help'.\n");
      return 2;
    }
    if (command->help) {
      vexlo::console::out(vexlo::tap::usage_text());
      return 0;
    }
    if (vexlo::Status status = vexlo::tap::run(command->options); !status) {
      err("vexlo-tap: " + status.error().text() + "\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    err(std::string("vexlo-tap: internal error: ") + e.what() + "\n");
  } catch (...) {
    err("vexlo-tap: internal error\n");
  }
  return 1;
}
