// The command line of vexlo-tap.
#pragma once

#include "pkg/base/error.hpp"
#include "tools/vexlo-tap/fault_injector.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexlo::tap {

/// Longest Ethernet frame either way: the largest MTU a TAP interface takes
/// plus the Ethernet header. Longer messages from the gateway end the run.
inline constexpr std::size_t max_frame = 65535 + 14;

/// Where the gateway listens, taken apart from a ws:// URL.
struct GatewayUrl {
  std::string host;   ///< host name or address, without IPv6 brackets
  std::string port;   ///< port number as text (80 when the URL names none)
  std::string target; ///< path and query, at least "/"
};

/// An IPv4 address with its prefix length, as in 10.13.37.2/24.
struct Ipv4Prefix {
  std::array<std::uint8_t, 4> address{}; ///< the address, in network order
  unsigned length = 0;                   ///< prefix length, 0 to 32
};

/// A 48-bit Ethernet hardware address.
using MacAddress = std::array<std::uint8_t, 6>;

/// Everything a run needs, as the command line gave it.
struct Options {
  GatewayUrl url;                                     ///< the gateway to join
  std::string netns;                                  ///< namespace for the TAP; empty: our own
  std::string tap = "vexlo0";                         ///< TAP interface name
  MacAddress mac{0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10}; ///< hardware address to set
  std::optional<Ipv4Prefix> address;                  ///< IPv4 address to assign
  bool up = false;                                    ///< bring the interface up
  FaultRates in;                                      ///< faults from the gateway to the TAP
  FaultRates out;                                     ///< faults from the TAP to the gateway
  std::optional<std::uint64_t> seed;                  ///< fault generator seed; none: random
  std::chrono::milliseconds reorder_hold{50};         ///< longest wait of a held frame
};

/// What the command line asks for.
struct Command {
  bool help = false; ///< print the usage text and stop
  Options options;   ///< the run's settings, when `help` is false
};

/// Parses the arguments after the program name. Flags take their value as
/// the next argument or after "=" (--seed=7).
Result<Command> parse_command_line(std::span<const std::string_view> args);

/// The help text, ending with a line break.
std::string usage_text();

} // namespace vexlo::tap
