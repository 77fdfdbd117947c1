// DatatypeMap: the table of one client's registered datatypes, by key and by
// UUID. The datatype manager owns it and keeps it current (created, loaded,
// renamed, re-identified by the service, removed, closed); the push-pull
// component walks it to build requests and copies it to ask every datatype
// whether it has news. The manager exposes the two classes as
// DatatypeManager::DatatypeMap and DatatypeManager::DatatypeMapElement
// (member aliases of these).
//
// Invariants: a key occurs at most once in the key index and a UUID at most
// once in the UUID index; inserting never replaces an entry of either. A
// UUID entry names the key of the datatype that holds that UUID, never
// another datatype's key: a datatype whose key is taken is not entered at
// all, and a key move onto a registered key is refused. Each element keeps
// the key it is registered under, so the walk never reads a datatype's own
// key (which a rename changes under that datatype's lock) under the map lock.
//
// Walk order (toList): every registered datatype once, in key order, starting
// at the first datatype of the previous walk's leftover list whose key is
// still registered and wrapping from the last key to the first; plain key
// order when there is none.
//
// Locking: one recursive mutex, held by every operation and only for that
// operation; toList and toMap hand back copies used without it. It is the
// last lock in the system's order (the manager's and a datatype's lock may
// be held when it is taken) and no operation takes another lock while
// holding it: the forms that take a datatype read its key and UUID under
// the datatype's lock before taking the map lock, and toString copies the
// elements under it and reads each datatype (under that datatype's lock)
// after releasing it. Elements share the datatypes' handles.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/UUID.h"

namespace tesslet {

class Datatype;
class DatatypeImpl;

class DatatypeMapElement {
 public:
  DatatypeMapElement() = default;
  // The key the element is registered under.
  DatatypeMapElement(std::string key, std::shared_ptr<Datatype> datatype)
      : key_(std::move(key)), datatype_(std::move(datatype)) {}
  // Under the datatype's current key.
  explicit DatatypeMapElement(std::shared_ptr<Datatype> datatype);

  // The datatype's engine object; null for an element that was not found.
  DatatypeImpl* getImpl() const;
  DatatypeImpl* operator->() const { return getImpl(); }
  // The shared handle; empty for an element that was not found.
  const std::shared_ptr<Datatype>& getDatatype() const { return datatype_; }
  // The key it was registered under when it was copied out of the map.
  const std::string& getKey() const { return key_; }
  explicit operator bool() const { return static_cast<bool>(datatype_); }

 private:
  std::string key_;
  std::shared_ptr<Datatype> datatype_;
};

class DatatypeMap {
 public:
  using ElementList = std::list<DatatypeMapElement>;

  DatatypeMap() = default;
  DatatypeMap(const DatatypeMap&) = delete;
  DatatypeMap& operator=(const DatatypeMap&) = delete;

  // Enters the element under the key and the UUID under the key; an entry
  // already present in either index stays, and when the key holds another
  // datatype the UUID is not entered either. Nothing for an empty handle.
  void insert(const std::string& key, const UUID& uuid, const std::shared_ptr<Datatype>& datatype);
  // Key and UUID taken from the datatype.
  void insert(const std::shared_ptr<Datatype>& datatype);

  // Non-empty key: removes the key's element when present and the UUID's
  // entry when it names that key; true. Empty key: the key is looked up by
  // UUID; an unknown UUID answers false and changes nothing.
  bool erase(const std::string& key, const UUID& uuid);
  // Removes exactly this datatype: true when it was the one registered under
  // its key; false (nothing changes) otherwise, whoever holds the key.
  bool erase(const std::shared_ptr<Datatype>& datatype);

  DatatypeMapElement find(const std::string& key) const;
  // By key when the key is not empty, otherwise by the key the UUID names.
  DatatypeMapElement find(const std::string& key, const UUID& uuid) const;
  bool contains(const std::string& key) const;

  // Moves the old key's element to the new key (with the UUID): true when
  // the old key had an element and the new key has none. A new key that is
  // registered already (the old one included) changes nothing.
  bool updateKey(const std::string& oldKey, const UUID& uuid, const std::string& newKey);
  // The old UUID's entry becomes one for the new UUID with the same key.
  // False when the old UUID is not registered or the new one is registered
  // for another key.
  bool updateUuid(const UUID& oldUuid, const UUID& newUuid);

  // A copy of the key index.
  std::map<std::string, std::shared_ptr<Datatype>> toMap() const;
  // The walk (see the top of the file).
  ElementList toList(const ElementList& leftovers) const;
  // "Datatypes(<n>) : [\n", per datatype in key order indent + "\t" + its
  // engine text (indent "\t\t") + "\n", then indent + "]".
  std::string toString(const std::string& indent) const;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();

 private:
  // Both with mutex_ held.
  bool eraseLocked(const std::string& key, const UUID& uuid);
  void insertLocked(const std::string& key, const UUID& uuid, const DatatypeMapElement& element);

  std::map<std::string, DatatypeMapElement> keyIndex_;
  std::map<UUID, std::string> uuidIndex_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace tesslet
