// The loopback pair over real sockets: its ends are joined to each other, both send small
// writes at once, and the listener that paired them is gone once the pair exists.
#include "pkg/loopback/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace vexlo::loopback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class LoopbackTest : public ::testing::Test {
protected:
  // Runs ConnLoopback to its end within a bound; empty if it never finished.
  std::optional<Result<LoopbackPair>> make_pair() {
    std::optional<Result<LoopbackPair>> out;
    asio::co_spawn(
        io_, [&out]() -> asio::awaitable<void> { out.emplace(co_await ConnLoopback()); },
        asio::detached);
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    return out;
  }

  asio::io_context io_;
};

// Bytes written on one end, read on the other.
std::string carry(tcp::socket& from, tcp::socket& to, const std::string& text) {
  asio::write(from, asio::buffer(text));
  std::string got(text.size(), '\0');
  asio::read(to, asio::buffer(got));
  return got;
}

TEST_F(LoopbackTest, EndsAreJoinedToEachOtherAndSendAtOnce) {
  auto pair = make_pair();
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE(pair->ok()) << pair->error().text();
  tcp::socket& switch_end = pair->value().switch_end;
  tcp::socket& relay_end = pair->value().relay_end;

  EXPECT_EQ(switch_end.local_endpoint(), relay_end.remote_endpoint());
  EXPECT_EQ(relay_end.local_endpoint(), switch_end.remote_endpoint());
  EXPECT_EQ(relay_end.local_endpoint().address(), asio::ip::address_v4::loopback());
  EXPECT_EQ(carry(switch_end, relay_end, "to the relay"), "to the relay");
  EXPECT_EQ(carry(relay_end, switch_end, "to the switch"), "to the switch");

  for (tcp::socket* end : {&switch_end, &relay_end}) {
    tcp::no_delay no_delay;
    end->get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
  }
}

TEST_F(LoopbackTest, ListenerIsClosedOnceThePairIsMade) {
  auto pair = make_pair();
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE(pair->ok()) << pair->error().text();

  // The accepted end shares the listener's port; nobody may connect to it any more.
  const tcp::endpoint listened_on = pair->value().relay_end.local_endpoint();
  tcp::socket intruder(io_);
  boost::system::error_code ec;
  intruder.connect(listened_on, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

} // namespace
} // namespace vexlo::loopback
