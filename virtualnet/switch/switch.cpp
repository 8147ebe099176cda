#include "virtualnet/switch/switch.hpp"

#include "pkg/base/text.hpp"
#include "pkg/logging/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <utility>

namespace vexlo::vnet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

MacAddress6 mac_at(std::span<const std::uint8_t> frame, std::size_t offset) {
  MacAddress6 mac{};
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), mac.size(), mac.begin());
  return mac;
}

bool is_group_address(const MacAddress6& mac) {
  return (mac[0] & 0x01) != 0;
}

std::string endpoint_text(const tcp::socket& stream) {
  boost::system::error_code ec;
  const tcp::endpoint remote = stream.remote_endpoint(ec);
  if (ec) {
    return "unknown address";
  }
  const asio::ip::address address = remote.address();
  // Built by appending: GCC 12 at -O3 misreads `"[" + text` as an overlapping copy.
  std::string text;
  if (address.is_v6()) text += '[';
  text += address.to_string();
  if (address.is_v6()) text += ']';
  text += ':';
  text += std::to_string(remote.port());
  return text;
}

} // namespace

Switch::Switch(asio::any_io_executor executor, MacAddress6 gateway_mac, QueueLimits limits)
    : executor_(std::move(executor)), gateway_mac_(gateway_mac), limits_(limits) {}

void Switch::attach_host(HostDelivery deliver) {
  host_ = std::move(deliver);
}

void Switch::send_from_host(std::span<const std::uint8_t> frame) {
  if (frame.size() < ethernet_header_size || frame.size() > max_frame_size) {
    return;
  }
  forward(frame, learned_port(mac_at(frame, 6)));
}

asio::awaitable<Error> Switch::attach(tcp::socket stream, std::string protocol) {
  if (protocol != link_protocol) {
    boost::system::error_code ignored;
    stream.close(ignored);
    Error cause("unknown port protocol " + quote_text(protocol));
    // The caller does not look at the result; this line is all that shows the failure.
    logging::error(cause.text());
    co_return cause;
  }

  const PortNumber number = next_port_++;
  std::string remote_address = endpoint_text(stream);
  auto port = std::make_shared<SwitchPort>(number, std::move(stream), std::move(remote_address),
                                           limits_, max_frame_size);
  ports_.emplace(number, PortEntry{port});
  asio::co_spawn(executor_, SwitchPort::run_writer(port), asio::detached);

  for (;;) {
    Result<std::span<const std::uint8_t>> record = co_await port->read_record();
    if (!record) {
      remove_port(number);
      port->close();
      logging::error("cannot receive packets from " + port->remote_address() +
                     ", disconnecting: " + record.error().text());
      co_return record.error();
    }
    arrive(number, *record);
  }
}

void Switch::arrive(PortNumber from, std::span<const std::uint8_t> frame) {
  // Too short to carry both addresses and a type: nothing to learn or to route by.
  if (frame.size() < ethernet_header_size) {
    return;
  }
  const MacAddress6 destination = mac_at(frame, 0);
  learn(mac_at(frame, 6), from);
  if (destination != gateway_mac_) {
    forward(frame, from);
  }
  if ((destination == gateway_mac_ || destination == broadcast_mac) && host_) {
    host_(frame);
  }
}

void Switch::forward(std::span<const std::uint8_t> frame, std::optional<PortNumber> excluded) {
  const MacAddress6 destination = mac_at(frame, 0);
  if (destination == broadcast_mac) {
    // Copied once, when some port takes it, and shared by every queue.
    SharedFrame shared;
    for (auto& [number, entry] : ports_) {
      if (number != excluded) {
        if (!shared) shared = std::make_shared<const Frame>(frame.begin(), frame.end());
        entry.port->enqueue(shared);
      }
    }
    return;
  }
  // Unknown unicast is not flooded, and no port ever learns a multicast address.
  const auto learned = learning_.find(destination);
  if (learned == learning_.end()) {
    return;
  }
  if (const auto target = ports_.find(learned->second); target != ports_.end()) {
    target->second.port->enqueue(std::make_shared<const Frame>(frame.begin(), frame.end()));
  }
}

void Switch::learn(const MacAddress6& source, PortNumber port) {
  // No device sends from a group address, and the gateway host is on no port: learning either
  // would only let a device steer frames meant for others (the host's broadcasts included).
  if (source == gateway_mac_ || is_group_address(source)) {
    return;
  }
  const auto learned = learning_.find(source);
  if (learned != learning_.end() && learned->second == port) {
    return;
  }
  const auto here = ports_.find(port);
  if (here == ports_.end() || here->second.learned >= max_learned_per_port) {
    return;
  }
  if (learned == learning_.end()) {
    learning_.emplace(source, port);
  } else {
    if (const auto there = ports_.find(learned->second); there != ports_.end()) {
      --there->second.learned;
    }
    learned->second = port;
  }
  ++here->second.learned;
}

void Switch::remove_port(PortNumber port) {
  std::erase_if(learning_, [port](const auto& entry) { return entry.second == port; });
  ports_.erase(port);
}

std::vector<PortNumber> Switch::port_numbers() const {
  std::vector<PortNumber> numbers;
  numbers.reserve(ports_.size());
  for (const auto& [number, entry] : ports_) {
    numbers.push_back(number);
  }
  return numbers;
}

std::optional<PortNumber> Switch::learned_port(const MacAddress6& mac) const {
  const auto learned = learning_.find(mac);
  if (learned == learning_.end()) {
    return std::nullopt;
  }
  return learned->second;
}

std::optional<PortStats> Switch::port_stats(PortNumber port) const {
  const auto entry = ports_.find(port);
  if (entry == ports_.end()) {
    return std::nullopt;
  }
  return entry->second.port->stats();
}

} // namespace vexlo::vnet
