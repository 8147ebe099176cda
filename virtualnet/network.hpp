// The virtual network: a switch with the gateway host on it.
//
// Theory of operation: `create` builds the network from the settings record
// in a fixed order, each step's failure naming the step: the address pool
// with its reservations, the switch, the capture file, the gateway host, and
// its TCP layer and services (outbound forwarding with address translation,
// DNS on UDP and TCP port 53 at the gateway's address, DHCP on UDP port 67,
// the port forwards).
// Frames from the
// switch's ports that belong to the gateway host reach its protocol core
// through the capture recorder (when a capture file is named); the frames
// the core produces take the same road back to the switch. One steady timer
// sleeps until the core's next deadline (`poll_at`). Everything runs on the
// network thread's io_context. The network lives until the process ends.
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/config/configuration.hpp"
#include "virtualnet/capture/recorder.hpp"
#include "virtualnet/nat/port_forwards.hpp"
#include "virtualnet/nat/tcp_forwarder.hpp"
#include "virtualnet/nat/udp_forwarder.hpp"
#include "virtualnet/services/dhcp/address_pool.hpp"
#include "virtualnet/services/dhcp/dhcp_server.hpp"
#include "virtualnet/services/dns/dns_server.hpp"
#include "virtualnet/services/dns/dns_tcp_service.hpp"
#include "virtualnet/stack/gateway_host.hpp"
#include "virtualnet/stack/reassembly.hpp"
#include "virtualnet/stack/udp_ports.hpp"
#include "virtualnet/switch/switch.hpp"
#include "virtualnet/tcp/tcp_layer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>

namespace vexlo::vnet {

/// The running virtual network.
class VirtualNetwork final : private stack::FrameSink {
public:
  /// Builds the network from `config`. The error names the failed step and
  /// its cause ("cannot parse subnet cidr: ...", "cannot create capture
  /// file: ...", ...); the caller adds its own context.
  static Result<std::unique_ptr<VirtualNetwork>> create(boost::asio::io_context& io,
                                                        const Configuration& config);

  VirtualNetwork(const VirtualNetwork&) = delete;
  VirtualNetwork& operator=(const VirtualNetwork&) = delete;
  ~VirtualNetwork() override;

  /// The switch, to attach pages' ports.
  [[nodiscard]] Switch& network_switch() noexcept { return switch_; }
  /// The computer-side ports the forwards listen on, by their keys.
  [[nodiscard]] std::map<std::string, std::uint16_t> forward_ports() const {
    return forwards_ ? forwards_->listening_ports() : std::map<std::string, std::uint16_t>{};
  }
  /// The gateway host's protocol core.
  [[nodiscard]] stack::GatewayHost& host() noexcept { return *host_; }

  /// Sends through the gateway host outside a hook call, as a service does
  /// when a result comes back from another thread: runs `job` with the host
  /// and the current time, then re-arms the timer for whatever the send left
  /// waiting (an ARP resolution). Call on the network thread.
  void send_deferred(const dns::SendJob& job);

private:
  VirtualNetwork(boost::asio::io_context& io, MacAddress6 gateway_mac);

  // The host's TCP handler: the TCP layer, with the DNS connections' time
  // limits folded into its timers.
  class TcpSide final : public stack::TcpHandler {
  public:
    explicit TcpSide(VirtualNetwork& network) : network_(network) {}
    void on_tcp(const stack::InboundIpv4& ip, const wire::TcpView& segment, stack::Instant now,
                stack::Ipv4Sender& out) override;
    [[nodiscard]] std::optional<stack::Instant> poll_at() const override;
    void poll(stack::Instant now, stack::Ipv4Sender& out) override;

  private:
    VirtualNetwork& network_;
  };

  void send_frame(std::span<const std::uint8_t> frame) override;
  void flush_tcp();
  void deliver(std::span<const std::uint8_t> frame);
  void rearm();

  Switch switch_;
  std::optional<dhcp::AddressPool> pool_;
  std::optional<capture::PacketRecorder> recorder_;
  std::optional<stack::GatewayHost> host_;
  stack::FragmentReassembler reassembler_;
  stack::UdpPorts udp_ports_;
  std::optional<dhcp::DhcpServer> dhcp_;
  std::unique_ptr<dns::DnsServer> dns_;
  std::unique_ptr<tcp::TcpLayer> tcp_;
  std::unique_ptr<nat::TcpForwarder> tcp_forwarder_;
  std::unique_ptr<nat::UdpForwarder> udp_forwarder_;
  std::unique_ptr<nat::PortForwards> forwards_;
  std::unique_ptr<dns::DnsTcpService> dns_tcp_;
  TcpSide tcp_side_{*this};
  boost::asio::steady_timer timer_;
  std::optional<stack::Instant> armed_for_;
};

} // namespace vexlo::vnet
