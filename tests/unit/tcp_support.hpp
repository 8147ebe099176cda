// Helpers shared by the TCP core's tests: segments as a template plus the
// fields that differ, and a sink that keeps what a connection sent.
#pragma once

#include "virtualnet/tcp/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace vexlo::tcp::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using wire::TcpFlags;

inline constexpr std::uint8_t SYN = TcpFlags::syn;
inline constexpr std::uint8_t ACK = TcpFlags::ack;
inline constexpr std::uint8_t FIN = TcpFlags::fin;
inline constexpr std::uint8_t RST = TcpFlags::rst;
inline constexpr std::uint8_t PSH = TcpFlags::psh;

/// One segment a connection sent.
struct Sent {
  wire::TcpRepr header;
  Bytes payload;
  [[nodiscard]] bool has(std::uint8_t flags) const { return header.flags.has(flags); }
  [[nodiscard]] std::uint32_t seq() const { return header.seq_number; }
  [[nodiscard]] std::uint32_t ack() const { return header.ack_number; }
};

/// Keeps every segment sent through it.
class CaptureSink : public SegmentSink {
public:
  void send_segment(const FourTuple& tuple, const wire::TcpRepr& header,
                    std::span<const std::uint8_t> first,
                    std::span<const std::uint8_t> second) override {
    (void)tuple;
    Sent s{header, Bytes(first.begin(), first.end())};
    s.payload.insert(s.payload.end(), second.begin(), second.end());
    sent.push_back(std::move(s));
  }
  /// Takes what was sent so far.
  std::vector<Sent> take() { return std::exchange(sent, {}); }
  std::vector<Sent> sent;
};

/// `n` bytes counting up from `start`, so misplaced bytes show.
inline Bytes pattern(std::size_t n, std::size_t start = 0) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>((start + i) * 7 + (start + i) / 251);
  return bytes;
}

} // namespace vexlo::tcp::test
