// ACE merging by timestamp, and its packed and byte-packed forms.
#include "engine/ACE.h"

#include "core/BytePacker.h"
#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

// Lets the newer of two set entries win as a whole, permission and timestamp together, and writes
// and reads those two fields in the same order in both byte forms.
bool ACE::update(const ACE& other) {
  if (other.unset_) return false;
  if (!unset_ && timestamp_.compareTo(other.timestamp_) >= 0) return false;
  permission_ = other.permission_;
  timestamp_ = other.timestamp_;
  unset_ = other.unset_;
  return true;
}

void ACE::pack(Packer& packer) const {
  packer.writeByte(static_cast<std::int8_t>(permission_));
  packer.writeTimestamp(timestamp_);
}

void ACE::pack(BytePacker& packer) const {
  packer.writeByte(static_cast<std::int8_t>(permission_));
  packer.writeTimestamp(timestamp_);
}

ACE ACE::create(Unpacker& unpacker) {
  // Read in its own statement because the evaluation order of constructor arguments in parentheses
  // is unspecified, and the permission byte comes first.
  const auto permission = static_cast<Permission>(unpacker.readByte());
  return ACE(permission, unpacker.readTimestamp());
}

ACE ACE::create(ByteUnpacker& unpacker) {
  const auto permission = static_cast<Permission>(unpacker.readByte());
  return ACE(permission, unpacker.readTimestamp());
}

}  // namespace tesslet
