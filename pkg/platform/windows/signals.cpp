// Console control events as interrupt and terminate.
//
// The system calls the handler on a thread it starts for each event, not on
// the network thread. The handler puts the event into a channel with room for
// one; the channel hands it to the coroutine waiting on the io_context's
// thread, or keeps it until one waits. When the room is taken, later events
// are dropped, so a second Ctrl+C cannot cut the hotspot restore short.
//
// For close, log-off and shut-down the system ends the process as soon as the
// handler returns. The handler therefore holds on to the system's thread so
// that the program gets the system's whole grace period to put the hotspot
// back; the program then ends the process itself, which ends the held thread
// with it.
#include "pkg/platform/signals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <mutex>
#include <optional>

#include <windows.h>

namespace vexlo::platform {
namespace {

using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Signal)>;

// Longer than any grace period the system grants (5 s after a window is
// closed, up to 20 s at log-off and shut-down); the system ends the process
// first, so this bound only matters if it somehow does not.
constexpr DWORD terminate_hold_ms = 30'000;

// The handler takes no context argument, so it finds the live watcher's
// channel here. The mutex keeps a watcher from going away while the handler
// is sending to its channel.
struct Slot {
  std::mutex mutex;
  Channel* channel = nullptr;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

std::optional<Signal> classify(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
    return Signal::interrupt;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    return Signal::terminate;
  default:
    return std::nullopt;
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  const auto signal = classify(event);
  // Events we do not know go on to the next handler (in the end the system's
  // own, which ends the process).
  if (!signal) return FALSE;
  {
    std::lock_guard lock(slot().mutex);
    if (slot().channel == nullptr) return FALSE;
    // A full channel refuses the event, which is how further events drop.
    slot().channel->try_send(boost::system::error_code{}, *signal);
  }
  if (*signal == Signal::terminate) Sleep(terminate_hold_ms);
  return TRUE;
}

} // namespace

struct SignalWatcher::Impl {
  explicit Impl(boost::asio::io_context& io) : channel(io, 1) {}
  Channel channel;
};

SignalWatcher::SignalWatcher(boost::asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {
  {
    std::lock_guard lock(slot().mutex);
    slot().channel = &impl_->channel;
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

SignalWatcher::~SignalWatcher() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    std::lock_guard lock(slot().mutex);
    if (slot().channel == &impl_->channel) slot().channel = nullptr;
  }
  impl_->channel.cancel();
}

boost::asio::awaitable<Signal> SignalWatcher::wait() {
  auto [ec, signal] =
      co_await impl_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Only a watcher that goes away while waited on cancels the channel; that
  // reads as terminate, as it does on Linux.
  if (ec) co_return Signal::terminate;
  co_return signal;
}

} // namespace vexlo::platform
