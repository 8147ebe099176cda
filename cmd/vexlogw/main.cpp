// vexlogw: connects a simulated device in a web page to a network.
#include "cmd/vexlogw/root_command.hpp"
#include "pkg/base/console.hpp"

#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" alone, as on every other system; the C runtime's text
  // mode would turn each into "\r\n" in files and pipes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (vexlo::Status status = vexlo::execute(args); !status) {
    vexlo::console::err(status.error().text() + "\n");
    return 1;
  }
  return 0;
}
