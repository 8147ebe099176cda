// Arbitrary TCP segments into the gateway host's TCP layer.
//
// The input is a script of segments from one device to a few ports of the
// gateway: each record is a control byte (which of four device ports sends,
// and how far the clock moves first) and a length byte, then that many bytes
// of TCP segment whose checksum the harness fills in, so the state machines
// see the bytes rather than a checksum failure. Port 53 accepts at once into
// an owner that echoes what it reads and closes at the end of the stream;
// port 80 holds its SYNs and decides on a later record; other ports have no
// listener. Beyond not crashing, every segment the layer sends must be well
// formed, no connection may buffer beyond its bounds, and no timer may stay
// due after `poll`.
#include "virtualnet/tcp/tcp_layer.hpp"
#include "virtualnet/wire/wire.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace vexlo;
using namespace std::chrono_literals;

constexpr wire::Ipv4Address gateway_ip(10, 13, 37, 1);
constexpr wire::Ipv4Address device_ip(10, 13, 37, 2);

void require(bool condition) {
  if (!condition) std::abort();
}

class CheckingSender : public stack::Ipv4Sender {
public:
  Status send_ipv4(const stack::OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                   stack::Instant now) override {
    (void)now;
    require(packet.protocol == wire::IpProtocol::tcp);
    require(packet.destination == device_ip);
    const auto view = wire::TcpView::checked(payload);
    require(view && view->verify_checksum(packet.source, packet.destination));
    require(wire::TcpRepr::parse(*view, packet.source, packet.destination).has_value());
    require(view->payload().size() <= 1000);
    return {};
  }
};

class EchoOwner : public tcp::ConnectionObserver {
public:
  void on_readable(tcp::Connection& c) override {
    std::uint8_t chunk[512];
    const std::size_t n = c.recv(chunk);
    c.send(std::span(chunk, n));
    if (c.at_eof()) c.close();
  }
  void on_closed(tcp::Connection&, tcp::CloseReason) override {}
};

class Door : public tcp::Listener {
public:
  Verdict on_syn(tcp::TcpLayer& layer, const tcp::FourTuple& tuple, stack::Instant now) override {
    if (tuple.local.port == 53) layer.accept(tuple, owner, now);
    if (tuple.local.port == 80) held.push_back(tuple);
    return Verdict::hold;
  }
  EchoOwner owner;
  std::vector<tcp::FourTuple> held;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckingSender sender;
  tcp::TcpConfig config;
  config.mss = 1000;
  config.send_buffer = 4096;
  config.receive_buffer = 4096;
  std::uint32_t iss = 0xfffffe00;
  tcp::TcpLayer layer(sender, config, [&iss] { return iss += 0x10000; });
  Door door;
  layer.listen(53, gateway_ip, door);
  layer.set_unclaimed(&door);
  stack::Instant now = stack::Instant{} + 1000s;

  std::size_t at = 0;
  std::vector<std::uint8_t> segment;
  while (at + 2 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = data[at + 1];
    at += 2;
    now += std::chrono::milliseconds((control >> 2) * (control >> 2));
    const auto device_port = static_cast<std::uint16_t>(40000 + (control & 3));

    // Held SYNs are decided one per record: accepted or refused by turn.
    if (!door.held.empty()) {
      if (control & 0x40) {
        layer.accept(door.held.front(), door.owner, now);
      } else {
        layer.refuse(door.held.front(), now);
      }
      door.held.erase(door.held.begin());
      layer.flush(now);
    }

    segment.assign(data + at, data + std::min(size, at + length));
    at += length;
    if (segment.size() < wire::TcpView::min_header_len) {
      layer.poll(now, sender);
      continue;
    }
    segment[0] = static_cast<std::uint8_t>(device_port >> 8);
    segment[1] = static_cast<std::uint8_t>(device_port & 0xff);
    const auto checked = wire::TcpView::checked(segment);
    if (!checked) continue;
    wire::TcpView::fill_checksum(segment, device_ip, gateway_ip);
    const auto view = wire::TcpView::checked(segment);
    wire::Ipv4Repr ip;
    ip.source = device_ip;
    ip.destination = gateway_ip;
    ip.protocol = wire::IpProtocol::tcp;
    layer.on_tcp({ip, false}, *view, now, sender);
    if (const auto due = layer.poll_at(); due && *due <= now) layer.poll(now, sender);
  }

  // Let every timer run out; the layer must drain.
  for (int i = 0; i < 200; ++i) {
    const auto due = layer.poll_at();
    if (!due) break;
    now = std::max(now, *due);
    layer.poll(now, sender);
    const auto next = layer.poll_at();
    require(!next || *next > now);
  }
  return 0;
}
