// KeyConflictResolver: what an application may do with a datatype whose key
// the service refused because another datatype already holds it
// (DatatypeState::KEY_CONFLICT): give it a new key, which the next sync
// sends as a new create, or discard it, which turns it memory-only.
//
// It keeps only a weak reference: once the last shared handle of the
// datatype is gone, both operations answer false and do nothing. Obtained
// from Datatype::getKeyConflictResolver; movable, not copyable; usable from
// any thread.
#pragma once

#include <tesslet/Export.h>

#include <memory>
#include <string>

namespace tesslet {

class Datatype;

class TESSLET_EXPORT KeyConflictResolver {
 public:
  explicit KeyConflictResolver(const std::shared_ptr<Datatype>& datatype);
  ~KeyConflictResolver();
  KeyConflictResolver(KeyConflictResolver&& other) noexcept;
  KeyConflictResolver& operator=(KeyConflictResolver&& other) noexcept;
  KeyConflictResolver(const KeyConflictResolver&) = delete;
  KeyConflictResolver& operator=(const KeyConflictResolver&) = delete;

  // Only in KEY_CONFLICT, and not to an empty or the same key; false when the
  // datatype is gone or the new key cannot be stored.
  bool rename(const std::string& newKey);
  // In KEY_CONFLICT the datatype becomes memory-only; false when it is gone.
  bool discard();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesslet
