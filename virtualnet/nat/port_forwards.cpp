/*
 * Opens the configured port forwards and relays their traffic into the virtual network.
 * `PortForwards::create` parses each entry with `parse_forward`, resolves and binds its listener,
 * and starts one `TcpForward` or `UdpForward`, which keeps itself armed through its own
 * asynchronous callbacks. A TCP forward dials the remote from a gateway port in 49152–58151 and
 * hands both sides to a `TcpRelay`. A UDP forward binds one gateway port in 40000–48999 per sender
 * and routes the device's replies by that port. Each forward shares an `alive_` flag with its
 * queued callbacks, so a handler that runs after the forward is destroyed returns at once.
 */
#include "virtualnet/nat/port_forwards.hpp"

#include "pkg/base/text.hpp"
#include "pkg/platform/keepalive.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <unordered_set>
#include <vector>

namespace vexlo::nat {
namespace {

namespace asio = boost::asio;

// Gateway-side ports of the forwards' connections and associations.
constexpr std::uint16_t tcp_first_port = 49152;
constexpr std::uint16_t udp_first_port = 40000;
// Both ranges hold `port_span` ports, TCP 49152–58151 and UDP 40000–48999, so the two never
// overlap.
constexpr std::uint32_t port_span = 9000;
// The device side of a forwarded TCP connection must be up within this.
constexpr std::chrono::seconds dial_timeout{10};

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  std::string text = address.is_v6() ? "[" : "";
  text += address.to_string();
  if (address.is_v6()) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

// The address to listen on: a listen address without a host means every
// interface; a host must be an address literal or a name the computer resolves.
template <class Protocol>
Result<typename Protocol::endpoint> listen_endpoint(const asio::any_io_executor& executor,
                                                    std::string_view kind,
                                                    const std::string& listen) {
  const auto fail = [&](std::string_view what) {
    std::string text = "listen ";
    text += kind;
    text += ' ';
    text += listen;
    text += ": ";
    text += what;
    return Error(std::move(text));
  };
  // The last colon splits host from port, so an IPv6 literal keeps its inner colons: "[::1]:9080"
  // gives host "::1" once the brackets are stripped, and port 9080; ":9080" gives an empty host.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto port = parse_int64(listen.substr(colon + 1), 10);
  // Port 0 is accepted and lets the system choose the port, which `listening_ports` then reads
  // back.
  if (!port || *port < 0 || *port > 65535) return fail("invalid port");
  // An empty host binds the IPv4 wildcard only, not IPv6.
  if (host.empty()) {
    return
        typename Protocol::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(*port));
  }
  boost::system::error_code ec;
  // A literal is used as it is. Only a host that is not a literal is looked up, synchronously, and
  // the first result's address is taken whatever its family.
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return typename Protocol::endpoint(literal, static_cast<std::uint16_t>(*port));
  typename Protocol::resolver resolver(executor);
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return fail("lookup " + host + ": " + ec.message());
  return typename Protocol::endpoint(results.begin()->endpoint().address(),
                                     static_cast<std::uint16_t>(*port));
}

template <class Socket, class Endpoint>
Status open_and_bind(Socket& socket, const Endpoint& endpoint, std::string_view kind,
                     const std::string& listen, bool reuse) {
  const auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    std::string text = "listen ";
    text += kind;
    text += ' ';
    text += listen;
    text += ": ";
    text += op;
    text += ": ";
    text += ec.message();
    return Error(std::move(text));
  };
  boost::system::error_code ec;
  if (socket.open(endpoint.protocol(), ec); ec) return fail("socket", ec);
#ifndef _WIN32
  // A restarted gateway may bind while old connections linger in TIME_WAIT;
  // on Windows the option would let another program take the port.
  if (reuse) socket.set_option(asio::socket_base::reuse_address(true), ec);
#else
  (void)reuse;
#endif
  if (socket.bind(endpoint, ec); ec) return fail("bind", ec);
  return {};
}

} // namespace

Result<ForwardSpec> parse_forward(const std::string& key, const std::string& value) {
  ForwardSpec spec;
  spec.udp = key.rfind("udp:", 0) == 0;
  spec.listen = spec.udp ? key.substr(4) : key;
  spec.remote = value;
  const auto colon = value.find(':');
  if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos)
    return Error("invalid remote addr");
  auto address = wire::Ipv4Address::parse(value.substr(0, colon));
  if (!address) return Error("invalid remote addr");
  const std::string port_text = value.substr(colon + 1);
  // A port that is not a number returns the number parser's own error; a number outside 0–65535,
  // such as 70000, gets the quoted "value out of range" text.
  auto port = parse_int64(port_text, 10);
  if (!port) return port.error();
  if (*port < 0 || *port > 65535)
    return Error("parsing " + quote_text(port_text) + ": value out of range");
  spec.remote_ip = *address;
  spec.remote_port = static_cast<std::uint16_t>(*port);
  return spec;
}

std::string dial_failure_text(std::string_view client, std::string_view remote,
                              std::string_view reason) {
  std::string text = "for incoming conn ";
  text += client;
  text += ", error dialing ";
  text += quote_text(remote);
  text += ": ";
  text += reason;
  return text;
}

// --- TCP ---

class PortForwards::TcpForward {
public:
  // One TCP forward. Its acceptor takes clients in a loop, and each client is relayed to the
  // remote through a connection that the gateway host dials.
  TcpForward(const ForwarderContext& context, ForwardSpec spec, asio::ip::tcp::acceptor acceptor,
             wire::Ipv4Address gateway, PlainLine plain_line)
      : context_(context), spec_(std::move(spec)), acceptor_(std::move(acceptor)),
        gateway_(gateway), plain_line_(std::move(plain_line)) {}

  // Clearing the shared flag makes accept and relay-done callbacks still queued for this forward
  // return without touching it.
  ~TcpForward() { *alive_ = false; }

  // Only one accept is outstanding at a time, because the next is queued only after a client is
  // served. Cancellation or destruction ends the loop silently; any other error ends it with an
  // error line.
  void accept_next() {
    acceptor_.async_accept(
        [this, alive = alive_](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
          if (!*alive || ec == asio::error::operation_aborted) return;
          if (ec) {
            // A broken listener: this forward stops.
            if (context_.error_line)
              context_.error_line("accept tcp " + spec_.listen + ": " + ec.message());
            return;
          }
          serve(std::move(socket));
          accept_next();
        });
  }

  // Reads the bound port from the system, so a listen address with port 0 reports the port that
  // was actually chosen.
  [[nodiscard]] std::uint16_t port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }

private:
  // The client's socket gets the same keep-alive period as the outbound sockets, so a vanished
  // client is noticed even while the device side is idle.
  void serve(asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string client =
        ec ? std::string("unknown") : endpoint_text(peer.address(), peer.port());
    (void)platform::set_keepalive(socket.native_handle(), keepalive_period);

    TcpRelay::Hooks hooks;
    hooks.flush = context_.flush;
    // The forward owns each relay through `relays_` until the relay reports that it is over. The
    // alive flag keeps a late report from touching a destroyed forward.
    hooks.done = [this, alive = alive_](const std::shared_ptr<TcpRelay>& relay) {
      if (*alive) relays_.erase(relay);
    };
    // Runs when the device side closes before it is established, so the failed dial reaches the
    // plain line with the layer's close reason.
    hooks.not_established = [this, client](tcp::CloseReason reason) {
      plain_line_(dial_failure_text(client, spec_.remote, std::string(tcp::to_string(reason))));
    };
    auto relay = std::make_shared<TcpRelay>(std::move(socket), std::move(hooks));

    const stack::Instant now = context_.clock();
    tcp::Connection* connection = nullptr;
    // Ports are taken round-robin from `next_port_`, which persists across clients. A null result
    // moves on to the next port, and after `port_span` misses every port has been tried once.
    // Example: with `next_port_` at 9001, the first try is 49152 + 9001 % 9000 = 49153.
    for (std::uint32_t tries = 0; tries < port_span && connection == nullptr; ++tries) {
      const auto port = static_cast<std::uint16_t>(tcp_first_port + next_port_++ % port_span);
      connection = context_.layer->connect({{gateway_, port}, {spec_.remote_ip, spec_.remote_port}},
                                           *relay, now, dial_timeout);
    }
    if (connection == nullptr) {
      plain_line_(dial_failure_text(client, spec_.remote, "no free port"));
      return; // the client's socket closes with the relay
    }
    // The relay is stored before `start` so it stays owned while the dial is in flight. `false`
    // marks the device side as not yet established, which leaves the not_established hook live.
    // The flush pushes out what the layer queued for the new connection.
    relays_.insert(relay);
    relay->start(*connection, false);
    context_.flush();
  }

  ForwarderContext context_;
  ForwardSpec spec_;
  asio::ip::tcp::acceptor acceptor_;
  wire::Ipv4Address gateway_;
  PlainLine plain_line_;
  // Round-robin cursor over the port span, shared by all clients of this forward; the modulo keeps
  // each port in range.
  std::uint32_t next_port_ = 0;
  std::unordered_set<std::shared_ptr<TcpRelay>> relays_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// --- UDP ---

class PortForwards::UdpForward final : public stack::UdpHandler {
public:
  // One UDP forward: one computer-side socket, plus one gateway port per sender. Each port is
  // registered with `udp_ports_` so the device's replies reach `on_udp`.
  UdpForward(const ForwarderContext& context, DeferredSend send, stack::UdpPorts& udp_ports,
             ForwardSpec spec, asio::ip::udp::socket socket, wire::Ipv4Address gateway)
      : context_(context), send_(std::move(send)), udp_ports_(udp_ports), spec_(std::move(spec)),
        socket_(std::move(socket)), gateway_(gateway), timer_(socket_.get_executor()) {}

  // Unbinds every association's port so the UDP port table keeps no reference to this forward.
  ~UdpForward() override {
    *alive_ = false;
    for (const auto& [port, association] : by_port_)
      udp_ports_.unbind(port, gateway_, *this);
  }

  // The buffer holds one byte more than `max_udp_payload`, so a datagram that fills it is too
  // large to carry and is skipped. `sender_` is overwritten by each receive and is read in
  // `from_sender` before the next receive is queued.
  void receive_next() {
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_,
        [this, alive = alive_](const boost::system::error_code& ec, std::size_t n) {
          if (!*alive || ec == asio::error::operation_aborted) return;
          if (!ec && n <= max_udp_payload) from_sender(n);
          // A refused earlier reply (ICMP) or a datagram too large is no reason to stop.
          receive_next();
        });
  }

  // A datagram the device sends back to an association's port.
  void on_udp(const stack::InboundIpv4& ip, const wire::UdpView& datagram, stack::Instant now,
              stack::Ipv4Sender& out) override {
    (void)out;
    // Replies are matched by the gateway port they were sent to, and only the configured remote's
    // address and port may answer; anything else is ignored.
    const auto it = by_port_.find(datagram.destination_port());
    if (it == by_port_.end()) return;
    if (ip.header.source != spec_.remote_ip || datagram.source_port() != spec_.remote_port) return;
    it->second.last_traffic = now;
    boost::system::error_code ec;
    // The socket is non-blocking, so this send runs inside the network's hook without waiting.
    // When the send buffer is full (`would_block`), the datagram is lost quietly, as UDP allows.
    socket_.send_to(asio::buffer(datagram.payload().data(), datagram.payload().size()),
                    it->second.sender, 0, ec);
    if (ec && ec != asio::error::would_block && context_.error_line)
      context_.error_line("Can't proxy a datagram to udp: " + ec.message());
  }

  [[nodiscard]] std::uint16_t port() const {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec).port();
  }

private:
  // One sender's association: where replies go back to, and when traffic last passed in either
  // direction.
  struct Association {
    asio::ip::udp::endpoint sender;
    stack::Instant last_traffic{};
  };

  // A sender not seen before gets a fresh gateway port bound to this forward, entered in both
  // maps, and the idle timer is armed if it is idle; a known sender reuses its port. Either way
  // its idle clock restarts and the datagram goes from that port to the remote.
  void from_sender(std::size_t n) {
    const stack::Instant now = context_.clock();
    auto known = by_sender_.find(sender_);
    if (known == by_sender_.end()) {
      const auto port = free_port();
      if (!port) {
        if (context_.error_line)
          context_.error_line("Can't proxy a datagram to udp: no free port on the gateway");
        return;
      }
      udp_ports_.bind(*port, gateway_, *this);
      by_port_[*port] = {sender_, now};
      known = by_sender_.emplace(sender_, *port).first;
      arm();
    }
    const std::uint16_t port = known->second;
    by_port_[port].last_traffic = now;
    Status sent;
    send_([&](stack::Ipv4Sender& out, stack::Instant at) {
      sent = send_udp(out, at, gateway_, port, spec_.remote_ip, spec_.remote_port,
                      std::span(buffer_.data(), n));
    });
    if (!sent && context_.error_line)
      context_.error_line("Can't proxy a datagram to udp: " + sent.error().text());
  }

  // Scans at most `port_span` ports from the round-robin cursor and takes the first one not bound
  // on the gateway, skipping ports still held. With all 9000 bound it returns nothing, and the
  // datagram is dropped.
  std::optional<std::uint16_t> free_port() {
    for (std::uint32_t tries = 0; tries < port_span; ++tries) {
      const auto port = static_cast<std::uint16_t>(udp_first_port + next_port_++ % port_span);
      if (!udp_ports_.bound(port, gateway_)) return port;
    }
    return std::nullopt;
  }

  // One timer sleeps until the oldest association's silence reaches 90 seconds.
  void arm() {
    // `armed_` keeps a single wait outstanding. A new association needs no earlier wake-up,
    // because its deadline, now plus the timeout, is never before the pending one.
    if (armed_ || by_port_.empty()) return;
    // Example: associations last heard at 10 s and 50 s put the wake-up at 100 s. At 100 s the
    // first expires and the timer re-arms for 140 s, unless the second has seen traffic since
    // then.
    stack::Instant next = by_port_.begin()->second.last_traffic;
    for (const auto& [port, association] : by_port_)
      next = std::min(next, association.last_traffic);
    armed_ = true;
    timer_.expires_at(next + udp_idle_timeout);
    timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
      // Each wake-up expires every association that has been silent for the whole timeout, then
      // re-arms for the oldest that remains. With none left, the timer stays idle until the next
      // new sender.
      if (!*alive || ec) return;
      armed_ = false;
      expire(context_.clock());
      arm();
    });
  }

  void expire(stack::Instant now) {
    for (auto it = by_port_.begin(); it != by_port_.end();) {
      // An association exactly at the timeout expires. Its port is unbound and both maps drop it
      // together, so `by_port_` and `by_sender_` stay inverses of each other.
      if (it->second.last_traffic + udp_idle_timeout <= now) {
        udp_ports_.unbind(it->first, gateway_, *this);
        by_sender_.erase(it->second.sender);
        it = by_port_.erase(it);
      } else {
        ++it;
      }
    }
  }

  ForwarderContext context_;
  DeferredSend send_;
  stack::UdpPorts& udp_ports_;
  ForwardSpec spec_;
  asio::ip::udp::socket socket_;
  wire::Ipv4Address gateway_;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(max_udp_payload + 1);
  asio::ip::udp::endpoint sender_;
  // Gateway port to association. `by_sender_` is its inverse and finds an incoming datagram's
  // existing port.
  std::map<std::uint16_t, Association> by_port_;
  std::map<asio::ip::udp::endpoint, std::uint16_t> by_sender_;
  std::uint32_t next_port_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// --- The set ---

PortForwards::~PortForwards() = default;

// Entries are opened in key order. The first failure returns its error, and the partly built set
// is destroyed along with the forwards opened so far.
Result<std::unique_ptr<PortForwards>>
PortForwards::create(const ForwarderContext& context, DeferredSend send, stack::UdpPorts& udp_ports,
                     wire::Ipv4Address gateway, const std::map<std::string, std::string>& forwards,
                     PlainLine plain_line) {
  std::unique_ptr<PortForwards> set(new PortForwards());
  const asio::any_io_executor& io = context.executor;
  for (const auto& [key, value] : forwards) {
    auto spec = parse_forward(key, value);
    if (!spec) return spec.error();
    if (spec->udp) {
      auto endpoint = listen_endpoint<asio::ip::udp>(io, "udp", spec->listen);
      if (!endpoint) return endpoint.error();
      asio::ip::udp::socket socket(io);
      // Address reuse is off for UDP and on only for the TCP acceptor below.
      if (Status bound = open_and_bind(socket, *endpoint, "udp", spec->listen, false); !bound)
        return bound.error();
      boost::system::error_code ec;
      socket.non_blocking(true, ec); // replies are sent from inside the host's hooks
      auto forward = std::make_unique<UdpForward>(context, send, udp_ports, std::move(*spec),
                                                  std::move(socket), gateway);
      forward->receive_next();
      set->udp_.emplace(key, std::move(forward));
    } else {
      auto endpoint = listen_endpoint<asio::ip::tcp>(io, "tcp", spec->listen);
      if (!endpoint) return endpoint.error();
      asio::ip::tcp::acceptor acceptor(io);
      if (Status bound = open_and_bind(acceptor, *endpoint, "tcp", spec->listen, true); !bound)
        return bound.error();
      boost::system::error_code ec;
      if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return Error("listen tcp " + spec->listen + ": listen: " + ec.message());
      auto forward = std::make_unique<TcpForward>(context, std::move(*spec), std::move(acceptor),
                                                  gateway, plain_line);
      forward->accept_next();
      set->tcp_.emplace(key, std::move(forward));
    }
  }
  return set;
}

// The keys come from one map, so TCP and UDP entries never collide here; each port is read from
// the open socket.
std::map<std::string, std::uint16_t> PortForwards::listening_ports() const {
  std::map<std::string, std::uint16_t> ports;
  for (const auto& [key, forward] : tcp_)
    ports[key] = forward->port();
  for (const auto& [key, forward] : udp_)
    ports[key] = forward->port();
  return ports;
}

} // namespace vexlo::nat
