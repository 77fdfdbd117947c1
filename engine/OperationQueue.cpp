// OperationQueue: trimming by sequence number, sizes and the byte form.
#include "engine/OperationQueue.h"

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

// Keeps operations in a linked list beside a running size total, which each path that adds or
// removes operations must adjust. Trimming works from the front and stops at the first higher
// sequence number, so it relies on ascending order. Lists taken out for a sync can be spliced back
// in front.
OperationQueue::OperationQueue(OperationList operations) : operations_(std::move(operations)) {
  for (const auto& operation : operations_) contentSize_ += operation->doSize();
}

OperationQueue::OperationQueue(OperationQueue&& other) noexcept
    : operations_(std::move(other.operations_)), contentSize_(other.contentSize_) {
  // A moved-from list has no guaranteed content, so it is emptied to match the zero total.
  other.operations_.clear();
  other.contentSize_ = 0;
}

OperationQueue& OperationQueue::operator=(OperationQueue&& other) noexcept {
  if (this != &other) {
    // Assignment takes over the other queue's limit too, unlike the move constructor.
    capacity_ = other.capacity_;
    operations_ = std::move(other.operations_);
    contentSize_ = other.contentSize_;
    other.operations_.clear();
    other.contentSize_ = 0;
  }
  return *this;
}

void OperationQueue::popFront() {
  // The size is read before the pop, which may release the last handle. The list must not be empty
  // here; callers check first.
  contentSize_ -= operations_.front()->doSize();
  operations_.pop_front();
}

void OperationQueue::put(std::shared_ptr<Operation> operation) {
  // Must come before the move, which leaves the handle null.
  contentSize_ += operation->doSize();
  operations_.push_back(std::move(operation));
  if (capacity_ > 0 && operations_.size() > static_cast<std::size_t>(capacity_)) popFront();
}

std::shared_ptr<Operation> OperationQueue::peek() const {
  return operations_.empty() ? nullptr : operations_.front();
}

std::shared_ptr<Operation> OperationQueue::poll() {
  if (operations_.empty()) return nullptr;
  // This copy keeps the operation alive once popFront drops the list's handle.
  std::shared_ptr<Operation> first = operations_.front();
  popFront();
  return first;
}

std::uint64_t OperationQueue::getContentSize() const {
  return contentSize_;
}

void OperationQueue::removeEqualToOrLessThan(int seq) {
  while (!operations_.empty() && operations_.front()->getSequenceNum() <= seq) popFront();
}

OperationList OperationQueue::takeEqualToOrLessThan(int seq) {
  auto end = operations_.begin();
  while (end != operations_.end() && (*end)->getSequenceNum() <= seq) {
    // With numbers 3, 4, 5, 7 and seq 5, the walk subtracts three sizes and stops at 7.
    contentSize_ -= (*end)->doSize();
    ++end;
  }
  OperationList taken;
  // Splicing relinks the nodes, so no handle is copied.
  taken.splice(taken.end(), operations_, operations_.begin(), end);
  return taken;
}

OperationList OperationQueue::takeAll() {
  OperationList taken;
  taken.swap(operations_);
  contentSize_ = 0;
  return taken;
}

void OperationQueue::restoreFront(OperationList operations) {
  // Summed first, because the splice empties the list. The capacity is not applied here.
  for (const auto& operation : operations) contentSize_ += operation->doSize();
  operations_.splice(operations_.begin(), operations);
}

void OperationQueue::removes(std::size_t n) {
  for (; n > 0 && !operations_.empty(); --n) popFront();
}

OperationList OperationQueue::asListAfterSequenceNum(int seq) const {
  OperationList after;
  // In 64 bits: seq + 1 must not overflow for seq = INT32_MAX.
  if (operations_.empty() ||
      static_cast<long long>(operations_.front()->getSequenceNum()) > seq + 1LL) {
    // For seq 3 a front of 5 ends here, since 4 is absent; a front of 4 passes.
    return after;
  }
  for (const auto& operation : operations_) {
    if (operation->getSequenceNum() > seq) after.push_back(operation);
  }
  return after;
}

void OperationQueue::updateClientNum(int clientNum) {
  // Operations are shared, so copies of this queue see the new number too.
  for (const auto& operation : operations_) operation->setClientNum(clientNum);
}

std::vector<char> OperationQueue::pack() const {
  Packer packer;
  for (const auto& operation : operations_) packer.writeData(operation->pack());
  return packer.finish();
}

OperationQueue OperationQueue::unpack(const std::vector<char>& bytes) {
  return unpack(bytes.data(), bytes.size());
}

OperationQueue OperationQueue::unpack(const char* bytes, std::size_t size) {
  OperationQueue queue;
  Unpacker unpacker(bytes, size);
  while (unpacker.hasMore()) {
    // The record's own length; it hides the parameter, which the Unpacker has already received.
    std::size_t size;
    const char* record = unpacker.readDataInPlace(size);
    queue.put(Operation::createOperation(record, size));
  }
  return queue;
}

}  // namespace tesslet
