// Capture files in the classic pcap format.
//
// Theory of operation: the file is created anew (an existing one is deleted
// first), its 24-byte header written at once, and each packet then leaves in
// one unbuffered write of its 16-byte record header and data, so the file is
// complete at any moment and a crash loses nothing already captured. The
// file stays open until the writer is destroyed; nothing closes it earlier.
//
//   file header (little-endian)          record header (little-endian)
//   +------------+-------+-------+       +---------+---------+----------+----------+
//   | magic      | major | minor |       | ts_sec  | ts_usec | incl_len | orig_len |
//   | a1b2c3d4   |   2   |   4   |       |   u32   |   u32   |   u32    |   u32    |
//   +------------+-------+-------+       +---------+---------+----------+----------+
//   | thiszone (i32) | sigfigs (u32) |
//   | snaplen (u32)  | linktype (u32)|
#pragma once

#include "pkg/base/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vexlo::capture {

/// Link types that we write.
enum class LinkType : std::uint32_t {
  ethernet = 1, ///< frames from their Ethernet header on
  raw_ip = 101, ///< packets from their network header on
};

/// What goes into a file's header.
struct PcapHeader {
  LinkType link_type = LinkType::raw_ip; ///< how records begin
  std::uint32_t snaplen = 0xffffffff;    ///< longest record the file promises
  std::int32_t thiszone = 0;             ///< the local zone's offset from UTC, in seconds
};

/// The 24 header bytes of a file.
std::array<std::uint8_t, 24> encode_file_header(const PcapHeader& header);

/// The 16 bytes in front of one packet's data, captured at `when`. Packets
/// longer than `snaplen` are cut to it; orig_len keeps their whole length.
std::array<std::uint8_t, 16> encode_record_header(std::chrono::system_clock::time_point when,
                                                  std::size_t length, std::uint32_t snaplen);

/// An open capture file.
class PcapWriter {
public:
  /// Deletes `path` if it exists and creates it anew, empty (mode 0666 less
  /// the umask). The error carries the system's message.
  static Result<PcapWriter> create(const std::string& path);

  /// Writes the file header. Call once, before any record.
  Status write_header(const PcapHeader& header);

  /// Writes one record with one write call. Returns the write's error.
  Status write_record(std::chrono::system_clock::time_point when,
                      std::span<const std::uint8_t> packet);

  /// The file's name.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
  struct Closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  PcapWriter(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}

  std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint32_t snaplen_ = 0xffffffff;
  std::vector<std::uint8_t> record_; // reused for every record
};

} // namespace vexlo::capture
