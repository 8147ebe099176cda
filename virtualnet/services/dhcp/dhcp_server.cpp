/*
 * Answers DHCP DISCOVER and REQUEST datagrams with OFFER and ACK replies built from an address
 * pool and fixed network settings. create encodes the search domains once and rejects bad ones, so
 * the constructor is private and each reply reuses those bytes. on_udp parses the datagram, takes
 * an address from the pool, picks the reply type, and emits through reply_to. It then wraps the
 * result in UDP from the gateway and hands it to the IPv4 sender. Every failure along the way goes
 * to the error log as one line.
 */
#include "virtualnet/services/dhcp/dhcp_server.hpp"

#include "virtualnet/wire/bytes.hpp"
#include "virtualnet/wire/udp.hpp"

#include <algorithm>
#include <utility>

namespace vexlo::dhcp {

namespace {

constexpr std::size_t max_label_len = 63;
constexpr std::size_t max_name_len = 255;

// An address as the four-byte option value used by options 1, 3, 6 and 54.
std::vector<std::uint8_t> address_value(wire::Ipv4Address address) {
  const auto octets = address.octets();
  return {octets.begin(), octets.end()};
}

// Appends one name in DNS wire form. "example.com." drops its trailing dot and becomes 7 "example"
// 3 "com" 0, a wire length of 1 + 8 + 4 = 13. An empty name, or a lone ".", writes only the zero
// byte.
Status append_name(std::vector<std::uint8_t>& out, std::string_view name) {
  const std::string quoted = "invalid search domain \"" + std::string(name) + "\": ";
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Starts at 1 to count the closing zero byte, so the 255-byte limit covers the whole name.
  std::size_t wire_len = 1;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // Catches a leading dot or two dots in a row, as in "a..b".
    if (label.empty()) return Error(quoted + "empty label");
    if (label.size() > max_label_len) return Error(quoted + "label longer than 63 bytes");
    wire_len += 1 + label.size();
    if (wire_len > max_name_len) return Error(quoted + "name longer than 255 bytes");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    // Catches a dot left at the end after the single trailing dot was removed, as in "a..".
    if (dot != std::string_view::npos && name.empty()) return Error(quoted + "empty label");
  }
  out.push_back(0);
  return {};
}

} // namespace

// The names are written back to back, in order. An empty list gives an empty value, which reply_to
// still sends as option 119. The first bad name fails the whole list, and the partly written bytes
// are dropped.
Result<std::vector<std::uint8_t>> encode_search_domains(const std::vector<std::string>& names) {
  std::vector<std::uint8_t> out;
  for (const std::string& name : names) {
    if (Status appended = append_name(out, name); !appended) return appended.error();
  }
  return out;
}

Result<DhcpServer> DhcpServer::create(DhcpServerConfig config, AddressPool& pool,
                                      ErrorLog error_log) {
  auto search = encode_search_domains(config.search_domains);
  if (!search) return search.error();
  return DhcpServer(std::move(config), pool, std::move(error_log), std::move(search.value()));
}

DhcpServer::DhcpServer(DhcpServerConfig config, AddressPool& pool, ErrorLog error_log,
                       std::vector<std::uint8_t> search_option)
    : config_(std::move(config)), pool_(&pool), error_log_(std::move(error_log)),
      search_option_(std::move(search_option)) {}

DhcpRepr DhcpServer::reply_to(const DhcpRepr& request, wire::Ipv4Address client,
                              MessageType type) const {
  DhcpRepr reply;
  reply.op = static_cast<std::uint8_t>(Op::boot_reply);
  reply.htype = request.htype;
  // chaddr holds 16 bytes; a longer hlen cannot be echoed truthfully.
  const auto hardware_address = request.client_hardware_address();
  // Echoes the clipped length, so hlen always matches the bytes copied into chaddr.
  reply.hlen = static_cast<std::uint8_t>(hardware_address.size());
  std::copy(hardware_address.begin(), hardware_address.end(), reply.chaddr.begin());
  reply.xid = request.xid;
  // The broadcast bit is the client's (RFC 2131, section 4.1); echo it.
  reply.flags = request.flags;
  reply.yiaddr = client;
  // A relay forwards the reply by giaddr (RFC 1542, section 4.1.2).
  reply.giaddr = request.giaddr;

  const auto gateway = address_value(config_.gateway);
  auto& options = reply.options;
  options[option::subnet_mask] = address_value(config_.subnet.netmask());
  options[option::router] = gateway;
  options[option::domain_name_server] = gateway;
  // The MTU is written high byte first. 1500 becomes 0x05, 0xDC.
  options[option::interface_mtu] = {static_cast<std::uint8_t>(config_.mtu >> 8),
                                    static_cast<std::uint8_t>(config_.mtu)};
  // The lease value is sized to four bytes first, because write_u32 writes into an existing
  // buffer.
  options[option::lease_time] = std::vector<std::uint8_t>(4);
  wire::detail::write_u32(options[option::lease_time], 0, lease_seconds);
  options[option::message_type] = {static_cast<std::uint8_t>(type)};
  options[option::server_identifier] = gateway;
  // Present even when empty, so a client drops search domains from an earlier network.
  options[option::domain_search] = search_option_;
  // Client identifier and relay agent information are copied from the request when present. emit
  // places option 82 last.
  for (const std::uint8_t copied : {option::client_identifier, option::relay_agent_information}) {
    if (const auto* value = request.find(copied)) options[copied] = *value;
  }
  return reply;
}

void DhcpServer::on_udp(const stack::InboundIpv4& ip, const wire::UdpView& datagram,
                        stack::Instant now, stack::Ipv4Sender& out) {
  if (datagram.destination_port() != server_port) return;
  const auto payload = datagram.payload();
  // Only the first read_buffer_len bytes are parsed, so options past 4096 bytes are ignored.
  const auto request = DhcpRepr::parse(payload.first(std::min(payload.size(), read_buffer_len)));
  if (!request) return;

  const bool from_unconfigured = ip.header.source.is_unspecified();
  const wire::Ipv4Address destination =
      from_unconfigured ? wire::Ipv4Address::broadcast() : ip.header.source;
  // The reply goes back to whatever port the client sent from.
  const std::uint16_t destination_port = datagram.source_port();

  // The address is taken before the message type is checked.
  const auto client = pool_->address_for(hardware_address_text(request->client_hardware_address()));
  if (!client) {
    error_log_("dhcp: cannot assign ip: " + client.error().text());
    return;
  }

  MessageType reply_type{};
  // An absent or malformed option 53 reads as 0 and lands in the default branch.
  switch (request->message_type()) {
  case static_cast<std::uint8_t>(MessageType::discover):
    reply_type = MessageType::offer;
    break;
  case static_cast<std::uint8_t>(MessageType::request):
    reply_type = MessageType::ack;
    break;
  default:
    error_log_("dhcp: unhandled message type: " + message_type_name(request->message_type()));
    return;
  }

  const auto message = reply_to(*request, *client, reply_type).emit();
  // emit fails only when the reply would exceed max_len.
  if (!message) {
    error_log_("dhcp: cannot build reply from request: " + message.error().text());
    return;
  }
  // The buffer is sized to the UDP header plus the DHCP payload before UdpRepr::emit fills it.
  std::vector<std::uint8_t> udp(wire::UdpRepr::buffer_len(message->size()));
  wire::UdpRepr{server_port, destination_port}.emit(udp, config_.gateway, destination, *message);
  const Status sent =
      out.send_ipv4({config_.gateway, destination, wire::IpProtocol::udp}, udp, now);
  if (!sent) error_log_("dhcp: cannot reply to client: " + sent.error().text());
}

} // namespace vexlo::dhcp
