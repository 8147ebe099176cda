/*
 * Feeds each frame into the capture file and the trace. The Ethernet header is stripped and the
 * rest written as one timestamped record; only a successful write prints a trace line, which
 * shares that timestamp. A failed write logs once and drops the writer, after which every call
 * returns at once.
 */
#include "virtualnet/capture/recorder.hpp"

#include "pkg/base/console.hpp"
#include "pkg/logging/log.hpp"
#include "pkg/platform/process.hpp"

#include <chrono>

namespace vexlo::capture {

namespace {
constexpr std::size_t ethernet_header_len = 14;
}

PacketRecorder::PacketRecorder(PcapWriter writer)
    : writer_(std::move(writer)), pid_(platform::current_process_id()) {}

void PacketRecorder::record(Direction direction, std::span<const std::uint8_t> frame) {
  if (!writer_ || frame.size() < ethernet_header_len) return;
  const auto now = std::chrono::system_clock::now();
  const auto packet = frame.subspan(ethernet_header_len);
  if (Status written = writer_->write_record(now, packet); !written) {
    logging::error("cannot write to capture file " + writer_->path() +
                   ", capture stopped: " + written.error().text());
    writer_.reset();
    return;
  }
  // The EtherType is read big-endian from bytes 12 and 13, which the length check above guarantees
  // exist.
  const auto ethertype = static_cast<std::uint16_t>((frame[12] << 8) | frame[13]);
  console::err(trace_line(now, pid_, trace_message(direction, ethertype, packet)));
}

} // namespace vexlo::capture
