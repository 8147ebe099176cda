// A device's TCP and UDP flows through the gateway host into the outbound
// forwarders, with the computer's side on this machine's loopback.
//
// The input is a script of frames from one device (10.13.37.2). Each record
// is five bytes and a payload:
//
//   kind   bit 0 UDP (else TCP), bits 1-2 the device's port, bits 3-4 the
//          destination address, bits 5-6 the destination service
//   flags  the TCP control bits, as sent
//   skew   low nibble: how far the sequence number strays from the device's
//          own (0: not at all), high nibble: the same for the acknowledgment
//   time   bits 0-5: the clock moves on by their square in milliseconds
//          first, bit 6: by 30 seconds more, bit 7: the device's window is 0
//   length of the payload that follows (cut short at the input's end)
//
// The device keeps its own sequence numbers per port and takes the
// gateway's from what the gateway sent it, so handshakes can complete and
// data can flow. Every destination the device can use is translated to
// 127.0.0.1 or is never forwarded (link-local), so nothing leaves loopback.
// The services there: a TCP echo, a TCP server that closes at once, a port
// that refuses, a UDP echo that answers with the payload repeated (so replies
// need fragments) and a UDP port where nothing listens.
//
// Between records the io_context runs for a bounded number of rounds, so
// connects, reads and writes complete. At the end the servers close and the
// clock runs on until every timer has fired. Beyond not crashing: every frame
// sent to the device is well formed with right checksums (fragments are
// joined and the whole datagram checked), comes from an address the device
// used, no timer stays due after `poll`, and in the end no attempt,
// association, connection or relay is left — not even one whose FIN the
// device acknowledged without ever sending its own.
#include "gateway_frames.hpp"
#include "virtualnet/nat/tcp_forwarder.hpp"
#include "virtualnet/nat/udp_forwarder.hpp"
#include "virtualnet/stack/gateway_host.hpp"
#include "virtualnet/stack/udp_ports.hpp"
#include "virtualnet/tcp/tcp_layer.hpp"
#include "virtualnet/wire/wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace vexlo;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr wire::MacAddress device_mac({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10});
constexpr wire::Ipv4Address gateway_ip(10, 13, 37, 1);
constexpr wire::Ipv4Address device_ip(10, 13, 37, 2);
constexpr std::uint16_t first_device_port = 40000;

// What the device may talk to: the last is link-local, the others are all
// translated to loopback.
constexpr std::array<wire::Ipv4Address, 4> destinations = {
    wire::Ipv4Address(10, 13, 37, 254), wire::Ipv4Address(198, 51, 100, 1), gateway_ip,
    wire::Ipv4Address(169, 254, 1, 1)};

using fuzz::gateway_mac;
using fuzz::mtu;
using fuzz::require;

bool seq_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

// The device's side of the conversation: what it sent and what it was sent.
struct DevicePort {
  std::uint32_t next_seq = 0;            // the device's next sequence number
  std::optional<std::uint32_t> next_ack; // past the gateway's last byte, SYN or FIN
};

// Takes the gateway host's frames: checks them, and learns what the device
// needs to answer (ARP requests, the gateway's sequence numbers).
class Device : public stack::FrameSink {
public:
  void send_frame(std::span<const std::uint8_t> frame) override {
    const wire::EthernetView ethernet = fuzz::gateway_frame(frame);
    if (ethernet.ethertype() == wire::EtherType::arp) {
      const wire::ArpRepr arp = fuzz::gateway_arp(ethernet);
      if (arp.operation == wire::ArpOperation::request && arp.target_ip == device_ip)
        arp_asked_for = arp.sender_ip;
      return;
    }
    const wire::Ipv4View ip = fuzz::gateway_ipv4(ethernet);
    require(ethernet.destination() == device_mac);
    require(ip.destination() == device_ip);
    require(std::find(destinations.begin(), destinations.end(), ip.source()) != destinations.end());
    if (!ip.is_fragment()) {
      transport(ip.protocol(), ip.source(), ip.payload());
      return;
    }
    // The host sends a datagram's fragments in order, one datagram at a time.
    if (ip.fragment_offset() == 0) {
      joining = ip.identification();
      joined.clear();
    }
    require(joining == ip.identification() && joined.size() == ip.fragment_offset());
    joined.insert(joined.end(), ip.payload().begin(), ip.payload().end());
    if (!ip.more_fragments()) {
      transport(ip.protocol(), ip.source(), joined);
      joining.reset();
    }
  }

  std::array<DevicePort, 4> ports{};
  std::optional<wire::Ipv4Address> arp_asked_for;

private:
  void transport(wire::IpProtocol protocol, wire::Ipv4Address source,
                 std::span<const std::uint8_t> payload) {
    if (protocol == wire::IpProtocol::udp) {
      const auto udp = wire::UdpView::checked(payload);
      require(udp && udp->length() == payload.size());
      require(wire::UdpRepr::parse(*udp, source, device_ip).has_value());
      require(port_index(udp->destination_port()).has_value());
      return;
    }
    require(protocol == wire::IpProtocol::tcp);
    const auto segment = wire::TcpView::checked(payload);
    require(segment && segment->verify_checksum(source, device_ip));
    const auto repr = wire::TcpRepr::parse(*segment, source, device_ip);
    require(repr.has_value());
    require(segment->payload().size() <= mtu - 40);
    const auto index = port_index(repr->destination_port);
    require(index.has_value());
    if (repr->flags.has(wire::TcpFlags::rst)) {
      ports[*index].next_ack.reset();
      return;
    }
    std::uint32_t end = repr->seq_number + static_cast<std::uint32_t>(segment->payload().size());
    if (repr->flags.has(wire::TcpFlags::syn)) ++end;
    if (repr->flags.has(wire::TcpFlags::fin)) ++end;
    DevicePort& port = ports[*index];
    if (!port.next_ack || repr->flags.has(wire::TcpFlags::syn) || seq_after(end, *port.next_ack))
      port.next_ack = end;
  }

  static std::optional<std::size_t> port_index(std::uint16_t port) {
    if (port < first_device_port || port >= first_device_port + 4) return std::nullopt;
    return port - first_device_port;
  }

  std::optional<std::uint16_t> joining;
  std::vector<std::uint8_t> joined;
};

// The computer's side: servers on 127.0.0.1 that the translated flows reach.
class Loopback {
public:
  explicit Loopback(asio::io_context& io)
      : echo_(io, {asio::ip::address_v4::loopback(), 0}),
        closer_(io, {asio::ip::address_v4::loopback(), 0}), refuser_(io),
        udp_echo_(io, {asio::ip::address_v4::loopback(), 0}), udp_silent_(io) {
    // Bound but never listening: connects to it are refused.
    refuser_.open(asio::ip::tcp::v4());
    refuser_.bind({asio::ip::address_v4::loopback(), 0});
    // Bound, then closed: nothing listens there, and the port is rarely reused soon.
    udp_silent_.open(asio::ip::udp::v4());
    udp_silent_.bind({asio::ip::address_v4::loopback(), 0});
    udp_silent_port_ = udp_silent_.local_endpoint().port();
    udp_silent_.close();
    accept_echo();
    accept_closer();
    receive_udp();
  }

  std::uint16_t tcp_port(unsigned service) const {
    switch (service & 3) {
    case 0:
      return echo_.local_endpoint().port();
    case 1:
      return closer_.local_endpoint().port();
    default:
      return refuser_.local_endpoint().port();
    }
  }

  std::uint16_t udp_port(unsigned service) const {
    return (service & 1) == 0 ? udp_echo_.local_endpoint().port() : udp_silent_port_;
  }

  // Closes everything, so every relay sees its computer side end.
  void close() {
    boost::system::error_code ignored;
    echo_.close(ignored);
    closer_.close(ignored);
    udp_echo_.close(ignored);
    for (auto& session : sessions_)
      session->socket.close(ignored);
  }

private:
  struct Session {
    explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    std::array<std::uint8_t, 4096> buffer{};
  };

  void accept_echo() {
    echo_.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      sessions_.push_back(std::make_shared<Session>(std::move(socket)));
      echo(sessions_.back());
      accept_echo();
    });
  }

  void echo(const std::shared_ptr<Session>& session) {
    session->socket.async_read_some(
        asio::buffer(session->buffer),
        [this, session](const boost::system::error_code& ec, std::size_t n) {
          if (ec) {
            boost::system::error_code ignored;
            session->socket.close(ignored);
            return;
          }
          asio::async_write(
              session->socket, asio::buffer(session->buffer.data(), n),
              [this, session](const boost::system::error_code& write_error, std::size_t) {
                if (!write_error) echo(session);
              });
        });
  }

  void accept_closer() {
    closer_.async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      boost::system::error_code ignored;
      socket.close(ignored);
      accept_closer();
    });
  }

  void receive_udp() {
    udp_echo_.async_receive_from(
        asio::buffer(udp_buffer_), udp_peer_,
        [this](const boost::system::error_code& ec, std::size_t n) {
          if (ec) return;
          // Up to eight copies: the answer may need fragments on the way back.
          const std::size_t copies = n == 0 ? 1 : 1 + udp_buffer_[0] % 8;
          udp_reply_.clear();
          for (std::size_t i = 0; i < copies; ++i)
            udp_reply_.insert(udp_reply_.end(), udp_buffer_.begin(), udp_buffer_.begin() + n);
          boost::system::error_code ignored;
          udp_echo_.send_to(asio::buffer(udp_reply_), udp_peer_, 0, ignored);
          receive_udp();
        });
  }

  asio::ip::tcp::acceptor echo_;
  asio::ip::tcp::acceptor closer_;
  asio::ip::tcp::socket refuser_;
  asio::ip::udp::socket udp_echo_;
  asio::ip::udp::socket udp_silent_;
  std::uint16_t udp_silent_port_ = 0;
  std::list<std::shared_ptr<Session>> sessions_;
  std::array<std::uint8_t, 2048> udp_buffer_{};
  asio::ip::udp::endpoint udp_peer_;
  std::vector<std::uint8_t> udp_reply_;
};

std::vector<std::uint8_t> ethernet_frame(wire::EtherType type, std::span<const std::uint8_t> body,
                                         wire::MacAddress destination) {
  std::vector<std::uint8_t> frame(wire::EthernetRepr::buffer_len() + body.size());
  wire::EthernetRepr{device_mac, destination, type}.emit(frame);
  std::copy(body.begin(), body.end(), frame.begin() + wire::EthernetRepr::buffer_len());
  return frame;
}

std::vector<std::uint8_t> arp_frame(wire::ArpOperation operation, wire::Ipv4Address target) {
  wire::ArpRepr arp;
  arp.operation = operation;
  arp.sender_mac = device_mac;
  arp.sender_ip = device_ip;
  arp.target_mac = operation == wire::ArpOperation::reply ? gateway_mac : wire::MacAddress{};
  arp.target_ip = target;
  std::vector<std::uint8_t> body(wire::ArpRepr::buffer_len());
  arp.emit(body);
  return ethernet_frame(wire::EtherType::arp, body,
                        operation == wire::ArpOperation::reply ? gateway_mac
                                                               : wire::MacAddress::broadcast());
}

std::vector<std::uint8_t> ipv4_frame(wire::Ipv4Address destination, wire::IpProtocol protocol,
                                     std::span<const std::uint8_t> transport) {
  wire::Ipv4Repr ip;
  ip.source = device_ip;
  ip.destination = destination;
  ip.protocol = protocol;
  ip.payload_len = transport.size();
  std::vector<std::uint8_t> packet(wire::Ipv4Repr::buffer_len() + transport.size());
  ip.emit(packet);
  std::copy(transport.begin(), transport.end(), packet.begin() + wire::Ipv4Repr::buffer_len());
  return ethernet_frame(wire::EtherType::ipv4, packet, gateway_mac);
}

// A sequence number near `base`, `skew` steps of varying size away.
std::uint32_t skewed(std::uint32_t base, unsigned skew) {
  static constexpr std::array<std::int32_t, 16> steps = {
      0,     1,     -1,     2,       -2,         100,     -100,       1000,
      -1000, 65535, -65536, 1 << 20, -(1 << 20), 1 << 30, -(1 << 30), 0x7fffffff};
  return base + static_cast<std::uint32_t>(steps[skew & 15]);
}

// Everything one run needs, built fresh for each input.
class Harness {
public:
  Harness()
      : loopback_(io_), host_(make_host(device_)),
        layer_(*host_, tcp_config(), [this] { return iss_ += 0x01000000; }),
        tcp_forwarder_(context(), translation()),
        udp_forwarder_(
            io_.get_executor(), [this](const auto& job) { job(*host_, now_); },
            [](std::string_view) {}, translation()) {
    layer_.set_unclaimed(&tcp_forwarder_);
    host_->set_tcp_handler(&layer_);
    udp_ports_.set_unclaimed(&udp_forwarder_);
    host_->set_udp_handler(&udp_ports_);
    // The device introduces itself, as a kernel asking for its gateway does.
    receive(arp_frame(wire::ArpOperation::request, gateway_ip));
  }

  void record(std::uint8_t kind, std::uint8_t flags, std::uint8_t skew, std::uint8_t time,
              std::span<const std::uint8_t> payload) {
    const unsigned steps = time & 0x3f;
    now_ += std::chrono::milliseconds(steps * steps);
    if (time & 0x40) now_ += 30s;
    settle();

    const std::size_t index = (kind >> 1) & 3;
    const auto device_port = static_cast<std::uint16_t>(first_device_port + index);
    const wire::Ipv4Address destination = destinations[(kind >> 3) & 3];
    const unsigned service = (kind >> 5) & 3;
    std::vector<std::uint8_t> transport;
    if (kind & 1) {
      const wire::UdpRepr udp{device_port, loopback_.udp_port(service)};
      transport.resize(wire::UdpRepr::buffer_len(payload.size()));
      udp.emit(transport, device_ip, destination, payload);
      receive(ipv4_frame(destination, wire::IpProtocol::udp, transport));
    } else {
      DevicePort& port = device_.ports[index];
      wire::TcpRepr tcp;
      tcp.source_port = device_port;
      tcp.destination_port = loopback_.tcp_port(service);
      tcp.flags = wire::TcpFlags(flags);
      tcp.window = (time & 0x80) ? 0 : 65535;
      if (tcp.flags.has(wire::TcpFlags::syn) && !tcp.flags.has(wire::TcpFlags::ack)) {
        port.next_seq = 0x10000000u * static_cast<std::uint32_t>(index + 1) + flags;
        tcp.options.mss = 1460;
      }
      tcp.seq_number = skewed(port.next_seq, skew);
      tcp.ack_number = skewed(port.next_ack.value_or(0), skew >> 4);
      transport.resize(tcp.buffer_len(payload.size()));
      tcp.emit(transport, device_ip, destination, payload);
      std::uint32_t length = static_cast<std::uint32_t>(payload.size());
      if (tcp.flags.has(wire::TcpFlags::syn)) ++length;
      if (tcp.flags.has(wire::TcpFlags::fin)) ++length;
      if ((skew & 15) == 0) port.next_seq += length;
      receive(ipv4_frame(destination, wire::IpProtocol::tcp, transport));
    }
    settle();
  }

  // The servers close, and the clock runs on until nothing is left to do.
  void finish() {
    loopback_.close();
    settle();
    for (int i = 0; i < 400; ++i) {
      const auto due = host_->poll_at();
      if (!due) break;
      now_ = std::max(now_ + 1ms, *due);
      settle();
    }
    require(!host_->poll_at());
    require(tcp_forwarder_.pending() == 0 && layer_.pending_count() == 0);
    require(udp_forwarder_.associations() == 0);
    // Every connection ends, a device that never sends its FIN included.
    require(layer_.connection_count() == 0);
    require(tcp_forwarder_.relays() == 0);
  }

private:
  static stack::GatewayHost make_host(Device& device) {
    stack::GatewayHostConfig config;
    config.address = gateway_ip;
    config.mac = gateway_mac;
    config.mtu = mtu;
    config.subnet = wire::Ipv4Cidr(wire::Ipv4Address(10, 13, 37, 0), 24);
    config.virtual_addresses = {destinations[0]};
    auto host = stack::GatewayHost::create(config, device);
    require(host.ok());
    return std::move(host.value());
  }

  static tcp::TcpConfig tcp_config() {
    tcp::TcpConfig config;
    config.mss = static_cast<std::uint16_t>(mtu - 40);
    return config;
  }

  static nat::AddressTranslation translation() {
    auto table = nat::AddressTranslation::parse({{"10.13.37.254", "127.0.0.1"},
                                                 {"198.51.100.1", "127.0.0.1"},
                                                 {"10.13.37.1", "127.0.0.1"}});
    require(table.ok());
    // Nothing may leave loopback: every destination is translated there or
    // never forwarded.
    for (const wire::Ipv4Address destination : destinations) {
      const auto decision = nat::decide_flow(nat::FlowProtocol::udp, destination, *table);
      require(decision.action != nat::FlowDecision::Action::forward ||
              decision.target == wire::Ipv4Address(127, 0, 0, 1));
    }
    return std::move(table.value());
  }

  nat::ForwarderContext context() {
    return {io_.get_executor(), &layer_, [this] { layer_.flush(now_); }, [this] { return now_; },
            [](std::string_view) {}};
  }

  void receive(std::span<const std::uint8_t> frame) { host_->receive_frame(frame, now_); }

  // Runs what is ready, answers ARP and fires due timers, for a bounded
  // number of rounds; loopback completes at once, so a few idle rounds in a
  // row mean there is nothing more to come.
  void settle() {
    int idle = 0;
    for (int round = 0; round < 256 && idle < 3; ++round) {
      bool busy = false;
      if (device_.arp_asked_for) {
        const wire::Ipv4Address asker = *device_.arp_asked_for;
        device_.arp_asked_for.reset();
        receive(arp_frame(wire::ArpOperation::reply, asker));
        busy = true;
      }
      io_.restart();
      if (io_.poll() > 0) busy = true;
      if (const auto due = host_->poll_at(); due && *due <= now_) {
        host_->poll(now_);
        busy = true;
      }
      idle = busy ? 0 : idle + 1;
    }
    const auto due = host_->poll_at();
    require(!due || *due > now_);
  }

  asio::io_context io_;
  Loopback loopback_;
  Device device_;
  stack::Instant now_ = stack::Instant{} + 1h;
  std::optional<stack::GatewayHost> host_;
  std::uint32_t iss_ = 0;
  tcp::TcpLayer layer_;
  stack::UdpPorts udp_ports_;
  nat::TcpForwarder tcp_forwarder_;
  nat::UdpForwarder udp_forwarder_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness harness;
  std::size_t at = 0;
  int records = 0;
  while (at + 5 <= size && records++ < 64) {
    const std::uint8_t* head = data + at;
    at += 5;
    const std::size_t length = std::min<std::size_t>(head[4], size - at);
    harness.record(head[0], head[1], head[2], head[3], std::span(data + at, length));
    at += length;
  }
  harness.finish();
  return 0;
}
