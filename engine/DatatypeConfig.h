// DatatypeConfig: a datatype's named settings, key -> (value, Timestamp of
// the change), in ascending byte order of the keys. The one key the library
// writes itself is "maxHisSize".
//
// Bytes (packed stream), entries in key order:
//   with timestamps     Int count, then per entry String key, String value,
//                       Long epochLamport, Int clientNum
//   without timestamps  Int count, then per entry String key, String value
// A reader takes the count and that many entries; a repeated key keeps its
// first entry; entries read without timestamps get the minimal Timestamp. As
// for ACL, the count never drives an allocation; a negative one reads none.
//
// A plain value; no locking.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "core/Timestamp.h"

namespace tesslet {

class Packer;
class Unpacker;

class DatatypeConfig {
 public:
  using Entry = std::pair<std::string, Timestamp>;  // value, time of the change
  using Entries = std::map<std::string, Entry>;

  void pack(Packer& packer) const;
  void packWithoutTimestamp(Packer& packer) const;
  // Throw DecodingException (core/Unpacker.h) on truncated or wrong-kind input.
  static DatatypeConfig create(Unpacker& unpacker);
  static DatatypeConfig createWithoutTimestamp(Unpacker& unpacker);

  void updateTimestamp(const Timestamp& timestamp);
  // Nothing changes (false) when the key is present with a timestamp not
  // older than the given one; otherwise the key takes value and timestamp.
  bool insertOrUpdate(const std::string& key, const std::string& value, const Timestamp& timestamp);

  // The entry of `key`, or null.
  const Entry* find(const std::string& key) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

  bool operator==(const DatatypeConfig& other) const { return entries_ == other.entries_; }
  bool operator!=(const DatatypeConfig& other) const { return !(*this == other); }

 private:
  Entries entries_;
};

}  // namespace tesslet
