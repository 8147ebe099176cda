// ARP (RFC 826).
//
// The view accepts any hardware and protocol type whose addresses fit the
// buffer, so that a trace can still name a packet the stack will not act on;
// the representation is for Ethernet and IPv4 only, the one pairing that the
// gateway host speaks. Lengths are checked when parsing, never trusted.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |        Hardware Type          |         Protocol Type         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  HW Addr Len  |Proto Addr Len |           Operation           |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |        Sender Hardware Address (HW Addr Len bytes) ...
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |        Sender Protocol Address (Proto Addr Len bytes) ...
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |        Target Hardware Address ...
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |        Target Protocol Address ...
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#pragma once

#include "virtualnet/wire/ethernet.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexlo::wire {

/// ARP operations.
enum class ArpOperation : std::uint16_t {
  request = 1, ///< who has the target protocol address?
  reply = 2,   ///< the sender has it
};

/// A checked view of an ARP packet of any hardware and protocol type.
class ArpView {
public:
  /// Offset of Hardware Type.
  static constexpr std::size_t hardware_type_offset = 0;
  /// Offset of Protocol Type.
  static constexpr std::size_t protocol_type_offset = 2;
  /// Offset of the hardware address length.
  static constexpr std::size_t hardware_len_offset = 4;
  /// Offset of the protocol address length.
  static constexpr std::size_t protocol_len_offset = 5;
  /// Offset of Operation.
  static constexpr std::size_t operation_offset = 6;
  /// Offset of the sender hardware address, where the addresses begin.
  static constexpr std::size_t addresses_offset = 8;
  /// Hardware Type of Ethernet.
  static constexpr std::uint16_t hardware_ethernet = 1;

  /// A view of the packet at the front of `bytes`, or nothing when the four
  /// addresses that its length fields announce do not fit. Trailing bytes
  /// (Ethernet padding) are left out of the view.
  static std::optional<ArpView> checked(std::span<const std::uint8_t> bytes) noexcept;

  /// Hardware Type.
  [[nodiscard]] std::uint16_t hardware_type() const noexcept;
  /// Protocol Type, an EtherType.
  [[nodiscard]] EtherType protocol_type() const noexcept;
  /// Length of a hardware address.
  [[nodiscard]] std::uint8_t hardware_len() const noexcept { return bytes_[hardware_len_offset]; }
  /// Length of a protocol address.
  [[nodiscard]] std::uint8_t protocol_len() const noexcept { return bytes_[protocol_len_offset]; }
  /// Operation, possibly a value without a name in `ArpOperation`.
  [[nodiscard]] ArpOperation operation() const noexcept;
  /// Sender hardware address, `hardware_len()` bytes.
  [[nodiscard]] std::span<const std::uint8_t> sender_hardware_address() const noexcept;
  /// Sender protocol address, `protocol_len()` bytes.
  [[nodiscard]] std::span<const std::uint8_t> sender_protocol_address() const noexcept;
  /// Target hardware address, `hardware_len()` bytes.
  [[nodiscard]] std::span<const std::uint8_t> target_hardware_address() const noexcept;
  /// Target protocol address, `protocol_len()` bytes.
  [[nodiscard]] std::span<const std::uint8_t> target_protocol_address() const noexcept;
  /// True for Ethernet hardware and IPv4 protocol with address lengths 6 and 4.
  [[nodiscard]] bool is_ethernet_ipv4() const noexcept;
  /// The packet, without trailing bytes.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

private:
  explicit ArpView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

/// An ARP packet for Ethernet and IPv4.
struct ArpRepr {
  ArpOperation operation{}; ///< request or reply
  MacAddress sender_mac;    ///< Sender Hardware Address
  Ipv4Address sender_ip;    ///< Sender Protocol Address
  MacAddress target_mac;    ///< Target Hardware Address (zero in a request)
  Ipv4Address target_ip;    ///< Target Protocol Address

  /// Length of an Ethernet/IPv4 ARP packet.
  static constexpr std::size_t packet_len = 28;

  /// The packet, or nothing unless it is Ethernet/IPv4 and a request or a reply.
  static std::optional<ArpRepr> parse(const ArpView& view) noexcept;
  /// Bytes that `emit` writes.
  [[nodiscard]] static constexpr std::size_t buffer_len() noexcept { return packet_len; }
  /// Writes the packet at the front of `out`, which must hold `buffer_len()` bytes.
  void emit(std::span<std::uint8_t> out) const noexcept;

  /// Field-wise equality.
  friend bool operator==(const ArpRepr&, const ArpRepr&) = default;
};

} // namespace vexlo::wire
