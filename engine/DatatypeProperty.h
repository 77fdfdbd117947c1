// DatatypeProperty: who owns a datatype, what everybody may do with it, what
// particular users may do with it, and its named settings. The engine asks
// hasPermission before every local write; replicas merge properties entry by
// entry (apply), the newer timestamp winning, so concurrent changes of
// different entries never lose each other. The owner is never merged.
//
// Two byte forms, both packed streams:
//
// Property bytes (pack/create; the acl column of a datatype row, the Create
// and Snapshot operations):
//   Uuid owner
//   Byte 0 (public entry unset) | Byte 1 and the public Ace
//   user list      ACL with timestamps
//   second list    ACL with timestamps
//   config         DatatypeConfig with timestamps
// A public-entry byte other than 1 leaves the default, unset entry.
//
// Unique-timestamp bytes (packWithUniqueTimestamp/createWithUniqueTimestamp;
// the body of the property operation, a delta stamped once):
//   Data  [ Byte 0 | Byte 1 and Ace, user list and second list without
//           timestamps, config without timestamps ]
//   Long epochLamport, Int clientNum: the one timestamp
// Reading gives every entry read (the public one included, whatever its own
// written timestamp) the trailing timestamp, and a random owner.
//
// Both readers throw DecodingException (core/Unpacker.h) on truncated or
// wrong-kind input; nothing partial is returned.
//
// A plain value owned by its datatype's engine object, read and changed under
// that datatype's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Timestamp.h"
#include "core/UUID.h"
#include "engine/ACE.h"
#include "engine/ACL.h"
#include "engine/DatatypeConfig.h"
#include "engine/Permission.h"

namespace tesslet {

class DatatypeProperty {
 public:
  // A random owner (so it matches no user), an unset public NONE entry, empty
  // lists and config.
  DatatypeProperty();
  explicit DatatypeProperty(const UUID& owner) : owner_(owner) {}

  const UUID& getOwner() const { return owner_; }
  void setOwner(const UUID& owner) { owner_ = owner; }
  const ACE& getPublicAccess() const { return publicAccess_; }
  const ACL& getUserAcl() const { return userAcl_; }
  const ACL& getSecondAcl() const { return secondAcl_; }
  const DatatypeConfig& getConfig() const { return config_; }

  // True for the owner; for anyone when the public entry grants `required` or
  // `required` is NONE; then by the user list, then by the second list.
  bool hasPermission(const UUID& user, Permission required) const;

  // Updates the public entry with a set entry (ACE::update rules).
  void setPublicAccess(Permission permission, const Timestamp& timestamp);
  // insertOrUpdate of a set entry on the user list.
  bool updateAcl(const UUID& user, Permission permission, const Timestamp& timestamp);
  // DatatypeConfig::insertOrUpdate on the config.
  bool updateConfig(const std::string& key, const std::string& value, const Timestamp& timestamp);

  // Merges other into this one: public entry, both lists and the config;
  // true when anything was inserted or changed.
  bool apply(const DatatypeProperty& other);

  std::vector<char> pack() const;
  static DatatypeProperty create(const std::vector<char>& bytes);
  std::vector<char> packWithUniqueTimestamp(const Timestamp& timestamp) const;
  static DatatypeProperty createWithUniqueTimestamp(const std::vector<char>& bytes);
  // The same, also giving the trailing timestamp (so a property operation read
  // back packs to the same body).
  static DatatypeProperty createWithUniqueTimestamp(const std::vector<char>& bytes,
                                                    Timestamp& timestamp);

  // 33 + 33 x (entries of both lists) + sum of (key + value length + 12) over
  // the config: what the property counts against limits.
  std::uint64_t size() const;

  // Owner, public entry and both lists; the config takes no part.
  bool operator==(const DatatypeProperty& other) const;
  bool operator!=(const DatatypeProperty& other) const { return !(*this == other); }

 private:
  UUID owner_;
  ACE publicAccess_;  // what everybody may do
  ACL userAcl_;       // per-user entries the library writes (updateAcl)
  ACL secondAcl_;     // per-user entries only ever read and merged
  DatatypeConfig config_;
};

}  // namespace tesslet
