// The DNS server over TCP: port 53 at the gateway's address.
//
// Theory of Operation
//
// The service is the TCP layer's listener for port 53 at the gateway's own
// address and accepts every SYN at once. Each connection gets a session: a
// `TcpQueryStream` that cuts length-prefixed queries out of the bytes the
// device sends and keeps the 2 s / 8 s / 128-query limits, and an outbox for
// framed replies that the connection's send buffer has no room for yet.
// Queries go to the same answering steps as over UDP (`Answerer`); a reply
// that needs the computer's resolver comes back later, on the network thread
// but outside any hook call, so the session then asks the network to flush
// the TCP layer (`Flush`), which sends it and re-arms the network's timer.
//
// A session stops reading while its outbox holds a whole reply's worth, so
// a device that sends queries but never reads replies is held back by its
// own receive window, not by our memory. When a limit passes, or the last
// query a connection may ask is answered, or the device has finished sending
// and every query is answered, the session closes its side after the replies
// already queued. The session ends with its connection.
#pragma once

#include "virtualnet/services/dns/dns_message.hpp"
#include "virtualnet/services/dns/tcp_query_stream.hpp"
#include "virtualnet/tcp/tcp_layer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vexlo::dns {

/// DNS over TCP on the gateway host's TCP layer.
class DnsTcpService final : public tcp::Listener {
public:
  /// Hands a reply back, or nothing when the query gets none.
  using Reply = std::function<void(std::optional<std::vector<std::uint8_t>> reply)>;
  /// Answers one whole query, calling `reply` now or later on the network thread.
  using Answerer =
      std::function<void(std::span<const std::uint8_t> query, Transport transport, Reply reply)>;
  /// Flushes the TCP layer and re-arms the network's timer; called on the
  /// network thread outside hook calls, after a late reply was queued.
  using Flush = std::function<void()>;
  /// Reads the network thread's clock.
  using Clock = std::function<stack::Instant()>;

  /// A service answering through `answerer`.
  DnsTcpService(Answerer answerer, Flush flush, Clock clock);
  ~DnsTcpService() override;
  DnsTcpService(const DnsTcpService&) = delete;
  DnsTcpService& operator=(const DnsTcpService&) = delete;

  /// Accepts every connection to the DNS port.
  Verdict on_syn(tcp::TcpLayer& layer, const tcp::FourTuple& tuple, stack::Instant now) override;

  /// When a connection's time limit next falls due.
  [[nodiscard]] std::optional<stack::Instant> poll_at() const;
  /// Applies the time limits due at `now`. Call inside the layer's hook
  /// calls (before the layer's own `poll`), so the layer sends the FINs.
  void poll(stack::Instant now);

  /// Connections being served.
  [[nodiscard]] std::size_t sessions() const noexcept { return sessions_.size(); }

private:
  class Session;
  friend class Session;

  Answerer answerer_;
  Flush flush_;
  Clock clock_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Session>> sessions_;
};

} // namespace vexlo::dns
