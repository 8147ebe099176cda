// Port forwards: listeners on the computer whose traffic is relayed into the
// virtual network.
//
// Theory of Operation
//
// Each entry of the settings' forwards is parsed when the network is made:
// a key "udp:<listen address>" is a UDP forward, any other key a TCP forward
// listening on the key itself; a listen address without a host means every
// interface. The value names the remote inside the virtual network as an
// IPv4 address and a port. Every listener opens at creation, and the first
// failure ends the creation with the system's error, naming the operation,
// the protocol and the address ("listen tcp :9080: bind: ...").
//
// TCP. Each accepted client gets a connection dialled from the gateway host
// (`GatewayIP`, a port of its own) to the remote, with a 10-second limit, and
// a `TcpRelay` between the two. The client's socket is read at once: what it
// sends before the device side exists waits in that connection's send
// buffer. When the device side fails, the client's connection is closed
// without data and a plain line goes to standard error, whatever the log
// threshold: "<date> <time> forwarder: for incoming conn <client>, error
// dialing "<remote>": <reason>".
//
// UDP. Each sender (address and port) gets an association: a UDP port of the
// gateway host bound for the association's life. Datagrams from the sender
// go from that port to the remote; datagrams the device sends back to it go
// to the sender from the forward's socket. Ninety seconds without a datagram
// either way end the association.
//
// Listeners and sockets stay open until the process ends.
#pragma once

#include "pkg/base/error.hpp"
#include "virtualnet/nat/tcp_forwarder.hpp"
#include "virtualnet/nat/udp_forwarder.hpp"
#include "virtualnet/stack/udp_ports.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vexlo::nat {

/// One forward as its entry describes it.
struct ForwardSpec {
  bool udp = false;            ///< UDP, else TCP
  std::string listen;          ///< listen address on the computer (":9080")
  std::string remote;          ///< the remote as written ("10.13.37.2:80")
  wire::Ipv4Address remote_ip; ///< the remote's address
  std::uint16_t remote_port{}; ///< the remote's port
};

/// Parses one entry: "invalid remote addr" unless the remote is exactly an
/// IPv4 address literal and a decimal port; a port that is not a number fails
/// with the number parser's error.
Result<ForwardSpec> parse_forward(const std::string& key, const std::string& value);

/// Writes the plain line of a failed TCP forward to standard error.
using PlainLine = std::function<void(std::string_view line)>;

/// The plain line's text, without its date prefix.
std::string dial_failure_text(std::string_view client, std::string_view remote,
                              std::string_view reason);

/// The forwards of one virtual network.
class PortForwards {
public:
  /// Opens every forward of `forwards`. The error is the first failure's.
  static Result<std::unique_ptr<PortForwards>>
  create(const ForwarderContext& context, DeferredSend send, stack::UdpPorts& udp_ports,
         wire::Ipv4Address gateway, const std::map<std::string, std::string>& forwards,
         PlainLine plain_line);

  ~PortForwards();
  PortForwards(const PortForwards&) = delete;
  PortForwards& operator=(const PortForwards&) = delete;

  /// The computer-side port each forward listens on, by its key (for tests
  /// that ask for port 0).
  [[nodiscard]] std::map<std::string, std::uint16_t> listening_ports() const;

private:
  class TcpForward;
  class UdpForward;
  PortForwards() = default;

  std::map<std::string, std::unique_ptr<TcpForward>> tcp_;
  std::map<std::string, std::unique_ptr<UdpForward>> udp_;
};

} // namespace vexlo::nat
