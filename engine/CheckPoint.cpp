// CheckPoint: merging, text and bytes.
#include "engine/CheckPoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

// The fields merge independently, so the result can equal neither input: (5, -10) merged with (3,
// -7) gives (5, -7).
void CheckPoint::updateCheckPoint(const CheckPoint& other) {
  lamport_ = std::max(lamport_, other.lamport_);
  sequenceNum_ = std::max(sequenceNum_, other.sequenceNum_);
}

std::string CheckPoint::toString() const {
  // Flipping the bit in unsigned form avoids signed overflow: -2147483645 prints 3.
  const auto steps =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(sequenceNum_) ^ 0x80000000u);
  return fmt::format("[ Lamport : {}, Seq : {}({}) ]", lamport_, sequenceNum_, steps);
}

std::vector<char> CheckPoint::pack() const {
  Packer packer;
  packer.writeLong(lamport_);
  packer.writeInt(sequenceNum_);
  return packer.finish();
}

CheckPoint CheckPoint::unpack(const std::vector<char>& bytes) {
  Unpacker unpacker(bytes);
  // Read into locals because argument evaluation order is unspecified, and the Long must leave the
  // stream first.
  const long long lamport = unpacker.readLong();
  const int sequenceNum = unpacker.readInt();
  return CheckPoint(lamport, sequenceNum);
}

}  // namespace tesslet
