// The bridge backend between pages on loopback sockets and a stand-in
// adapter: a SOCK_SEQPACKET socket pair, which keeps frame boundaries as a
// TAP descriptor does, driven through the Linux device code.
#include "cmd/vexlogw/water_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <set>

namespace {

using boost::asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// 2023-11-14 22:13:20.123456 UTC
constexpr auto capture_time = std::chrono::system_clock::time_point(
    std::chrono::seconds(1700000000) + std::chrono::microseconds(123456));

// The connect completes through the listen backlog before accept runs. The acceptor closes on
// return while both sockets stay open.
std::pair<tcp::socket, tcp::socket> socket_pair(boost::asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket dialled(io);
  dialled.connect(acceptor.local_endpoint());
  return {std::move(dialled), acceptor.accept()};
}

/// A masked client frame, FIN set.
Bytes client_frame(std::uint8_t opcode, const Bytes& payload) {
  // The first byte is FIN plus the opcode. Client frames are masked, so the length byte always
  // carries 0x80.
  Bytes out{static_cast<std::uint8_t>(0x80 | opcode)};
  // Lengths below 126 fit the length byte. Up to 65535 take 126 and two big-endian bytes, so 9014
  // gives 0x23 0x36, and larger ones take 127 and eight bytes.
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
  }
  // A fixed key, XORed over the payload by position mod 4.
  const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(payload[i] ^ key[i % 4]);
  return out;
}

/// An Ethernet frame of `size` bytes whose payload starts with `tag`.
Bytes ether(std::size_t size, std::uint8_t tag) {
  // size must exceed 14. Byte 14, the first after the 14-byte Ethernet header, carries the tag so
  // tests can tell frames apart.
  Bytes f(size);
  for (std::size_t i = 0; i < size; ++i)
    f[i] = static_cast<std::uint8_t>(i * 7 + tag);
  f[14] = tag;
  return f;
}

void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An absent file yields an empty vector, which the size checks treat as wrong.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

/// One page: its socket, the gateway's connection and whether its
/// `HandleConnection` returned.
struct Page {
  Page(tcp::socket page_side, tcp::socket gateway_side, std::string remote)
      : socket(std::move(page_side)), conn(std::move(gateway_side), std::move(remote)) {}
  tcp::socket socket;
  vexlo::ws::Connection conn;
  bool finished = false;
  Bytes received; // raw bytes from the gateway, frames parsed off the front
};

class BridgeTest : public testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    // SEQPACKET keeps each write one record, as a TAP descriptor gives one frame per read. fds[0]
    // becomes the device, and fds[1] stays with the test as the adapter.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    device_fd_ = fds[0];
    adapter_.assign(fds[1]);
    // The pid and test name keep runs and tests off one file. '/' from parameterized names is
    // replaced so the name stays a single path element.
    std::string name = "vexlo-bridge-";
    name += std::to_string(::getpid());
    name += '-';
    name += testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    name += ".pcap";
    capture_ = fs::temp_directory_path() / name;
    // A file left from an earlier run would upset the size and existence checks.
    fs::remove(capture_);
  }

  void TearDown() override {
    fs::remove(capture_);
    // device_fd_ is still set only when no backend took it.
    if (device_fd_ >= 0) ::close(device_fd_);
  }

  /// A backend whose adapter is the socket pair's device end.
  std::unique_ptr<vexlo::WaterBackend> make_backend(vexlo::WaterBackend::DeviceOpener open = {}) {
    if (!open) {
      open = [this](boost::asio::io_context& io)
          -> vexlo::Result<std::unique_ptr<vexlo::platform::TapDevice>> {
        // exchange hands the descriptor over once and leaves -1, so TearDown never closes what the
        // device now owns.
        const int fd = std::exchange(device_fd_, -1);
        return vexlo::platform::frame_device_from_fd(io, fd, "vexlo0");
      };
    }
    // The fixed clock makes capture records byte-exact.
    return std::make_unique<vexlo::WaterBackend>(config_, std::move(open),
                                                 [] { return capture_time; });
  }

  /// Sets up `backend_` with the capture file on.
  void start(bool capture = true) {
    if (capture) config_.CaptureFile = capture_.string();
    backend_ = make_backend();
    ASSERT_TRUE(backend_->Setup(ctx_).ok());
  }

  Page& connect(std::string remote = "127.0.0.1:54321") {
    auto [page_side, gateway_side] = socket_pair(io_);
    // pages_ is a std::list so that the returned Page& and the one captured below stay valid as
    // more pages are added.
    Page& page = pages_.emplace_back(std::move(page_side), std::move(gateway_side), remote);
    boost::asio::co_spawn(io_, backend_->HandleConnection(ctx_, page.conn, remote),
                          [&page](std::exception_ptr, vexlo::Status) { page.finished = true; });
    return page;
  }

  template <class Pred> void run_until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the io_context stopped once it runs out of work, and a stopped io_context
      // must be restarted before it runs again.
      if (io_.stopped()) io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
  }

  /// Lets the loop settle: anything already under way happens.
  void settle() {
    // About 100 ms in 5 ms slices.
    for (int i = 0; i < 20; ++i) {
      if (io_.stopped()) io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
  }

  void send_from_adapter(const Bytes& frame) {
    ASSERT_EQ(::write(adapter_.native_handle(), frame.data(), frame.size()),
              static_cast<ssize_t>(frame.size()));
  }

  /// The next frame the adapter got, or nothing within 5 s.
  std::optional<Bytes> adapter_frame() {
    // The buffer is larger than any test frame, including the 9014-byte one, since a SEQPACKET
    // read shorter than the record would cut it.
    Bytes buffer(70000);
    std::optional<Bytes> out;
    bool done = false;
    adapter_.async_read_some(boost::asio::buffer(buffer), [&](auto ec, std::size_t n) {
      if (!ec) out = Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      done = true;
    });
    run_until([&] { return done; });
    // On timeout the read is cancelled and the loop runs again, so its handler, which writes these
    // locals, finishes before they go away.
    if (!done) adapter_.cancel();
    run_until([&] { return done; });
    return out;
  }

  /// Starts reading everything the gateway sends to `page`.
  void collect(Page& page) {
    // The shared buffer rides in the handler and outlives this call while reads re-arm. Reading
    // stops at the first error, such as a close.
    auto buffer = std::make_shared<std::array<std::uint8_t, 4096>>();
    page.socket.async_read_some(
        boost::asio::buffer(*buffer), [this, &page, buffer](auto ec, std::size_t n) {
          if (ec) return;
          page.received.insert(page.received.end(), buffer->begin(),
                               buffer->begin() + static_cast<std::ptrdiff_t>(n));
          collect(page);
        });
  }

  /// Takes whole binary frames off the front of what `page` received.
  static std::vector<Bytes> frames_of(Page& page) {
    std::vector<Bytes> out;
    Bytes& in = page.received;
    for (;;) {
      if (in.size() < 2) break;
      // Server frames are unmasked, so the payload follows the length directly. Only the 7-bit and
      // 126 forms are read, covering up to 65535 bytes; a 60-byte frame reads 0x82 0x3c with head
      // 2.
      std::size_t length = in[1] & 0x7f, head = 2;
      if (length == 126) {
        if (in.size() < 4) break;
        length = (std::size_t{in[2]} << 8) | in[3];
        head = 4;
      }
      // An incomplete frame stays in received for the next call.
      if (in.size() < head + length) break;
      EXPECT_EQ(in[0], 0x82);
      out.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(head),
                       in.begin() + static_cast<std::ptrdiff_t>(head + length));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(head + length));
    }
    return out;
  }

  // io_ is declared first so it is destroyed last, after the descriptor, backend and sockets that
  // use it.
  boost::asio::io_context io_;
  vexlo::Context ctx_{io_};
  vexlo::Configuration config_;
  int device_fd_ = -1;
  boost::asio::posix::stream_descriptor adapter_{io_};
  fs::path capture_;
  std::unique_ptr<vexlo::WaterBackend> backend_;
  std::list<Page> pages_;
};

TEST_F(BridgeTest, OneFrameEachWayLeavesHeaderAndTwoRecords) {
  start();
  Page& page = connect();
  collect(page);
  const Bytes out = ether(60, 1), in = ether(42, 2);
  boost::asio::write(page.socket, boost::asio::buffer(client_frame(2, out)));
  EXPECT_EQ(adapter_frame(), out);
  send_from_adapter(in);
  std::vector<Bytes> got;
  run_until([&] {
    for (auto& f : frames_of(page))
      got.push_back(f);
    return !got.empty();
  });
  ASSERT_EQ(got, std::vector<Bytes>{in});

  Bytes expected{0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0,    0,    0,    0,
                 0,    0,    0,    0,    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  // Each record holds the seconds and microseconds of the fixed clock, then captured and original
  // length (both the whole frame), all little-endian 32-bit, then the frame. Records follow the
  // order frames passed, outgoing first.
  for (const Bytes* frame : {&out, &in}) {
    put_le32(expected, 1700000000);
    put_le32(expected, 123456);
    put_le32(expected, static_cast<std::uint32_t>(frame->size()));
    put_le32(expected, static_cast<std::uint32_t>(frame->size()));
    expected.insert(expected.end(), frame->begin(), frame->end());
  }
  EXPECT_EQ(read_file(capture_), expected);
}

TEST_F(BridgeTest, SecondStartEmptiesTheCaptureFile) {
  {
    std::ofstream old(capture_, std::ios::binary);
    // An old longer file must be emptied, not appended to.
    old << std::string(300, 'x');
  }
  start();
  const Bytes file = read_file(capture_);
  ASSERT_EQ(file.size(), 24u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0xd4, 0xc3, 0xb2, 0xa1}));
}

TEST_F(BridgeTest, WithoutCaptureNothingIsWritten) {
  start(false);
  Page& page = connect();
  const Bytes out = ether(60, 3);
  boost::asio::write(page.socket, boost::asio::buffer(client_frame(2, out)));
  EXPECT_EQ(adapter_frame(), out);
  // SetUp removed any old file, and no capture was set.
  EXPECT_FALSE(fs::exists(capture_));
}

class BridgeFrameSize : public BridgeTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(BridgeFrameSize, AdapterFrameReachesThePageWhole) {
  start();
  Page& page = connect();
  collect(page);
  const Bytes frame = ether(GetParam(), 4);
  send_from_adapter(frame);
  std::vector<Bytes> got;
  run_until([&] {
    for (auto& f : frames_of(page))
      got.push_back(f);
    return !got.empty();
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame);
  const Bytes file = read_file(capture_);
  // After the 24-byte header and one 16-byte record header, the frame starts at offset 40.
  ASSERT_EQ(file.size(), 24 + 16 + frame.size());
  EXPECT_EQ(Bytes(file.begin() + 40, file.end()), frame);
}

// 1514: a full standard frame; 9014: a jumbo frame, which a 1514-byte buffer
// would have cut.
INSTANTIATE_TEST_SUITE_P(Sizes, BridgeFrameSize, testing::Values(60, 1514, 9014));

TEST_F(BridgeTest, TextMessagesArePrintedInDecimalAndGoNowhere) {
  start();
  Page& page = connect();
  collect(page);
  // Capture starts before the writes so both printed lines are caught.
  testing::internal::CaptureStdout();
  boost::asio::write(page.socket, boost::asio::buffer(client_frame(1, {'h', 'i'})));
  boost::asio::write(page.socket, boost::asio::buffer(client_frame(1, {})));
  const Bytes frame = ether(60, 5);
  boost::asio::write(page.socket, boost::asio::buffer(client_frame(2, frame)));
  // The text messages came first, so once the binary one is through they
  // were handled.
  const auto got = adapter_frame();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, frame);
  // 'h' and 'i' print as 104 and 105, and the empty message as [].
  EXPECT_EQ(out, "[127.0.0.1:54321] Incoming message: [104 105]\n"
                 "[127.0.0.1:54321] Incoming message: []\n");
  EXPECT_TRUE(page.received.empty()); // no replies
  // Only the binary frame was captured, not the text messages.
  EXPECT_EQ(read_file(capture_).size(), 24 + 16 + frame.size());
}

TEST(DecimalBytes, Table) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "[]"}, {{'h', 'i'}, "[104 105]"}, {{0, 255, 10}, "[0 255 10]"}};
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(vexlo::decimal_bytes(bytes), text);
}

/// A device whose writes the adapter refuses.
class RefusingDevice final : public vexlo::platform::TapDevice {
public:
  // The read parks on an hour-long timer bound to the stop's cancellation slot. as_tuple turns the
  // cancellation into a result instead of an exception, and the read then ends with an error.
  boost::asio::awaitable<vexlo::Result<std::size_t>>
  read(std::span<std::uint8_t>, vexlo::platform::ReadStop& stop) override {
    // Nothing ever arrives; the read only ends when abandoned.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    (void)co_await never.async_wait(boost::asio::bind_cancellation_slot(
        stop.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return vexlo::Error("abandoned");
  }
  boost::asio::awaitable<vexlo::Status> write(std::span<const std::uint8_t>) override {
    co_return vexlo::Error("refused");
  }
  const std::string& name() const noexcept override { return name_; }
  vexlo::Status close() override { return {}; }

private:
  std::string name_ = "refusing0";
};

TEST_F(BridgeTest, RefusedFrameIsCapturedAndEndsTheConnection) {
  config_.CaptureFile = capture_.string();
  // The opener never touches device_fd_, so TearDown closes it.
  backend_ = make_backend(
      [](boost::asio::io_context&) -> vexlo::Result<std::unique_ptr<vexlo::platform::TapDevice>> {
        return std::unique_ptr<vexlo::platform::TapDevice>(std::make_unique<RefusingDevice>());
      });
  ASSERT_TRUE(backend_->Setup(ctx_).ok());
  Page& page = connect();
  const Bytes frame = ether(60, 6);
  boost::asio::write(page.socket, boost::asio::buffer(client_frame(2, frame)));
  run_until([&] { return page.finished; });
  EXPECT_TRUE(page.finished);
  const Bytes file = read_file(capture_);
  ASSERT_EQ(file.size(), 24 + 16 + frame.size());
  // The frame is captured even though the device refused it, and the refusal ended the connection.
  EXPECT_EQ(Bytes(file.begin() + 40, file.end()), frame);
}

TEST_F(BridgeTest, OverlongMessageEndsTheConnectionUncaptured) {
  start();
  Page& page = connect();
  boost::asio::write(page.socket,
                     boost::asio::buffer(client_frame(2, Bytes(vexlo::bridge_snaplen + 1, 0xab))));
  run_until([&] { return page.finished; });
  EXPECT_TRUE(page.finished);
  // Only the header remains, because the message was dropped before any record.
  EXPECT_EQ(read_file(capture_).size(), 24u);
}

TEST_F(BridgeTest, TwoPagesShareTheFramesWithoutDuplicates) {
  start(false);
  Page& a = connect("127.0.0.1:1");
  Page& b = connect("127.0.0.1:2");
  collect(a);
  collect(b);
  settle(); // both device pumps wait for a frame
  constexpr int count = 20;
  // Tags 0 to 19 give each frame a distinct byte 14.
  for (int i = 0; i < count; ++i)
    send_from_adapter(ether(60, static_cast<std::uint8_t>(i)));
  std::vector<Bytes> to_a, to_b;
  run_until([&] {
    for (auto& f : frames_of(a))
      to_a.push_back(f);
    for (auto& f : frames_of(b))
      to_b.push_back(f);
    return to_a.size() + to_b.size() >= count;
  });
  // Settling and draining again lets any late duplicate arrive before the check.
  settle();
  for (auto& f : frames_of(a))
    to_a.push_back(f);
  for (auto& f : frames_of(b))
    to_b.push_back(f);
  // Both pages are expected to get frames, so the frames are shared and not all sent to one page.
  EXPECT_FALSE(to_a.empty());
  EXPECT_FALSE(to_b.empty());
  // A repeated tag fails insert, and 20 distinct tags show that none was lost.
  std::set<std::uint8_t> tags;
  for (const auto* list : {&to_a, &to_b})
    for (const Bytes& f : *list)
      EXPECT_TRUE(tags.insert(f[14]).second) << "frame " << int(f[14]) << " delivered twice";
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(count));
}

TEST_F(BridgeTest, PageLeavingGivesUpItsReadAndTheDeviceServesTheNext) {
  start(false);
  Page& first = connect("127.0.0.1:1");
  settle(); // its device pump waits in a read
  // Closing the socket ends the connection while its device read is pending.
  first.socket.close();
  // The connection is over without any frame from the adapter: the pending
  // read was given up.
  run_until([&] { return first.finished; });
  ASSERT_TRUE(first.finished);

  // Had that read not been given up, it would compete with this page for the frame sent next.
  Page& next = connect("127.0.0.1:2");
  collect(next);
  const Bytes frame = ether(60, 7);
  send_from_adapter(frame);
  std::vector<Bytes> got;
  run_until([&] {
    for (auto& f : frames_of(next))
      got.push_back(f);
    return !got.empty();
  });
  EXPECT_EQ(got, std::vector<Bytes>{frame});
  const Bytes out = ether(70, 8);
  boost::asio::write(next.socket, boost::asio::buffer(client_frame(2, out)));
  EXPECT_EQ(adapter_frame(), out);
}

TEST_F(BridgeTest, CleanupClosesTheDeviceAndEndsTheRelays) {
  start();
  Page& page = connect();
  settle();
  // Closing the device ends the relay of a page that only waits for frames.
  EXPECT_TRUE(backend_->Cleanup().ok());
  run_until([&] { return page.finished; });
  EXPECT_TRUE(page.finished);
  EXPECT_TRUE(backend_->Cleanup().ok()); // a second close does nothing
}

struct SetupFailure {
  const char* name;
  bool device_fails;
  std::string capture; // relative to the test's directory when not empty
  std::string error;
};

TEST_F(BridgeTest, SetupFailuresCarryTheirContext) {
  const std::vector<SetupFailure> cases = {
      {"device", true, "", "error creating TAP interface: cannot open /dev/net/tun: boom"},
      {"capture", false, "no-such-dir/f.pcap",
       "error setting up PCAP file: error creating PCAP file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    // fds[1] is closed at once. Only fds[0] can serve as the device.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    ::close(fds[1]);
    // An empty string means no capture. Otherwise the file sits in a missing directory, so
    // creating it fails.
    config_.CaptureFile = c.capture.empty() ? "" : (capture_.parent_path() / c.capture).string();
    // The opener captures c and fds by reference, and the backend lives for one iteration only.
    vexlo::WaterBackend backend(config_,
                                [&](boost::asio::io_context& io)
                                    -> vexlo::Result<std::unique_ptr<vexlo::platform::TapDevice>> {
                                  if (c.device_fails) {
                                    ::close(fds[0]);
                                    // Setup adds "error creating TAP interface: " to this text,
                                    // while the capture error is wrapped twice, as the expected
                                    // texts show.
                                    return vexlo::Error("cannot open /dev/net/tun: boom");
                                  }
                                  return vexlo::platform::frame_device_from_fd(io, fds[0],
                                                                               "vexlo0");
                                });
    const vexlo::Status ready = backend.Setup(ctx_);
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ(ready.error().text(), c.error);
  }
}

} // namespace
