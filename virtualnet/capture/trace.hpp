// The packet trace: one line on standard error per captured packet.
//
// A line reads "I" + month and day, the local time with microseconds, the
// process id in 7 columns, a source position, "] " and the message, e.g.
//   I1216 14:03:07.123456    4242 trace.cpp:1] recv icmp 10.13.37.2 -> 8.8.8.8 echo len:64 id:0001
//   code:0
// The message names the direction ("recv" for packets the gateway host
// receives, "send" for those it produces) and decodes the headers it finds.
// Decoding reads only what the wire views have checked; a packet too short or
// inconsistent to decode still gets a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace vexlo::capture {

/// Which way a packet passed the gateway host.
enum class Direction { recv, send };

/// The message part of a trace line for the Ethernet payload `packet` of
/// EtherType `ethertype`.
std::string trace_message(Direction direction, std::uint16_t ethertype,
                          std::span<const std::uint8_t> packet);

/// The whole line, line break included, for `message` at local time `when`.
std::string trace_line(std::chrono::system_clock::time_point when, long pid,
                       std::string_view message);

} // namespace vexlo::capture
