// OperationQueue: trimming by sequence number, sizes and the byte form.
#include "engine/OperationQueue.h"

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

void OperationQueue::put(std::shared_ptr<Operation> operation) {
  operations_.push_back(std::move(operation));
  if (capacity_ > 0 && operations_.size() > static_cast<std::size_t>(capacity_)) {
    operations_.pop_front();
  }
}

std::shared_ptr<Operation> OperationQueue::peek() const {
  return operations_.empty() ? nullptr : operations_.front();
}

std::shared_ptr<Operation> OperationQueue::poll() {
  if (operations_.empty()) return nullptr;
  std::shared_ptr<Operation> first = std::move(operations_.front());
  operations_.pop_front();
  return first;
}

std::uint64_t OperationQueue::getContentSize() const {
  std::uint64_t total = 0;
  for (const auto& operation : operations_) total += operation->doSize();
  return total;
}

void OperationQueue::removeEqualToOrLessThan(int seq) {
  while (!operations_.empty() && operations_.front()->getSequenceNum() <= seq) {
    operations_.pop_front();
  }
}

void OperationQueue::removes(std::size_t n) {
  for (; n > 0 && !operations_.empty(); --n) operations_.pop_front();
}

OperationList OperationQueue::asListAfterSequenceNum(int seq) const {
  OperationList after;
  // In 64 bits: seq + 1 must not overflow for seq = INT32_MAX.
  if (operations_.empty() ||
      static_cast<long long>(operations_.front()->getSequenceNum()) > seq + 1LL) {
    return after;
  }
  for (const auto& operation : operations_) {
    if (operation->getSequenceNum() > seq) after.push_back(operation);
  }
  return after;
}

void OperationQueue::updateClientNum(int clientNum) {
  for (const auto& operation : operations_) operation->setClientNum(clientNum);
}

std::vector<char> OperationQueue::pack() const {
  Packer packer;
  for (const auto& operation : operations_) packer.writeData(operation->pack());
  return packer.finish();
}

OperationQueue OperationQueue::unpack(const std::vector<char>& bytes) {
  OperationQueue queue;
  Unpacker unpacker(bytes);
  while (unpacker.hasMore()) queue.put(Operation::createOperation(unpacker.readData()));
  return queue;
}

}  // namespace tesslet
