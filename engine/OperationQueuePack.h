// OperationQueuePack: the sync unit, everything one push-pull request says
// about one datatype and everything a reply or server push says back about
// it: flags, the datatype's identity (UUID, key, type number, TypeInfo), its
// epoch, a check point and a queue of operations.
//
// Pack bytes (a packed stream; the payload of every unit in the protocol
// messages):
//   Byte flags, Uuid uuid, Byte type, Short epoch,
//   Long checkPoint lamport, Int checkPoint sequenceNum,
//   Data operation queue bytes (engine/OperationQueue.h),
//   and only when flags & 0x33 (create, attach, snapshot or error):
//   String key, Data type info bytes (engine/TypeInfo.h).
// A reader takes the first seven items, then a key and type info whenever
// more data follows, whatever the flags.
//
// A received unit keeps its operation queue bytes as they came and decodes
// them when its queue is first asked for, on the thread that applies it: a
// unit whose operations do not decode fails there (its exceptions are
// OperationQueue::unpack's), not in the message that carried it. Read in
// place from a buffer with an owner (Protocol::unpack over a reply body),
// the unit holds a share of that buffer instead of a copy. Until then
// packing writes the bytes back unchanged; asking again after a failure
// throws again.
//
// A received unit is checked against the datatype's check point, and the
// operations the replica already has are dropped, by
// validateAndRemoveDuplicateOperations before the engine applies it.
//
// No locking: a unit belongs to one thread at a time, and the first ask for
// its queue, even through a const unit, is a change. Units share operation
// objects with the queues they were built from; a copy of a received unit
// shares its bytes and decodes them on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/UUID.h"
#include "engine/CheckPoint.h"
#include "engine/ExtendedState.h"
#include "engine/OperationQueue.h"
#include "engine/TypeInfo.h"

namespace tesslet {

class OperationQueuePack {
 public:
  static constexpr std::uint8_t FLAG_CREATE = 0x01;    // request: create at the service
  static constexpr std::uint8_t FLAG_ATTACH = 0x02;    // request or reply: attach
  static constexpr std::uint8_t FLAG_DETACH = 0x04;    // detach the client
  static constexpr std::uint8_t FLAG_DELETE = 0x08;    // delete the datatype
  static constexpr std::uint8_t FLAG_SNAPSHOT = 0x10;  // reply: queue starts with a Snapshot
  static constexpr std::uint8_t FLAG_ERROR = 0x20;     // reply: 'ER', exactly one Error operation
  // The flags under which the key and TypeInfo are written.
  static constexpr std::uint8_t FLAGS_WITH_KEY =
      FLAG_CREATE | FLAG_ATTACH | FLAG_SNAPSHOT | FLAG_ERROR;

  // The flags of a request unit built in that state; none for the states in
  // which no unit is built (UNDEFINED, KEY_CONFLICT, MEMORY_ONLY, unknown).
  static std::optional<std::uint8_t> requestFlags(ExtendedState state);

  // The unit copies the queue's handles.
  OperationQueuePack(const UUID& uuid, const std::string& key, std::int8_t type, short epoch,
                     OperationQueue queue, const CheckPoint& checkPoint,
                     const TypeInfo& typeInfo, std::uint8_t flags);
  OperationQueuePack(const OperationQueuePack&) = default;
  OperationQueuePack& operator=(const OperationQueuePack&) = default;
  OperationQueuePack(OperationQueuePack&&) = default;
  OperationQueuePack& operator=(OperationQueuePack&&) = default;

  std::uint8_t getFlags() const { return flags_; }
  const UUID& getUuid() const { return uuid_; }
  std::int8_t getType() const { return type_; }
  short getEpoch() const { return epoch_; }
  const CheckPoint& getCheckPoint() const { return checkPoint_; }
  const std::string& getKey() const { return key_; }
  const TypeInfo& getTypeInfo() const { return typeInfo_; }
  // The operations; a received unit decodes them here the first time and
  // throws DecodingException, UnknownTypeTag or UnreigsteredOperationException
  // when they do not decode.
  const OperationQueue& getOperationQueue() const;
  OperationQueue& getOperationQueue();

  bool hasCreate() const { return (flags_ & FLAG_CREATE) != 0; }
  bool hasAttach() const { return (flags_ & FLAG_ATTACH) != 0; }
  bool hasDetach() const { return (flags_ & FLAG_DETACH) != 0; }
  bool hasDelete() const { return (flags_ & FLAG_DELETE) != 0; }
  bool hasSnapshot() const { return (flags_ & FLAG_SNAPSHOT) != 0; }
  bool hasError() const { return (flags_ & FLAG_ERROR) != 0; }

  std::vector<char> pack() const;
  // Throw DecodingException or UnknownTypeTag; the operations are read later
  // (getOperationQueue). The first copies the operation bytes; the second
  // reads size bytes at data in place and keeps a share of owner, which must
  // hold them, for the operation bytes (without an owner it copies them).
  static OperationQueuePack unpack(const std::vector<char>& bytes);
  static OperationQueuePack unpack(const char* data, std::size_t size,
                                   const std::shared_ptr<const void>& owner);

  // Checks this received unit against the datatype's current check point and
  // drops the operations the replica already has. An error unit must hold
  // exactly one operation. A stale unit (lamport not above current's) is
  // emptied. Otherwise the operations of other clients between the two check
  // points are expected, (arrived lamport - current lamport) - (arrived seq -
  // current seq), and the surplus at the front is dropped. False, after an
  // error line, when the numbers do not fit; the queue may then be trimmed.
  bool validateAndRemoveDuplicateOperations(int clientNum, const std::string& key,
                                            const CheckPoint& current);

 private:
  OperationQueuePack(const UUID& uuid, std::string key, std::int8_t type, short epoch,
                     std::shared_ptr<const char> operationBytes, std::size_t operationSize,
                     const CheckPoint& checkPoint, const TypeInfo& typeInfo, std::uint8_t flags);
  // Turns the operation bytes into queue_ once.
  void decodeOperations() const;

  std::uint8_t flags_;
  UUID uuid_;
  std::int8_t type_;
  short epoch_;
  mutable OperationQueue queue_;
  // A received unit's operation queue bytes until they are decoded (null
  // then, and for units without operations).
  mutable std::shared_ptr<const char> operationBytes_;
  mutable std::size_t operationSize_ = 0;
  CheckPoint checkPoint_;  // request: where it brings the datatype; reply: the service's
  std::string key_;
  TypeInfo typeInfo_;
};

}  // namespace tesslet
