/*
 * Turns one captured packet into the text of a trace line. trace_message picks ARP, IPv4 or a
 * fallback by EtherType, and the IPv4 path decodes UDP, TCP or ICMP headers from first fragments
 * through the wire views. trace_line then prefixes the local date and time with microseconds and
 * the process id. Each branch returns some text, falling back to a shorter line when a view
 * refuses the bytes. All formatting goes through a snprintf wrapper that sizes its string with a
 * first, measuring call.
 */
#include "virtualnet/capture/trace.hpp"

#include "virtualnet/wire/arp.hpp"
#include "virtualnet/wire/ethernet.hpp"
#include "virtualnet/wire/icmpv4.hpp"
#include "virtualnet/wire/ipv4.hpp"
#include "virtualnet/wire/tcp.hpp"
#include "virtualnet/wire/udp.hpp"

#include <cstdio>
#include <ctime>

namespace vexlo::capture {

namespace {

std::string_view direction_word(Direction d) {
  return d == Direction::recv ? "recv" : "send";
}

template <class... Args> std::string format(const char* fmt, Args... args) {
  // With a null buffer, snprintf only measures; the string is then sized to n, and the second call
  // writes the text with its terminating NUL landing on the string's own terminator. A negative n,
  // which signals a format error, yields an empty string.
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

std::string arp_message(std::string_view dir, std::span<const std::uint8_t> packet) {
  const auto view = wire::ArpView::checked(packet);
  if (!view) return std::string(dir) + " arp (truncated)";
  // Addresses are read as Ethernet/IPv4 whatever the header claims; `valid`
  // tells whether it claimed exactly that.
  const bool valid = view->hardware_type() == 1 && view->protocol_type() == wire::EtherType::ipv4 &&
                     view->hardware_len() == 6 && view->protocol_len() == 4 &&
                     packet.size() >= wire::ArpRepr::packet_len;
  // The fixed offsets below need the whole Ethernet/IPv4 body, so shorter packets stop here even
  // when the view accepted them.
  if (packet.size() < wire::ArpRepr::packet_len) return std::string(dir) + " arp (truncated)";
  const auto mac = [&](std::size_t at) {
    return wire::MacAddress::from_bytes(packet.subspan(at, 6)).to_string();
  };
  const auto ip = [&](std::size_t at) {
    return wire::Ipv4Address::from_bytes(packet.subspan(at, 4)).to_string();
  };
  // The line reads as sender IP (sender MAC) -> target IP (target MAC), taken from offsets 14/8
  // and 24/18.
  return format("%.*s arp %s (%s) -> %s (%s) valid:%s", static_cast<int>(dir.size()), dir.data(),
                ip(14).c_str(), mac(8).c_str(), ip(24).c_str(), mac(18).c_str(),
                valid ? "true" : "false");
}

std::string tcp_options_text(const wire::TcpView& tcp) {
  const auto options = wire::TcpOptions::parse(tcp.options());
  // Options that fail to parse are shown as a single [malformed] in place of the whole list.
  if (!options) return "[malformed]";
  std::string out = "[";
  const auto add = [&out](const std::string& item) {
    // out already holds "[" when the first item arrives, so a space goes before every item but the
    // first, giving for example [mss:1460 sackOK].
    if (out.size() > 1) out += ' ';
    out += item;
  };
  if (options->mss) add("mss:" + std::to_string(*options->mss));
  if (options->window_scale) add("ws:" + std::to_string(*options->window_scale));
  if (options->sack_permitted) add("sackOK");
  if (options->timestamp)
    add("ts:" + std::to_string(options->timestamp->value) + "/" +
        std::to_string(options->timestamp->echo));
  // Only the first sack_count entries of sack_blocks are printed.
  for (std::size_t i = 0; i < options->sack_count; ++i)
    add("sack:" + std::to_string(options->sack_blocks[i].left) + "-" +
        std::to_string(options->sack_blocks[i].right));
  return out + "]";
}

std::string tcp_flags_text(wire::TcpFlags flags) {
  static constexpr std::pair<std::uint8_t, char> names[] = {
      {wire::TcpFlags::fin, 'F'}, {wire::TcpFlags::syn, 'S'}, {wire::TcpFlags::rst, 'R'},
      {wire::TcpFlags::psh, 'P'}, {wire::TcpFlags::ack, 'A'}, {wire::TcpFlags::urg, 'U'},
      {wire::TcpFlags::ece, 'E'}, {wire::TcpFlags::cwr, 'C'}};
  std::string out;
  // Letters come out in the table's fixed order, whatever the bit positions; for example, SYN with
  // ACK prints "SA".
  for (const auto& [mask, letter] : names)
    if (flags.has(mask)) out += letter;
  return out;
}

std::string ipv4_message(std::string_view dir, std::span<const std::uint8_t> packet) {
  const auto ip = wire::Ipv4View::checked(packet);
  if (!ip) return std::string(dir) + " ipv4 (malformed)";
  const std::string src = ip->source().to_string();
  const std::string dst = ip->destination().to_string();
  const unsigned id = ip->identification();
  const int d = static_cast<int>(dir.size());
  // Only the first fragment carries the transport header.
  const auto payload = ip->payload();
  // With a nonzero offset, each case below yields nullopt and breaks to the generic ipv4 line.
  const bool first = ip->fragment_offset() == 0;
  switch (ip->protocol()) {
  case wire::IpProtocol::udp:
    // If the UDP view rejects the payload, the case breaks to the generic line, so a short
    // datagram still gets one.
    if (auto udp = first ? wire::UdpView::checked(payload) : std::nullopt) {
      return format("%.*s udp %s:%u -> %s:%u len:%zu id:0x%04x xsum: 0x%x", d, dir.data(),
                    src.c_str(), udp->source_port(), dst.c_str(), udp->destination_port(),
                    udp->payload().size(), id, unsigned{udp->checksum()});
    }
    break;
  case wire::IpProtocol::tcp:
    if (auto tcp = first ? wire::TcpView::checked(payload) : std::nullopt) {
      return format("%.*s tcp %s:%u -> %s:%u len:%zu id:0x%04x flags:%s seqnum:%u ack:%u win:%u "
                    "xsum:0x%x options:%s",
                    d, dir.data(), src.c_str(), tcp->source_port(), dst.c_str(),
                    tcp->destination_port(), tcp->payload().size(), id,
                    tcp_flags_text(tcp->flags()).c_str(), tcp->seq_number(), tcp->ack_number(),
                    unsigned{tcp->window()}, unsigned{tcp->checksum()},
                    tcp_options_text(*tcp).c_str());
    }
    break;
  case wire::IpProtocol::icmp:
    if (auto icmp = first ? wire::Icmpv4View::checked(payload) : std::nullopt) {
      // Here len is the whole IP payload, ICMP header included, and id is printed without the 0x
      // prefix the other lines use.
      const std::string_view name = wire::icmpv4_type_name(icmp->type());
      return format("%.*s icmp %s -> %s %.*s len:%zu id:%04x code:%u", d, dir.data(), src.c_str(),
                    dst.c_str(), static_cast<int>(name.size()), name.data(), payload.size(), id,
                    unsigned{icmp->code()});
    }
    break;
  }
  // Reached for other protocols and for transport headers that were rejected or not decoded; the
  // protocol number is printed in decimal.
  return format("%.*s ipv4 %s -> %s protocol:%u len:%zu id:0x%04x", d, dir.data(), src.c_str(),
                dst.c_str(), unsigned{static_cast<std::uint8_t>(ip->protocol())}, payload.size(),
                id);
}

} // namespace

std::string trace_message(Direction direction, std::uint16_t ethertype,
                          std::span<const std::uint8_t> packet) {
  const std::string_view dir = direction_word(direction);
  // Casting the raw value to the enum sends every unlisted EtherType to default, which prints it
  // in decimal; for example, 0x86dd prints as 34525.
  switch (static_cast<wire::EtherType>(ethertype)) {
  case wire::EtherType::arp:
    return arp_message(dir, packet);
  case wire::EtherType::ipv4:
    return ipv4_message(dir, packet);
  default:
    return format("%.*s unknown network protocol: %u", static_cast<int>(dir.size()), dir.data(),
                  unsigned{ethertype});
  }
}

std::string trace_line(std::chrono::system_clock::time_point when, long pid,
                       std::string_view message) {
  using namespace std::chrono;
  // to_time_t drops the sub-second part, which micros restores from the same time point;
  // localtime_r and localtime_s are the re-entrant forms on each platform.
  const std::time_t seconds = system_clock::to_time_t(when);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  // For times before the epoch the remainder is negative, so 1'000'000 is added back; for example,
  // -250000 prints as 750000.
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count() % 1'000'000;
  // The month is tm_mon + 1 because tm_mon counts from 0; the pid is right-aligned in 7 columns,
  // and the source position is fixed text.
  return format("I%02d%02d %02d:%02d:%02d.%06lld %7ld trace.cpp:1] %.*s\n", local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(micros < 0 ? micros + 1'000'000 : micros), pid,
                static_cast<int>(message.size()), message.data());
}

} // namespace vexlo::capture
