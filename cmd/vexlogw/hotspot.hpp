// The process-wide hotspot state.
//
// Pages may switch the computer's mobile hotspot on with a name and
// passphrase of their choosing; the gateway remembers what was configured
// before its first switch and puts that back on a stop request, when any
// page disconnects, and when it is stopped by a signal.
//
// Every start and stop runs the hotspot script, which takes seconds and
// blocks. They run one at a time on a worker thread of their own, in the
// order they were asked for: that queue is the hotspot lock. Callers on the
// network thread await the result and never block it; a stop that arrives
// while a start runs waits its turn, then puts back what that start saved.
#pragma once

#include "cmd/vexlogw/control.hpp"
#include "pkg/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo {

/// What one run of the hotspot script gave: its whole output, trimmed, and
/// the error of a failed run or of an "ERR|" result line.
struct ScriptResult {
  std::string output;         ///< trimmed combined output
  std::optional<Error> error; ///< set when the run failed or reported an error
};

/// Runs the hotspot script with an action, a network name and a passphrase,
/// and blocks until it has ended.
using ScriptRunner = std::function<ScriptResult(std::string_view action, std::string_view ssid,
                                                std::string_view pass)>;

/// Writes one console line (the caller's text ends with its line break).
using LinePrinter = std::function<void(std::string_view)>;

/// The address of the computer on its own hotspot network; it is fixed by
/// the system, so it is reported, not looked up.
inline constexpr std::string_view hotspot_address = "192.168.137.1";

/// The hotspot state, its lock and the worker thread that runs the script.
class Hotspot {
public:
  /// A state in which the gateway has changed nothing yet.
  Hotspot(ScriptRunner run, LinePrinter print);
  /// Waits for the runs already asked for, then ends the worker.
  ~Hotspot();
  Hotspot(const Hotspot&) = delete;
  Hotspot& operator=(const Hotspot&) = delete;

  /// Switches the hotspot on with `ssid` (trimmed here) and `pass` (as is).
  /// A name or passphrase out of bounds is refused at once, without a run.
  boost::asio::awaitable<controlReply> start(std::string ssid, std::string pass);

  /// Puts the settings from before the first switch back, if the gateway
  /// has switched the hotspot; otherwise does nothing.
  boost::asio::awaitable<void> stop();

  /// Whether the gateway has switched the hotspot and not yet put it back.
  /// Read through the lock, so it waits for runs asked for earlier.
  boost::asio::awaitable<bool> active();

private:
  // The jobs that run on the worker, one at a time.
  boost::asio::awaitable<controlReply> start_job(std::string ssid, std::string name,
                                                 std::string pass);
  boost::asio::awaitable<void> stop_job();
  boost::asio::awaitable<bool> active_job();
  controlReply start_locked(const std::string& ssid, std::string_view name,
                            const std::string& pass);
  void stop_locked();

  ScriptRunner run_;
  LinePrinter print_;
  boost::asio::thread_pool worker_{1};
  // Touched only by jobs on the worker.
  bool active_ = false;
  std::string prevSsid_;
  std::string prevPass_;
  bool wasOn_ = false;
};

/// The process's hotspot state, made on first use and never freed, so that a
/// signal may end the process while a run is still going.
Hotspot& hotspot();

/// `hotspot().start(ssid, pass)`.
boost::asio::awaitable<controlReply> startHotspot(std::string ssid, std::string pass);

/// `hotspot().stop()`. Safe to call from several tasks at once.
boost::asio::awaitable<void> stopHotspot();

} // namespace vexlo
