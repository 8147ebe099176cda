// DHCPv4 messages (RFC 2131) and their options (RFC 2132).
//
// Lengths are checked when parsing, never trusted: the 236-byte fixed part and
// the magic cookie must be there, and every option's length byte must stay
// inside the message. Pad options are skipped; the End option, or the end of
// the bytes, closes the list. An option that appears more than once is one
// option whose value is the pieces joined in order (RFC 3396), so a long value
// split over several options comes back whole.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +---------------+---------------+---------------+---------------+
//   |     op (1)    |   htype (1)   |   hlen (1)    |   hops (1)    |
//   +---------------+---------------+---------------+---------------+
//   |                            xid (4)                            |
//   +-------------------------------+-------------------------------+
//   |           secs (2)            |           flags (2)           |
//   +-------------------------------+-------------------------------+
//   |                          ciaddr  (4)                          |
//   |                          yiaddr  (4)                          |
//   |                          siaddr  (4)                          |
//   |                          giaddr  (4)                          |
//   +---------------------------------------------------------------+
//   |                          chaddr  (16)                         |
//   |                          sname   (64)                         |
//   |                          file    (128)                        |
//   +---------------------------------------------------------------+
//   |            magic cookie 99.130.83.99, then options            |
//   +---------------------------------------------------------------+
//
// Emitting writes the options in ascending order of their code, except the
// relay agent information (82), which goes last as RFC 3046 asks of relays; an
// empty value is a code and a zero length; a value longer than 255 bytes is
// split over several options of the same code. The End option follows, then
// zero bytes up to the 300-byte minimum that BOOTP relays and old clients
// expect (RFC 1542, section 2.1).
#pragma once

#include "pkg/base/error.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexlo::dhcp {

/// The option codes this system reads or writes (RFC 2132 unless noted).
namespace option {
inline constexpr std::uint8_t pad = 0;                      ///< Pad
inline constexpr std::uint8_t subnet_mask = 1;              ///< Subnet Mask
inline constexpr std::uint8_t router = 3;                   ///< Router
inline constexpr std::uint8_t domain_name_server = 6;       ///< Domain Name Server
inline constexpr std::uint8_t interface_mtu = 26;           ///< Interface MTU
inline constexpr std::uint8_t requested_address = 50;       ///< Requested IP Address
inline constexpr std::uint8_t lease_time = 51;              ///< IP Address Lease Time
inline constexpr std::uint8_t message_type = 53;            ///< DHCP Message Type
inline constexpr std::uint8_t server_identifier = 54;       ///< Server Identifier
inline constexpr std::uint8_t client_identifier = 61;       ///< Client-identifier
inline constexpr std::uint8_t relay_agent_information = 82; ///< RFC 3046
inline constexpr std::uint8_t domain_search = 119;          ///< RFC 3397
inline constexpr std::uint8_t end = 255;                    ///< End
} // namespace option

/// BOOTP op codes.
enum class Op : std::uint8_t {
  boot_request = 1, ///< from a client
  boot_reply = 2,   ///< from a server
};

/// DHCP message types, option 53 (RFC 2132, section 9.6).
enum class MessageType : std::uint8_t {
  discover = 1, ///< DHCPDISCOVER
  offer = 2,    ///< DHCPOFFER
  request = 3,  ///< DHCPREQUEST
  decline = 4,  ///< DHCPDECLINE
  ack = 5,      ///< DHCPACK
  nak = 6,      ///< DHCPNAK
  release = 7,  ///< DHCPRELEASE
  inform = 8,   ///< DHCPINFORM
};

/// "DISCOVER", "OFFER", "REQUEST", "DECLINE", "ACK", "NAK", "RELEASE",
/// "INFORM", or "unknown (N)" for any other number.
[[nodiscard]] std::string message_type_name(std::uint8_t type);

/// One DHCPv4 message: the fixed part and its options by code.
struct DhcpRepr {
  /// Offset of op.
  static constexpr std::size_t op_offset = 0;
  /// Offset of htype.
  static constexpr std::size_t htype_offset = 1;
  /// Offset of hlen.
  static constexpr std::size_t hlen_offset = 2;
  /// Offset of hops.
  static constexpr std::size_t hops_offset = 3;
  /// Offset of xid.
  static constexpr std::size_t xid_offset = 4;
  /// Offset of secs.
  static constexpr std::size_t secs_offset = 8;
  /// Offset of flags.
  static constexpr std::size_t flags_offset = 10;
  /// Offset of ciaddr.
  static constexpr std::size_t ciaddr_offset = 12;
  /// Offset of yiaddr.
  static constexpr std::size_t yiaddr_offset = 16;
  /// Offset of siaddr.
  static constexpr std::size_t siaddr_offset = 20;
  /// Offset of giaddr.
  static constexpr std::size_t giaddr_offset = 24;
  /// Offset of chaddr.
  static constexpr std::size_t chaddr_offset = 28;
  /// Offset of sname.
  static constexpr std::size_t sname_offset = 44;
  /// Offset of file.
  static constexpr std::size_t file_offset = 108;
  /// Length of the fixed part, up to the magic cookie.
  static constexpr std::size_t fixed_len = 236;
  /// Length of the fixed part and the magic cookie.
  static constexpr std::size_t options_offset = fixed_len + 4;
  /// Shortest message that `emit` writes (RFC 1542, section 2.1).
  static constexpr std::size_t min_len = 300;
  /// Longest message that `emit` writes: the largest UDP payload over IPv4.
  static constexpr std::size_t max_len = 65507;
  /// Size of chaddr.
  static constexpr std::size_t chaddr_len = 16;
  /// The magic cookie, 99.130.83.99 (RFC 2131, section 3).
  static constexpr std::array<std::uint8_t, 4> magic_cookie = {99, 130, 83, 99};

  std::uint8_t op = 0;                           ///< op
  std::uint8_t htype = 0;                        ///< hardware address type, 1 for Ethernet
  std::uint8_t hlen = 0;                         ///< hardware address length as sent
  std::uint8_t hops = 0;                         ///< relay hops
  std::uint32_t xid = 0;                         ///< transaction ID
  std::uint16_t secs = 0;                        ///< seconds since the client began
  std::uint16_t flags = 0;                       ///< the broadcast bit and reserved bits
  wire::Ipv4Address ciaddr;                      ///< client address
  wire::Ipv4Address yiaddr;                      ///< "your" address
  wire::Ipv4Address siaddr;                      ///< next server address
  wire::Ipv4Address giaddr;                      ///< relay agent address
  std::array<std::uint8_t, chaddr_len> chaddr{}; ///< client hardware address
  std::array<std::uint8_t, 64> sname{};          ///< server host name
  std::array<std::uint8_t, 128> file{};          ///< boot file name
  /// Option values by code; pad and End are never stored and never emitted.
  std::map<std::uint8_t, std::vector<std::uint8_t>> options;

  /// The message at the front of `bytes`, or nothing when it is not a
  /// well-formed DHCPv4 message: shorter than the fixed part and the cookie,
  /// a wrong cookie, or an option running past the end.
  static std::optional<DhcpRepr> parse(std::span<const std::uint8_t> bytes);

  /// The hardware address as far as hlen goes, at most 16 bytes.
  [[nodiscard]] std::span<const std::uint8_t> client_hardware_address() const noexcept;

  /// The value of option 53 when it holds exactly one byte; 0 otherwise,
  /// which no message type uses.
  [[nodiscard]] std::uint8_t message_type() const noexcept;

  /// The option's value, if present.
  [[nodiscard]] const std::vector<std::uint8_t>* find(std::uint8_t code) const noexcept;

  /// Bytes that `emit` writes.
  [[nodiscard]] std::size_t buffer_len() const noexcept;

  /// The whole message, or an error when it would exceed `max_len`.
  [[nodiscard]] Result<std::vector<std::uint8_t>> emit() const;

  /// Field-wise equality.
  friend bool operator==(const DhcpRepr&, const DhcpRepr&) = default;
};

} // namespace vexlo::dhcp
