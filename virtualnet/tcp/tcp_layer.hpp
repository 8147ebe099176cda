// The gateway host's TCP: the table of connections and the door for new ones.
//
// Theory of Operation
//
// The layer is the host's `TcpHandler`. A segment for a known pair of ends
// goes to its `Connection`. A SYN for an unknown pair is held and offered to
// the listener bound to its destination port and address, or else to the
// unclaimed listener (the outbound forwarder); the listener accepts it at
// once or later (`accept`, which answers with a SYN-ACK), refuses it
// (`refuse`, a RST), drops it unanswered, or leaves it waiting, during which
// repeats of the SYN are ignored. A SYN nobody listens for, and any other segment that belongs
// to nothing, is answered with a RST (RFC 9293, 3.10.7.1). A SYN for a pair
// in TIME-WAIT starts a new connection, as a restarted device reusing its
// port needs.
//
// The layer is pure like the rest of the core. Owners act on connections
// between events (send, read, close) and then call `flush`, which sends what
// their calls made due; inside a hook call the layer flushes by itself.
// Events reach owners through `ConnectionObserver`, from `flush` only.
// Deadlines live in one ordered index, so `poll_at` is the first entry.
//
// Bounds: at most `max_connections` connections (TIME-WAIT included) and
// `max_pending` held SYNs; a SYN beyond them is dropped, and the device
// tries again later.
#pragma once

#include "virtualnet/stack/hooks.hpp"
#include "virtualnet/tcp/connection.hpp"
#include "virtualnet/tcp/tcp_types.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexlo::tcp {

class TcpLayer;

/// Decides about SYNs for a port (a service), or for everything no service
/// claims (the forwarder).
class Listener {
public:
  /// What to do with a held SYN once `on_syn` returns.
  enum class Verdict : std::uint8_t {
    hold,   ///< keep it: the listener calls `accept` or `refuse` later, or accepted already
    refuse, ///< answer with a RST
    drop,   ///< forget it unanswered; the device's retransmission asks again
  };
  virtual ~Listener() = default;
  /// A new connection's SYN arrived for `tuple`. The listener may call
  /// `layer.accept` from here.
  virtual Verdict on_syn(TcpLayer& layer, const FourTuple& tuple, Instant now) = 0;
};

/// Bounds of the layer.
struct LayerLimits {
  std::size_t max_connections = 4096; ///< connections in the table
  std::size_t max_pending = 256;      ///< SYNs held for listeners
};

/// The gateway host's TCP.
class TcpLayer final : public stack::TcpHandler, private SegmentSink, private TouchListener {
public:
  /// Where the initial sequence numbers come from.
  using IssSource = std::function<std::uint32_t()>;

  /// A layer sending through `out`, which must outlive it.
  TcpLayer(stack::Ipv4Sender& out, TcpConfig config, IssSource iss, LayerLimits limits = {});
  TcpLayer(const TcpLayer&) = delete;
  TcpLayer& operator=(const TcpLayer&) = delete;
  ~TcpLayer() override;

  /// Offers SYNs for `port` on `address` (every address when none) to
  /// `listener`, which must outlive the layer. Earlier bindings win.
  void listen(std::uint16_t port, std::optional<wire::Ipv4Address> address, Listener& listener);
  /// Offers SYNs that no binding claims to `listener`; null refuses them.
  void set_unclaimed(Listener* listener) noexcept { unclaimed_ = listener; }

  /// Accepts the held SYN of `tuple` for `owner`: a SYN-ACK goes out on the
  /// next flush. Null when no SYN is held for it.
  Connection* accept(const FourTuple& tuple, ConnectionObserver& owner, Instant now);
  /// Refuses the held SYN of `tuple` with a RST, at once.
  void refuse(const FourTuple& tuple, Instant now);
  /// Opens a connection to the device for `owner`, giving up after
  /// `timeout`. Null when the pair is in use or the table is full.
  Connection* connect(const FourTuple& tuple, ConnectionObserver& owner, Instant now,
                      Duration timeout);

  /// Sends what owners' calls made due, and delivers events.
  void flush(Instant now);

  void on_tcp(const stack::InboundIpv4& ip, const wire::TcpView& segment, Instant now,
              stack::Ipv4Sender& out) override;
  [[nodiscard]] std::optional<Instant> poll_at() const override;
  void poll(Instant now, stack::Ipv4Sender& out) override;

  /// Connections in the table, TIME-WAIT included.
  [[nodiscard]] std::size_t connection_count() const noexcept { return connections_.size(); }
  /// SYNs waiting for their listener.
  [[nodiscard]] std::size_t pending_count() const noexcept { return pending_.size(); }
  /// The connection of `tuple`, if any.
  [[nodiscard]] Connection* find(const FourTuple& tuple) const;
  /// RSTs sent for segments that belonged to nothing, or refused SYNs.
  [[nodiscard]] std::uint64_t resets_sent() const noexcept { return resets_sent_; }

private:
  struct Binding {
    std::uint16_t port;
    std::optional<wire::Ipv4Address> address;
    Listener* listener;
  };

  void send_segment(const FourTuple& tuple, const wire::TcpRepr& header,
                    std::span<const std::uint8_t> first,
                    std::span<const std::uint8_t> second) override;
  void touch(Connection& connection) override;

  void on_stray(const FourTuple& tuple, const wire::TcpRepr& segment, std::size_t payload_len);
  void on_new_syn(const FourTuple& tuple, const wire::TcpRepr& syn, Instant now);
  Listener* listener_for(const FourTuple& tuple) const;
  Connection& insert(Connection connection, ConnectionObserver* owner);
  void deliver(Connection& connection);
  void reindex(Connection& connection);
  void erase(Connection& connection);
  void send_reset(const FourTuple& tuple, std::uint32_t seq, std::optional<std::uint32_t> ack);

  stack::Ipv4Sender* out_;
  TcpConfig config_;
  IssSource iss_;
  LayerLimits limits_;
  std::vector<Binding> bindings_;
  Listener* unclaimed_ = nullptr;
  std::unordered_map<FourTuple, std::unique_ptr<Connection>, FourTupleHash> connections_;
  std::unordered_map<FourTuple, wire::TcpRepr, FourTupleHash> pending_;
  std::set<std::pair<Instant, Connection*>> timers_;
  std::vector<Connection*> changed_;
  std::vector<std::uint8_t> scratch_;
  Instant now_{};
  std::uint64_t resets_sent_ = 0;
};

} // namespace vexlo::tcp
