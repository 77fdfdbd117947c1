// OperationId: advancing, Lamport synchronisation, text and bytes. Ids are
// read from the network and from database rows, so every step wraps in
// unsigned arithmetic rather than overflowing a signed field.
#include "engine/OperationId.h"

#include <fmt/format.h>

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

namespace {

// Steps an id forward and back, merges remote Lamport counters and converts the id to a Timestamp
// or to bytes. pack takes its first item from toTimestamp, and createOperationId splits that item
// again with the same mask. Both step operators go through addWrapping.
constexpr std::uint64_t kLamportMask = (std::uint64_t{1} << 48) - 1;

long long addWrapping(long long value, long long delta) {
  // Signed overflow is undefined, unsigned is not: the largest value plus 1 becomes the smallest.
  return static_cast<long long>(static_cast<std::uint64_t>(value) +
                                static_cast<std::uint64_t>(delta));
}

int addWrapping(int value, int delta) {
  return static_cast<int>(static_cast<std::uint32_t>(value) + static_cast<std::uint32_t>(delta));
}

}  // namespace

OperationId& OperationId::operator++() {
  lamport_ = addWrapping(lamport_, 1LL);
  sequenceNum_ = addWrapping(sequenceNum_, 1);
  return *this;
}

OperationId& OperationId::operator--() {
  lamport_ = addWrapping(lamport_, -1LL);
  sequenceNum_ = addWrapping(sequenceNum_, -1);
  return *this;
}

void OperationId::syncLamport(long long remote) {
  // With an own value of 5, remote 9 gives 9, while remote 5 or 3 gives 6.
  lamport_ = lamport_ < remote ? remote : addWrapping(lamport_, 1LL);
}

Timestamp OperationId::toTimestamp() const {
  const std::uint64_t epochBits = static_cast<std::uint16_t>(epoch_);
  // Epoch -32768 with lamport 0 gives 0x8000000000000000, the smallest signed value, so signed
  // order goes by epoch first, then by lamport.
  return Timestamp(static_cast<long long>((epochBits << 48) |
                                          (static_cast<std::uint64_t>(lamport_) & kLamportMask)),
                   clientNum_);
}

std::string OperationId::toString() const {
  return fmt::format("[ Epo : {}, Lam : {}, Cli : {}, Seq : {} ]", epoch_, lamport_, clientNum_,
                     sequenceNum_);
}

std::vector<char> OperationId::pack() const {
  Packer packer;
  packer.writeLong(toTimestamp().getEpochLamport());
  packer.writeInt(clientNum_);
  packer.writeInt(sequenceNum_);
  return packer.finish();
}

OperationId OperationId::createOperationId(const std::vector<char>& bytes) {
  return createOperationId(bytes.data(), bytes.size());
}

OperationId OperationId::createOperationId(const char* bytes, std::size_t size) {
  Unpacker unpacker(bytes, size);
  const std::uint64_t epochLamport = static_cast<std::uint64_t>(unpacker.readLong());
  const int clientNum = unpacker.readInt();
  const int sequenceNum = unpacker.readInt();
  // The shift is unsigned and the cast to short brings the sign back: 0xFFFF becomes -1. A lamport
  // outside 48 bits does not survive the round trip.
  return OperationId(static_cast<short>(epochLamport >> 48),
                     static_cast<long long>(epochLamport & kLamportMask), clientNum, sequenceNum);
}

}  // namespace tesslet
