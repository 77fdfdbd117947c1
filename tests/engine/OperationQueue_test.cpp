// OperationQueue: order, bounded capacity, empty-queue access, trimming by
// sequence number, the list after a sequence number, sizes and the byte form.
#include "engine/OperationQueue.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>

#include <climits>
#include <vector>

#include "engine/OperationDelete.h"
#include "engine/OperationError.h"
#include "support/DecoderChecks.h"
#include "support/LogCapture.h"

namespace tesslet {
namespace {

// Builds an Error operation whose lamport follows its sequence number, so seq 3 gets lamport 13.
// The 10LL makes the sum 64-bit. With a plain int 10, the INT_MAX used further down would
// overflow.
std::shared_ptr<Operation> errorWithSeq(int seq, int code = 0) {
  auto operation = std::make_shared<OperationError>(code);
  operation->setOperationId(OperationId(0, 10LL + seq, 1, seq));
  return operation;
}

OperationQueue queueOf(std::initializer_list<int> seqs) {
  OperationQueue queue;
  for (int seq : seqs) queue.put(errorWithSeq(seq));
  return queue;
}

std::vector<int> seqsOf(const OperationList& operations) {
  std::vector<int> seqs;
  for (const auto& operation : operations) seqs.push_back(operation->getSequenceNum());
  return seqs;
}

std::vector<int> seqsOf(const OperationQueue& queue) {
  return seqsOf(queue.getOperations());
}

TEST(OperationQueueTest, EmptyQueueGivesEmptyHandles) {
  OperationQueue queue;
  EXPECT_EQ(queue.peek(), nullptr);
  EXPECT_EQ(queue.poll(), nullptr);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.getContentSize(), 0u);
  EXPECT_TRUE(queue.pack().empty());
  // Empty input decodes to an empty queue instead of raising, which matches pack() giving no bytes
  // for an empty queue.
  EXPECT_TRUE(OperationQueue::unpack({}).empty());
}

TEST(OperationQueueTest, OldestFirstAndBoundedCapacity) {
  OperationQueue queue = queueOf({1, 2, 3});
  EXPECT_EQ(queue.peek()->getSequenceNum(), 1);
  EXPECT_EQ(queue.poll()->getSequenceNum(), 1);
  EXPECT_EQ(seqsOf(queue), (std::vector<int>{2, 3}));

  // With capacity 2, putting 3 pushes out the oldest entry, 1. The newest operations are the ones
  // that stay.
  OperationQueue bounded(2);
  for (int seq : {1, 2, 3}) bounded.put(errorWithSeq(seq));
  EXPECT_EQ(seqsOf(bounded), (std::vector<int>{2, 3}));

  // A moved-from bounded queue's operations go to an unbounded one.
  OperationQueue moved(std::move(bounded));
  // The move takes over the operations but not the limit of 2, so the third entry does not push
  // out 2.
  moved.put(errorWithSeq(4));
  EXPECT_EQ(seqsOf(moved), (std::vector<int>{2, 3, 4}));
}

TEST(OperationQueueTest, RemoveEqualToOrLessThanStopsAtTheFirstGreater) {
  OperationQueue queue = queueOf({4, 5, 6});
  queue.removeEqualToOrLessThan(5);
  EXPECT_EQ(seqsOf(queue), (std::vector<int>{6}));

  // Removal works from the front and ends at 9, so 2 stays although it is below 5. The queue is
  // not searched for matches.
  OperationQueue unordered = queueOf({1, 9, 2});
  unordered.removeEqualToOrLessThan(5);
  EXPECT_EQ(seqsOf(unordered), (std::vector<int>{9, 2}));

  // Guards against comparing by subtraction: INT_MIN + 1 - INT_MAX would wrap to 2 in 32 bits,
  // look greater, and leave both entries in place.
  OperationQueue low = queueOf({INT_MIN + 1, INT_MIN + 2});
  low.removeEqualToOrLessThan(INT_MAX);
  EXPECT_TRUE(low.empty());
}

TEST(OperationQueueTest, RemovesDropsAtMostWhatIsHeld) {
  OperationQueue queue = queueOf({1, 2, 3});
  queue.removes(2);
  EXPECT_EQ(seqsOf(queue), (std::vector<int>{3}));
  queue.removes(10);
  EXPECT_TRUE(queue.empty());
}

TEST(OperationQueueTest, ListAfterSequenceNumMustReachBack) {
  const int s = 100;
  // The queue starts at 102, so 101 is missing. A list with such a gap is not handed out, and the
  // result is empty rather than {102, 103}.
  EXPECT_TRUE(queueOf({s + 2, s + 3}).asListAfterSequenceNum(s).empty());
  EXPECT_EQ(seqsOf(queueOf({s, s + 1, s + 2}).asListAfterSequenceNum(s)),
            (std::vector<int>{s + 1, s + 2}));
  // Holding 100 itself is not required. It is enough that the queue starts at 101, the next number
  // due.
  EXPECT_EQ(seqsOf(queueOf({s + 1}).asListAfterSequenceNum(s)), (std::vector<int>{s + 1}));
  EXPECT_TRUE(OperationQueue().asListAfterSequenceNum(s).empty());
  // seq + 1 is taken in 64 bits.
  EXPECT_TRUE(queueOf({INT_MAX}).asListAfterSequenceNum(INT_MAX).empty());
  // In 32 bits INT_MAX + 1 would wrap to INT_MIN and wrongly match this queue's only entry.
  EXPECT_EQ(seqsOf(queueOf({INT_MIN}).asListAfterSequenceNum(INT_MAX)), std::vector<int>{});

  // The list shares the operation objects.
  OperationQueue queue = queueOf({s + 1});
  // Comparing shared_ptrs compares addresses, so a copy with equal contents would fail here.
  EXPECT_EQ(queue.asListAfterSequenceNum(s).front(), queue.peek());
}

TEST(OperationQueueTest, ContentSizeAndClientNumbers) {
  OperationQueue queue = queueOf({1, 2});
  queue.put(std::make_shared<OperationDelete>());
  // Each Error body counts 4 and the Delete body counts 0, giving 4 + 4 + 0 = 8.
  EXPECT_EQ(queue.getContentSize(), 8u);
  queue.updateClientNum(42);
  for (const auto& operation : queue) EXPECT_EQ(operation->getClientNum(), 42);
}

TEST(OperationQueueTest, BytesRoundTrip) {
  OperationQueue queue = queueOf({1, 2});
  queue.put(std::make_shared<OperationDelete>());
  const std::vector<char> packed = queue.pack();
  const OperationQueue back = OperationQueue::unpack(packed);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(seqsOf(back), seqsOf(queue));
  // Packing the decoded queue again compares every packed field, including those seqsOf does not
  // look at.
  EXPECT_EQ(back.pack(), packed);
  EXPECT_TRUE(back.getOperations().back()->isRemove());
}

TEST(OperationQueueTest, DamagedBytesAreRefusedCleanly) {
  tesslet_test::LogCapture capture;
  Config::setLogLevel(static_cast<Config::LogLevel>(9));
  OperationQueue queue = queueOf({1});
  queue.put(std::make_shared<OperationDelete>());
  // The lambda discards the decoded queue, so the helper sees only whether unpack returned or
  // threw.
  tesslet_test::expectDamageRefusedCleanly(
      queue.pack(), [](const std::vector<char>& input) { OperationQueue::unpack(input); });
}

}  // namespace
}  // namespace tesslet
