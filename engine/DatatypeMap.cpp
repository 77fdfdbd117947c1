// DatatypeMap: the two indexes under one lock, and the rotating walk.
#include "engine/DatatypeMap.h"

#include <tesslet/Datatype.h>

#include <utility>
#include <vector>

#include "engine/DatatypeImpl.h"

namespace tesslet {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The datatype's key and UUID, read under its lock (a rename writes the key
// under it); taken before the map lock, as the lock order asks.
std::pair<std::string, UUID> identityOf(const Datatype& datatype) {
  const DatatypeImpl* impl = datatype.getImpl();
  // The pair is built before the guard lets go, so the key and the UUID belong to the same moment.
  std::lock_guard<DatatypeImpl::Mutex> hold(impl->getMutex());
  return {impl->getKey(), impl->getUuid()};
}

}  // namespace

DatatypeMapElement::DatatypeMapElement(std::shared_ptr<Datatype> datatype)
    : datatype_(std::move(datatype)) {
  // The member is tested because the parameter has already been moved from. An empty handle leaves
  // the key empty too.
  if (datatype_) key_ = identityOf(*datatype_).first;
}

DatatypeImpl* DatatypeMapElement::getImpl() const {
  return datatype_ ? datatype_->getImpl() : nullptr;
}

// emplace leaves an existing entry alone and returns it, so comparing handles tells whether this
// datatype holds the key. With "a" held by X, inserting "a" and u2 for Y changes neither index.
void DatatypeMap::insertLocked(const std::string& key, const UUID& uuid,
                               const DatatypeMapElement& element) {
  const auto entered = keyIndex_.emplace(key, element);
  // A UUID entry for a key held by another datatype would lead lookups by
  // that UUID to the wrong datatype.
  if (entered.first->second.getDatatype() != element.getDatatype()) return;
  uuidIndex_.emplace(uuid, key);
}

void DatatypeMap::insert(const std::string& key, const UUID& uuid,
                         const std::shared_ptr<Datatype>& datatype) {
  if (!datatype) return;
  Lock lock(mutex_);
  insertLocked(key, uuid, DatatypeMapElement(key, datatype));
}

void DatatypeMap::insert(const std::shared_ptr<Datatype>& datatype) {
  if (!datatype) return;
  // Has to finish before the other insert takes mutex_. Taking the datatype's lock inside the map
  // lock could deadlock with a thread that holds the datatype's lock and calls the map.
  const auto identity = identityOf(*datatype);
  insert(identity.first, identity.second, datatype);
}

// True does not prove that an element was removed: a non-empty key that is not registered also
// gives true. With key "a" and a UUID that names "b", the element of "a" goes and the UUID entry
// of "b" stays.
bool DatatypeMap::eraseLocked(const std::string& key, const UUID& uuid) {
  std::string target = key;
  const auto byUuid = uuidIndex_.find(uuid);
  if (target.empty()) {
    if (byUuid == uuidIndex_.end()) return false;
    target = byUuid->second;
  }
  keyIndex_.erase(target);
  // Only the UUID entry of this key: another key's entry stays intact.
  if (byUuid != uuidIndex_.end() && byUuid->second == target) uuidIndex_.erase(byUuid);
  return true;
}

bool DatatypeMap::erase(const std::string& key, const UUID& uuid) {
  Lock lock(mutex_);
  return eraseLocked(key, uuid);
}

bool DatatypeMap::erase(const std::shared_ptr<Datatype>& datatype) {
  if (!datatype) return false;
  const auto identity = identityOf(*datatype);
  Lock lock(mutex_);
  const auto found = keyIndex_.find(identity.first);
  // The key was read before the map lock was taken, so a rename or another registration may have
  // come in between. Comparing handles keeps this call from removing a different datatype that
  // holds the key now.
  if (found == keyIndex_.end() || found->second.getDatatype() != datatype) return false;
  return eraseLocked(identity.first, identity.second);
}

// The element is returned by value with its own shared handle, so it stays usable after the map
// drops the entry.
DatatypeMapElement DatatypeMap::find(const std::string& key) const {
  Lock lock(mutex_);
  const auto found = keyIndex_.find(key);
  return found == keyIndex_.end() ? DatatypeMapElement() : found->second;
}

DatatypeMapElement DatatypeMap::find(const std::string& key, const UUID& uuid) const {
  Lock lock(mutex_);
  // find(key) locks mutex_ again on this thread, which works only because the mutex is recursive.
  // Holding it over both lookups keeps the key a UUID names from being moved in between.
  if (!key.empty()) return find(key);
  const auto byUuid = uuidIndex_.find(uuid);
  return byUuid == uuidIndex_.end() ? DatatypeMapElement() : find(byUuid->second);
}

bool DatatypeMap::contains(const std::string& key) const {
  Lock lock(mutex_);
  return keyIndex_.count(key) != 0;
}

bool DatatypeMap::updateKey(const std::string& oldKey, const UUID& uuid,
                            const std::string& newKey) {
  Lock lock(mutex_);
  const auto found = keyIndex_.find(oldKey);
  if (found == keyIndex_.end() || keyIndex_.count(newKey) != 0) return false;
  // Takes its own handle before eraseLocked destroys the entry that found points to. It carries
  // the new key because toList looks leftovers up by the element's key.
  const DatatypeMapElement element(newKey, found->second.getDatatype());
  if (!eraseLocked(oldKey, uuid)) return false;
  insertLocked(newKey, uuid, element);
  return true;
}

bool DatatypeMap::updateUuid(const UUID& oldUuid, const UUID& newUuid) {
  Lock lock(mutex_);
  const auto found = uuidIndex_.find(oldUuid);
  if (found == uuidIndex_.end()) return false;
  // Placed after the lookup, so an unregistered UUID gives false even when both arguments are
  // equal.
  if (oldUuid == newUuid) return true;
  const auto taken = uuidIndex_.find(newUuid);
  // A new UUID that already names the same key is accepted; the two entries then become one.
  if (taken != uuidIndex_.end() && taken->second != found->second) return false;
  // Copied because erasing the entry destroys the string it holds.
  const std::string key = found->second;
  uuidIndex_.erase(found);
  uuidIndex_[newUuid] = key;
  return true;
}

std::map<std::string, std::shared_ptr<Datatype>> DatatypeMap::toMap() const {
  Lock lock(mutex_);
  std::map<std::string, std::shared_ptr<Datatype>> copy;
  for (const auto& entry : keyIndex_) copy.emplace(entry.first, entry.second.getDatatype());
  return copy;
}

DatatypeMap::ElementList DatatypeMap::toList(const ElementList& leftovers) const {
  Lock lock(mutex_);
  // With keys a, b, c, d and leftovers x, c, b, where x is no longer registered, the walk is c, d,
  // a, b. Without a match start stays at the beginning, the second loop adds nothing and plain key
  // order results.
  auto start = keyIndex_.begin();
  for (const auto& element : leftovers) {
    if (!element) continue;
    const auto found = keyIndex_.find(element.getKey());
    if (found != keyIndex_.end()) {
      start = found;
      break;
    }
  }
  ElementList walk;
  for (auto it = start; it != keyIndex_.end(); ++it) walk.push_back(it->second);
  for (auto it = keyIndex_.begin(); it != start; ++it) walk.push_back(it->second);
  return walk;
}

std::string DatatypeMap::toString(const std::string& indent) const {
  std::vector<DatatypeMapElement> elements;
  {
    Lock lock(mutex_);
    elements.reserve(keyIndex_.size());
    for (const auto& entry : keyIndex_) elements.push_back(entry.second);
  }
  std::string text = "Datatypes(" + std::to_string(elements.size()) + ") : [\n";
  // Both insert forms turn empty handles away, so each element copied here has a datatype to ask.
  for (const auto& element : elements) {
    text += indent + "\t" + element->toString("\t\t", false) + "\n";
  }
  return text + indent + "]";
}

std::size_t DatatypeMap::size() const {
  Lock lock(mutex_);
  return keyIndex_.size();
}

void DatatypeMap::clear() {
  Lock lock(mutex_);
  // Both indexes are emptied under one lock, so no lookup meets a UUID entry whose key is already
  // gone.
  keyIndex_.clear();
  uuidIndex_.clear();
}

}  // namespace tesslet
