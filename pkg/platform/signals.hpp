// Console signals, as one small interface per operating system.
//
// Linux delivers SIGINT and SIGTERM. Windows delivers console control events
// on a thread of its own: Ctrl+C and Ctrl+Break count as interrupt; closing the
// console window, logging off and shutting down count as terminate. For those
// the system ends the process as soon as the handler returns, so the Windows
// handler blocks until the process exits on its own (after the hotspot is put
// back) or the system's time limit runs out.
//
// Signals reach the program through a queue with room for one: further
// signals that arrive while the first is being handled are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

namespace vexlo::platform {

/// What the user asked for.
enum class Signal {
  interrupt, ///< Ctrl+C, Ctrl+Break, SIGINT
  terminate, ///< window closed, log-off, shut-down, SIGTERM
};

/// Watches interrupt and terminate from construction on; while it lives they
/// no longer end the process by themselves.
class SignalWatcher {
public:
  /// Registers for the signals; they are delivered on `io`'s thread.
  explicit SignalWatcher(boost::asio::io_context& io);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  /// Waits for the first signal in the queue.
  boost::asio::awaitable<Signal> wait();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vexlo::platform
