// HashKey: order, bytes and text of a list element's identity.
#include "datatypes/HashKey.h"

#include <fmt/format.h>

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

// Orders keys by timestamp first and offset second, and converts them to and from bytes and text.
// pack and unpack must change together, because a missing offset is itself a value.
int HashKey::compareTo(const HashKey& other) const {
  const int byTime = timestamp_.compareTo(other.timestamp_);
  if (byTime != 0) return byTime;
  // Compared rather than subtracted, since a difference such as 2147483647 - (-1) would overflow.
  if (offset_ == other.offset_) return 0;
  return offset_ < other.offset_ ? -1 : 1;
}

std::vector<char> HashKey::pack() const {
  Packer packer;
  packer.writeTimestamp(timestamp_);
  if (offset_ != 0) packer.writeInt(offset_);
  return packer.finish();
}

HashKey HashKey::unpack(const std::vector<char>& bytes) {
  return unpack(bytes.data(), bytes.size());
}

HashKey HashKey::readFrom(Unpacker& unpacker) {
  std::size_t size;
  const char* bytes = unpacker.readDataInPlace(size);
  return unpack(bytes, size);
}

HashKey HashKey::unpack(const char* bytes, std::size_t size) {
  Unpacker unpacker(bytes, size);
  const Timestamp timestamp = unpacker.readTimestamp();
  // Mirrors pack: offset 3 is stored as a third field, while offset 0 leaves only the timestamp
  // and is restored here.
  const std::int32_t offset = unpacker.hasMore() ? unpacker.readInt() : 0;
  if (unpacker.hasMore()) throw DecodingException("element key has bytes after its offset");
  return HashKey(timestamp, offset);
}

std::string HashKey::toString() const {
  if (offset_ == 0) {
    return fmt::format("({}/{})", timestamp_.getEpochLamport(), timestamp_.getClientNum());
  }
  return fmt::format("({}/{}:{})", timestamp_.getEpochLamport(), timestamp_.getClientNum(),
                     offset_);
}

}  // namespace tesslet
