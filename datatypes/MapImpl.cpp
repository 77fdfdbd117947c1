// MapImpl: local writes through the write path, received writes with
// last-writer-wins by timestamp and tombstones, the update reports of a
// reply, both snapshot forms, compaction and the text form.
//
// Every entry's timestamp is kept at the newest write of its key applied
// here, removals included: a received removal newer than a tombstone moves
// the tombstone forward. Otherwise a replica whose own older removal made
// the tombstone would take a put that other replicas, holding the newer
// removal, refuse.
#include "datatypes/MapImpl.h"

#include <fmt/format.h>

#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "datatypes/OperationMapPut.h"
#include "datatypes/OperationMapPuts.h"
#include "datatypes/OperationMapRemove.h"
#include "datatypes/OperationMapRemoves.h"
#include "engine/DatatypeFactory.h"

namespace tesslet {

namespace {

using Log = Logger<MapImpl>;
using Lock = std::lock_guard<std::recursive_mutex>;

std::uint64_t sizeOf(const Value& value) {
  return static_cast<std::uint64_t>(value.size());
}

BaseMapUpdateParam* mapParamOf(BaseUpdateParam* param) {
  return dynamic_cast<BaseMapUpdateParam*>(param);
}

// Records the key's existed-before flag unless its first change in this
// reply is recorded already.
void record(BaseMapUpdateParam* param, const Value& key, bool existed) {
  if (param) param->getExistedBefore().emplace(key, existed);
}

bool isNewer(const Timestamp& a, const Timestamp& b) {
  return a.compareTo(b) > 0;
}

}  // namespace

struct MapImpl::Write {
  Timestamp timestamp;
  long long version;
};

MapImpl::MapImpl(const std::string& key, Datatype* publicHandle)
    : DatatypeImpl(key, publicHandle) {}

int MapImpl::getTypeNum() const {
  return DatatypeType::MAP;
}

std::string MapImpl::getTypeAsString() const {
  Lock lock(mutex_);
  return "Map" + getTypeInfo().toString();
}

MapImpl::Write MapImpl::nextWrite() const {
  const OperationId next = getNextOperationId();
  return Write{next.toTimestamp(), next.getLamport()};
}

void MapImpl::place(const Value& key, const MapEntry& entry, const Value* value) {
  auto it = values_.find(key);
  if (it != values_.end()) {
    contentSize_ -= sizeOf(it->second);
    if (value) {
      it->second = *value;
    } else {
      values_.erase(it);
    }
  } else if (value) {
    values_.emplace(key, *value);
  }
  if (value) contentSize_ += sizeOf(*value);
  entries_.insert_or_assign(key, entry);
}

// ---- Local writes ---------------------------------------------------------------------

Datatype::ErrorCode MapImpl::put(const Value& key, const Value& value, Datatype::ErrorCode& code) {
  if (value.isNull()) {
    // A void value is what a tombstone stores: it would read back as a removal.
    Log::warn("[{}] {} refused to put a void value for '{}'", getClientNum(), getKey(),
              key.toString());
    return code = Datatype::INVALID_ARGUMENT;
  }
  TaskLock lock(*this);
  auto current = values_.find(key);
  const bool live = current != values_.end();
  const long long newSize =
      static_cast<long long>(contentSize_) + value.size() - (live ? current->second.size() : 0);
  if (newSize > static_cast<long long>(Config::getMaxDatatypeSize())) {
    return code = Datatype::DATATYPE_SIZE_EXCEEDED;
  }
  const Write write = nextWrite();
  code = store<OperationMapPut>(lock, key, value, write.timestamp);
  if (code != Datatype::OK) return code;
  place(key,
        MapEntry{write.timestamp, write.version,
                 live ? MapEntryStatus::UPDATED : MapEntryStatus::ADDED},
        &value);
  return code;
}

Datatype::ErrorCode MapImpl::putAll(const std::map<Value, Value>& entries,
                                    Datatype::ErrorCode& code) {
  for (const auto& entry : entries) {
    if (entry.second.isNull()) {
      Log::warn("[{}] {} refused to put a void value for '{}'", getClientNum(), getKey(),
                entry.first.toString());
      return code = Datatype::INVALID_ARGUMENT;
    }
  }
  TaskLock lock(*this);
  const long long limit = Config::getMaxDatatypeSize();
  long long total = static_cast<long long>(contentSize_);
  for (const auto& [key, value] : entries) {
    total += value.size();
    auto current = values_.find(key);
    if (current != values_.end()) total -= current->second.size();
    if (total > limit) return code = Datatype::DATATYPE_SIZE_EXCEEDED;
  }
  const Write write = nextWrite();
  code = store<OperationMapPuts>(lock, entries, write.timestamp);
  if (code != Datatype::OK) return code;
  for (const auto& [key, value] : entries) {
    const bool live = values_.count(key) != 0;
    place(key,
          MapEntry{write.timestamp, write.version,
                   live ? MapEntryStatus::UPDATED : MapEntryStatus::ADDED},
          &value);
  }
  return code;
}

Datatype::ErrorCode MapImpl::remove(const Value& key, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  auto value = values_.find(key);
  if (value == values_.end()) return code = Datatype::OK;
  auto entry = entries_.find(key);
  if (entry == entries_.end()) {
    Log::warn("[{}] {} does not have such element '{}'", getClientNum(), getKey(), key.toString());
    return code = Datatype::OK;
  }
  const Write write = nextWrite();
  code = store<OperationMapRemove>(lock, key, write.timestamp);
  if (code != Datatype::OK) {
    Log::warn("[{}] {} failed to delete element whose key is '{}'", getClientNum(), getKey(),
              key.toString());
    return code;
  }
  entry->second = MapEntry{write.timestamp, write.version, MapEntryStatus::REMOVED};
  contentSize_ -= sizeOf(value->second);
  values_.erase(value);
  Log::trace("[{}] {} removed entry whose key is '{}'. executed by itself", getClientNum(),
             getKey(), key.toString());
  return code;
}

Datatype::ErrorCode MapImpl::removeAll(const std::vector<Value>& keys, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (values_.empty()) return code = Datatype::OK;
  // The given keys in the map's order, each once: the live ones among them
  // are the targets, in key order.
  const std::set<Value, Value::Comparator> wanted(keys.begin(), keys.end());
  std::vector<Value> targets;
  for (const Value& key : wanted) {
    if (values_.count(key) != 0) targets.push_back(key);
  }
  if (targets.empty()) return code = Datatype::OK;
  const Write write = nextWrite();
  code = store<OperationMapRemoves>(lock, targets, write.timestamp);
  if (code != Datatype::OK) {
    Log::warn("[{}] {} failed to delete elements", getClientNum(), getKey());
    return code;
  }
  const MapEntry removed{write.timestamp, write.version, MapEntryStatus::REMOVED};
  for (const Value& key : targets) place(key, removed, nullptr);
  Log::trace("[{}] {} removed {} elements. executed by itself", getClientNum(), getKey(),
             targets.size());
  return code;
}

Datatype::ErrorCode MapImpl::clear(Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (values_.empty()) return code = Datatype::OK;
  std::vector<Value> targets;
  targets.reserve(values_.size());
  for (const auto& entry : values_) targets.push_back(entry.first);
  const Write write = nextWrite();
  code = store<OperationMapRemoves>(lock, targets, write.timestamp);
  if (code != Datatype::OK) {
    Log::warn("[{}] {} failed to clear Map", getClientNum(), getKey());
    return code;
  }
  const MapEntry removed{write.timestamp, write.version, MapEntryStatus::REMOVED};
  for (const Value& key : targets) entries_.insert_or_assign(key, removed);
  values_.clear();
  contentSize_ = 0;
  Log::trace("[{}] {} removed {} elements. executed by itself", getClientNum(), getKey(),
             targets.size());
  return code;
}

// ---- Reads ------------------------------------------------------------------------------

std::shared_ptr<Value> MapImpl::get(const Value& key) const {
  Lock lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : std::make_shared<Value>(it->second);
}

std::shared_ptr<Value> MapImpl::getWithVersion(const Value& key, long long& version) const {
  Lock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return nullptr;
  auto entry = entries_.find(key);
  if (entry != entries_.end()) version = entry->second.version;
  return std::make_shared<Value>(it->second);
}

bool MapImpl::containsKey(const Value& key) const {
  Lock lock(mutex_);
  return values_.count(key) != 0;
}

bool MapImpl::containsValue(const Value& value) const {
  Lock lock(mutex_);
  for (const auto& entry : values_) {
    if (entry.second == value) return true;
  }
  return false;
}

void MapImpl::forEach(const std::function<void(const Value&, const Value&)>& function) const {
  Lock lock(mutex_);
  for (const auto& [key, value] : values_) {
    const Value keyCopy = key;
    const Value valueCopy = value;
    function(keyCopy, valueCopy);
  }
}

bool MapImpl::empty() const {
  Lock lock(mutex_);
  return values_.empty();
}

std::size_t MapImpl::size() const {
  Lock lock(mutex_);
  return values_.size();
}

std::size_t MapImpl::entryCount() const {
  Lock lock(mutex_);
  return entries_.size();
}

MapImpl::Entries MapImpl::getEntries() const {
  Lock lock(mutex_);
  return entries_;
}

std::uint64_t MapImpl::getContentSize() const {
  Lock lock(mutex_);
  return contentSize_;
}

long long MapImpl::getAvailableSpace() const {
  Lock lock(mutex_);
  return static_cast<long long>(Config::getMaxDatatypeSize()) -
         static_cast<long long>(contentSize_);
}

long long MapImpl::getVersion() const {
  return getOpId().getLamport();
}

int MapImpl::isUpdated(const Value& key, long long version) const {
  Lock lock(mutex_);
  auto entry = entries_.find(key);
  if (entry == entries_.end()) return NOT_FOUND;
  if (entry->second.version > version) return static_cast<int>(entry->second.status);
  return NOT_UPDATED;
}

std::vector<Value> MapImpl::getUpdatedEntries(long long version, bool includeOwn) const {
  Lock lock(mutex_);
  const int clientNum = getClientNum();
  std::vector<Value> keys;
  for (const auto& [key, entry] : entries_) {
    if (entry.version <= version) continue;
    if (!includeOwn && entry.timestamp.getClientNum() == clientNum) continue;
    keys.push_back(key);
  }
  return keys;
}

bool MapImpl::getEntry(const Value& key, MapEntry& entry) const {
  Lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entry = it->second;
  return true;
}

// ---- Received writes ----------------------------------------------------------------------

void MapImpl::putRemote(const Value& key, const Value& value, const Timestamp& t, long long version,
                        BaseUpdateParam* param) {
  Lock lock(mutex_);
  BaseMapUpdateParam* mapParam = mapParamOf(param);
  auto current = values_.find(key);
  const bool live = current != values_.end();
  auto entry = entries_.find(key);
  if (live && entry == entries_.end()) {
    Log::error(
        "[{}] {} seems to be corrupted. Inserting element that already exists but does not have "
        "Timestamp. executed by remote client.",
        getClientNum(), getKey());
    return;
  }
  if (entry != entries_.end() && !isNewer(t, entry->second.timestamp)) return;
  if (value.isNull()) {
    // Void means absent, as in a service snapshot: a removal as of t.
    if (!live && entry != entries_.end()) {
      entry->second.timestamp = t;
      return;
    }
    if (live) record(mapParam, key, true);
    place(key, MapEntry{t, version, MapEntryStatus::REMOVED}, nullptr);
    return;
  }
  record(mapParam, key, live);
  place(key, MapEntry{t, version, live ? MapEntryStatus::UPDATED : MapEntryStatus::ADDED}, &value);
}

void MapImpl::removeRemote(const Value& key, const Timestamp& t, long long version,
                           BaseUpdateParam* param) {
  Lock lock(mutex_);
  auto entry = entries_.find(key);
  if (entry == entries_.end()) {
    Log::error(
        "[{}] {} seems to be corrupted. Removing element that does not have Timestamp. executed "
        "by other client.",
        getClientNum(), getKey());
    return;
  }
  if (!isNewer(t, entry->second.timestamp)) return;
  auto current = values_.find(key);
  if (current == values_.end()) {
    Log::trace(
        "[{}] {} could not remove entry whose key is '{}' because it does not exist. executed by "
        "other client",
        getClientNum(), getKey(), key.toString());
    // Nothing visible changes, but the newer removal is what later puts
    // must beat.
    entry->second.timestamp = t;
    return;
  }
  record(mapParamOf(param), key, true);
  contentSize_ -= sizeOf(current->second);
  values_.erase(current);
  entry->second = MapEntry{t, version, MapEntryStatus::REMOVED};
  Log::trace("[{}] {} removed entry whose key is '{}'. executed by other client", getClientNum(),
             getKey(), key.toString());
}

void MapImpl::finalizeParam(BaseUpdateParam* param) {
  BaseMapUpdateParam* mapParam = mapParamOf(param);
  if (!mapParam) return;
  Lock lock(mutex_);
  BaseMapUpdateParam::ExistedBefore recorded;
  recorded.swap(mapParam->getExistedBefore());
  for (const auto& [key, existed] : recorded) {
    const bool live = values_.count(key) != 0;
    if (!existed && !live) continue;
    const MapEntryStatus status = !existed ? MapEntryStatus::ADDED
                                  : live   ? MapEntryStatus::UPDATED
                                           : MapEntryStatus::REMOVED;
    // Application code: a failing report must not undo the applied reply.
    try {
      mapParam->reportEntry(key, static_cast<int>(status));
    } catch (const std::exception& e) {
      Log::error("[{}] {} update report failed: {}", getClientNum(), getKey(), e.what());
    } catch (...) {
      Log::error("[{}] {} update report failed", getClientNum(), getKey());
    }
  }
}

// ---- Snapshots ------------------------------------------------------------------------------

void MapImpl::setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param,
                          bool fromService) {
  Lock lock(mutex_);
  Log::trace("[{}] {} is updating snapshot. current size : {}/{}", getClientNum(), getKey(),
             values_.size(), entries_.size());
  if (fromService) {
    applyServiceSnapshot(snapshot, param);
  } else {
    restoreSnapshot(snapshot);
  }
}

std::vector<char> MapImpl::doPackSnapshot() const {
  Lock lock(mutex_);
  Packer packer;
  packer.writeInt(static_cast<std::int32_t>(entries_.size()));
  const Value tombstone;
  for (const auto& [key, entry] : entries_) {
    key.encode(packer);
    packer.writeTimestamp(entry.timestamp);
    packer.writeLong(entry.version);
    packer.writeByte(static_cast<std::int8_t>(entry.status));
    auto value = values_.find(key);
    (value == values_.end() ? tombstone : value->second).encode(packer);
  }
  return packer.finish();
}

void MapImpl::restoreSnapshot(const std::vector<char>& snapshot) {
  Unpacker unpacker(snapshot);
  Values values;
  Entries entries;
  const std::int32_t count = unpacker.readInt();
  for (std::int32_t i = 0; i < count; ++i) {
    Value key = Value::decode(unpacker);
    const Timestamp timestamp = unpacker.readTimestamp();
    const long long version = unpacker.readLong();
    const std::int8_t statusByte = unpacker.readByte();
    Value value = Value::decode(unpacker);
    if (statusByte < 0 || statusByte > 2) {
      throw DecodingException("map snapshot entry with unknown status " +
                              std::to_string(statusByte));
    }
    // The value decides whether the key is live; the status follows it.
    auto status = static_cast<MapEntryStatus>(statusByte);
    if (value.isNull()) {
      status = MapEntryStatus::REMOVED;
      values.erase(key);
    } else {
      if (status == MapEntryStatus::REMOVED) status = MapEntryStatus::UPDATED;
      values.insert_or_assign(key, std::move(value));
    }
    entries.insert_or_assign(std::move(key), MapEntry{timestamp, version, status});
  }
  std::uint64_t contentSize = 0;
  for (const auto& entry : values) contentSize += sizeOf(entry.second);
  values_.swap(values);
  entries_.swap(entries);
  contentSize_ = contentSize;
  Log::trace("[{}] {} has restored snapshot. current size : {}/{}", getClientNum(), getKey(),
             values_.size(), entries_.size());
}

void MapImpl::applyServiceSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param) {
  struct Item {
    Timestamp timestamp;
    Value key;
    Value value;
  };
  std::vector<Item> items;
  {
    Unpacker unpacker(snapshot);
    const std::int32_t count = unpacker.readInt();
    for (std::int32_t i = 0; i < count; ++i) {
      const Timestamp timestamp = unpacker.readTimestamp();
      Value key = Value::decode(unpacker);
      Value value = Value::decode(unpacker);
      items.push_back(Item{timestamp, std::move(key), std::move(value)});
    }
  }

  BaseMapUpdateParam* mapParam = mapParamOf(param);
  Values oldValues;
  Entries oldEntries;
  oldValues.swap(values_);
  oldEntries.swap(entries_);
  contentSize_ = 0;
  const long long lamport = getOpId().getLamport();
  const Timestamp minimal = Timestamp::minTimestamp();

  for (const Item& item : items) {
    const Value& key = item.key;
    const Timestamp& t = item.timestamp;
    auto oldValue = oldValues.find(key);
    auto oldEntry = oldEntries.find(key);
    const bool live = oldValue != oldValues.end();
    const bool hasEntry = oldEntry != oldEntries.end();
    const bool present = !item.value.isNull();

    MapEntry entry{t, lamport, MapEntryStatus::REMOVED};
    Value kept;  // the value afterwards, when present
    bool hasValue = false;
    if (!live) {
      if (present) {
        entry.status = MapEntryStatus::ADDED;
        kept = item.value;
        hasValue = true;
        record(mapParam, key, false);
      } else if (hasEntry) {
        // A tombstone stays, moved forward to a newer removal.
        entry = oldEntry->second;
        if (isNewer(t, entry.timestamp)) entry.timestamp = t;
      }
    } else {
      // A live key without an entry counts as written at the minimal time.
      const Timestamp oldTime = hasEntry ? oldEntry->second.timestamp : minimal;
      if (!present) {
        record(mapParam, key, true);
      } else if (isNewer(t, oldTime)) {
        entry.status = MapEntryStatus::UPDATED;
        kept = item.value;
        hasValue = true;
        record(mapParam, key, true);
      } else {
        entry = hasEntry ? oldEntry->second : MapEntry{minimal, lamport, MapEntryStatus::UPDATED};
        kept = std::move(oldValue->second);
        hasValue = true;
      }
    }
    if (live) oldValues.erase(oldValue);
    if (hasEntry) oldEntries.erase(oldEntry);
    place(key, entry, hasValue ? &kept : nullptr);
  }

  // Keys the snapshot does not name. Tombstones stay. Live keys are gone at
  // the service; their tombstones take the minimal time, so that this
  // replica's own unsent puts, replayed next, still win here as they will
  // everywhere else.
  const MapEntry gone{minimal, lamport, MapEntryStatus::REMOVED};
  for (auto& [key, entry] : oldEntries) {
    if (oldValues.count(key) != 0) {
      record(mapParam, key, true);
      entries_.insert_or_assign(key, gone);
    } else {
      entries_.insert_or_assign(key, entry);
    }
  }
  for (const auto& entry : oldValues) {
    if (oldEntries.count(entry.first) != 0) continue;
    record(mapParam, entry.first, true);
    entries_.insert_or_assign(entry.first, gone);
  }
  Log::trace("[{}] {} has applied snapshot. current size : {}/{}", getClientNum(), getKey(),
             values_.size(), entries_.size());
}

// ---- Compaction and text ----------------------------------------------------------------------

bool MapImpl::compact(long long version) {
  Lock lock(mutex_);
  if (getState() != ExtendedState::ATTACHED) return false;
  const int epochLimit = getEpochToBeCompacted();
  std::size_t erased = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const MapEntry& entry = it->second;
    if (static_cast<int>(entry.timestamp.getEpoch()) <= epochLimit &&
        values_.count(it->first) == 0 && entry.version <= version) {
      it = entries_.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  const bool stored = updateDatatype();
  if (stored) {
    Log::debug(
        "[{}] {} performed compaction. cleaned up {} elements. {} entries are live out of {}",
        getClientNum(), getKey(), erased, values_.size(), entries_.size());
  } else {
    Log::debug("[{}] {} failed to perform compaction", getClientNum(), getKey());
  }
  return stored;
}

std::string MapImpl::doToString(const char* indent, bool verbose) const {
  Lock lock(mutex_);
  std::string text =
      fmt::format("Size : {}/{}\nContentSize : {}", values_.size(), entries_.size(), contentSize_);
  if (!verbose) return text;
  const std::string prefix = indent ? indent : "";
  text += "\n" + prefix + "Entries : [";
  for (const auto& [key, value] : values_) {
    text += prefix + "\t[" + key.toString() + ", " + value.toString() + "]\n";
  }
  text += prefix + "]";
  return text;
}

}  // namespace tesslet
