/*
 * Carries the devices' outbound UDP through one socket of the computer for each pair of ends.
 * `on_udp` looks up the association for the device's address and port and the destination it used;
 * for a new pair it applies the flow decision, opens and connects a socket to the translated
 * target and starts `receive`. It then sends the payload on that socket. `receive` waits for
 * readiness, drains replies into the one shared buffer and hands each to the deferred sender,
 * addressed back to the device. `poll` sweeps out associations idle for `udp_idle_timeout`, and
 * `forget` drops one whose wait or receive failed; the shared `alive_` flag lets handlers that run
 * after destruction return at once.
 */
#include "virtualnet/nat/udp_forwarder.hpp"

#include "virtualnet/wire/udp.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <vector>

namespace vexlo::nat {

struct UdpForwarder::Association {
  // The socket is built closed; `on_udp` opens and connects it before the association enters the
  // map.
  explicit Association(boost::asio::any_io_executor executor) : socket(std::move(executor)) {}
  Key key;
  wire::Ipv4Address device;
  std::uint16_t device_port = 0;
  wire::Ipv4Address destination; // as the device used it: replies come from here
  std::uint16_t destination_port = 0;
  boost::asio::ip::udp::socket socket;
  // Refreshed by each datagram out and each reply in; `poll` expires the association once this
  // plus `udp_idle_timeout` is not after now.
  stack::Instant last_traffic{};
};

Status send_udp(stack::Ipv4Sender& out, stack::Instant now, wire::Ipv4Address source,
                std::uint16_t source_port, wire::Ipv4Address destination,
                std::uint16_t destination_port, std::span<const std::uint8_t> payload) {
  wire::UdpRepr header;
  header.source_port = source_port;
  header.destination_port = destination_port;
  // The vector is sized by `buffer_len` for this payload, so `emit` writes header and payload into
  // it exactly; the returned status is whatever `send_ipv4` reports.
  std::vector<std::uint8_t> datagram(wire::UdpRepr::buffer_len(payload.size()));
  header.emit(datagram, source, destination, payload);
  return out.send_ipv4({source, destination, wire::IpProtocol::udp}, datagram, now);
}

UdpForwarder::UdpForwarder(boost::asio::any_io_executor executor, DeferredSend send,
                           ErrorLine error_line, AddressTranslation table)
    : executor_(std::move(executor)), send_(std::move(send)), error_line_(std::move(error_line)),
      table_(std::move(table)) {}

// The flag goes false first, so any wait handler that still runs returns before touching this
// object or its map.
UdpForwarder::~UdpForwarder() {
  *alive_ = false;
  for (auto& [key, association] : associations_) {
    boost::system::error_code ignored;
    association->socket.close(ignored);
  }
}

void UdpForwarder::on_udp(const stack::InboundIpv4& ip, const wire::UdpView& datagram,
                          stack::Instant now, stack::Ipv4Sender& out) {
  (void)out;
  const wire::Ipv4Address destination = ip.header.destination;
  // The key holds the destination as the device wrote it, before translation, so later datagrams
  // of the pair find the same association and replies can go back from that address.
  const Key key{ip.header.source.to_u32(), datagram.source_port(), destination.to_u32(),
                datagram.destination_port()};
  auto it = associations_.find(key);
  if (it == associations_.end()) {
    // Only a pair's first datagram meets the flow decision; a refused one is dropped without a
    // line.
    const FlowDecision decision = decide_flow(FlowProtocol::udp, destination, table_);
    if (decision.action != FlowDecision::Action::forward) return;
    // At 4096 associations a new pair's datagram is dropped; existing pairs keep working.
    if (associations_.size() >= max_associations) return;
    auto association = std::make_shared<Association>(executor_);
    association->key = key;
    association->device = ip.header.source;
    association->device_port = datagram.source_port();
    association->destination = destination;
    association->destination_port = datagram.destination_port();
    boost::system::error_code ec;
    association->socket.open(boost::asio::ip::udp::v4(), ec);
    // The connected socket goes to the translated target with the device's destination port, so it
    // receives only that peer's datagrams, and an ICMP port unreachable shows up as a refused
    // receive.
    if (!ec)
      association->socket.connect(
          {boost::asio::ip::address_v4(decision.target.to_u32()), datagram.destination_port()}, ec);
    if (!ec) association->socket.non_blocking(true, ec);
    // Any failed step drops the datagram and leaves no association; the socket goes away with its
    // `shared_ptr`.
    if (ec) {
      if (error_line_) error_line_("Can't proxy a datagram to udp: " + ec.message());
      return;
    }
    it = associations_.emplace(key, association).first;
    // An existing `next_expiry_` came from older traffic and so is no later than now plus the
    // timeout; it stays valid and is kept.
    if (!next_expiry_) next_expiry_ = now + udp_idle_timeout;
    receive(association);
  }
  Association& association = *it->second;
  association.last_traffic = now;
  boost::system::error_code ec;
  // The socket is non-blocking, so a full send queue returns `would_block` at once instead of
  // stalling the network thread.
  association.socket.send(boost::asio::buffer(datagram.payload().data(), datagram.payload().size()),
                          0, ec);
  // A full send queue loses the datagram, as a busy link would; anything
  // else is worth a line.
  if (ec && ec != boost::asio::error::would_block && error_line_)
    error_line_("Can't proxy a datagram to udp: " + ec.message());
}

void UdpForwarder::receive(const std::shared_ptr<Association>& association) {
  // Wait for readiness, then read into the one shared buffer: an idle
  // association holds no buffer of its own.
  association->socket.async_wait(
      boost::asio::ip::udp::socket::wait_read,
      [this, alive = alive_, association](const boost::system::error_code& wait_error) {
        // The forwarder is gone, or `poll` or `forget` closed the socket: stop without waiting
        // again.
        if (!*alive || !association->socket.is_open()) return;
        if (wait_error) return forget(association->key);
        // At most 64 datagrams per readiness; any left make the next wait complete at once.
        for (int i = 0; i < 64; ++i) {
          boost::system::error_code ec;
          // `buffer_` holds `max_udp_payload + 1` bytes, so a reply too large for IPv4 reads as n
          // = 65508 and is skipped below.
          const std::size_t n = association->socket.receive(boost::asio::buffer(buffer_), 0, ec);
          if (ec == boost::asio::error::would_block) break;
          if (ec == boost::asio::error::connection_refused ||
              ec == boost::asio::error::connection_reset) {
            continue; // ICMP port unreachable from the destination: wait out the silence
          }
          if (ec) return forget(association->key);
          if (n > max_udp_payload) continue; // cannot travel in IPv4
          // The job reads `buffer_` by reference, so it relies on `send_` running it before the
          // next receive refills the buffer, as the network's `send_deferred` does.
          send_([&](stack::Ipv4Sender& out, stack::Instant now) {
            association->last_traffic = now;
            (void)send_udp(out, now, association->destination, association->destination_port,
                           association->device, association->device_port,
                           std::span(buffer_.data(), n));
          });
        }
        receive(association);
      });
}

// Finding nothing is fine: `poll` may have erased the key already.
void UdpForwarder::forget(const Key& key) {
  const auto it = associations_.find(key);
  if (it == associations_.end()) return;
  boost::system::error_code ignored;
  it->second->socket.close(ignored);
  associations_.erase(it);
}

// Traffic only postpones expiries and new associations expire last, so the
// earliest expiry found by the last sweep stays a safe time for the next.
std::optional<stack::Instant> UdpForwarder::poll_at() const {
  return next_expiry_;
}

void UdpForwarder::poll(stack::Instant now, stack::Ipv4Sender& out) {
  (void)out;
  if (!next_expiry_ || now < *next_expiry_) return;
  // The expiry is recomputed as the earliest due time among survivors; with none left it stays
  // empty. E.g. at now = 100 s, traffic last seen at 5 s is due at 95 and expires, traffic seen at
  // 40 s is due at 130, which becomes `next_expiry_`.
  next_expiry_.reset();
  for (auto it = associations_.begin(); it != associations_.end();) {
    if (it->second->last_traffic + udp_idle_timeout <= now) {
      boost::system::error_code ignored;
      it->second->socket.close(ignored);
      it = associations_.erase(it);
    } else {
      const stack::Instant due = it->second->last_traffic + udp_idle_timeout;
      if (!next_expiry_ || due < *next_expiry_) next_expiry_ = due;
      ++it;
    }
  }
}

} // namespace vexlo::nat
