// The gateway host's side of the switch, recorded.
//
// Theory of operation: the recorder sits on the frame path between the
// switch and the gateway host as a decorator: every frame the switch gives
// the host and every frame the host produces passes through `record` first,
// in the order they pass. Each is written to the capture file as one record
// of its packet (the Ethernet header left off: the file's link type is raw
// IP) and printed as one trace line on standard error. When the file can no
// longer be written, one error-level line says so and capturing stops; the
// network goes on.
#pragma once

#include "virtualnet/capture/pcap.hpp"
#include "virtualnet/capture/trace.hpp"

#include <optional>
#include <span>

namespace vexlo::capture {

/// Records packets into a capture file and prints their trace.
class PacketRecorder {
public:
  /// A recorder writing to `writer`, whose header is already written.
  explicit PacketRecorder(PcapWriter writer);

  /// Records the packet in the Ethernet frame `frame` that passed in `direction`.
  void record(Direction direction, std::span<const std::uint8_t> frame);

  /// False once a write has failed.
  [[nodiscard]] bool active() const noexcept { return writer_.has_value(); }

private:
  std::optional<PcapWriter> writer_;
  long pid_;
};

} // namespace vexlo::capture
