#include "virtualnet/network.hpp"

#include "pkg/logging/log.hpp"

#include <chrono>

namespace vexlo::vnet {

namespace {

/// The local zone's offset from UTC, for the capture file's header.
std::int32_t zone_offset_seconds() {
  return static_cast<std::int32_t>(
      logging::local_utc_offset(std::chrono::system_clock::now()).count());
}

} // namespace

VirtualNetwork::VirtualNetwork(boost::asio::io_context& io, MacAddress6 gateway_mac)
    : switch_(io.get_executor(), gateway_mac), timer_(io) {}

VirtualNetwork::~VirtualNetwork() = default;

Result<std::unique_ptr<VirtualNetwork>> VirtualNetwork::create(boost::asio::io_context& io,
                                                               const Configuration& config) {
  auto subnet = wire::Ipv4Cidr::parse(config.Subnet);
  if (!subnet) return subnet.error().wrap("cannot parse subnet cidr: ");

  auto mac = wire::MacAddress::parse(config.GatewayMacAddress);
  if (!mac) return mac.error().wrap("cannot create tap endpoint: ");
  MacAddress6 gateway_mac{};
  mac->write_to(gateway_mac);

  std::unique_ptr<VirtualNetwork> network(new VirtualNetwork(io, gateway_mac));

  if (!config.CaptureFile.empty()) {
    auto writer = capture::PcapWriter::create(config.CaptureFile);
    if (!writer) return writer.error().wrap("cannot create capture file: ");
    const capture::PcapHeader header{capture::LinkType::raw_ip, 0xffffffff, zone_offset_seconds()};
    if (Status written = writer->write_header(header); !written)
      return written.error().wrap("cannot create sniffer: ");
    network->recorder_.emplace(std::move(writer.value()));
  }

  stack::GatewayHostConfig host_config;
  host_config.mac = *mac;
  host_config.subnet = *subnet;
  host_config.mtu = static_cast<std::size_t>(config.MTU);
  auto address = wire::Ipv4Address::parse(config.GatewayIP);
  if (!address) return address.error().wrap("cannot create network stack: ");
  host_config.address = *address;
  for (const std::string& text : config.GatewayVirtualIPs) {
    auto virtual_address = wire::Ipv4Address::parse(text);
    if (!virtual_address) return virtual_address.error().wrap("cannot create network stack: ");
    host_config.virtual_addresses.push_back(*virtual_address);
  }
  auto host = stack::GatewayHost::create(std::move(host_config), *network);
  if (!host) return host.error().wrap("cannot create network stack: ");
  network->host_.emplace(std::move(host.value()));

  VirtualNetwork* self = network.get();
  network->switch_.attach_host(
      [self](std::span<const std::uint8_t> frame) { self->deliver(frame); });
  return network;
}

void VirtualNetwork::send_frame(std::span<const std::uint8_t> frame) {
  if (recorder_) recorder_->record(capture::Direction::send, frame);
  switch_.send_from_host(frame);
}

void VirtualNetwork::deliver(std::span<const std::uint8_t> frame) {
  if (recorder_) recorder_->record(capture::Direction::recv, frame);
  host_->receive_frame(frame, std::chrono::steady_clock::now());
  rearm();
}

void VirtualNetwork::rearm() {
  const auto due = host_->poll_at();
  if (!due || (armed_for_ && *armed_for_ <= *due)) return;
  armed_for_ = due;
  timer_.expires_at(*due);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return; // re-armed earlier, or shut down
    armed_for_.reset();
    host_->poll(std::chrono::steady_clock::now());
    rearm();
  });
}

} // namespace vexlo::vnet
