// The link framing read in bulk: however the stream is cut into reads, the
// same records come out, whole and in order.
#include "pkg/loopback/record_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vexlo::loopback {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t max_frame = 64 * 1024;

Bytes frame_of(std::size_t size, std::uint8_t seed) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i)
    frame[i] = static_cast<std::uint8_t>(seed + i * 31);
  return frame;
}

void append_record(Bytes& stream, const Bytes& frame) {
  const auto n = static_cast<std::uint32_t>(frame.size());
  stream.insert(stream.end(),
                {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  stream.insert(stream.end(), frame.begin(), frame.end());
}

// Feeds `stream` in reads of at most `chunk` bytes (0: as much as the reader
// offers) and collects every frame handed out.
std::vector<Bytes> split(RecordReader& reader, const Bytes& stream, std::size_t chunk) {
  std::vector<Bytes> frames;
  std::size_t at = 0;
  // Each round moves at least one byte, so the loop is bounded by the stream.
  while (at < stream.size()) {
    const std::span<std::uint8_t> space = reader.space();
    EXPECT_FALSE(space.empty());
    std::size_t n = std::min(space.size(), stream.size() - at);
    if (chunk != 0) n = std::min(n, chunk);
    std::memcpy(space.data(), stream.data() + at, n);
    reader.commit(n);
    at += n;
    while (auto frame = reader.next())
      frames.emplace_back(frame->begin(), frame->end());
  }
  return frames;
}

class RecordReaderSplitTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RecordReaderSplitTest, EveryCutGivesTheSameRecords) {
  // Empty, tiny, Ethernet-sized and largest frames, repeated so the buffer
  // wraps and moves partial records many times.
  const std::vector<std::size_t> sizes{0, 1, 60, 1514, 9014, max_frame, 3, 1500, max_frame - 1};
  std::vector<Bytes> sent;
  Bytes stream;
  for (std::size_t round = 0; round < 6; ++round) {
    for (std::size_t size : sizes) {
      sent.push_back(frame_of(size, static_cast<std::uint8_t>(sent.size())));
      append_record(stream, sent.back());
    }
  }
  RecordReader reader(max_frame);
  const std::vector<Bytes> received = split(reader, stream, GetParam());
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    ASSERT_EQ(received[i], sent[i]) << "record " << i;
  EXPECT_FALSE(reader.inside_frame());
  EXPECT_EQ(reader.oversized(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, RecordReaderSplitTest,
                         ::testing::Values(1, 3, 4, 5, 1518, 4096, 65539, 0));

TEST(RecordReaderTest, TellsALengthFromAFrameInProgress) {
  RecordReader reader(max_frame);
  EXPECT_FALSE(reader.inside_frame());
  Bytes stream;
  append_record(stream, frame_of(10, 1));
  const std::span<std::uint8_t> space = reader.space();
  std::memcpy(space.data(), stream.data(), 2);
  reader.commit(2);
  EXPECT_FALSE(reader.inside_frame()); // inside the length
  EXPECT_EQ(reader.next(), std::nullopt);
  std::memcpy(space.data() + 2, stream.data() + 2, 5);
  reader.commit(5);
  EXPECT_TRUE(reader.inside_frame()); // length in, 3 of 10 frame bytes
  EXPECT_EQ(reader.next(), std::nullopt);
  std::memcpy(space.data() + 7, stream.data() + 7, stream.size() - 7);
  reader.commit(stream.size() - 7);
  ASSERT_TRUE(reader.next().has_value());
  EXPECT_FALSE(reader.inside_frame()); // between records
}

TEST(RecordReaderTest, AnOversizedLengthIsNamedBeforeAnyOfItsFrame) {
  RecordReader reader(max_frame);
  Bytes stream;
  append_record(stream, frame_of(20, 1));
  const std::uint32_t too_long = max_frame + 1;
  stream.insert(stream.end(),
                {0x00, static_cast<std::uint8_t>(too_long >> 16),
                 static_cast<std::uint8_t>(too_long >> 8), static_cast<std::uint8_t>(too_long)});
  const std::span<std::uint8_t> space = reader.space();
  std::memcpy(space.data(), stream.data(), stream.size());
  reader.commit(stream.size());
  EXPECT_EQ(reader.oversized(), std::nullopt); // the whole record before it comes first
  ASSERT_TRUE(reader.next().has_value());
  EXPECT_EQ(reader.next(), std::nullopt);
  EXPECT_EQ(reader.oversized(), std::optional<std::size_t>(too_long));
}

} // namespace
} // namespace vexlo::loopback
