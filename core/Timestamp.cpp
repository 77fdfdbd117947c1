// Order of logical timestamps: epoch (signed 16 bits), then the Lamport
// counter (unsigned low 48 bits), then the client number (signed).
#include "core/Timestamp.h"

namespace tesslet {

namespace {
constexpr std::uint64_t kLamportMask = (std::uint64_t{1} << 48) - 1;
}

int Timestamp::compareTo(const Timestamp& other) const {
  const short epoch = getEpoch();
  const short otherEpoch = other.getEpoch();
  if (epoch != otherEpoch) return epoch > otherEpoch ? 3 : -3;

  const std::uint64_t lamport = static_cast<std::uint64_t>(epochLamport_) & kLamportMask;
  const std::uint64_t otherLamport = static_cast<std::uint64_t>(other.epochLamport_) & kLamportMask;
  if (lamport != otherLamport) return lamport > otherLamport ? 2 : -2;

  if (clientNum_ != other.clientNum_) return clientNum_ > other.clientNum_ ? 1 : -1;
  return 0;
}

}  // namespace tesslet
