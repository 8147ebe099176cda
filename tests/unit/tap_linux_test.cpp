// The Linux frame device over a SOCK_SEQPACKET pair (which keeps frame
// boundaries as a TAP descriptor does), and the texts of its open errors.
#include "pkg/platform/tap.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture that hands one end of a SOCK_SEQPACKET pair to the frame device and keeps the other end
// as `peer_`, so each test plays the far side with plain ::read and ::write on `peer_`.
class FrameDeviceTest : public testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    // The pair is nonblocking, so the test's own ::read on `peer_` returns -1 instead of hanging
    // when the device wrote nothing.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // Only `peer_` is closed in TearDown; fds[0] is given to the device and never closed by the
    // fixture.
    device_ = vexlo::platform::frame_device_from_fd(io_, fds[0], "vexlo0");
    peer_ = fds[1];
  }
  void TearDown() override {
    // The peer-gone test sets `peer_` to -1 after closing it, which stops a second close here.
    if (peer_ >= 0) ::close(peer_);
  }

  /// Starts a read on the device; its outcome lands in `got`.
  void start_read(std::optional<vexlo::Result<std::size_t>>& got, Bytes& buffer,
                  vexlo::platform::ReadStop& stop) {
    // The coroutine captures `got`, `buffer` and `stop` by reference, so they must outlive the
    // io_context runs that follow; being detached, its outcome is seen only through `got`.
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          got.emplace(co_await device_->read(buffer, stop));
        },
        boost::asio::detached);
  }

  // Runs the io_context for up to 20 slices of 5 ms, about 100 ms in all; restart() is needed
  // because run_for leaves the context stopped once it runs out of work, and a later slice would
  // otherwise do nothing.
  void run_a_while() {
    for (int i = 0; i < 20; ++i) {
      if (io_.stopped()) io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
  }

  boost::asio::io_context io_;
  std::unique_ptr<vexlo::platform::TapDevice> device_;
  int peer_ = -1;
};

TEST_F(FrameDeviceTest, FramesKeepTheirBoundariesBothWays) {
  // The two frames differ in size, so a read that merged or split them would show up in the
  // returned length.
  const Bytes a(60, 0x11), b(1514, 0x22);
  ASSERT_EQ(::write(peer_, a.data(), a.size()), 60);
  ASSERT_EQ(::write(peer_, b.data(), b.size()), 1514);
  // The buffer is larger than either frame, so a shorter result can come only from the frame
  // boundary.
  Bytes buffer(65536);
  // One read per frame: with both frames queued, the first read must return exactly 60 bytes and
  // the second 1514.
  for (const Bytes* expected : {&a, &b}) {
    vexlo::platform::ReadStop stop;
    std::optional<vexlo::Result<std::size_t>> got;
    start_read(got, buffer, stop);
    run_a_while();
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(got->value())), *expected);
  }
  bool written = false;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { written = (co_await device_->write(a)).ok(); },
      boost::asio::detached);
  run_a_while();
  EXPECT_TRUE(written);
  Bytes in(100);
  // A 100-byte read on the peer returning 60 shows the device's write reached the other end as one
  // frame.
  EXPECT_EQ(::read(peer_, in.data(), in.size()), 60);
}

TEST_F(FrameDeviceTest, AbandonedReadTakesNoFrame) {
  Bytes buffer(2048);
  vexlo::platform::ReadStop stop;
  std::optional<vexlo::Result<std::size_t>> abandoned;
  start_read(abandoned, buffer, stop);
  run_a_while();
  // No frame has been written yet, so the read is still pending.
  ASSERT_FALSE(abandoned); // still waiting
  // The stop is requested before the frame arrives; the frame written next must not be consumed by
  // this read, which completes with an error instead.
  stop.request();
  const Bytes frame(42, 0x33);
  ASSERT_EQ(::write(peer_, frame.data(), frame.size()), 42);
  run_a_while();
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(abandoned->ok());

  // A new ReadStop is used because the old one has already been requested; this read must receive
  // the 42-byte frame the abandoned read left in place.
  vexlo::platform::ReadStop fresh;
  std::optional<vexlo::Result<std::size_t>> next;
  start_read(next, buffer, fresh);
  run_a_while();
  ASSERT_TRUE(next && next->ok());
  EXPECT_EQ(next->value(), 42u);
}

TEST_F(FrameDeviceTest, ClosedDeviceFailsAndClosesTwiceQuietly) {
  Bytes buffer(2048);
  vexlo::platform::ReadStop stop;
  std::optional<vexlo::Result<std::size_t>> pending;
  start_read(pending, buffer, stop);
  run_a_while();
  // Closing twice must succeed both times; the read left pending from before must then complete
  // with an error.
  EXPECT_TRUE(device_->close().ok());
  EXPECT_TRUE(device_->close().ok());
  run_a_while();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->ok());
}

// Closing the peer end makes the device's socket hit end of file; the read must end with an error
// rather than report a zero-length frame.
TEST_F(FrameDeviceTest, PeerGoneEndsTheReadInsteadOfYieldingEmptyFrames) {
  ::close(std::exchange(peer_, -1));
  Bytes buffer(2048);
  vexlo::platform::ReadStop stop;
  std::optional<vexlo::Result<std::size_t>> got;
  start_read(got, buffer, stop);
  run_a_while();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok());
}

// Each text is checked only for the listed substrings, not for equality, so wording around them
// may change; the EBUSY case checks only its hint.
TEST(TapErrors, TextsSayWhatToDo) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {vexlo::platform::tun_open_error(ENOENT),
       {"cannot open /dev/net/tun: No such file or directory", "load the tun module"}},
      {vexlo::platform::tun_open_error(EACCES),
       {"cannot open /dev/net/tun: Permission denied", "permission refused"}},
      {vexlo::platform::tun_attach_error("vexlo0", EPERM),
       {"cannot attach to or create TAP interface vexlo0: Operation not permitted",
        "ip tuntap add dev vexlo0 mode tap user $USER"}},
      {vexlo::platform::tun_attach_error("vexlo0", EBUSY), {"another program holds it"}},
  };
  for (const auto& c : cases)
    for (const auto& part : c.parts)
      EXPECT_NE(c.text.find(part), std::string::npos) << c.text << " lacks " << part;
}

} // namespace
