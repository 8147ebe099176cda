// Where a device's new flow goes: the address translation table and the one
// decision every new outbound connection or association passes.
//
// A flow is a TCP connection attempt or the first UDP datagram of a pair of
// ends that no service of the gateway host claims. The decision depends on
// the destination alone: link-local destinations (169.254.0.0/16) are never
// forwarded — a TCP attempt is reset at once, a datagram dropped — nor is a
// datagram to the limited broadcast address; every other destination is
// looked up in the translation table and forwarded to the translated address
// on the same port. Replies keep the address the device used.
#pragma once

#include "pkg/base/error.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace vexlo::nat {

/// Destination addresses as devices use them, to the addresses the computer connects to.
class AddressTranslation {
public:
  /// An empty table: every address stands for itself.
  AddressTranslation() = default;
  /// The table of `entries` (address literal to address literal); fails on
  /// the first entry that is not two IPv4 address literals.
  static Result<AddressTranslation> parse(const std::map<std::string, std::string>& entries);

  /// The address the computer connects to for `destination`.
  [[nodiscard]] wire::Ipv4Address translate(wire::Ipv4Address destination) const;

private:
  std::unordered_map<std::uint32_t, wire::Ipv4Address> entries_;
};

/// What a new flow's transport is.
enum class FlowProtocol : std::uint8_t { tcp, udp };

/// What becomes of a new flow.
struct FlowDecision {
  /// The three outcomes.
  enum class Action : std::uint8_t {
    forward, ///< open a socket on the computer to `target`
    reset,   ///< TCP: answer the SYN with a RST at once
    drop,    ///< UDP: lose the datagram silently
  };
  Action action = Action::forward; ///< the outcome
  wire::Ipv4Address target;        ///< where the computer connects, for `forward`
  /// Same decision.
  friend bool operator==(const FlowDecision&, const FlowDecision&) = default;
};

/// Decides where a new flow of `protocol` to `destination` goes.
FlowDecision decide_flow(FlowProtocol protocol, wire::Ipv4Address destination,
                         const AddressTranslation& table);

} // namespace vexlo::nat
