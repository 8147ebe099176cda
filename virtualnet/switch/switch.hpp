// The virtual network's Ethernet switch.
//
// Theory of Operation
//
// Every page's device is plugged into one numbered port; the gateway host is
// attached beside the ports, not as one of them. A port is the switch end of a
// loopback pair, carrying records of the link framing ("qemu": a 4-byte
// big-endian length, then one Ethernet frame) in both directions.
//
// Arrival. The task that attached a port reads its records one by one (many
// per read of the stream when the device is busy). Each
// frame teaches the learning table where its source MAC address lives, then
// goes
//   - to the gateway host only, when addressed to the gateway's MAC;
//   - to every other port and to the gateway host, when broadcast;
//   - otherwise to the port that learned the destination, even the sender's
//     own, or nowhere: unknown unicast is not flooded and multicast goes
//     nowhere.
// Frames from the gateway host take the same road minus the first rule.
//
// Departure. Sending never waits for a device. Each port owns a bounded queue
// drained by a writer task that writes every record queued so far in one
// gather write (each record whole), so frames keep their order per port while
// a device that stops reading fills only its own queue; once full, further
// frames for that port are dropped and counted. A broadcast is stored once and shared by the queues
// it waits in.
//
// End. A port ends when its stream ends or fails, when a record announces more
// than `max_frame_size` bytes, or when a write to it fails (the writer closes
// the stream, which ends the read). The port and every learning entry naming it
// are removed, the stream is closed, and one error-level line
// "cannot receive packets from ADDRESS, disconnecting: CAUSE" is written. Port
// numbers are never reused.
//
// Threads. Everything runs on the network thread's single io_context, so the
// port table and the learning table need no locks; every member must be called
// on that thread. The switch must outlive every `attach` task.
#pragma once

#include "pkg/base/error.hpp"
#include "virtualnet/switch/port.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::vnet {

/// A 6-byte Ethernet (MAC) address, most significant byte first.
using MacAddress6 = std::array<std::uint8_t, 6>;

/// ff:ff:ff:ff:ff:ff.
inline constexpr MacAddress6 broadcast_mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

/// Destination, source and EtherType: a shorter frame cannot be switched.
inline constexpr std::size_t ethernet_header_size = 14;

/// The only framing a port speaks.
inline constexpr std::string_view link_protocol = "qemu";

/// The Ethernet switch of the virtual network: its ports, its learning table
/// and the gateway host's attachment.
class Switch {
public:
  /// Largest frame a port accepts or the switch passes on. Well above any
  /// Ethernet frame (the gateway host's are at most 1514 bytes); a longer
  /// record length means a broken or hostile stream and ends the port.
  static constexpr std::size_t max_frame_size = 64 * 1024;

  /// Most MAC addresses learned on one port. A device that sends from ever
  /// new addresses stops teaching the switch at this bound instead of growing
  /// its memory, and cannot crowd out other ports' entries.
  static constexpr std::size_t max_learned_per_port = 1024;

  /// Receives a frame for the gateway host; the span lives for the call only.
  using HostDelivery = std::function<void(std::span<const std::uint8_t> frame)>;

  /// A switch with no ports, whose writer tasks run on `executor`. Frames to
  /// `gateway_mac` belong to the gateway host.
  Switch(boost::asio::any_io_executor executor, MacAddress6 gateway_mac, QueueLimits limits = {});
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  /// Attaches the gateway host: frames to its MAC address and broadcasts from
  /// ports are handed to `deliver` synchronously, on the network thread.
  /// Until then such frames reach no host.
  void attach_host(HostDelivery deliver);

  /// Switches a frame that the gateway host emits: a broadcast goes to every
  /// port, anything else to the port that learned its destination or nowhere.
  /// Frames shorter than an Ethernet header or longer than `max_frame_size`
  /// are dropped.
  void send_from_host(std::span<const std::uint8_t> frame);

  /// Adds `stream` as a new port speaking `protocol` (only `link_protocol`
  /// is known; any other fails at once and closes the stream) and serves it
  /// on the calling task until it ends. Then removes the port and its
  /// learning entries, closes the stream, writes the error-level line
  /// "cannot receive packets from %s, disconnecting: <cause>" and returns the
  /// cause: "cannot read size from socket: <reason>" or "cannot read packet
  /// from socket: <reason>", the reason being "EOF", "connection closed" (the
  /// switch closed it after a failed write) or the system's message.
  boost::asio::awaitable<Error> attach(boost::asio::ip::tcp::socket stream, std::string protocol);

  /// Ports attached now.
  [[nodiscard]] std::size_t port_count() const noexcept { return ports_.size(); }

  /// Their numbers, ascending.
  [[nodiscard]] std::vector<PortNumber> port_numbers() const;

  /// The port on which `mac` was last seen as a source, if any.
  [[nodiscard]] std::optional<PortNumber> learned_port(const MacAddress6& mac) const;

  /// The outgoing queue of a port that is attached now.
  [[nodiscard]] std::optional<PortStats> port_stats(PortNumber port) const;

private:
  struct PortEntry {
    std::shared_ptr<SwitchPort> port;
    std::size_t learned = 0; // learning entries naming this port
  };

  void arrive(PortNumber from, std::span<const std::uint8_t> frame);
  void forward(std::span<const std::uint8_t> frame, std::optional<PortNumber> excluded);
  void learn(const MacAddress6& source, PortNumber port);
  void remove_port(PortNumber port);

  boost::asio::any_io_executor executor_;
  MacAddress6 gateway_mac_;
  QueueLimits limits_;
  HostDelivery host_;
  std::map<PortNumber, PortEntry> ports_;
  std::map<MacAddress6, PortNumber> learning_;
  PortNumber next_port_ = 0;
};

} // namespace vexlo::vnet
