// OperationQueue: an ordered list of operations held by shared handles,
// oldest first. Each engine object keeps one for the local operations the
// service has not yet taken in, and every sync unit carries one.
//
// Bytes (a packed stream): one Data per operation, each an operation record
// (engine/Operation.h), oldest first, no count; a reader takes records until
// the input ends.
//
// The content size is kept as a running total (operations do not change
// their size once queued), so the write path's limit check does not walk
// the queue.
//
// No locking: a datatype's queue is touched only under that datatype's lock,
// and a sync unit's belongs to one thread at a time. Copying a queue copies
// the handles, so both share the operation objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Operation.h"

namespace tesslet {

class OperationQueue {
 public:
  static constexpr int QUEUE_SIZE_UNLIMITED = 0;

  // A bounded queue (capacity > 0) drops its oldest operation when a put
  // makes it longer than capacity. The library's own queues are unbounded.
  explicit OperationQueue(int capacity = QUEUE_SIZE_UNLIMITED) : capacity_(capacity) {}
  // Takes the list over; unbounded.
  explicit OperationQueue(OperationList operations);
  // Takes the other queue's operations; unbounded. The other is left empty.
  OperationQueue(OperationQueue&& other) noexcept;
  OperationQueue(const OperationQueue&) = default;
  OperationQueue& operator=(const OperationQueue&) = default;
  OperationQueue& operator=(OperationQueue&& other) noexcept;

  void put(std::shared_ptr<Operation> operation);
  // The first operation, or an empty handle when the queue is empty.
  std::shared_ptr<Operation> peek() const;
  // Removes and returns the first operation; an empty handle when empty.
  std::shared_ptr<Operation> poll();

  bool empty() const { return operations_.empty(); }
  std::size_t size() const { return operations_.size(); }
  OperationList::const_iterator begin() const { return operations_.begin(); }
  OperationList::const_iterator end() const { return operations_.end(); }
  void clear() {
    operations_.clear();
    contentSize_ = 0;
  }
  const OperationList& getOperations() const { return operations_; }

  // The sum of doSize over the operations.
  std::uint64_t getContentSize() const;
  // Drops operations from the front while their sequence number is <= seq.
  void removeEqualToOrLessThan(int seq);
  // Drops the first n operations (all of them when fewer are held).
  void removes(std::size_t n);
  // What removeEqualToOrLessThan and clear drop, handed to the caller
  // instead (in queue order), and the way back: restoreFront puts such a
  // list in front of what the queue holds. A failed sync reply uses these to
  // undo its trimming without copying the queue.
  OperationList takeEqualToOrLessThan(int seq);
  OperationList takeAll();
  void restoreFront(OperationList operations);
  // The operations whose sequence number is above seq, in order; empty also
  // when the first one's is above seq + 1 (the queue does not reach back to
  // the operation right after seq, so the caller reads storage instead).
  OperationList asListAfterSequenceNum(int seq) const;
  // Sets the client number in the id of every operation.
  void updateClientNum(int clientNum);

  std::vector<char> pack() const;
  // Throws DecodingException or UnreigsteredOperationException; nothing
  // partial is returned.
  static OperationQueue unpack(const std::vector<char>& bytes);
  static OperationQueue unpack(const char* bytes, std::size_t size);

 private:
  void popFront();

  int capacity_ = QUEUE_SIZE_UNLIMITED;
  OperationList operations_;
  std::uint64_t contentSize_ = 0;  // the sum of doSize over operations_
};

}  // namespace tesslet
