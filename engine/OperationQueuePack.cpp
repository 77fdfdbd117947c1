// OperationQueuePack: the request flags by state, the byte form with the
// operations read on demand, and the duplicate check of received units.
//
// The duplicate check counts operations between two check points. Its inputs
// come from the network (the arrived check point) and from a database row
// (the current one), so the differences are taken in 64 bits: neither a
// hostile sequence number nor a huge Lamport gap can overflow.
#include "engine/OperationQueuePack.h"

#include <limits>

#include "core/Logger.h"
#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

// A received unit passes through here in two stages: unpack reads the header items and sets the
// operation bytes aside, and the first getOperationQueue turns them into queue_. Units built
// locally skip the first stage and hold queue_ from the start. operationBytes_ tells the two
// apart: while it is set, the bytes stand for the operations and pack writes them; once it is
// null, queue_ does.
TESSLET_LOGGER_NAME(OperationQueuePack, "OperationQueuePack");

// An empty result and a result of 0 mean different things: ATTACHED gives 0, a unit that asks for
// nothing beyond the exchange of operations, while the default case means that no unit is to be
// built. Callers must test the optional itself, not its value.
std::optional<std::uint8_t> OperationQueuePack::requestFlags(ExtendedState state) {
  switch (state) {
    case ExtendedState::ATTACHING:
      return FLAG_ATTACH;
    case ExtendedState::LOCALLY_STORED:
      return FLAG_CREATE;
    // Gives 0x09, for a datatype deleted before the service knew it. The create bit also makes
    // pack write the key and type info, which DELETING's 0x08 alone does not.
    case ExtendedState::LOCAL_DELETING:
      return FLAG_CREATE | FLAG_DELETE;
    case ExtendedState::ATTACHING_OR_CREATING:
      return FLAG_CREATE | FLAG_ATTACH;
    case ExtendedState::ATTACHED:
      return std::uint8_t{0};
    case ExtendedState::DETACHING:
      return FLAG_DETACH;
    case ExtendedState::DELETING:
      return FLAG_DELETE;
    default:
      return std::nullopt;
  }
}

OperationQueuePack::OperationQueuePack(const UUID& uuid, const std::string& key, std::int8_t type,
                                       short epoch, OperationQueue queue,
                                       const CheckPoint& checkPoint, const TypeInfo& typeInfo,
                                       std::uint8_t flags)
    : flags_(flags),
      uuid_(uuid),
      type_(type),
      epoch_(epoch),
      queue_(std::move(queue)),
      checkPoint_(checkPoint),
      key_(key),
      typeInfo_(typeInfo) {}

OperationQueuePack::OperationQueuePack(const UUID& uuid, std::string key, std::int8_t type,
                                       short epoch, std::shared_ptr<const char> operationBytes,
                                       std::size_t operationSize, const CheckPoint& checkPoint,
                                       const TypeInfo& typeInfo, std::uint8_t flags)
    : flags_(flags),
      uuid_(uuid),
      type_(type),
      epoch_(epoch),
      operationBytes_(operationSize == 0 ? nullptr : std::move(operationBytes)),
      operationSize_(operationSize),
      checkPoint_(checkPoint),
      key_(std::move(key)),
      typeInfo_(typeInfo) {}

void OperationQueuePack::decodeOperations() const {
  if (!operationBytes_) return;
  // A failure leaves the bytes in place, so that every ask fails alike.
  queue_ = OperationQueue::unpack(operationBytes_.get(), operationSize_);
  // Reached only when unpack has returned. Dropping the bytes makes queue_ the sole source and
  // gives up this unit's share of the buffer that held them.
  operationBytes_.reset();
  operationSize_ = 0;
}

const OperationQueue& OperationQueuePack::getOperationQueue() const {
  decodeOperations();
  return queue_;
}

// The caller may change the queue through this reference. Because the bytes are already gone by
// then, a later pack writes the changed queue.
OperationQueue& OperationQueuePack::getOperationQueue() {
  decodeOperations();
  return queue_;
}

std::vector<char> OperationQueuePack::pack() const {
  Packer packer;
  packer.writeByte(static_cast<std::int8_t>(flags_));
  packer.writeUuid(uuid_);
  packer.writeByte(type_);
  packer.writeShort(epoch_);
  packer.writeLong(checkPoint_.getLamport());
  packer.writeInt(checkPoint_.getSequenceNum());
  // Packing does not decode, so even a unit whose operations would fail to decode can be written
  // out again.
  if (operationBytes_) {
    packer.writeData(
        std::vector<char>(operationBytes_.get(), operationBytes_.get() + operationSize_));
  } else {
    packer.writeData(queue_.pack());
  }
  if ((flags_ & FLAGS_WITH_KEY) != 0) {
    packer.writeString(key_);
    packer.writeData(typeInfo_.pack());
  }
  return packer.finish();
}

OperationQueuePack OperationQueuePack::unpack(const std::vector<char>& bytes) {
  return unpack(bytes.data(), bytes.size(), nullptr);
}

OperationQueuePack OperationQueuePack::unpack(const char* data, std::size_t size,
                                              const std::shared_ptr<const void>& owner) {
  Unpacker unpacker(data, size);
  const auto flags = static_cast<std::uint8_t>(unpacker.readByte());
  const UUID uuid = unpacker.readUuid();
  const std::int8_t type = unpacker.readByte();
  const short epoch = unpacker.readShort();
  const long long lamport = unpacker.readLong();
  const int sequenceNum = unpacker.readInt();
  std::size_t operationSize;
  // Points into data, without a copy, so it has to be given an owner or be copied before this call
  // returns.
  const char* operations = unpacker.readDataInPlace(operationSize);
  std::string key;
  TypeInfo typeInfo;
  if (unpacker.hasMore()) {
    key = unpacker.readString();
    typeInfo = TypeInfo::createTypeInfo(unpacker.readData());
  }
  std::shared_ptr<const char> operationBytes;
  if (operationSize > 0 && owner) {
    // The handle points at the operation bytes but shares ownership with owner, so the whole
    // buffer stays alive as long as any unit still holds it.
    operationBytes = std::shared_ptr<const char>(owner, operations);
  } else if (operationSize > 0) {
    // The same kind of handle over a private copy: it points at the characters and keeps the
    // vector alive.
    auto copy = std::make_shared<std::vector<char>>(operations, operations + operationSize);
    operationBytes = std::shared_ptr<const char>(copy, copy->data());
  }
  return OperationQueuePack(uuid, std::move(key), type, epoch, std::move(operationBytes),
                            operationSize, CheckPoint(lamport, sequenceNum), typeInfo, flags);
}

// clientNum and key serve only the log lines; the unit's own key_ is empty when it arrived without
// one. Neither check point is moved here.
bool OperationQueuePack::validateAndRemoveDuplicateOperations(int clientNum, const std::string& key,
                                                              const CheckPoint& current) {
  using Log = Logger<OperationQueuePack>;
  Log::debug("[{}] {} : current CP{}, Arrived CP{}", clientNum, key, current, checkPoint_);

  // Comes before the check point comparison, so an error report is never discarded as stale.
  if (hasError()) {
    if (queue_.size() != 1) {
      Log::error("[{}] {} : OpQueuePack marked as 'ER' must have only one operation", clientNum,
                 key);
      return false;
    }
    return true;
  }

  // Equal counters count as stale too, so from here on the gap is at least 1. A stale unit is a
  // normal case, hence true.
  if (checkPoint_.getLamport() <= current.getLamport()) {
    queue_.clear();
    Log::debug("[{}] {} : arrived CP is stale", clientNum, key);
    return true;
  }

  // The arrived lamport is above the current one, so the gap is positive and
  // exact as an unsigned number. Gaps beyond 2^62 are far more than any unit
  // holds; capping them keeps the rest of the arithmetic inside 64 bits
  // without changing the verdict.
  constexpr std::uint64_t kGapCap = std::uint64_t{1} << 62;
  std::uint64_t lamportGap = static_cast<std::uint64_t>(checkPoint_.getLamport()) -
                             static_cast<std::uint64_t>(current.getLamport());
  if (lamportGap > kGapCap) lamportGap = kGapCap;
  // Operations this client made advance both counters, so they are subtracted from the Lamport
  // gap. The result may be negative, which raises the expected count.
  const long long sequenceGap = static_cast<long long>(checkPoint_.getSequenceNum()) -
                                static_cast<long long>(current.getSequenceNum());

  const long long received = static_cast<long long>(queue_.size());
  // Example: current lamport 100 and sequence 10, arrived 107 and 12, gives 7 - 2 = 5 expected.
  // With 8 operations in the queue, 3 are duplicates.
  const long long expected = static_cast<long long>(lamportGap) - sequenceGap;
  const long long duplicate = received - expected;
  // Below zero, operations are missing: 4 received for 5 expected gives -1. Above received, the
  // expected count itself is negative: gaps of 1 and 3 give -2. Rejecting both also keeps the cast
  // to size_t below in range.
  if (duplicate < 0 || duplicate > received) {
    Log::error(
        "[{}] {} : invalid number of operations are remaining. received : {}, expected : {}, "
        "duplicate : {}",
        clientNum, key, received, expected, duplicate);
    return false;
  }

  // The queue runs oldest first, so the operations already applied are at the front.
  queue_.removes(static_cast<std::size_t>(duplicate));
  if (static_cast<long long>(queue_.size()) != expected) {
    Log::error("[{}] {} : expected {} operations, but actually {}", clientNum, key, expected,
               queue_.size());
    return false;
  }
  Log::debug("[{}] {} : {} out of {} operations will be applied, {} operations are discarded",
             clientNum, key, expected, received, duplicate);
  return true;
}

}  // namespace tesslet
