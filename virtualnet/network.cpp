/*
 * Builds the virtual network and drives its gateway host. `create` parses the settings, fills the
 * address pool, opens the capture file, creates the host and its TCP layer, then registers
 * forwarding, DNS, DHCP and the port forwards. Each failure returns an error naming its step. The
 * network is heap-allocated before the services, so the callbacks they get can capture its stable
 * address. Frames come in through `deliver` and leave through `send_frame`, both passing the
 * recorder. Each path that may leave work waiting ends in `rearm`, which keeps one timer set for
 * the host's earliest deadline.
 */
#include "virtualnet/network.hpp"

#include "pkg/logging/log.hpp"
#include "virtualnet/services/dns/zone_config.hpp"

#include <chrono>
#include <random>

namespace vexlo::vnet {

namespace {

/// The local zone's offset from UTC, for the capture file's header.
std::int32_t zone_offset_seconds() {
  return static_cast<std::int32_t>(
      logging::local_utc_offset(std::chrono::system_clock::now()).count());
}

} // namespace

VirtualNetwork::VirtualNetwork(boost::asio::io_context& io, MacAddress6 gateway_mac)
    : switch_(io.get_executor(), gateway_mac), timer_(io) {}

VirtualNetwork::~VirtualNetwork() = default;

Result<std::unique_ptr<VirtualNetwork>> VirtualNetwork::create(boost::asio::io_context& io,
                                                               const Configuration& config) {
  auto subnet = wire::Ipv4Cidr::parse(config.Subnet);
  if (!subnet) return subnet.error().wrap("cannot parse subnet cidr: ");

  // The gateway's own addresses are never handed out; the pool also skips
  // the subnet's broadcast address.
  auto address = wire::Ipv4Address::parse(config.GatewayIP);
  if (!address) return address.error().wrap("cannot create network stack: ");
  std::vector<wire::Ipv4Address> virtual_addresses;
  for (const std::string& text : config.GatewayVirtualIPs) {
    auto virtual_address = wire::Ipv4Address::parse(text);
    if (!virtual_address) return virtual_address.error().wrap("cannot create network stack: ");
    virtual_addresses.push_back(*virtual_address);
  }
  // The pool withholds the virtual addresses and the gateway's own address from new devices; the
  // broadcast address is added by the pool itself.
  std::vector<wire::Ipv4Address> withheld = virtual_addresses;
  withheld.push_back(*address);
  dhcp::AddressPool pool(*subnet, std::move(withheld));
  // The gateway's address is reserved under the MAC text exactly as configured; a later static
  // lease naming the same address replaces this holder, since `reserve` overwrites.
  pool.reserve(*address, config.GatewayMacAddress);
  for (const auto& [ip, lease_mac] : config.DHCPStaticLeases) {
    auto leased = wire::Ipv4Address::parse(ip);
    if (!leased) return leased.error().wrap("cannot reserve static lease: ");
    pool.reserve(*leased, lease_mac);
  }

  auto mac = wire::MacAddress::parse(config.GatewayMacAddress);
  if (!mac) return mac.error().wrap("cannot create tap endpoint: ");
  MacAddress6 gateway_mac{};
  mac->write_to(gateway_mac);

  // Plain `new`, since the constructor is private and `make_unique` cannot reach it.
  std::unique_ptr<VirtualNetwork> network(new VirtualNetwork(io, gateway_mac));
  // The pool lives in the network because the DHCP server built below refers to `*pool_`.
  network->pool_.emplace(std::move(pool));

  if (!config.CaptureFile.empty()) {
    auto writer = capture::PcapWriter::create(config.CaptureFile);
    if (!writer) return writer.error().wrap("cannot create capture file: ");
    const capture::PcapHeader header{capture::LinkType::raw_ip, 0xffffffff, zone_offset_seconds()};
    if (Status written = writer->write_header(header); !written)
      return written.error().wrap("cannot create sniffer: ");
    network->recorder_.emplace(std::move(writer.value()));
  }

  stack::GatewayHostConfig host_config;
  host_config.mac = *mac;
  host_config.subnet = *subnet;
  host_config.mtu = static_cast<std::size_t>(config.MTU);
  host_config.address = *address;
  host_config.virtual_addresses = virtual_addresses;
  auto host = stack::GatewayHost::create(std::move(host_config), *network);
  if (!host) return host.error().wrap("cannot create network stack: ");
  network->host_.emplace(std::move(host.value()));
  // The reassembler is a member of the network, so the pointer stays good as long as the host.
  network->host_->set_reassembler(&network->reassembler_);

  // The services in their order: outbound forwarding with address
  // translation, DNS at the gateway's own address only, then DHCP.
  VirtualNetwork* net = network.get();
  tcp::TcpConfig tcp_config;
  // Forty bytes are the IPv4 and TCP headers without options: an MTU of 1500 gives an MSS of 1460.
  tcp_config.mss = static_cast<std::uint16_t>(config.MTU - 40);
  // Initial sequence numbers that a device cannot guess (RFC 6528's aim).
  tcp::TcpLayer::IssSource iss = [random = std::mt19937(std::random_device{}())]() mutable {
    return static_cast<std::uint32_t>(random());
  };
  network->tcp_ = std::make_unique<tcp::TcpLayer>(*network->host_, tcp_config, std::move(iss));
  auto table = nat::AddressTranslation::parse(config.NAT);
  if (!table) return table.error().wrap("cannot add network services: ");
  const auto error_line = [](std::string_view line) { logging::error(line); };
  nat::ForwarderContext forwarding{io.get_executor(), network->tcp_.get(),
                                   [net] { net->flush_tcp(); },
                                   [] { return std::chrono::steady_clock::now(); }, error_line};
  network->tcp_forwarder_ = std::make_unique<nat::TcpForwarder>(forwarding, *table);
  // Connections to ports nobody listens on go to the TCP forwarder.
  network->tcp_->set_unclaimed(network->tcp_forwarder_.get());
  network->udp_forwarder_ = std::make_unique<nat::UdpForwarder>(
      io.get_executor(), [net](const auto& job) { net->send_deferred(job); }, error_line, *table);
  // Datagrams to ports no service is bound to go to the UDP forwarder.
  network->udp_ports_.set_unclaimed(network->udp_forwarder_.get());

  dns::DnsServerConfig dns_config;
  dns_config.address = *address;
  dns_config.zones = dns::zones_from_config(config.DNS);
  auto dns_server =
      dns::DnsServer::create(std::move(dns_config), io.get_executor(),
                             [net](const dns::SendJob& job) { net->send_deferred(job); });
  if (!dns_server) return dns_server.error().wrap("cannot add network services: ");
  network->dns_ = std::move(dns_server.value());
  // DNS on UDP is bound at the gateway's own address only.
  network->udp_ports_.bind(dns::DnsServer::server_port, *address, *network->dns_);

  // Queries over TCP are answered by the same `DnsServer` as those over UDP.
  network->dns_tcp_ = std::make_unique<dns::DnsTcpService>(
      [dns = network->dns_.get()](std::span<const std::uint8_t> query, dns::Transport transport,
                                  dns::DnsTcpService::Reply reply) {
        dns->answer(query, transport, std::move(reply));
      },
      [net] { net->flush_tcp(); }, [] { return std::chrono::steady_clock::now(); });
  network->tcp_->listen(dns::DnsServer::server_port, *address, *network->dns_tcp_);
  // The host's TCP handler is `tcp_side_`, not the layer itself, so the DNS connections' deadlines
  // join the layer's in `poll_at`.
  network->host_->set_tcp_handler(&network->tcp_side_);

  auto dhcp_server = dhcp::DhcpServer::create(
      {*subnet, *address, static_cast<std::uint16_t>(config.MTU), config.DNSSearchDomains},
      *network->pool_);
  if (!dhcp_server) return dhcp_server.error().wrap("cannot add network services: ");
  network->dhcp_.emplace(std::move(dhcp_server.value()));
  // DHCP is bound with no address, where DNS names the gateway's.
  network->udp_ports_.bind(dhcp::DhcpServer::server_port, std::nullopt, *network->dhcp_);
  network->host_->set_udp_handler(&network->udp_ports_);

  auto forwards = nat::PortForwards::create(
      forwarding, [net](const auto& job) { net->send_deferred(job); }, network->udp_ports_,
      *address, config.Forwards,
      [](std::string_view line) {
        logging::plain(std::string("forwarder: ") + std::string(line));
      });
  if (!forwards) return forwards.error().wrap("cannot add network services: ");
  network->forwards_ = std::move(forwards.value());

  // The switch is attached last, so no frame reaches the host before every service is registered.
  network->switch_.attach_host([net](std::span<const std::uint8_t> frame) { net->deliver(frame); });
  return network;
}

void VirtualNetwork::send_frame(std::span<const std::uint8_t> frame) {
  // Each frame is recorded before it goes to the switch.
  if (recorder_) recorder_->record(capture::Direction::send, frame);
  switch_.send_from_host(frame);
}

void VirtualNetwork::deliver(std::span<const std::uint8_t> frame) {
  if (recorder_) recorder_->record(capture::Direction::recv, frame);
  // The host handles each frame with the time it arrived; `rearm` then picks up any deadline the
  // frame set.
  host_->receive_frame(frame, std::chrono::steady_clock::now());
  rearm();
}

void VirtualNetwork::send_deferred(const dns::SendJob& job) {
  job(*host_, std::chrono::steady_clock::now());
  rearm();
}

void VirtualNetwork::flush_tcp() {
  tcp_->flush(std::chrono::steady_clock::now());
  rearm();
}

void VirtualNetwork::TcpSide::on_tcp(const stack::InboundIpv4& ip, const wire::TcpView& segment,
                                     stack::Instant now, stack::Ipv4Sender& out) {
  network_.tcp_->on_tcp(ip, segment, now, out);
}

std::optional<stack::Instant> VirtualNetwork::TcpSide::poll_at() const {
  auto next = network_.tcp_->poll_at();
  // The earlier of the two deadlines, or whichever one exists: TCP due at 5 s and DNS at 3 s gives
  // 3 s.
  if (const auto due = network_.dns_tcp_->poll_at(); due && (!next || *due < *next)) next = due;
  return next;
}

void VirtualNetwork::TcpSide::poll(stack::Instant now, stack::Ipv4Sender& out) {
  network_.dns_tcp_->poll(now);
  network_.tcp_->poll(now, out);
}

void VirtualNetwork::rearm() {
  const auto due = host_->poll_at();
  // Nothing due, or the timer already fires at or before `due`: keep it. With the timer set for 5
  // s, a deadline of 7 s waits for that wakeup's own `rearm`, while one of 3 s moves the timer.
  if (!due || (armed_for_ && *armed_for_ <= *due)) return;
  armed_for_ = due;
  // Moving the expiry cancels the pending wait, whose handler then sees an error and returns.
  timer_.expires_at(*due);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return; // re-armed earlier, or shut down
    // Cleared before polling, so the `rearm` that follows arms afresh for whatever is next.
    armed_for_.reset();
    host_->poll(std::chrono::steady_clock::now());
    rearm();
  });
}

} // namespace vexlo::vnet
