/*
 * Encodes classic pcap file and record headers as little-endian bytes and writes them through one
 * unbuffered stdio stream per capture file. create replaces an existing regular file or link,
 * opens the path and turns buffering off. write_header then stores the snap length that
 * write_record uses to cut every later packet. Each record is assembled in the reused record_
 * buffer, so its header and data go out in a single fwrite.
 */
#include "virtualnet/capture/pcap.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vexlo::capture {

namespace {

template <std::size_t N>
void put_le32(std::array<std::uint8_t, N>& out, std::size_t at, std::uint32_t v) {
  // Byte i gets bits 8i to 8i+7, least significant first; for example, 0xa1b2c3d4 is stored as d4
  // c3 b2 a1.
  for (std::size_t i = 0; i < 4; ++i)
    out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string system_message(int error) {
  return std::strerror(error);
}

} // namespace

std::array<std::uint8_t, 24> encode_file_header(const PcapHeader& header) {
  std::array<std::uint8_t, 24> out{};
  put_le32(out, 0, 0xa1b2c3d4);
  // Major and minor are 16-bit fields; their high bytes stay zero from the array's value
  // initialisation.
  out[4] = 2; // major version
  out[6] = 4; // minor version
  // The signed offset is stored as its two's-complement bit pattern; for example, -3600 becomes
  // 0xfffff1f0.
  put_le32(out, 8, static_cast<std::uint32_t>(header.thiszone));
  put_le32(out, 12, 0); // sigfigs
  put_le32(out, 16, header.snaplen);
  put_le32(out, 20, static_cast<std::uint32_t>(header.link_type));
  return out;
}

std::array<std::uint8_t, 16> encode_record_header(std::chrono::system_clock::time_point when,
                                                  std::size_t length, std::uint32_t snaplen) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch());
  // Flooring rather than truncating keeps usecs within 0 to 999999 for times before the epoch too;
  // for example, -1.5 s gives secs -2 and usecs 500000.
  const auto secs = floor<seconds>(since_epoch);
  const auto usecs = since_epoch - duration_cast<microseconds>(secs);
  // Lengths above 2^32-1 are clamped so the 32-bit orig_len cannot wrap; incl_len is the smaller
  // of this value and snaplen.
  const auto orig = static_cast<std::uint32_t>(std::min<std::size_t>(length, 0xffffffff));
  std::array<std::uint8_t, 16> out{};
  put_le32(out, 0, static_cast<std::uint32_t>(secs.count()));
  put_le32(out, 4, static_cast<std::uint32_t>(usecs.count()));
  put_le32(out, 8, std::min(orig, snaplen));
  put_le32(out, 12, orig);
  return out;
}

Result<PcapWriter> PcapWriter::create(const std::string& path) {
  // A capture file starts anew. Only a regular file (or a link) is deleted:
  // a device or pipe named by the user is opened and written as it is.
  std::error_code ec;
  // symlink_status inspects the link itself, not its target, so a link is removed rather than the
  // file it points to; when nothing exists at the path, neither test matches and nothing is
  // removed.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)) &&
      std::remove(path.c_str()) != 0)
    return Error(system_message(errno));
  // "w+b" creates with mode 0666 less the umask, for reading and writing.
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) return Error(system_message(errno));
  // Unbuffered: each fwrite below reaches the file as one write.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return PcapWriter(path, file);
}

Status PcapWriter::write_header(const PcapHeader& header) {
  // snaplen_ is set before the write is attempted, so records are cut to it even if the header
  // write fails.
  snaplen_ = header.snaplen;
  const auto bytes = encode_file_header(header);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
    return Error(system_message(errno));
  return {};
}

Status PcapWriter::write_record(std::chrono::system_clock::time_point when,
                                std::span<const std::uint8_t> packet) {
  const auto head = encode_record_header(when, packet.size(), snaplen_);
  // kept matches incl_len; for example, a 1514-byte packet with snaplen 96 writes 16+96 bytes and
  // records orig_len 1514.
  const std::size_t kept = std::min<std::size_t>(packet.size(), snaplen_);
  record_.assign(head.begin(), head.end());
  record_.insert(record_.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(kept));
  if (std::fwrite(record_.data(), 1, record_.size(), file_.get()) != record_.size()) {
    // errno is saved first; clearerr then resets the stream's error flag, so the next record is
    // attempted again on the same stream.
    const int error = errno;
    std::clearerr(file_.get());
    return Error(system_message(error));
  }
  return {};
}

} // namespace vexlo::capture
