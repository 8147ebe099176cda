// The virtual network's DNS server over UDP.
//
// Theory of Operation
//
// The server is a UDP handler of the gateway host, bound to port 53 at the
// gateway's own address only; queries to other addresses are outbound
// traffic. Each datagram takes this road:
//
//   datagram -> first 512 bytes -> first_step (acceptance rules, zones)
//      drop ──────────────────────────────────────────────> nothing sent
//      reply ─────────────────────────────────────────────> sent at once, inside the hook
//      resolve -> lookup thread: resolver, reply_from_lookup
//              -> network thread: the sender runs, reply sent from gateway:53
//
// The network thread never waits for the resolver: look-ups run on a small
// pool of threads that the server owns, and each result is posted back to the
// network thread's executor, where the reply is sent through the gateway
// host. Sending outside a hook call needs the host and the time, and may queue
// the reply for ARP, so the network hands the server a function that runs a
// send and then re-arms its timer (`RunSender`).
//
// Look-ups in flight are bounded. Past the bound a query is dropped, as a
// busy server drops what it cannot take; the client asks again. So a flood of
// queries for names that resolve slowly holds at most that many queries in
// memory and never delays other traffic.
//
// The in-flight count and everything else but the pool are touched on the
// network thread only. A result that comes back after the server is gone is
// discarded; the destructor waits for look-ups already running.
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/platform/resolver.hpp"
#include "virtualnet/services/dns/dns_answer.hpp"
#include "virtualnet/services/dns/zones.hpp"
#include "virtualnet/stack/hooks.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::dns {

/// Receives one console line of the error level.
using ErrorLog = std::function<void(std::string_view line)>;

/// Error lines to the levelled logging facility, as the running gateway writes them.
[[nodiscard]] ErrorLog console_error_log();

/// A blocking look-up: the computer's resolver in the gateway, a fake in tests.
/// Called on the look-up threads, several at once.
using Resolve =
    std::function<platform::LookupOutcome(const std::string& name, platform::LookupType type)>;

/// Sends through the gateway host at the given time.
using SendJob = std::function<void(stack::Ipv4Sender& out, stack::Instant now)>;

/// Runs a `SendJob` on the network thread, outside any hook call, and lets
/// the network schedule what the send left waiting.
using RunSender = std::function<void(const SendJob& job)>;

/// What the server needs from the network.
struct DnsServerConfig {
  wire::Ipv4Address address;  ///< the gateway's address: where it listens, where replies come from
  std::vector<DnsZone> zones; ///< answered before the resolver is asked
  std::size_t lookup_threads = 4; ///< threads of the look-up pool
  std::size_t max_in_flight = 64; ///< look-ups in flight before queries are dropped
};

/// The DNS server: zones first, then the computer's resolver off the network thread.
class DnsServer final : public stack::UdpHandler {
public:
  /// The port the server listens on.
  static constexpr std::uint16_t server_port = 53;
  /// The longest query read from one datagram; the rest is cut off.
  static constexpr std::size_t udp_read_len = 512;

  /// What an answer hands back: the reply to send, or nothing to send.
  using Done = std::function<void(std::optional<std::vector<std::uint8_t>> reply)>;

  /// A server, as the constructor makes it; fails when the look-up threads
  /// cannot be started.
  static Result<std::unique_ptr<DnsServer>>
  create(DnsServerConfig config, boost::asio::any_io_executor network, RunSender run_sender,
         Resolve resolve = platform::lookup, ErrorLog error_log = console_error_log());

  /// A server whose results come back on `network` (the network thread's
  /// executor) and are sent through `run_sender`.
  DnsServer(DnsServerConfig config, boost::asio::any_io_executor network, RunSender run_sender,
            Resolve resolve = platform::lookup, ErrorLog error_log = console_error_log());
  ~DnsServer() override;
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  /// Answers a query to port 53; datagrams to other ports are left alone.
  void on_udp(const stack::InboundIpv4& ip, const wire::UdpView& datagram, stack::Instant now,
              stack::Ipv4Sender& out) override;

  /// Answers one whole message that came over `transport`, for the TCP
  /// connections. `done` runs on the network thread, before this returns
  /// when no look-up is needed; it gets nothing when the message gets no
  /// reply or the server is too busy to take it. Call on the network thread.
  void answer(std::span<const std::uint8_t> message, Transport transport, Done done);

  /// Look-ups started and not yet back on the network thread.
  [[nodiscard]] std::size_t lookups_in_flight() const noexcept { return in_flight_; }

private:
  struct Endpoint {
    wire::Ipv4Address address;
    std::uint16_t port = 0;
  };

  bool start_lookup(FirstStep step, Transport transport, Done done);
  void send_reply(stack::Ipv4Sender& out, stack::Instant now, Endpoint to,
                  std::span<const std::uint8_t> reply);

  DnsServerConfig config_;
  Zones zones_;
  boost::asio::any_io_executor network_;
  RunSender run_sender_;
  Resolve resolve_;
  ErrorLog error_log_;
  std::size_t in_flight_ = 0;
  /// Expires with the server; results that find it expired are discarded.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  boost::asio::thread_pool pool_;
};

} // namespace vexlo::dns
