// The switch over real loopback sockets: learning and its moves, who receives which frame,
// the gateway host's frames, the end of a port (its line, its learning entries, its number),
// frames too short or too long, and a device that stops reading while the others go on.
//
// Each device is the accepted end of a loopback connection whose dialled end is attached as a
// port, as a relay's link would be. The io_context runs on the test thread in bounded runs.
//
// Absence is shown by order, never by waiting: `settle` has every device send a marker to the
// gateway host behind its test frames; once the host holds them all, it broadcasts a marker of
// its own. A port's frames keep their order, so whatever a device reads before that broadcast
// is everything the test frames brought it.
#include "virtualnet/switch/switch.hpp"

#include "pkg/logging/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace vexlo::vnet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr MacAddress6 gateway_mac{0x42, 0x13, 0x37, 0x55, 0xaa, 0x01};
constexpr MacAddress6 esp32_mac{0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10};
constexpr MacAddress6 mdns_mac{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
constexpr MacAddress6 nobody_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
// Group bit set: the switch never learns it, so markers leave the learning table alone.
constexpr MacAddress6 marker_source{0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::uint16_t test_type = 0x88b5; // IEEE local experimental EtherTypes
constexpr std::uint16_t marker_type = 0x88b6;

// 02:00:00:00:hi:lo, a locally administered unicast address.
MacAddress6 device_mac(unsigned n) {
  return {0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes frame(const MacAddress6& destination, const MacAddress6& source, std::size_t payload_size = 4,
            std::uint32_t sequence = 0, std::uint16_t type = test_type) {
  Bytes out(destination.begin(), destination.end());
  out.insert(out.end(), source.begin(), source.end());
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.resize(ethernet_header_size + std::max<std::size_t>(payload_size, 4), 0xa5);
  for (std::size_t i = 0; i < 4; ++i) {
    out[ethernet_header_size + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  }
  return out;
}

std::uint32_t sequence_of(const Bytes& f) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | f[ethernet_header_size + i];
  return value;
}

bool is_marker(const Bytes& f) {
  return f.size() >= ethernet_header_size && f[12] == (marker_type >> 8) &&
         f[13] == (marker_type & 0xff);
}

Bytes length_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes record(const Bytes& f) {
  Bytes out = length_prefix(static_cast<std::uint32_t>(f.size()));
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// One simulated page: the relay's end of its link.
struct Device {
  explicit Device(asio::io_context& io) : peer(io) {}
  tcp::socket peer;
  std::string address;         // "127.0.0.1:port", as the switch names the port
  PortNumber number = 0;       // the port the switch gave it
  std::optional<Error> ended;  // what attach returned, once the port has ended
  std::vector<Bytes> inbox;    // frames read and not yet sorted by settle()
  std::vector<Bytes> received; // frames that the last settle() found, markers left out
  bool reading = false;
};

asio::awaitable<void> serve_port(Switch* sw, tcp::socket stream, std::string protocol,
                                 Device* device) {
  device->ended.emplace(co_await sw->attach(std::move(stream), std::move(protocol)));
}

asio::awaitable<void> read_frames(Device* device, int* readers) {
  ++*readers;
  for (;;) {
    std::array<std::uint8_t, 4> length{};
    auto [ec, n] = co_await asio::async_read(device->peer, asio::buffer(length), use_tuple);
    if (ec) break;
    Bytes f(std::size_t{length[0]} << 24 | std::size_t{length[1]} << 16 |
            std::size_t{length[2]} << 8 | length[3]);
    auto [frame_ec, m] = co_await asio::async_read(device->peer, asio::buffer(f), use_tuple);
    if (frame_ec) break;
    device->inbox.push_back(std::move(f));
  }
  --*readers;
}

class SwitchTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_threshold_ = logging::threshold();
    logging::set_threshold(logging::Level::warning);
    logging::set_output(&log_);
    switch_.attach_host([this](std::span<const std::uint8_t> f) {
      if (is_marker(Bytes(f.begin(), f.end()))) {
        ++markers_at_host_;
      } else {
        host_.emplace_back(f.begin(), f.end());
      }
    });
  }

  void TearDown() override {
    // Every port and reader ends before the switch and the devices go away.
    for (Device& device : devices_) {
      boost::system::error_code ignored;
      device.peer.close(ignored);
    }
    EXPECT_TRUE(run_until([this] { return switch_.port_count() == 0 && readers_ == 0; }));
    io_.restart();
    io_.poll();
    logging::set_output(nullptr);
    logging::set_threshold(saved_threshold_);
  }

  // Runs the io_context until `done` holds; false if it did not within the bound.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // A connected pair: the dialled end for the switch, the accepted end for the device. Small
  // buffers keep what the kernel holds for a device that never reads to a few kilobytes.
  std::pair<tcp::socket, tcp::socket> make_link(bool small_buffers) {
    tcp::acceptor acceptor(io_);
    acceptor.open(tcp::v4());
    tcp::socket switch_end(io_);
    switch_end.open(tcp::v4());
    if (small_buffers) {
      acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
      switch_end.set_option(asio::socket_base::send_buffer_size(4096));
    }
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    switch_end.connect(acceptor.local_endpoint());
    tcp::socket device_end(io_);
    acceptor.accept(device_end);
    // As on a real link: a record's length must not wait for an acknowledgement.
    switch_end.set_option(tcp::no_delay(true));
    device_end.set_option(tcp::no_delay(true));
    return {std::move(switch_end), std::move(device_end)};
  }

  Device& add_device(bool small_buffers, const std::string& protocol) {
    auto [switch_end, device_end] = make_link(small_buffers);
    Device& device = devices_.emplace_back(io_);
    device.peer = std::move(device_end);
    const tcp::endpoint local = device.peer.local_endpoint();
    device.address = local.address().to_string() + ":" + std::to_string(local.port());
    asio::co_spawn(io_, serve_port(&switch_, std::move(switch_end), protocol, &device),
                   asio::detached);
    return device;
  }

  // A device whose port is attached and serving.
  Device& connect(bool small_buffers = false) {
    const std::size_t before = switch_.port_count();
    Device& device = add_device(small_buffers, "qemu");
    EXPECT_TRUE(run_until([&] { return switch_.port_count() == before + 1; }));
    device.number = switch_.port_numbers().back();
    if (!small_buffers) start_reading(device);
    return device;
  }

  void start_reading(Device& device) {
    device.reading = true;
    asio::co_spawn(io_, read_frames(&device, &readers_), asio::detached);
  }

  void send(Device& device, const Bytes& f) { send_raw(device, record(f)); }
  void send_raw(Device& device, const Bytes& bytes) {
    asio::write(device.peer, asio::buffer(bytes));
  }

  // Sorts everything sent so far: `host_` and each reading device's `received` then hold what
  // arrived since the previous settle().
  ::testing::AssertionResult settle() {
    host_.clear();
    markers_at_host_ = 0;
    std::vector<Device*> live;
    for (Device& device : devices_) {
      if (device.reading && !device.ended) live.push_back(&device);
    }
    for (Device* device : live) {
      send(*device, frame(gateway_mac, marker_source, 4, 0, marker_type));
    }
    if (!run_until([&] { return markers_at_host_ == live.size(); })) {
      return ::testing::AssertionFailure() << "the host did not get every device's marker";
    }
    switch_.send_from_host(frame(broadcast_mac, gateway_mac, 4, 0, marker_type));
    const auto has_marker = [](const Device* d) {
      return std::any_of(d->inbox.begin(), d->inbox.end(), is_marker);
    };
    if (!run_until([&] { return std::all_of(live.begin(), live.end(), has_marker); })) {
      return ::testing::AssertionFailure() << "a device did not get the host's marker";
    }
    for (Device* device : live) {
      const auto marker = std::find_if(device->inbox.begin(), device->inbox.end(), is_marker);
      device->received.assign(device->inbox.begin(), marker);
      device->inbox.erase(device->inbox.begin(), marker + 1);
    }
    return ::testing::AssertionSuccess();
  }

  asio::io_context io_;
  Switch switch_{io_.get_executor(), gateway_mac};
  std::deque<Device> devices_;
  std::vector<Bytes> host_;
  std::size_t markers_at_host_ = 0;
  int readers_ = 0;
  std::ostringstream log_;
  logging::Level saved_threshold_ = logging::Level::info;
};

// --- Who receives a frame -------------------------------------------------------------------

constexpr int from_host = -1;

struct DeliveryCase {
  const char* name;
  int from; // a device's index, or from_host
  MacAddress6 destination;
  bool to_host;
  std::vector<std::size_t> to_devices;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
  *os << c.name;
}

class SwitchDeliveryTest : public SwitchTest, public ::testing::WithParamInterface<DeliveryCase> {};

// Three devices, device i sending from device_mac(i), each learned on its own port.
TEST_P(SwitchDeliveryTest, FrameReachesExactlyItsRecipients) {
  const DeliveryCase& c = GetParam();
  std::vector<Device*> devices;
  for (unsigned i = 0; i < 3; ++i) {
    devices.push_back(&connect());
    send(*devices.back(), frame(gateway_mac, device_mac(i)));
  }
  ASSERT_TRUE(settle());
  for (unsigned i = 0; i < 3; ++i) {
    ASSERT_EQ(switch_.learned_port(device_mac(i)), devices[i]->number);
  }

  const MacAddress6 source = c.from == from_host ? gateway_mac : device_mac(c.from);
  const Bytes sent = frame(c.destination, source, 46, 7);
  if (c.from == from_host) {
    switch_.send_from_host(sent);
  } else {
    send(*devices[c.from], sent);
  }
  ASSERT_TRUE(settle());

  EXPECT_EQ(host_, c.to_host ? std::vector<Bytes>{sent} : std::vector<Bytes>{});
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const bool expected =
        std::find(c.to_devices.begin(), c.to_devices.end(), i) != c.to_devices.end();
    EXPECT_EQ(devices[i]->received, expected ? std::vector<Bytes>{sent} : std::vector<Bytes>{})
        << "device " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SwitchDeliveryTest,
    ::testing::Values(
        DeliveryCase{"BroadcastReachesTheOtherPortsAndTheHost", 0, broadcast_mac, true, {1, 2}},
        DeliveryCase{"FrameToTheGatewayReachesOnlyTheHost", 0, gateway_mac, true, {}},
        DeliveryCase{"UnicastReachesOnlyTheLearnedPort", 0, device_mac(1), false, {1}},
        DeliveryCase{"UnicastToTheSendersOwnAddressComesBack", 0, device_mac(0), false, {0}},
        DeliveryCase{"UnknownUnicastIsDropped", 0, nobody_mac, false, {}},
        DeliveryCase{"MulticastIsDropped", 0, mdns_mac, false, {}},
        DeliveryCase{"HostBroadcastReachesEveryPort", from_host, broadcast_mac, false, {0, 1, 2}},
        DeliveryCase{"HostUnicastReachesOnlyTheLearnedPort", from_host, device_mac(2), false, {2}},
        DeliveryCase{"HostUnicastToAnUnknownAddressIsDropped", from_host, nobody_mac, false, {}}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) {
      return std::string(info.param.name);
    });

// --- Learning -------------------------------------------------------------------------------

TEST_F(SwitchTest, LearnedAddressMovesToThePortItLastSentFrom) {
  Device& first = connect();
  Device& second = connect();
  Device& sender = connect();

  send(first, frame(gateway_mac, esp32_mac));
  ASSERT_TRUE(settle());
  EXPECT_EQ(switch_.learned_port(esp32_mac), first.number);
  const Bytes to_esp32 = frame(esp32_mac, device_mac(9), 4, 1);
  send(sender, to_esp32);
  ASSERT_TRUE(settle());
  EXPECT_EQ(first.received, std::vector<Bytes>{to_esp32});
  EXPECT_TRUE(second.received.empty());

  send(second, frame(gateway_mac, esp32_mac));
  ASSERT_TRUE(settle());
  EXPECT_EQ(switch_.learned_port(esp32_mac), second.number);
  send(sender, to_esp32);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(first.received.empty());
  EXPECT_EQ(second.received, std::vector<Bytes>{to_esp32});
}

TEST_F(SwitchTest, LearningStopsAtThePerPortBoundAndMovesFreeRoom) {
  Device& flooder = connect();
  Device& other = connect();
  const unsigned bound = Switch::max_learned_per_port;
  for (unsigned i = 0; i <= bound; ++i) {
    send(flooder, frame(nobody_mac, device_mac(0x1000 + i)));
  }
  send(other, frame(gateway_mac, esp32_mac));
  ASSERT_TRUE(settle());
  EXPECT_EQ(switch_.learned_port(device_mac(0x1000 + bound - 1)), flooder.number);
  EXPECT_EQ(switch_.learned_port(device_mac(0x1000 + bound)), std::nullopt);
  EXPECT_EQ(switch_.learned_port(esp32_mac), other.number);

  // An address that moves away frees a place on the port it left.
  send(other, frame(gateway_mac, device_mac(0x1000)));
  send(flooder, frame(nobody_mac, device_mac(0x1000 + bound)));
  ASSERT_TRUE(settle());
  EXPECT_EQ(switch_.learned_port(device_mac(0x1000)), other.number);
  EXPECT_EQ(switch_.learned_port(device_mac(0x1000 + bound)), flooder.number);
}

TEST_F(SwitchTest, GatewayAndGroupSourcesAreNeverLearned) {
  Device& spoofer = connect();
  Device& other = connect();
  send(spoofer, frame(nobody_mac, gateway_mac));
  send(spoofer, frame(nobody_mac, mdns_mac));
  ASSERT_TRUE(settle());
  EXPECT_EQ(switch_.learned_port(gateway_mac), std::nullopt);
  EXPECT_EQ(switch_.learned_port(mdns_mac), std::nullopt);

  // Had the gateway's address been learned there, its broadcasts would skip the spoofer.
  const Bytes announcement = frame(broadcast_mac, gateway_mac, 4, 3);
  switch_.send_from_host(announcement);
  ASSERT_TRUE(settle());
  EXPECT_EQ(spoofer.received, std::vector<Bytes>{announcement});
  EXPECT_EQ(other.received, std::vector<Bytes>{announcement});
}

// --- Odd records ----------------------------------------------------------------------------

TEST_F(SwitchTest, EmptyAndShortFramesAreDroppedAndThePortGoesOn) {
  Device& sender = connect();
  Device& listener = connect();
  Bytes short_frame = frame(broadcast_mac, device_mac(1));
  short_frame.resize(ethernet_header_size - 1);
  Bytes header_only = frame(broadcast_mac, device_mac(2));
  header_only.resize(ethernet_header_size);

  send_raw(sender, length_prefix(0));
  send(sender, short_frame);
  send(sender, header_only);
  ASSERT_TRUE(settle());

  EXPECT_EQ(host_, std::vector<Bytes>{header_only});
  EXPECT_EQ(listener.received, std::vector<Bytes>{header_only});
  EXPECT_EQ(switch_.learned_port(device_mac(1)), std::nullopt);
  EXPECT_EQ(switch_.learned_port(device_mac(2)), sender.number);
  EXPECT_FALSE(sender.ended.has_value());
  EXPECT_EQ(log_.str(), "");
}

TEST_F(SwitchTest, PortWithAnUnknownProtocolIsRefused) {
  Device& device = add_device(false, "vde");
  ASSERT_TRUE(run_until([&] { return device.ended.has_value(); }));
  EXPECT_EQ(device.ended->text(), "unknown port protocol \"vde\"");
  EXPECT_EQ(switch_.port_count(), 0u);
  std::array<std::uint8_t, 1> byte{};
  boost::system::error_code ec;
  device.peer.read_some(asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// --- The end of a port ----------------------------------------------------------------------

struct EndCase {
  const char* name;
  Bytes sent; // written by the device before it closes or resets
  bool reset; // end with a reset instead of an orderly close
  bool close; // close the device's side at all
  std::string cause;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class SwitchPortEndTest : public SwitchTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SwitchPortEndTest, PortEndsOnceWithItsCauseAndIsForgotten) {
  const EndCase& c = GetParam();
  Device& device = connect();
  send(device, frame(gateway_mac, esp32_mac));
  ASSERT_TRUE(settle());
  ASSERT_EQ(switch_.learned_port(esp32_mac), device.number);

  send_raw(device, c.sent);
  if (c.reset) {
    device.peer.set_option(asio::socket_base::linger(true, 0));
    device.peer.close();
  } else if (c.close) {
    device.peer.shutdown(tcp::socket::shutdown_send);
  }
  ASSERT_TRUE(run_until([&] { return device.ended.has_value(); }));

  EXPECT_EQ(device.ended->text(), c.cause);
  EXPECT_EQ(switch_.port_count(), 0u);
  EXPECT_EQ(switch_.learned_port(esp32_mac), std::nullopt);
  const std::string log = log_.str();
  EXPECT_EQ(occurrences(log, "cannot receive packets"), 1u) << log;
  EXPECT_NE(log.find("level=error msg=\"cannot receive packets from " + device.address +
                     ", disconnecting: " + c.cause + "\""),
            std::string::npos)
      << log;
  if (!c.reset) {
    // The switch closed its end: the device reads the end of the stream.
    ASSERT_TRUE(run_until([&] { return readers_ == 0; }));
  }
}

Bytes oversized_length() {
  return length_prefix(Switch::max_frame_size + 1);
}

Bytes largest_record_then_nothing() {
  return record(frame(nobody_mac, device_mac(5), Switch::max_frame_size - ethernet_header_size));
}

Bytes frame_cut_short() {
  Bytes out = length_prefix(100);
  out.resize(out.size() + 10, 0xa5);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SwitchPortEndTest,
    ::testing::Values(
        EndCase{"StreamEndsBetweenRecords", {}, false, true, "cannot read size from socket: EOF"},
        EndCase{"StreamEndsInsideTheLength",
                {0x00, 0x00},
                false,
                true,
                "cannot read size from socket: EOF"},
        EndCase{"StreamEndsInsideTheFrame", frame_cut_short(), false, true,
                "cannot read packet from socket: EOF"},
        EndCase{"LargestFrameIsTakenThenTheStreamEnds", largest_record_then_nothing(), false, true,
                "cannot read size from socket: EOF"},
        EndCase{"LengthAboveTheLimitEndsThePortAtOnce", oversized_length(), false, false,
                "cannot read packet from socket: record length 65537 exceeds the limit of 65536 "
                "bytes"},
        EndCase{"DeviceResetsTheStream",
                {},
                true,
                true,
                "cannot read size from socket: Connection reset by peer"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(SwitchTest, PortNumbersAreNeverReused) {
  Device& first = connect();
  Device& second = connect();
  EXPECT_EQ(first.number, 0u);
  EXPECT_EQ(second.number, 1u);

  first.peer.close();
  ASSERT_TRUE(run_until([&] { return first.ended.has_value(); }));
  Device& third = connect();
  EXPECT_EQ(third.number, 2u);
  EXPECT_EQ(switch_.port_numbers(), (std::vector<PortNumber>{1, 2}));
}

// --- A device that stops reading ------------------------------------------------------------

struct StallCase {
  const char* name;
  std::size_t payload_size;
  std::uint32_t frames;
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class SwitchStallTest : public SwitchTest, public ::testing::WithParamInterface<StallCase> {};

// The host broadcasts to a device that reads and one that never does. The reader gets every
// frame, in order; the other's queue stays within its bounds and counts what it dropped; when
// it finally reads, it gets exactly the frames that were not dropped, still in order.
TEST_P(SwitchStallTest, DeviceThatDoesNotReadCostsOnlyItsOwnFrames) {
  const StallCase& c = GetParam();
  Device& stalled = connect(/*small_buffers=*/true);
  Device& reader = connect();

  for (std::uint32_t i = 0; i < c.frames; ++i) {
    switch_.send_from_host(frame(broadcast_mac, gateway_mac, c.payload_size, i));
    ASSERT_TRUE(run_until([&] { return reader.inbox.size() == i + 1; })) << "frame " << i;
  }
  for (std::uint32_t i = 0; i < c.frames; ++i) {
    ASSERT_EQ(sequence_of(reader.inbox[i]), i);
  }

  const std::optional<PortStats> stats = switch_.port_stats(stalled.number);
  ASSERT_TRUE(stats.has_value());
  const QueueLimits limits;
  EXPECT_GT(stats->dropped_frames, 0u);
  EXPECT_LE(stats->queued_frames, limits.frames);
  EXPECT_LE(stats->queued_bytes, limits.bytes);
  EXPECT_FALSE(stalled.ended.has_value());

  const std::size_t kept = c.frames - stats->dropped_frames;
  start_reading(stalled);
  ASSERT_TRUE(run_until([&] { return stalled.inbox.size() == kept; }));
  switch_.send_from_host(frame(broadcast_mac, gateway_mac, 4, 0, marker_type));
  ASSERT_TRUE(run_until([&] { return stalled.inbox.size() == kept + 1; }));
  EXPECT_TRUE(is_marker(stalled.inbox.back()));
  for (std::size_t i = 1; i < kept; ++i) {
    EXPECT_LT(sequence_of(stalled.inbox[i - 1]), sequence_of(stalled.inbox[i]));
  }
  EXPECT_EQ(log_.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Bounds, SwitchStallTest,
                         ::testing::Values(StallCase{"SmallFramesMeetTheFrameBound", 200, 2000},
                                           StallCase{"LargeFramesMeetTheByteBound", 60000, 80}),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace vexlo::vnet
