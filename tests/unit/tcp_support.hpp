// Helpers shared by the TCP core's tests: segments as a template plus the
// fields that differ, and a sink that keeps what a connection sent.
#pragma once

#include "virtualnet/tcp/connection.hpp"
#include "virtualnet/tcp/tcp_layer.hpp"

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

/// One TCP packet the layer sent.
struct Packet {
  stack::OutboundIpv4 ip;
  wire::TcpRepr tcp;
  Bytes payload;
};

/// Keeps every TCP packet the layer sends, checking that it parses.
class CaptureSender : public stack::Ipv4Sender {
public:
  Status send_ipv4(const stack::OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                   Instant now) override {
    (void)now;
    const auto view = wire::TcpView::checked(payload);
    EXPECT_TRUE(view.has_value());
    const auto repr =
        view ? wire::TcpRepr::parse(*view, packet.source, packet.destination) : std::nullopt;
    EXPECT_TRUE(repr.has_value()) << "bad checksum or options";
    if (repr)
      sent.push_back({packet, *repr, Bytes(view->payload().begin(), view->payload().end())});
    return {};
  }
  std::vector<Packet> take() { return std::exchange(sent, {}); }
  std::vector<Packet> sent;
};

/// Delivers a segment from `tuple.remote` to `tuple.local` into `layer`.
inline void segment_to(TcpLayer& layer, stack::Ipv4Sender& sender, Instant now,
                       const FourTuple& tuple, std::uint8_t flags, std::uint32_t seq,
                       std::uint32_t ack, const Bytes& payload = {}, std::uint16_t window = 8000) {
  wire::TcpRepr header;
  header.source_port = tuple.remote.port;
  header.destination_port = tuple.local.port;
  header.flags = TcpFlags(flags);
  header.seq_number = seq;
  header.ack_number = ack;
  header.window = window;
  Bytes segment(header.buffer_len(payload.size()));
  header.emit(segment, tuple.remote.address, tuple.local.address, payload);
  const auto view = wire::TcpView::checked(segment);
  ASSERT_TRUE(view.has_value());
  wire::Ipv4Repr ip;
  ip.source = tuple.remote.address;
  ip.destination = tuple.local.address;
  ip.protocol = wire::IpProtocol::tcp;
  layer.on_tcp({ip, false}, *view, now, sender);
}

} // namespace vexlo::tcp::test
