/*
 * Reads and writes IPv4 headers. Ipv4View::checked validates version, IHL and Total Length against
 * the buffer and trims the view to Total Length, so the accessors read fixed offsets and payload()
 * excludes link padding. Ipv4Repr::parse keeps the fields only when the header checksum is right.
 * emit writes a 20-byte header without options and fills the checksum last, over the header only.
 */
#include "virtualnet/wire/ipv4.hpp"

#include "virtualnet/wire/bytes.hpp"
#include "virtualnet/wire/checksum.hpp"

#include <cassert>

namespace vexlo::wire {
namespace {

constexpr std::uint8_t version_4 = 4;
// Masks within the 16-bit flags and fragment field: DF, MF, and the 13-bit offset, which counts
// units of fragment_unit bytes.
constexpr std::uint16_t flag_dont_fragment = 0x4000;
constexpr std::uint16_t flag_more_fragments = 0x2000;
constexpr std::uint16_t fragment_offset_mask = 0x1FFF;
constexpr std::size_t fragment_unit = 8;

// The low nibble of byte 0 times four, so 0 to 60: 0x45 gives 20.
std::size_t ihl_bytes(std::span<const std::uint8_t> bytes) noexcept {
  return static_cast<std::size_t>(bytes[Ipv4View::version_ihl_offset] & 0x0F) * 4;
}

} // namespace

std::optional<Ipv4View> Ipv4View::checked(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < min_header_len) return std::nullopt;
  if ((bytes[version_ihl_offset] >> 4) != version_4) return std::nullopt;
  const std::size_t header_len = ihl_bytes(bytes);
  const std::size_t total_len = detail::read_u16(bytes, total_length_offset);
  // The earlier size check keeps the reads of bytes 0 to 3 in bounds. An IHL under 5 would overlap
  // the fixed fields, and Total Length must cover the header and fit the buffer: a 60-byte buffer
  // with Total Length 40 yields a 40-byte view.
  if (header_len < min_header_len || total_len < header_len || total_len > bytes.size()) {
    return std::nullopt;
  }
  return Ipv4View(bytes.first(total_len));
}

std::size_t Ipv4View::header_len() const noexcept {
  return ihl_bytes(bytes_);
}

std::uint16_t Ipv4View::identification() const noexcept {
  return detail::read_u16(bytes_, identification_offset);
}

bool Ipv4View::dont_fragment() const noexcept {
  return (detail::read_u16(bytes_, flags_fragment_offset) & flag_dont_fragment) != 0;
}

bool Ipv4View::more_fragments() const noexcept {
  return (detail::read_u16(bytes_, flags_fragment_offset) & flag_more_fragments) != 0;
}

std::size_t Ipv4View::fragment_offset() const noexcept {
  // A field value of 16 means 16 * 8 = 128 bytes.
  return (detail::read_u16(bytes_, flags_fragment_offset) & fragment_offset_mask) * fragment_unit;
}

std::uint16_t Ipv4View::checksum() const noexcept {
  return detail::read_u16(bytes_, checksum_offset);
}

Ipv4Address Ipv4View::source() const noexcept {
  return Ipv4Address::from_bytes(bytes_.subspan(source_offset));
}

Ipv4Address Ipv4View::destination() const noexcept {
  return Ipv4Address::from_bytes(bytes_.subspan(destination_offset));
}

bool Ipv4View::verify_checksum() const noexcept {
  return checksum::data(header()) == checksum::all_ones;
}

void Ipv4View::fill_checksum(std::span<std::uint8_t> header) noexcept {
  const std::size_t len = ihl_bytes(header);
  assert(len <= header.size());
  // Zeroing first keeps the previous checksum out of the value; only the first IHL * 4 bytes are
  // covered, never the payload.
  detail::write_u16(header, checksum_offset, 0);
  detail::write_u16(header, checksum_offset,
                    static_cast<std::uint16_t>(~checksum::data(header.first(len))));
}

std::optional<Ipv4Repr> Ipv4Repr::parse(const Ipv4View& view) noexcept {
  if (!view.verify_checksum()) return std::nullopt;
  Ipv4Repr repr;
  repr.source = view.source();
  repr.destination = view.destination();
  repr.protocol = view.protocol();
  // The view already ends at Total Length, so this is Total Length minus IHL * 4; options and
  // fragment fields are dropped.
  repr.payload_len = view.payload().size();
  repr.ttl = view.ttl();
  repr.identification = view.identification();
  repr.dont_fragment = view.dont_fragment();
  repr.tos = view.tos();
  return repr;
}

void Ipv4Repr::emit(std::span<std::uint8_t> out) const noexcept {
  assert(out.size() >= buffer_len());
  // payload_len may be at most 65535 - 20 = 65515, so the Total Length written below fits 16 bits.
  assert(payload_len <= Ipv4View::max_packet_len - buffer_len());
  // buffer_len() / 4 is 5, so this byte is 0x45.
  out[Ipv4View::version_ihl_offset] = (version_4 << 4) | (buffer_len() / 4);
  out[Ipv4View::tos_offset] = tos;
  detail::write_u16(out, Ipv4View::total_length_offset,
                    static_cast<std::uint16_t>(buffer_len() + payload_len));
  detail::write_u16(out, Ipv4View::identification_offset, identification);
  // Only DF can be set; MF and Fragment Offset are always written as zero.
  detail::write_u16(out, Ipv4View::flags_fragment_offset,
                    dont_fragment ? flag_dont_fragment : std::uint16_t{0});
  out[Ipv4View::ttl_offset] = ttl;
  out[Ipv4View::protocol_offset] = static_cast<std::uint8_t>(protocol);
  source.write_to(out.subspan(Ipv4View::source_offset));
  destination.write_to(out.subspan(Ipv4View::destination_offset));
  // Must come after byte 0, whose IHL fill_checksum reads; passing only the first 20 bytes keeps
  // the payload out of the checksum.
  Ipv4View::fill_checksum(out.first(buffer_len()));
}

} // namespace vexlo::wire
