// IPv4 fragment reassembly (RFC 791, section 3.2; the hole bookkeeping of
// RFC 815 kept as a sorted list of received ranges).
//
// Theory of Operation
//
// Fragments are buffered per datagram, keyed by source, destination,
// protocol and identification. The header of the fragment at offset zero
// becomes the header of the whole datagram; the datagram is complete when the
// last fragment (MF clear) fixed its length and the received ranges cover it
// without a gap. It is then handed back as one unfragmented IPv4 packet.
//
// Everything untrusted is bounded: the number of datagrams in progress, the
// bytes buffered across all of them, the size of any one datagram, and the
// time an incomplete datagram may wait. A fragment that overlaps data already
// received with different bytes, or disagrees with the datagram's length,
// drops the whole datagram (overlaps are a classic evasion trick, see
// RFC 1858 and RFC 5722); an exact duplicate is ignored.
#pragma once

#include "virtualnet/stack/hooks.hpp"
#include "virtualnet/stack/instant.hpp"
#include "virtualnet/wire/ipv4.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vexlo::stack {

/// Bounds on what the reassembler keeps.
struct ReassemblyLimits {
  std::size_t max_datagrams = 64;              ///< datagrams in progress at once
  std::size_t max_buffered_bytes = 256 * 1024; ///< bytes held across all of them
  Duration timeout =
      std::chrono::seconds(30); ///< life of an incomplete datagram, from its first fragment
};

/// The gateway host's `Reassembler`: pure, bounded, driven by the caller's clock.
class FragmentReassembler final : public Reassembler {
public:
  /// A reassembler holding nothing, within `limits`.
  explicit FragmentReassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  /// See `Reassembler::add_fragment`. Expired datagrams are dropped first.
  std::optional<std::vector<std::uint8_t>> add_fragment(const wire::Ipv4View& fragment,
                                                        Instant now) override;
  /// See `Reassembler::poll_at`.
  [[nodiscard]] std::optional<Instant> poll_at() const override;
  /// See `Reassembler::poll`.
  void poll(Instant now) override;

  /// Datagrams waiting for more fragments.
  [[nodiscard]] std::size_t in_progress() const noexcept { return datagrams_.size(); }
  /// Bytes held for them, bookkeeping included.
  [[nodiscard]] std::size_t buffered_bytes() const noexcept { return buffered_bytes_; }
  /// Datagrams dropped as inconsistent, too large, over the bounds, or expired.
  [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_; }

private:
  struct Key {
    wire::Ipv4Address source;
    wire::Ipv4Address destination;
    std::uint8_t protocol = 0;
    std::uint16_t identification = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Received payload bytes [first, second), sorted, merged when adjacent.
  using Range = std::pair<std::size_t, std::size_t>;
  struct Datagram {
    Key key;
    Instant expires;
    std::vector<std::uint8_t> header; // of the fragment at offset zero, once seen
    std::vector<std::uint8_t> payload;
    std::vector<Range> received;
    std::optional<std::size_t> payload_len; // known once the last fragment arrived
    std::size_t cost = 0;
  };

  enum class Merge : std::uint8_t { added, duplicate, conflict };

  static Merge merge(Datagram& datagram, std::size_t offset, std::span<const std::uint8_t> data);
  static std::size_t cost_of(const Datagram& datagram) noexcept;
  static std::vector<std::uint8_t> assemble(const Datagram& datagram);
  void erase(std::size_t index) noexcept;

  ReassemblyLimits limits_;
  std::vector<Datagram> datagrams_; // few enough for a linear search
  std::size_t buffered_bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

} // namespace vexlo::stack
