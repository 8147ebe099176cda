// The small types the TCP core shares: states, endpoints, settings, events
// and the retransmission timer.
#pragma once

#include "virtualnet/stack/instant.hpp"
#include "virtualnet/tcp/rtt.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vexlo::tcp {

using stack::Duration;
using stack::Instant;

/// Connection states, named as RFC 793 names them.
enum class State : std::uint8_t {
  Closed,      ///< no connection
  Listen,      ///< waiting for a SYN (the layer's listeners stand for this state)
  SynSent,     ///< our SYN sent, waiting for the peer's
  SynReceived, ///< the peer's SYN taken, our SYN-ACK sent
  Established, ///< open both ways
  FinWait1,    ///< we closed; our FIN not yet acknowledged
  FinWait2,    ///< our FIN acknowledged; the peer may still send
  CloseWait,   ///< the peer closed; we may still send
  Closing,     ///< both closed at once; waiting for the ACK of our FIN
  LastAck,     ///< the peer closed first, then we did; waiting for the ACK of our FIN
  TimeWait,    ///< both closed; lingering to answer a retransmitted FIN
};

/// The RFC's name of `state` ("SYN-RECEIVED").
std::string_view to_string(State state) noexcept;

/// An address and port.
struct Endpoint {
  wire::Ipv4Address address; ///< IPv4 address
  std::uint16_t port = 0;    ///< TCP port
  /// Same address and port.
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

/// A connection's two ends: the gateway host's side and the device's.
struct FourTuple {
  Endpoint local;  ///< the gateway host's side (any address it stands in for)
  Endpoint remote; ///< the device's side
  /// Same ends.
  friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

/// Hash of a `FourTuple`, for the layer's table.
struct FourTupleHash {
  /// Mixes the four fields.
  std::size_t operator()(const FourTuple& t) const noexcept {
    std::uint64_t h = (std::uint64_t{t.local.address.to_u32()} << 32) | t.remote.address.to_u32();
    h ^= (std::uint64_t{t.local.port} << 16 | t.remote.port) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h * 0xbf58476d1ce4e5b9ULL);
  }
};

/// Settings of every connection of a layer.
struct TcpConfig {
  std::size_t send_buffer = 256 * 1024;    ///< bytes queued towards the device
  std::size_t receive_buffer = 256 * 1024; ///< bytes held from the device
  std::uint16_t mss = 1460;                ///< largest segment taken and sent (MTU - 40)
  RtoLimits rto;                           ///< retransmission timeout bounds
  unsigned max_retransmits = 12;           ///< timer expiries in a row before giving up
  Duration delayed_ack = std::chrono::milliseconds(40); ///< longest wait before an ACK
  /// TIME-WAIT's length. The device is one hop away inside this process, so
  /// no old segment can wander for two maximum segment lifetimes; two seconds
  /// still catch a retransmitted FIN.
  Duration time_wait = std::chrono::seconds(2);
  /// Longest silence of the peer in FIN-WAIT-2 before the connection is
  /// reset: a device that vanished after acknowledging our FIN would
  /// otherwise hold the connection, and the computer's socket behind it,
  /// for as long as the process runs.
  Duration fin_wait2_timeout = std::chrono::seconds(60);
  std::size_t initial_window_segments = 10; ///< initial congestion window (RFC 6928)
};

/// Why a connection ended.
enum class CloseReason : std::uint8_t {
  closed,    ///< both directions finished in order
  reset,     ///< the peer reset it
  refused,   ///< the peer answered our SYN with a reset
  timed_out, ///< the active open's limit passed, or retransmissions gave up
};

/// How a failed connection reads in a console line ("connection timed out").
std::string_view to_string(CloseReason reason) noexcept;

/// What happened to a connection since its owner last heard.
struct Events {
  bool established = false; ///< the handshake completed
  bool readable = false;    ///< in-order bytes or the peer's FIN arrived
  bool writable = false;    ///< acknowledgments made room in the send buffer
  bool closed = false;      ///< the connection ended (see `close_reason`)
  /// True when nothing happened.
  [[nodiscard]] bool none() const noexcept {
    return !(established || readable || writable || closed);
  }
};

/// The one timer of a connection that guards sent data: it runs for
/// retransmission while data is in flight, and for persist (zero-window
/// probes) while data waits behind a closed window.
class RetransmitTimer {
public:
  /// What the timer is running for.
  enum class Kind : std::uint8_t {
    idle,       ///< not running
    retransmit, ///< resend the oldest unacknowledged segment
    probe,      ///< probe a zero window
  };
  /// Runs for retransmission, due at `at`.
  void set_for_retransmit(Instant at) noexcept { set(Kind::retransmit, at); }
  /// Runs for a zero-window probe, due at `at`.
  void set_for_probe(Instant at) noexcept { set(Kind::probe, at); }
  /// Stops.
  void stop() noexcept { kind_ = Kind::idle; }
  /// What it runs for.
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// When it is due, while running.
  [[nodiscard]] std::optional<Instant> poll_at() const noexcept {
    return kind_ == Kind::idle ? std::nullopt : std::optional(at_);
  }
  /// True when it runs and is due at `now`.
  [[nodiscard]] bool expired(Instant now) const noexcept {
    return kind_ != Kind::idle && now >= at_;
  }

private:
  void set(Kind kind, Instant at) noexcept {
    kind_ = kind;
    at_ = at;
  }
  Kind kind_ = Kind::idle;
  Instant at_{};
};

} // namespace vexlo::tcp
