// ACE: one access-control entry: a permission, the Timestamp of the change
// that set it, and whether it was ever set. Entries merge by timestamp
// (update): an unset entry takes any set one; a set entry takes only a newer
// one, so equal timestamps keep what is there.
//
// In packed streams an ACE is three objects, Byte permission, Long
// epochLamport, Int clientNum; in byte-packed form one byte of permission,
// then the timestamp's 8 and 4 bytes. The unset flag is never written, and
// an entry read back is set.
//
// A plain value.
#pragma once

#include "core/Timestamp.h"
#include "engine/Permission.h"

namespace tesslet {

class BytePacker;
class ByteUnpacker;
class Packer;
class Unpacker;

class ACE {
 public:
  // Unset, NONE, the minimal timestamp: the entry no change has touched.
  ACE() = default;
  // Set, with the minimal timestamp.
  explicit ACE(Permission permission) : permission_(permission), unset_(false) {}
  // Set, with the given timestamp.
  ACE(Permission permission, const Timestamp& timestamp)
      : permission_(permission), timestamp_(timestamp), unset_(false) {}

  Permission getPermission() const { return permission_; }
  const Timestamp& getTimestamp() const { return timestamp_; }
  void setTimestamp(const Timestamp& timestamp) { timestamp_ = timestamp; }
  bool isUnset() const { return unset_; }

  // Takes other's permission, timestamp and unset flag when other is set and
  // this entry is unset or older; returns whether it changed.
  bool update(const ACE& other);

  void pack(Packer& packer) const;
  void pack(BytePacker& packer) const;
  // A set entry; throw DecodingException (core/Unpacker.h) on truncated or
  // wrong-kind input.
  static ACE create(Unpacker& unpacker);
  static ACE create(ByteUnpacker& unpacker);

  // Permission and timestamp; the unset flag takes no part.
  bool operator==(const ACE& other) const {
    return permission_ == other.permission_ && timestamp_ == other.timestamp_;
  }
  bool operator!=(const ACE& other) const { return !(*this == other); }

 private:
  Permission permission_ = Permission::NONE;
  Timestamp timestamp_ = Timestamp::minTimestamp();
  bool unset_ = true;
};

}  // namespace tesslet
