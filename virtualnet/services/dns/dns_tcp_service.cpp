/*
 * Serves DNS over TCP. Each accepted connection gets a Session, owned by the service's map under a
 * fresh id. The TCP layer drives a session through on_readable, on_writable and on_closed. Bytes
 * read go through the session's TcpQueryStream, each whole query goes to the answerer, and replies
 * are framed into an outbox that push drains into the connection's send buffer. A reply that comes
 * back later finds its session again by id, so it is dropped once the session has been erased. The
 * service's poll_at and poll gather and apply the sessions' time limits.
 */
#include "virtualnet/services/dns/dns_tcp_service.hpp"

#include <algorithm>

namespace vexlo::dns {
namespace {

// A whole reply's worth: past this the session stops taking queries.
constexpr std::size_t outbox_limit = TcpQueryStream::prefix_len + tcp_size_limit;

} // namespace

// Lives in the service's sessions_ map from on_syn until on_closed erases it, and connection_
// points at its connection in between.
class DnsTcpService::Session final : public tcp::ConnectionObserver {
public:
  Session(DnsTcpService& service, std::uint64_t id, stack::Instant accepted)
      : service_(service), id_(id), stream_(accepted) {}

  void attach(tcp::Connection& connection) { connection_ = &connection; }

  void on_readable(tcp::Connection& connection) override {
    // in_event_ marks a hook call: a reply returned synchronously inside it is sent by the layer
    // itself, so on_reply must not call flush_ then.
    in_event_ = true;
    take_queries(connection);
    in_event_ = false;
  }

  void on_writable(tcp::Connection& connection) override {
    in_event_ = true;
    // Draining first frees outbox room, which may lift the outbox_limit that stopped take_queries
    // earlier.
    push(connection);
    take_queries(connection);
    in_event_ = false;
  }

  void on_closed(tcp::Connection&, tcp::CloseReason) override {
    connection_ = nullptr;
    service_.sessions_.erase(id_); // destroys this session; nothing may follow
  }

  void on_reply(std::optional<std::vector<std::uint8_t>> reply) {
    if (connection_ == nullptr) return;
    const stack::Instant now = service_.clock_();
    if (reply) {
      // The stream counts this reply against the oldest unanswered query.
      const auto framed = stream_.frame_reply(*reply, now);
      outbox_.insert(outbox_.end(), framed.begin(), framed.end());
    } else {
      stream_.skip_reply(now);
    }
    push(*connection_);
    maybe_close(*connection_);
    // Only a reply that arrives outside any hook call needs the flush to send it and re-arm the
    // network's timer.
    if (!in_event_ && service_.flush_) service_.flush_();
  }

  [[nodiscard]] std::optional<stack::Instant> poll_at() const { return stream_.poll_at(); }

  void poll(stack::Instant now) {
    stream_.poll(now);
    if (connection_ != nullptr) maybe_close(*connection_);
  }

private:
  void take_queries(tcp::Connection& connection) {
    std::vector<std::uint8_t> chunk;
    // Reading stops while the outbox holds a whole reply's worth or the stream is closing, leaving
    // bytes in the connection so the device's own receive window fills.
    while (connection.readable() > 0 && outbox_.size() < outbox_limit && !stream_.should_close()) {
      const auto piece = connection.read_piece();
      chunk.assign(piece.begin(), piece.end());
      connection.consume(piece.size());
      // One piece may complete several queries, or none.
      for (auto& query : stream_.receive(chunk, service_.clock_())) {
        // The answer may come back before `answer` returns, or much later;
        // the session may be gone by then, so it is found again by its id.
        DnsTcpService& service = service_;
        const std::uint64_t id = id_;
        service_.answerer_(query, Transport::Tcp,
                           [&service, id](std::optional<std::vector<std::uint8_t>> reply) {
                             const auto it = service.sessions_.find(id);
                             if (it != service.sessions_.end())
                               it->second->on_reply(std::move(reply));
                           });
        // The answerer may have run the reply at once; if that ended with this session erased, its
        // members are gone, so return before touching them.
        if (service.sessions_.find(id) == service.sessions_.end()) return;
      }
    }
    // Bytes after the last query a connection may ask are not ours to keep.
    if (stream_.should_close()) connection.consume(connection.readable());
    // Runs even when no query was taken, so end of stream with nothing unanswered still closes.
    maybe_close(connection);
  }

  void push(tcp::Connection& connection) {
    // send takes what the send buffer has room for; the rest waits for the next on_writable.
    const std::size_t taken = connection.send(outbox_);
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(taken));
  }

  void maybe_close(tcp::Connection& connection) {
    // Closing waits until every queued reply is in the send buffer; closed_ keeps close from
    // running twice.
    if (closed_ || !outbox_.empty()) return;
    const bool device_done = connection.at_eof() && stream_.unanswered() == 0;
    if (stream_.should_close() || device_done) {
      closed_ = true;
      connection.close();
    }
  }

  DnsTcpService& service_;
  std::uint64_t id_;
  TcpQueryStream stream_;
  tcp::Connection* connection_ = nullptr;
  std::vector<std::uint8_t> outbox_;
  bool in_event_ = false;
  bool closed_ = false;
};

DnsTcpService::DnsTcpService(Answerer answerer, Flush flush, Clock clock)
    : answerer_(std::move(answerer)), flush_(std::move(flush)), clock_(std::move(clock)) {}

DnsTcpService::~DnsTcpService() = default;

tcp::Listener::Verdict DnsTcpService::on_syn(tcp::TcpLayer& layer, const tcp::FourTuple& tuple,
                                             stack::Instant now) {
  // Ids start at 1 and only grow, so a late reply cannot land on a newer session under an old id.
  const std::uint64_t id = next_id_++;
  auto session = std::make_unique<Session>(*this, id, now);
  tcp::Connection* connection = layer.accept(tuple, *session, now);
  // On refusal the session was never put in the map and is destroyed here.
  if (connection == nullptr) return Verdict::refuse;
  session->attach(*connection);
  sessions_.emplace(id, std::move(session));
  return Verdict::hold;
}

std::optional<stack::Instant> DnsTcpService::poll_at() const {
  std::optional<stack::Instant> next;
  for (const auto& [id, session] : sessions_) {
    // Keeps the earliest deadline over all sessions.
    if (const auto due = session->poll_at(); due && (!next || *due < *next)) next = due;
  }
  return next;
}

void DnsTcpService::poll(stack::Instant now) {
  for (const auto& [id, session] : sessions_) {
    if (const auto due = session->poll_at(); due && *due <= now) session->poll(now);
  }
}

} // namespace vexlo::dns
