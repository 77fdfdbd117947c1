// BaseMap: the public map handle, forwarding every operation to its MapImpl,
// and the map update parameters.
#include <tesslet/BaseMap.h>

#include <utility>

#include "datatypes/MapImpl.h"

namespace tesslet {

// ---- Update parameters ------------------------------------------------------------

BaseMapUpdateParam::BaseMapUpdateParam() = default;
BaseMapUpdateParam::~BaseMapUpdateParam() = default;

// Takes a share in the datatype, which therefore lives at least as long as this parameter object.
MapUpdateParam::MapUpdateParam(std::shared_ptr<Datatype> datatype)
    : datatype_(std::move(datatype)) {}

MapUpdateParam::~MapUpdateParam() = default;

// Appends in call order, so a key reported twice gives two entries. The status comes as a plain
// int and is cast without a range check: the caller must pass a number that MapEntryStatus
// defines.
void MapUpdateParam::reportEntry(const Value& key, int status) {
  entries_.emplace_back(key, static_cast<MapEntryStatus>(status));
}

// The result shares ownership with datatype_. It is empty when datatype_ is empty or holds
// something other than a BaseMap, so callers need to test it.
std::shared_ptr<BaseMap> MapUpdateParam::getDatatype() const {
  return std::dynamic_pointer_cast<BaseMap>(datatype_);
}

// ---- BaseMap ------------------------------------------------------------------------

BaseMap::BaseMap(const std::string& key)
    : Datatype(new MapImpl(key, this)), mapImpl_(static_cast<MapImpl*>(getImpl())) {}

BaseMap::~BaseMap() = default;

// The local code only fills the impl's output parameter; the outcome reaches the caller as the
// return value. The other overloads without a code work the same way.
Datatype::ErrorCode BaseMap::put(const Value& key, const Value& value) {
  Datatype::ErrorCode code;
  return mapImpl_->put(key, value, code);
}

Datatype::ErrorCode BaseMap::put(const Value& key, const Value& value, Datatype::ErrorCode& code) {
  return mapImpl_->put(key, value, code);
}

Datatype::ErrorCode BaseMap::putAll(const std::map<Value, Value>& entries) {
  Datatype::ErrorCode code;
  return mapImpl_->putAll(entries, code);
}

Datatype::ErrorCode BaseMap::putAll(const std::map<Value, Value>& entries,
                                    Datatype::ErrorCode& code) {
  return mapImpl_->putAll(entries, code);
}

Datatype::ErrorCode BaseMap::remove(const Value& key) {
  Datatype::ErrorCode code;
  return mapImpl_->remove(key, code);
}

Datatype::ErrorCode BaseMap::remove(const Value& key, Datatype::ErrorCode& code) {
  return mapImpl_->remove(key, code);
}

// Unlike the std::map given to putAll, a vector can name the same key more than once; it is handed
// on as it stands.
Datatype::ErrorCode BaseMap::removeAll(const std::vector<Value>& keys) {
  Datatype::ErrorCode code;
  return mapImpl_->removeAll(keys, code);
}

Datatype::ErrorCode BaseMap::removeAll(const std::vector<Value>& keys, Datatype::ErrorCode& code) {
  return mapImpl_->removeAll(keys, code);
}

Datatype::ErrorCode BaseMap::clear() {
  Datatype::ErrorCode code;
  return mapImpl_->clear(code);
}

Datatype::ErrorCode BaseMap::clear(Datatype::ErrorCode& code) {
  return mapImpl_->clear(code);
}

std::shared_ptr<Value> BaseMap::get(const Value& key) const {
  return mapImpl_->get(key);
}

std::shared_ptr<Value> BaseMap::getWithVersion(const Value& key, long long& version) const {
  return mapImpl_->getWithVersion(key, version);
}

bool BaseMap::containsKey(const Value& key) const {
  return mapImpl_->containsKey(key);
}

bool BaseMap::containsValue(const Value& value) const {
  return mapImpl_->containsValue(value);
}

void BaseMap::forEach(const std::function<void(const Value&, const Value&)>& function) const {
  mapImpl_->forEach(function);
}

bool BaseMap::empty() const {
  return mapImpl_->empty();
}

std::size_t BaseMap::size() const {
  return mapImpl_->size();
}

std::uint64_t BaseMap::getContentSize() const {
  return mapImpl_->getContentSize();
}

long long BaseMap::getAvailableSpace() const {
  return mapImpl_->getAvailableSpace();
}

long long BaseMap::getVersion() const {
  return mapImpl_->getVersion();
}

// Reduces the impl's numeric status to yes or no: 0, 1 and 2 count as updated, while a negative
// number or 3 and above does not.
bool BaseMap::isUpdated(const Value& key, long long version) const {
  const int status = mapImpl_->isUpdated(key, version);
  return status >= 0 && status <= 2;
}

std::vector<Value> BaseMap::getUpdatedEntries(long long version, bool includeOwn) const {
  return mapImpl_->getUpdatedEntries(version, includeOwn);
}

bool BaseMap::performCompaction(long long version) {
  return mapImpl_->compact(version);
}

void BaseMap::setUpdateCallback(std::function<void(std::shared_ptr<MapUpdateParam>)> callback) {
  if (!callback) {
    // The Datatype:: prefix matters: an unqualified call would find this function again, turn
    // nullptr into an empty std::function and recurse without end.
    Datatype::setUpdateCallback(nullptr);
    return;
  }
  // Only a callable function is wrapped, since invoking an empty std::function throws
  // std::bad_function_call. No pointer to the wrapper is kept here.
  Datatype::setUpdateCallback(new UpdateCallback<MapUpdateParam>(std::move(callback)));
}

}  // namespace tesslet
