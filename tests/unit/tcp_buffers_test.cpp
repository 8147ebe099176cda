// The TCP buffers' storage: a ring that grows on demand without moving what
// it holds, in order or out of order.
#include "virtualnet/tcp/receive_buffer.hpp"
#include "virtualnet/tcp/ring_buffer.hpp"

#include "tcp_support.hpp"

#include <gtest/gtest.h>

namespace vexlo::tcp::test {
namespace {

Bytes held(const RingBuffer& ring) {
  Bytes out(ring.size());
  out.resize(ring.copy_out(0, out));
  return out;
}

TEST(RingBufferTest, AllocatesNothingUntilWrittenThenGrowsByDoubling) {
  RingBuffer ring(64 * 1024);
  EXPECT_EQ(ring.allocated(), 0u);
  ring.push(pattern(100));
  EXPECT_EQ(ring.allocated(), RingBuffer::first_block);
  ring.push(pattern(5000, 100));
  EXPECT_EQ(ring.allocated(), 2 * RingBuffer::first_block);
  EXPECT_EQ(held(ring), pattern(5100));
  EXPECT_EQ(ring.push(pattern(70000)), 64u * 1024 - 5100); // up to the capacity, no further
  EXPECT_EQ(ring.allocated(), 64u * 1024);
}

TEST(RingBufferTest, GrowingKeepsWrappedAndOutOfOrderBytesInPlace) {
  RingBuffer ring(64 * 1024);
  ring.push(pattern(3000));
  ring.consume(2500);                      // the head is now deep in the first block
  ring.push(pattern(1500, 3000));          // wraps around the block's end
  ring.write_at(4000, pattern(100, 6500)); // out of order, past the block: grows
  EXPECT_EQ(ring.allocated(), 2 * RingBuffer::first_block);
  ring.write_at(2000, pattern(2000, 4500)); // fills the gap before it
  ring.commit(2100);
  EXPECT_EQ(held(ring), pattern(4100, 2500));
}

TEST(ReceiveBufferTest, OutOfOrderBytesSurviveGrowth) {
  ReceiveBuffer buffer(32 * 1024);
  EXPECT_EQ(buffer.write(10000, pattern(1000, 10000)), 0u);
  EXPECT_EQ(buffer.write(0, pattern(10000)), 11000u);
  Bytes out(buffer.readable());
  out.resize(buffer.peek(out));
  EXPECT_EQ(out, pattern(11000));
}

} // namespace
} // namespace vexlo::tcp::test
