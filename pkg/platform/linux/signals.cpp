#include "pkg/platform/signals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace vexlo::platform {

struct SignalWatcher::Impl {
  explicit Impl(boost::asio::io_context& io) : set(io, SIGINT, SIGTERM) {}
  boost::asio::signal_set set;
};

SignalWatcher::SignalWatcher(boost::asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
SignalWatcher::~SignalWatcher() = default;

boost::asio::awaitable<Signal> SignalWatcher::wait() {
  // The signal set queues each signal number once while nobody waits, which
  // is the queue of one that the rest of the program expects.
  for (;;) {
    auto [ec, number] =
        co_await impl_->set.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return number == SIGTERM ? Signal::terminate : Signal::interrupt;
    if (ec == boost::asio::error::operation_aborted) co_return Signal::terminate;
  }
}

} // namespace vexlo::platform
