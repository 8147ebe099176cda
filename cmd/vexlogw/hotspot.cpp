#include "cmd/vexlogw/hotspot.hpp"

#include "cmd/vexlogw/hotspot_runner.hpp"
#include "pkg/base/console.hpp"
#include "pkg/control/white_space.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexlo {

namespace {

constexpr std::size_t max_ssid_bytes = 32;
constexpr std::size_t min_pass_bytes = 8;
constexpr std::size_t max_pass_bytes = 63;

/// The first three "|"-separated fields of `line` and the rest, if it has
/// that many.
struct ResultFields {
  std::string_view status, state, ssid, pass;
};

std::optional<ResultFields> split_result(std::string_view line) {
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    part = line.substr(0, bar);
    line.remove_prefix(bar + 1);
  }
  return ResultFields{parts[0], parts[1], parts[2], line};
}

} // namespace

Hotspot::Hotspot(ScriptRunner run, LinePrinter print)
    : run_(std::move(run)), print_(std::move(print)) {}

Hotspot::~Hotspot() {
  worker_.join();
}

boost::asio::awaitable<controlReply> Hotspot::start(std::string ssid, std::string pass) {
  controlReply reply;
  reply.Type = "qarn-hotspot";
  reply.Ssid = ssid;
  const std::string name(trim_white_space(ssid));
  if (name.empty() || name.size() > max_ssid_bytes) {
    reply.Error = "BAD_SSID";
    co_return reply;
  }
  if (pass.size() < min_pass_bytes || pass.size() > max_pass_bytes) {
    reply.Error = "BAD_PASSWORD";
    co_return reply;
  }
  // Jobs are coroutines with their arguments by value, not capturing
  // lambdas: the arguments then live in the job's own frame.
  co_return co_await boost::asio::co_spawn(
      worker_, start_job(std::move(ssid), name, std::move(pass)), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> Hotspot::stop() {
  co_await boost::asio::co_spawn(worker_, stop_job(), boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> Hotspot::active() {
  co_return co_await boost::asio::co_spawn(worker_, active_job(), boost::asio::use_awaitable);
}

boost::asio::awaitable<controlReply> Hotspot::start_job(std::string ssid, std::string name,
                                                        std::string pass) {
  co_return start_locked(ssid, name, pass);
}

boost::asio::awaitable<void> Hotspot::stop_job() {
  stop_locked();
  co_return;
}

boost::asio::awaitable<bool> Hotspot::active_job() {
  co_return active_;
}

controlReply Hotspot::start_locked(const std::string& ssid, std::string_view name,
                                   const std::string& pass) {
  controlReply reply;
  reply.Type = "qarn-hotspot";
  reply.Ssid = ssid;
  const ScriptResult result = run_("start", name, pass);
  if (result.error) {
    reply.Error = result.error->text();
    return reply;
  }
  const std::string_view output = trim_white_space(result.output);
  const auto fields = split_result(output);
  if (!fields || fields->status != "OK") {
    reply.Error = output;
    return reply;
  }
  // Only the first switch saves: later ones would report the gateway's own
  // settings, and the page must get back what was there before the gateway.
  if (!active_) {
    wasOn_ = fields->state == "On";
    prevSsid_ = fields->ssid;
    prevPass_ = fields->pass;
  }
  active_ = true;
  reply.Ok = true;
  reply.Address = hotspot_address;
  std::string line = "Hotspot \"";
  line += name;
  line += "\" is on \u2014 join it from your phone and open http://";
  line += hotspot_address;
  line += ":9080\n";
  print_(line);
  return reply;
}

void Hotspot::stop_locked() {
  if (!active_) return;
  const ScriptResult result = run_(wasOn_ ? "restore-on" : "restore-off", prevSsid_, prevPass_);
  if (result.error) {
    std::string line = "Could not restore the previous hotspot settings: ";
    line += result.error->text();
    line += '\n';
    print_(line);
  } else {
    print_("Hotspot settings restored.\n");
  }
  // Not retried: a restore that failed once would most likely fail again,
  // and every later disconnect would run it anew.
  active_ = false;
}

Hotspot& hotspot() {
  static Hotspot* const instance = new Hotspot(runHotspotScript, console::out);
  return *instance;
}

boost::asio::awaitable<controlReply> startHotspot(std::string ssid, std::string pass) {
  return hotspot().start(std::move(ssid), std::move(pass));
}

boost::asio::awaitable<void> stopHotspot() {
  return hotspot().stop();
}

} // namespace vexlo
