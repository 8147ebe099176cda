// TCP: the golden SYN with its options, option parsing and writing, and bad lengths.
#include "virtualnet/wire/tcp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Endpoints for the pseudo header: the checksum in syn_segment holds only with device as source
// and server as destination.
const Ipv4Address device(10, 13, 37, 2);
const Ipv4Address server(93, 184, 216, 34);

// 10.13.37.2:49152 -> 93.184.216.34:80, SYN, seq 0x12345678, window 64240,
// options MSS 1460, SACK permitted, timestamps 123456/0, NOP, window scale 7.
const Bytes syn_segment = {0xc0, 0x00, 0x00, 0x50, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00,
                           0x00, 0x00, 0xa0, 0x02, 0xfa, 0xf0, 0xdc, 0xe6, 0x00, 0x00,
                           0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a, 0x00, 0x01,
                           0xe2, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07};

TEST(TcpTest, ParsesGoldenSyn) {
  const auto view = TcpView::checked(syn_segment);
  ASSERT_TRUE(view);
  // Data offset of 10 words: 20 fixed bytes plus 20 bytes of options, with nothing after them.
  EXPECT_EQ(view->header_len(), 40u);
  EXPECT_TRUE(view->payload().empty());
  EXPECT_TRUE(view->verify_checksum(device, server));
  // The pseudo header is part of the sum, so a destination one address off must fail.
  EXPECT_FALSE(view->verify_checksum(device, Ipv4Address(93, 184, 216, 35)));

  const auto repr = TcpRepr::parse(*view, device, server);
  ASSERT_TRUE(repr);
  EXPECT_EQ(repr->source_port, 49152);
  EXPECT_EQ(repr->destination_port, 80);
  EXPECT_EQ(repr->seq_number, 0x12345678u);
  // The flags compare equal to SYN alone, so no other bit is set.
  EXPECT_EQ(repr->flags, TcpFlags(TcpFlags::syn));
  EXPECT_FALSE(repr->flags.has(TcpFlags::ack));
  EXPECT_EQ(repr->window, 64240);
  EXPECT_EQ(repr->options.mss, 1460);
  EXPECT_TRUE(repr->options.sack_permitted);
  EXPECT_EQ(repr->options.timestamp, (TcpTimestamp{123456, 0}));
  EXPECT_EQ(repr->options.window_scale, 7);
  EXPECT_EQ(repr->options.sack_count, 0u);
}

TEST(TcpTest, EmitReproducesGoldenSyn) {
  const auto repr = TcpRepr::parse(*TcpView::checked(syn_segment), device, server);
  ASSERT_TRUE(repr);
  // buffer_len(0) means no payload. Emitting the parsed fields must give back the same bytes, so
  // emit has to write the options in the golden order and compute the same checksum.
  Bytes out(repr->buffer_len(0));
  repr->emit(out, device, server, {});
  EXPECT_EQ(out, syn_segment);
}

TEST(TcpTest, SegmentWithPayloadRoundTrips) {
  TcpRepr repr;
  repr.source_port = 80;
  repr.destination_port = 49152;
  repr.seq_number = 1;
  repr.ack_number = 0x12345679;
  repr.flags = TcpFlags(TcpFlags::ack | TcpFlags::psh);
  repr.window = 29200;
  repr.options.timestamp = TcpTimestamp{7, 123456};
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'}; // odd length: padded in the sum only
  Bytes out(repr.buffer_len(payload.size()));
  // The segment goes from server to device, so parse must be given the same reversed pair for the
  // pseudo header.
  repr.emit(out, server, device, payload);

  const auto view = TcpView::checked(out);
  ASSERT_TRUE(view);
  EXPECT_EQ(Bytes(view->payload().begin(), view->payload().end()), payload);
  EXPECT_EQ(TcpRepr::parse(*view, server, device), repr);
  // Flipping a payload bit keeps the lengths valid, so checked accepts the segment, but
  // TcpRepr::parse refuses the checksum.
  out.back() ^= 1;
  EXPECT_FALSE(TcpRepr::parse(*TcpView::checked(out), server, device));
}

// A data offset byte and a segment length that together must make TcpView::checked refuse.
struct DataOffsetCase {
  std::string name;
  std::uint8_t offset_byte;
  std::size_t segment_len;
};

class TcpBadDataOffsetTest : public ::testing::TestWithParam<DataOffsetCase> {};

TEST_P(TcpBadDataOffsetTest, FactoryRefuses) {
  Bytes segment = syn_segment;
  segment[12] = GetParam().offset_byte;
  segment.resize(GetParam().segment_len);
  EXPECT_FALSE(TcpView::checked(segment));
}

// The high nibble is the offset in words. 0x40 is 16 bytes, under the 20-byte minimum; 0xb0 is 44,
// past a 40-byte segment. 0xa0 needs 40 bytes but 39 remain, and 0x50 needs 20 but 19 remain.
INSTANTIATE_TEST_SUITE_P(Table, TcpBadDataOffsetTest,
                         ::testing::Values(DataOffsetCase{"zero", 0x00, 40},
                                           DataOffsetCase{"four_words", 0x40, 40},
                                           DataOffsetCase{"past_segment", 0xb0, 40},
                                           DataOffsetCase{"options_cut_off", 0xa0, 39},
                                           DataOffsetCase{"shorter_than_header", 0x50, 19}),
                         [](const auto& info) { return info.param.name; });

// --- Options ---

struct OptionsCase {
  std::string name;
  Bytes area;
  bool ok;
};

class TcpOptionsParseTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(TcpOptionsParseTest, ChecksEveryLength) {
  // Only success or failure is checked here; the parsed values are covered by the round-trip tests
  // below.
  EXPECT_EQ(TcpOptions::parse(GetParam().area).has_value(), GetParam().ok);
}

// A length byte counts the kind and itself, so 0 and 1 are invalid. MSS must be 4, window scale 3,
// SACK permitted 2, timestamps 10, and SACK 2 plus 8 per block, with at least one block. Kind 0
// ends the list, so later bytes are ignored, and an unknown kind is skipped by its length.
INSTANTIATE_TEST_SUITE_P(
    Table, TcpOptionsParseTest,
    ::testing::Values(OptionsCase{"empty", {}, true}, OptionsCase{"nops", {1, 1, 1, 1}, true},
                      OptionsCase{"unknown_kind_skipped", {30, 4, 0xde, 0xad}, true},
                      OptionsCase{"garbage_after_end_of_list", {0, 2, 0, 0}, true},
                      OptionsCase{"length_byte_missing", {2}, false},
                      OptionsCase{"length_zero", {30, 0, 1, 1}, false},
                      OptionsCase{"length_one", {30, 1, 1, 1}, false},
                      OptionsCase{"length_past_area", {30, 5, 1, 1}, false},
                      OptionsCase{"mss_wrong_length", {2, 3, 5, 1}, false},
                      OptionsCase{"window_scale_wrong_length", {3, 4, 7, 1}, false},
                      OptionsCase{"sack_permitted_wrong_length", {4, 3, 0, 1}, false},
                      OptionsCase{"timestamp_wrong_length", {8, 6, 0, 0, 0, 1}, false},
                      OptionsCase{"sack_no_blocks", {5, 2, 1, 1}, false},
                      OptionsCase{"sack_partial_block", {5, 6, 0, 0, 0, 1}, false}),
    [](const auto& info) { return info.param.name; });

TEST(TcpOptionsTest, SackBlocksRoundTrip) {
  TcpOptions options;
  options.sack_blocks[0] = {1000, 2000};
  options.sack_blocks[1] = {3000, 4000};
  options.sack_count = 2;
  Bytes out(options.buffer_len());
  options.emit(out);
  // 4 + 2 × 8 = 20.
  EXPECT_EQ(out.size(), 20u); // NOP NOP kind length, then two blocks
  EXPECT_EQ(TcpOptions::parse(out), options);
}

TEST(TcpOptionsTest, SackBlocksThatDoNotFitAreLeftOut) {
  TcpOptions options;
  options.timestamp = TcpTimestamp{1, 2};
  for (std::uint32_t i = 0; i < TcpOptions::max_sack_blocks; ++i) {
    options.sack_blocks[i] = {i * 100, i * 100 + 50};
  }
  // More blocks than fit beside timestamps: emit must cut the list rather than run past max_len.
  options.sack_count = TcpOptions::max_sack_blocks;
  Bytes out(options.buffer_len());
  options.emit(out);
  EXPECT_EQ(out.size(), TcpOptions::max_len); // 12 for timestamps + 4 + 3 blocks
  const auto parsed = TcpOptions::parse(out);
  ASSERT_TRUE(parsed);
  // The blocks kept are the first three, as block 2 comes back unchanged.
  EXPECT_EQ(parsed->sack_count, 3u);
  EXPECT_EQ(parsed->sack_blocks[2], options.sack_blocks[2]);
  EXPECT_EQ(parsed->timestamp, options.timestamp);
}

TEST(TcpOptionsTest, EveryOptionAloneStaysWordAligned) {
  TcpOptions mss;
  mss.mss = 536;
  TcpOptions scale;
  scale.window_scale = 14;
  TcpOptions sack_ok;
  sack_ok.sack_permitted = true;
  // Each option alone, and no options at all, which emits zero bytes. Padding must bring each to a
  // multiple of 4, and each must parse back equal.
  for (const TcpOptions& options : {mss, scale, sack_ok, TcpOptions()}) {
    Bytes out(options.buffer_len());
    options.emit(out);
    EXPECT_EQ(out.size() % 4, 0u);
    EXPECT_EQ(TcpOptions::parse(out), options);
  }
}

} // namespace
} // namespace vexlo::wire
