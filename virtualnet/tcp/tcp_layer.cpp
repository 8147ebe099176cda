/*
 * Routes inbound segments by four-tuple to their connections, answers segments that match nothing
 * with resets, and holds each new bare SYN in `pending_` until a listener accepts, refuses or
 * drops it. Any connection that may have something to report or send is queued in `changed_` by
 * `touch`. `flush` then delivers its events to the owner, lets it dispatch segments through
 * `send_segment`, and re-files it in `timers_` by its next due instant. `on_tcp`, `poll` and
 * `refuse` each set `now_` before anything is sent, because `send_segment` stamps packets with it.
 */
#include "virtualnet/tcp/tcp_layer.hpp"

#include <algorithm>

namespace vexlo::tcp {
namespace {

using wire::TcpFlags;

// Owners may answer events with calls that change other connections; the
// rounds of a flush are bounded so that two owners feeding each other
// cannot hold the network thread.
constexpr std::size_t max_flush_rounds = 64;

} // namespace

TcpLayer::TcpLayer(stack::Ipv4Sender& out, TcpConfig config, IssSource iss, LayerLimits limits)
    : out_(&out), config_(config), iss_(std::move(iss)), limits_(limits) {}

TcpLayer::~TcpLayer() = default;

void TcpLayer::listen(std::uint16_t port, std::optional<wire::Ipv4Address> address,
                      Listener& listener) {
  bindings_.push_back({port, address, &listener});
}

Connection* TcpLayer::find(const FourTuple& tuple) const {
  const auto it = connections_.find(tuple);
  return it == connections_.end() ? nullptr : it->second.get();
}

Listener* TcpLayer::listener_for(const FourTuple& tuple) const {
  // The first binding in `listen` order that matches wins, so a wildcard address bound earlier
  // shadows a specific one bound later; `unclaimed_` is the fallback, and a null result makes
  // `on_new_syn` answer with a reset.
  for (const Binding& b : bindings_) {
    if (b.port == tuple.local.port && (!b.address || *b.address == tuple.local.address))
      return b.listener;
  }
  return unclaimed_;
}

// --- Input ---

void TcpLayer::on_tcp(const stack::InboundIpv4& ip, const wire::TcpView& view, Instant now,
                      stack::Ipv4Sender& out) {
  (void)out;
  now_ = now;
  // The host verified the checksum before handing the segment over.
  const auto segment = wire::TcpRepr::parse_verified(view);
  if (!segment) return; // malformed options
  // Seen from this side, the packet's destination is the local end of the tuple.
  const FourTuple tuple{{ip.header.destination, segment->destination_port},
                        {ip.header.source, segment->source_port}};
  const TcpFlags flags = segment->flags;
  const bool bare_syn = flags.has(TcpFlags::syn) && !flags.has(TcpFlags::ack);

  if (Connection* connection = find(tuple)) {
    // Only a bare SYN without RST replaces a TIME-WAIT connection; every other segment goes to the
    // existing connection.
    if (connection->state() == State::TimeWait && bare_syn && !flags.has(TcpFlags::rst)) {
      // A new incarnation of the pair: TIME-WAIT has nothing left to guard.
      erase(*connection);
      on_new_syn(tuple, *segment, now);
    } else {
      connection->on_segment(*segment, view.payload(), now);
      touch(*connection);
    }
  } else if (bare_syn && !flags.has(TcpFlags::rst) && !flags.has(TcpFlags::fin)) {
    on_new_syn(tuple, *segment, now);
  } else {
    on_stray(tuple, *segment, view.payload().size());
  }
  flush(now);
}

void TcpLayer::on_stray(const FourTuple& tuple, const wire::TcpRepr& segment,
                        std::size_t payload_len) {
  // RFC 9293, 3.10.7.1: a reset never answers a reset.
  if (segment.flags.has(TcpFlags::rst)) return;
  if (pending_.contains(tuple)) return; // the device's own ACK races our decision
  // With ACK set the reset takes SEG.ACK as its sequence number and carries no ACK of its own.
  if (segment.flags.has(TcpFlags::ack)) {
    send_reset(tuple, segment.ack_number, std::nullopt);
    return;
  }
  // Otherwise the reset acknowledges everything the segment occupied, with SYN and FIN each
  // counting one: a FIN with 10 bytes at sequence 500 gives ACK 511.
  const std::size_t length = payload_len + (segment.flags.has(TcpFlags::syn) ? 1 : 0) +
                             (segment.flags.has(TcpFlags::fin) ? 1 : 0);
  send_reset(tuple, 0, segment.seq_number + static_cast<std::uint32_t>(length));
}

void TcpLayer::on_new_syn(const FourTuple& tuple, const wire::TcpRepr& syn, Instant now) {
  if (pending_.contains(tuple)) return; // a repeat while the listener decides
  Listener* listener = listener_for(tuple);
  if (listener == nullptr) {
    send_reset(tuple, 0, syn.seq_number + 1);
    return;
  }
  // Past either limit the SYN gets no reply at all, not even a reset.
  if (pending_.size() >= limits_.max_pending ||
      connections_.size() + pending_.size() >= limits_.max_connections) {
    return;
  }
  // The SYN is stored before the listener runs, so `accept` or `refuse` called from inside
  // `on_syn` finds it; on `hold` it stays until one of them is called later.
  pending_.emplace(tuple, syn);
  switch (listener->on_syn(*this, tuple, now)) {
  case Listener::Verdict::hold:
    break;
  case Listener::Verdict::refuse:
    refuse(tuple, now);
    break;
  case Listener::Verdict::drop:
    pending_.erase(tuple);
    break;
  }
}

Connection* TcpLayer::accept(const FourTuple& tuple, ConnectionObserver& owner, Instant now) {
  const auto it = pending_.find(tuple);
  if (it == pending_.end()) return nullptr;
  // Copied out before `erase`, which destroys the stored entry.
  const wire::TcpRepr syn = it->second;
  pending_.erase(it);
  return &insert(Connection::accept(config_, tuple, syn, SeqNumber(iss_()), now), &owner);
}

void TcpLayer::refuse(const FourTuple& tuple, Instant now) {
  const auto it = pending_.find(tuple);
  if (it == pending_.end()) return;
  const std::uint32_t seq = it->second.seq_number;
  pending_.erase(it);
  // Set here because refuse may be called outside `on_tcp`, and the reset is sent with `now_`.
  now_ = now;
  send_reset(tuple, 0, seq + 1);
}

Connection* TcpLayer::connect(const FourTuple& tuple, ConnectionObserver& owner, Instant now,
                              Duration timeout) {
  // Fails with nullptr for a tuple already open or pending, or when the connection limit is
  // reached.
  if (connections_.contains(tuple) || pending_.contains(tuple) ||
      connections_.size() + pending_.size() >= limits_.max_connections) {
    return nullptr;
  }
  return &insert(Connection::open(config_, tuple, SeqNumber(iss_()), now, timeout), &owner);
}

Connection& TcpLayer::insert(Connection connection, ConnectionObserver* owner) {
  // Held behind a unique pointer so the address handed to owners, `changed_` and `timers_` stays
  // valid as the map changes.
  auto stored = std::make_unique<Connection>(std::move(connection));
  Connection& c = *stored;
  c.owner_ = owner;
  c.touch_ = this;
  connections_.emplace(c.tuple(), std::move(stored));
  // Queued at once so the next flush sends its first segment.
  touch(c);
  return c;
}

// --- Output ---

void TcpLayer::touch(Connection& connection) {
  // The flag keeps a connection in `changed_` at most once.
  if (connection.queued_) return;
  connection.queued_ = true;
  changed_.push_back(&connection);
}

void TcpLayer::flush(Instant now) {
  now_ = now;
  for (std::size_t round = 0; round < max_flush_rounds && !changed_.empty(); ++round) {
    std::vector<Connection*> batch;
    // Touches made during this round's callbacks land in a fresh `changed_` and run in the next
    // round; whatever remains after the last round waits for the next flush.
    batch.swap(changed_);
    for (Connection* connection : batch) {
      // Events first, so an owner's answer leaves with the ACK it provokes;
      // while the connection is still queued its own calls do not requeue it.
      deliver(*connection);
      connection->queued_ = false;
      connection->dispatch(now, *this);
      // Once finished the connection is destroyed here, after its last dispatch, so nothing later
      // in this batch may refer to it.
      if (connection->finished()) {
        erase(*connection);
      } else {
        reindex(*connection);
      }
    }
  }
}

void TcpLayer::deliver(Connection& connection) {
  // Order is established, readable, writable, closed; the owner is rechecked before each call
  // because an earlier callback can clear it.
  const Events events = connection.take_events();
  if (events.none()) return;
  // Each callback may end the connection (abort), which clears the owner.
  if (events.established && connection.owner_ != nullptr)
    connection.owner_->on_established(connection);
  if (events.readable && connection.owner_ != nullptr) connection.owner_->on_readable(connection);
  if (events.writable && connection.owner_ != nullptr) connection.owner_->on_writable(connection);
  if (events.closed && connection.owner_ != nullptr) {
    ConnectionObserver* owner = std::exchange(connection.owner_, nullptr);
    owner->on_closed(connection, connection.close_reason().value_or(CloseReason::closed));
  }
}

void TcpLayer::reindex(Connection& connection) {
  const std::optional<Instant> due = connection.poll_at();
  // `timers_` is keyed by instant and pointer, so the old key must be erased before a new one is
  // added; an unchanged due time needs no work.
  if (due == connection.indexed_at_) return;
  if (connection.indexed_at_) timers_.erase({*connection.indexed_at_, &connection});
  connection.indexed_at_ = due;
  if (due) timers_.emplace(*due, &connection);
}

void TcpLayer::erase(Connection& connection) {
  // Both indexes drop their pointer before the map destroys the connection.
  if (connection.indexed_at_) timers_.erase({*connection.indexed_at_, &connection});
  if (connection.queued_) std::erase(changed_, &connection);
  connections_.erase(connection.tuple());
}

void TcpLayer::send_segment(const FourTuple& tuple, const wire::TcpRepr& header,
                            std::span<const std::uint8_t> first,
                            std::span<const std::uint8_t> second) {
  const std::size_t header_len = header.buffer_len(0);
  // One scratch buffer, reused across sends, takes the header and then both payload pieces back to
  // back.
  scratch_.resize(header_len + first.size() + second.size());
  header.emit(scratch_, tuple.local.address, tuple.remote.address, {});
  std::copy(first.begin(), first.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(header_len));
  std::copy(second.begin(), second.end(),
            scratch_.begin() + static_cast<std::ptrdiff_t>(header_len + first.size()));
  if (!first.empty() || !second.empty())
    wire::TcpView::fill_checksum(scratch_, tuple.local.address, tuple.remote.address);
  // Segments never exceed the MSS, so they never need fragments; a packet
  // the host cannot send is lost like any other and retransmitted.
  (void)out_->send_ipv4(
      {tuple.local.address, tuple.remote.address, wire::IpProtocol::tcp, 64, true}, scratch_, now_);
}

void TcpLayer::send_reset(const FourTuple& tuple, std::uint32_t seq,
                          std::optional<std::uint32_t> ack) {
  wire::TcpRepr header;
  header.source_port = tuple.local.port;
  header.destination_port = tuple.remote.port;
  header.seq_number = seq;
  header.flags = TcpFlags(ack ? TcpFlags::rst | TcpFlags::ack : TcpFlags::rst);
  header.ack_number = ack.value_or(0);
  // Counts every reset this layer sends.
  ++resets_sent_;
  send_segment(tuple, header, {}, {});
}

// --- Timers ---

std::optional<Instant> TcpLayer::poll_at() const {
  if (timers_.empty()) return std::nullopt;
  // `timers_` is ordered, so its first entry is the earliest due instant.
  return timers_.begin()->first;
}

void TcpLayer::poll(Instant now, stack::Ipv4Sender& out) {
  (void)out;
  now_ = now;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Connection* connection = timers_.begin()->second;
    timers_.erase(timers_.begin());
    // Cleared along with the removed entry, so the `reindex` in the following flush files it again
    // by its new due time.
    connection->indexed_at_.reset();
    connection->poll(now);
    // Queued so the flush dispatches whatever the timer produced, such as a retransmission.
    touch(*connection);
  }
  flush(now);
}

} // namespace vexlo::tcp
