/*
 * Checks, reads and writes UDP datagrams. UdpView::checked trims the view to the Length field, and
 * verify_checksum sums the pseudo header with exactly those bytes. UdpRepr::emit writes the ports
 * and Length, copies the payload and then calls fill_checksum. fill_checksum reads Length back
 * from the buffer, so Length has to be written before the checksum is computed.
 */
#include "virtualnet/wire/udp.hpp"

#include "virtualnet/wire/bytes.hpp"
#include "virtualnet/wire/checksum.hpp"

#include <algorithm>
#include <cassert>

namespace vexlo::wire {

std::optional<UdpView> UdpView::checked(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < header_len) return std::nullopt;
  const std::size_t length = detail::read_u16(bytes, length_offset);
  // For example, a 100-byte buffer with Length 60 gives a 60-byte view, while Length 7 or 101 is
  // rejected.
  if (length < header_len || length > bytes.size()) return std::nullopt;
  return UdpView(bytes.first(length));
}

std::uint16_t UdpView::source_port() const noexcept {
  return detail::read_u16(bytes_, source_port_offset);
}

std::uint16_t UdpView::destination_port() const noexcept {
  return detail::read_u16(bytes_, destination_port_offset);
}

std::uint16_t UdpView::checksum() const noexcept {
  return detail::read_u16(bytes_, checksum_offset);
}

bool UdpView::verify_checksum(Ipv4Address source, Ipv4Address destination) const noexcept {
  if (checksum() == 0) return true;
  return checksum::combine(
             {checksum::pseudo_header(source, destination, IpProtocol::udp, bytes_.size()),
              checksum::data(bytes_)}) == checksum::all_ones;
}

void UdpView::fill_checksum(std::span<std::uint8_t> datagram, Ipv4Address source,
                            Ipv4Address destination) noexcept {
  // Length comes from the buffer, not from datagram.size(), so spare bytes after the datagram stay
  // out of the sum.
  const std::size_t length = detail::read_u16(datagram, length_offset);
  assert(length >= header_len && length <= datagram.size());
  const std::span<std::uint8_t> covered = datagram.first(length);
  detail::write_u16(covered, checksum_offset, 0);
  auto sum = static_cast<std::uint16_t>(
      ~checksum::combine({checksum::pseudo_header(source, destination, IpProtocol::udp, length),
                          checksum::data(covered)}));
  // In ones' complement arithmetic, 0xFFFF and 0 both stand for zero, so a receiver's sum still
  // comes out all ones.
  if (sum == 0) sum = 0xFFFF;
  detail::write_u16(covered, checksum_offset, sum);
}

std::optional<UdpRepr> UdpRepr::parse(const UdpView& view, Ipv4Address source,
                                      Ipv4Address destination) noexcept {
  if (!view.verify_checksum(source, destination)) return std::nullopt;
  return UdpRepr{view.source_port(), view.destination_port()};
}

void UdpRepr::emit(std::span<std::uint8_t> out, Ipv4Address source, Ipv4Address destination,
                   std::span<const std::uint8_t> payload) const noexcept {
  const std::size_t length = buffer_len(payload.size());
  assert(payload.size() <= UdpView::max_payload_len && out.size() >= length);
  detail::write_u16(out, UdpView::source_port_offset, source_port);
  detail::write_u16(out, UdpView::destination_port_offset, destination_port);
  // The cast cannot truncate within the asserted limit: at most 65507 + 8 = 65515.
  detail::write_u16(out, UdpView::length_offset, static_cast<std::uint16_t>(length));
  std::copy(payload.begin(), payload.end(), out.begin() + UdpView::header_len);
  // Passing out.first(length) keeps fill_checksum's Length check within the bytes written here.
  UdpView::fill_checksum(out.first(length), source, destination);
}

} // namespace vexlo::wire
