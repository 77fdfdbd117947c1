// ACL: per-user access-control entries, one per user, in ascending UUID order.
//
// Bytes (packed stream), entries in UUID order:
//   with timestamps     Int count, then per entry Uuid and Ace
//   without timestamps  Int count, then per entry Uuid and Byte permission
// A reader takes the count and that many entries; a repeated UUID keeps its
// first entry; every entry read is set, those read without timestamps with
// the minimal Timestamp. The count comes from the network or a database file:
// it only bounds the loop (each entry must be there in the bytes), never an
// allocation; a negative count reads no entries.
//
// A plain value; no locking.
#pragma once

#include <cstddef>
#include <map>

#include "core/UUID.h"
#include "engine/ACE.h"

namespace tesslet {

class Packer;
class Unpacker;

class ACL {
 public:
  using Entries = std::map<UUID, ACE>;

  void pack(Packer& packer) const;
  void packWithoutTimestamp(Packer& packer) const;
  // Throw DecodingException (core/Unpacker.h) on truncated or wrong-kind input.
  static ACL create(Unpacker& unpacker);
  static ACL createWithoutTimestamp(Unpacker& unpacker);

  // Gives every entry this timestamp.
  void updateTimestamp(const Timestamp& timestamp);
  // Inserts a copy for an absent user (true); otherwise ACE::update's result.
  bool insertOrUpdate(const UUID& user, const ACE& entry);

  // The entry of `user`, or null.
  const ACE* find(const UUID& user) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

  bool operator==(const ACL& other) const { return entries_ == other.entries_; }
  bool operator!=(const ACL& other) const { return !(*this == other); }

 private:
  Entries entries_;
};

}  // namespace tesslet
