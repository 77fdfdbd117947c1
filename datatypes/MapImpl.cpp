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

#include <cstring>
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
using Lock = std::lock_guard<DatatypeImpl::Mutex>;

// Measures the value alone; key bytes are left out wherever contentSize_ is counted, and so out of
// the size limit too.
std::uint64_t sizeOf(const Value& value) {
  return static_cast<std::uint64_t>(value.size());
}

// Yields null for a null param as well as for one of another kind, so callers may pass on whatever
// they were given; record and finalizeParam both accept the null.
BaseMapUpdateParam* mapParamOf(BaseUpdateParam* param) {
  return dynamic_cast<BaseMapUpdateParam*>(param);
}

// Records the key's existed-before flag unless its first change in this
// reply is recorded already.
void record(BaseMapUpdateParam* param, const Value& key, bool existed) {
  // emplace leaves an existing flag alone. A live key removed and then put again within one reply
  // keeps true, and finalizeParam reports it as updated rather than added.
  if (param) param->getExistedBefore().emplace(key, existed);
}

// Strictly newer: equal timestamps give false, so receiving the same write a second time changes
// nothing.
bool isNewer(const Timestamp& a, const Timestamp& b) {
  return a.compareTo(b) > 0;
}

}  // namespace

// The stamp of one local write. The timestamp decides between replicas; the version is the Lamport
// number that isUpdated and getUpdatedEntries compare with.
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

// Both parts come from the same operation id. The writers call this with their TaskLock held and
// keep that lock until the entries are placed, so the stamp given to store is also the one the
// slots get.
MapImpl::Write MapImpl::nextWrite() const {
  const OperationId next = getNextOperationId();
  return Write{next.toTimestamp(), next.getLamport()};
}

// Loads the first 16 bytes of a string into two integers so that most significant means first.
// "ab" gives high = 0x6162000000000000 and low = 0. A value that is not a string leaves at once,
// with the string flag not set here.
MapImpl::Prefix::Prefix(const Value& value) {
  if (!value.isString()) return;
  string = true;
  const std::string& text = value;
  unsigned char bytes[16] = {};
  std::memcpy(bytes, text.data(), text.size() < 16 ? text.size() : 16);
  // Shifting in byte by byte gives the same order on any host. The buffer is unsigned because a
  // signed byte above 127 would be sign-extended and spoil the bits already in place.
  for (int i = 0; i < 8; ++i) {
    high = high << 8 | bytes[i];
    low = low << 8 | bytes[8 + i];
  }
}

// Negative, zero or positive as a sorts before, with or after b. Each prefix must have been built
// from the value it is passed with, or the shortcut contradicts the full comparison.
int MapImpl::SlotOrder::compare(const Value& a, const Prefix& pa, const Value& b,
                                const Prefix& pb) {
  // Unequal prefixes of two strings decide as their bytes would: the first
  // differing byte, or the end of the shorter string (a zero against a
  // byte of the longer, which is then above or equal; equal goes on).
  if (pa.string && pb.string) {
    if (pa.high != pb.high) return pa.high < pb.high ? -1 : 1;
    if (pa.low != pb.low) return pa.low < pb.low ? -1 : 1;
  }
  // Reached by strings that agree in their first 16 bytes, by a pair such as "a" and "a" followed
  // by a zero byte, whose padded prefixes are equal, and by pairs in which one side is not a
  // string.
  return Value::compare(a, b);
}

// Returns the key's slot, or the position where it would be inserted, so that place can use the
// result as a hint without searching again. A tombstone counts as existing here.
MapImpl::Slots::iterator MapImpl::find(const Value& key, bool& exists) {
  const Probe probe(key);
  auto it = slots_.lower_bound(probe);
  // lower_bound gives the first slot not below the probe; if the probe is not below that slot
  // either, the two keys are equal.
  exists = it != slots_.end() && !SlotOrder()(probe, it->first);
  return it;
}

// Treats a tombstone like a missing key and returns end() for both. Code that needs the timestamp
// or status of a removed key has to search slots_ directly.
MapImpl::Slots::const_iterator MapImpl::findLive(const Value& key) const {
  auto it = slots_.find(Probe(key));
  return it != slots_.end() && it->second.live() ? it : slots_.end();
}

// Writes one slot and keeps liveCount_ and contentSize_ in step with it. The iterator and flag
// must come from a lookup made since the last change to slots_. A null value pointer makes the
// slot a tombstone. Timestamps are not compared here; callers have already decided that the write
// applies.
void MapImpl::place(Slots::iterator at, bool exists, const Value& key, const MapEntry& entry,
                    const Value* value) {
  if (!exists) {
    at = slots_.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple());
  }
  Slot& slot = at->second;
  // The old value must be taken off before it is overwritten, since its size is read from the
  // slot. With contentSize_ at 100, replacing a value of size 10 by one of size 4 goes 100, 90,
  // 94, and liveCount_ ends where it began.
  if (slot.live()) {
    contentSize_ -= sizeOf(slot.value);
    --liveCount_;
  }
  if (value) {
    slot.value = *value;
    contentSize_ += sizeOf(slot.value);
    ++liveCount_;
  } else {
    slot.value = Value();
  }
  slot.entry = entry;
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
  bool exists;
  auto at = find(key, exists);
  const bool live = exists && at->second.live();
  // The total as it would be after the put. With 100 in use, a value of 30 replacing a live one of
  // 10 gives 120; over a tombstone or a new key it gives 130.
  const long long newSize =
      static_cast<long long>(contentSize_) + value.size() - (live ? at->second.value.size() : 0);
  // Reaching the limit exactly is allowed. putRemote makes no such check, so received writes can
  // carry the map past the limit, and then even a put that shrinks a value is refused while the
  // total stays above it.
  if (newSize > static_cast<long long>(Config::getMaxDatatypeSize())) {
    return code = Datatype::DATATYPE_SIZE_EXCEEDED;
  }
  const Write write = nextWrite();
  // The operation is stored before the slot changes, so a failure returns with the map as it was.
  code = store<OperationMapPut>(lock, key, value, write.timestamp);
  if (code != Datatype::OK) return code;
  // Putting over a tombstone counts as ADDED, since to a reader the key was absent.
  place(at, exists, key,
        MapEntry{write.timestamp, write.version,
                 live ? MapEntryStatus::UPDATED : MapEntryStatus::ADDED},
        &value);
  return code;
}

Datatype::ErrorCode MapImpl::putAll(const std::map<Value, Value>& entries,
                                    Datatype::ErrorCode& code) {
  // Checked before the lock and before anything is stored: one void value refuses the whole batch.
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
    // Adds the new size and takes off that of the live value being replaced. Starting from 50, a
    // value of 20 over a live one of 5 brings the total to 65.
    total += value.size();
    auto current = findLive(key);
    if (current != slots_.end()) total -= current->second.value.size();
    if (total > limit) return code = Datatype::DATATYPE_SIZE_EXCEEDED;
  }
  // One stamp covers the batch, so its entries share a timestamp and a version.
  const Write write = nextWrite();
  code = store<OperationMapPuts>(lock, entries, write.timestamp);
  if (code != Datatype::OK) return code;
  for (const auto& [key, value] : entries) {
    bool exists;
    // Looked up afresh for each key, because the place calls before it may have inserted slots and
    // made an earlier insertion position stale.
    auto at = find(key, exists);
    const bool live = exists && at->second.live();
    place(at, exists, key,
          MapEntry{write.timestamp, write.version,
                   live ? MapEntryStatus::UPDATED : MapEntryStatus::ADDED},
          &value);
  }
  return code;
}

Datatype::ErrorCode MapImpl::remove(const Value& key, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  bool exists;
  auto at = find(key, exists);
  // Removing an absent or already removed key succeeds without storing an operation, and the
  // tombstone keeps its old timestamp.
  if (!exists || !at->second.live()) return code = Datatype::OK;
  const Write write = nextWrite();
  code = store<OperationMapRemove>(lock, key, write.timestamp);
  if (code != Datatype::OK) {
    Log::warn("[{}] {} failed to delete element whose key is '{}'", getClientNum(), getKey(),
              key.toString());
    return code;
  }
  // The slot stays in the map with its new timestamp, so that putRemote can refuse an older put
  // that arrives later.
  place(at, true, key, MapEntry{write.timestamp, write.version, MapEntryStatus::REMOVED}, nullptr);
  Log::trace("[{}] {} removed entry whose key is '{}'. executed by itself", getClientNum(),
             getKey(), key.toString());
  return code;
}

Datatype::ErrorCode MapImpl::removeAll(const std::vector<Value>& keys, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (liveCount_ == 0) return code = Datatype::OK;
  // The given keys in the map's order, each once: the live ones among them
  // are the targets, in key order.
  const std::set<Value, Value::Comparator> wanted(keys.begin(), keys.end());
  std::vector<Value> targets;
  for (const Value& key : wanted) {
    if (findLive(key) != slots_.end()) targets.push_back(key);
  }
  // When none of the keys is live the call succeeds and no operation is stored.
  if (targets.empty()) return code = Datatype::OK;
  const Write write = nextWrite();
  code = store<OperationMapRemoves>(lock, targets, write.timestamp);
  if (code != Datatype::OK) {
    Log::warn("[{}] {} failed to delete elements", getClientNum(), getKey());
    return code;
  }
  const MapEntry removed{write.timestamp, write.version, MapEntryStatus::REMOVED};
  // Each search finds its slot: the targets were live when collected, and the lock has been held
  // since.
  for (const Value& key : targets) place(slots_.find(Probe(key)), true, key, removed, nullptr);
  Log::trace("[{}] {} removed {} elements. executed by itself", getClientNum(), getKey(),
             targets.size());
  return code;
}

// Stores the same kind of operation as removeAll, naming the live keys one by one. A put from
// another replica under a key not named there is therefore unaffected.
Datatype::ErrorCode MapImpl::clear(Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (liveCount_ == 0) return code = Datatype::OK;
  std::vector<Value> targets;
  targets.reserve(liveCount_);
  for (const auto& [key, slot] : slots_) {
    if (slot.live()) targets.push_back(key);
  }
  const Write write = nextWrite();
  code = store<OperationMapRemoves>(lock, targets, write.timestamp);
  if (code != Datatype::OK) {
    Log::warn("[{}] {} failed to clear Map", getClientNum(), getKey());
    return code;
  }
  const MapEntry removed{write.timestamp, write.version, MapEntryStatus::REMOVED};
  // Writes the slots directly instead of through place, because both counters simply drop to zero
  // afterwards. Slots that were tombstones already keep their own timestamp and version.
  for (auto& [key, slot] : slots_) {
    if (!slot.live()) continue;
    slot.entry = removed;
    slot.value = Value();
  }
  liveCount_ = 0;
  contentSize_ = 0;
  Log::trace("[{}] {} removed {} elements. executed by itself", getClientNum(), getKey(),
             targets.size());
  return code;
}

// ---- Reads ------------------------------------------------------------------------------

std::shared_ptr<Value> MapImpl::get(const Value& key) const {
  // The caller gets a copy, which later writes to the map do not touch. Null means absent or
  // removed.
  Lock lock(mutex_);
  auto it = findLive(key);
  return it == slots_.end() ? nullptr : std::make_shared<Value>(it->second.value);
}

std::shared_ptr<Value> MapImpl::getWithVersion(const Value& key, long long& version) const {
  Lock lock(mutex_);
  auto it = findLive(key);
  // The version argument is left as it was when the key is not live.
  if (it == slots_.end()) return nullptr;
  version = it->second.entry.version;
  return std::make_shared<Value>(it->second.value);
}

bool MapImpl::containsKey(const Value& key) const {
  Lock lock(mutex_);
  return findLive(key) != slots_.end();
}

bool MapImpl::containsValue(const Value& value) const {
  Lock lock(mutex_);
  // Scans the slots in order, so the cost grows with tombstones as well as with live keys.
  for (const auto& entry : slots_) {
    if (entry.second.live() && entry.second.value == value) return true;
  }
  return false;
}

void MapImpl::forEach(const std::function<void(const Value&, const Value&)>& function) const {
  // The function may write to this datatype: the gate comes first.
  ChangeLock lock(*this);
  for (const auto& [key, slot] : slots_) {
    if (!slot.live()) continue;
    // Copies, because the function may put or remove the very key it is being shown, which would
    // change slot.value beneath a reference.
    const Value keyCopy = key;
    const Value valueCopy = slot.value;
    function(keyCopy, valueCopy);
  }
}

bool MapImpl::empty() const {
  Lock lock(mutex_);
  return liveCount_ == 0;
}

std::size_t MapImpl::size() const {
  Lock lock(mutex_);
  return liveCount_;
}

// Counts tombstones too, unlike size(). The difference between the two is the number of removed
// keys still kept.
std::size_t MapImpl::entryCount() const {
  Lock lock(mutex_);
  return slots_.size();
}

MapImpl::Entries MapImpl::getEntries() const {
  Lock lock(mutex_);
  Entries entries;
  // The slots are already in key order, so the end is the right hint for each insertion.
  // Tombstones are included.
  for (const auto& [key, slot] : slots_) entries.emplace_hint(entries.end(), key, slot.entry);
  return entries;
}

std::uint64_t MapImpl::getContentSize() const {
  Lock lock(mutex_);
  return contentSize_;
}

// Can be negative, since received writes are applied without a limit check.
long long MapImpl::getAvailableSpace() const {
  Lock lock(mutex_);
  return static_cast<long long>(Config::getMaxDatatypeSize()) -
         static_cast<long long>(contentSize_);
}

// On the same scale as the version kept with an entry, so a caller can remember this number and
// pass it later to isUpdated or getUpdatedEntries.
long long MapImpl::getVersion() const {
  return getOpId().getLamport();
}

// Searches tombstones as well, so a removal is reported through its status. For an entry of
// version 12, asking with 10 returns the status and asking with 12 returns NOT_UPDATED. NOT_FOUND
// means there is not even a tombstone.
int MapImpl::isUpdated(const Value& key, long long version) const {
  Lock lock(mutex_);
  auto slot = slots_.find(Probe(key));
  if (slot == slots_.end()) return NOT_FOUND;
  const MapEntry& entry = slot->second.entry;
  if (entry.version > version) return static_cast<int>(entry.status);
  return NOT_UPDATED;
}

std::vector<Value> MapImpl::getUpdatedEntries(long long version, bool includeOwn) const {
  Lock lock(mutex_);
  const int clientNum = getClientNum();
  std::vector<Value> keys;
  for (const auto& [key, slot] : slots_) {
    const MapEntry& entry = slot.entry;
    // Removed keys pass this test too, so a returned key may have no value when it is read.
    if (entry.version <= version) continue;
    // The last writer is recognised by the client number inside the entry's timestamp.
    if (!includeOwn && entry.timestamp.getClientNum() == clientNum) continue;
    keys.push_back(key);
  }
  return keys;
}

// Succeeds for a tombstone as well; on false the output entry is untouched.
bool MapImpl::getEntry(const Value& key, MapEntry& entry) const {
  Lock lock(mutex_);
  auto it = slots_.find(Probe(key));
  if (it == slots_.end()) return false;
  entry = it->second.entry;
  return true;
}

// ---- Received writes ----------------------------------------------------------------------

void MapImpl::putRemote(const Value& key, const Value& value, const Timestamp& t, long long version,
                        BaseUpdateParam* param) {
  Lock lock(mutex_);
  BaseMapUpdateParam* mapParam = mapParamOf(param);
  bool exists;
  auto at = find(key, exists);
  // Last writer wins: with an entry stamped later than t, or exactly at t, the put is dropped,
  // whether that entry is live or a tombstone.
  if (exists && !isNewer(t, at->second.entry.timestamp)) return;
  const bool live = exists && at->second.live();
  if (value.isNull()) {
    // Void means absent, as in a service snapshot: a removal as of t.
    if (!live && exists) {
      // Version and status stay, so isUpdated does not show a change to a key that was absent
      // before and still is.
      at->second.entry.timestamp = t;
      return;
    }
    // A key unknown here gets a tombstone without being recorded: nothing visible went away, but
    // an older put arriving later will now lose.
    if (live) record(mapParam, key, true);
    place(at, exists, key, MapEntry{t, version, MapEntryStatus::REMOVED}, nullptr);
    return;
  }
  record(mapParam, key, live);
  place(at, exists, key,
        MapEntry{t, version, live ? MapEntryStatus::UPDATED : MapEntryStatus::ADDED}, &value);
}

void MapImpl::removeRemote(const Value& key, const Timestamp& t, long long version,
                           BaseUpdateParam* param) {
  Lock lock(mutex_);
  auto at = slots_.find(Probe(key));
  if (at == slots_.end()) {
    Log::error(
        "[{}] {} seems to be corrupted. Removing element that does not have Timestamp. executed "
        "by other client.",
        getClientNum(), getKey());
    return;
  }
  // A removal that is older than the entry, or equal to it, loses, so a newer put survives a late
  // removal.
  if (!isNewer(t, at->second.entry.timestamp)) return;
  if (!at->second.live()) {
    Log::trace(
        "[{}] {} could not remove entry whose key is '{}' because it does not exist. executed by "
        "other client",
        getClientNum(), getKey(), key.toString());
    // Nothing visible changes, but the newer removal is what later puts
    // must beat.
    at->second.entry.timestamp = t;
    return;
  }
  record(mapParamOf(param), key, true);
  place(at, true, key, MapEntry{t, version, MapEntryStatus::REMOVED}, nullptr);
  Log::trace("[{}] {} removed entry whose key is '{}'. executed by other client", getClientNum(),
             getKey(), key.toString());
}

// Turns the flags gathered by record into one report per key, by comparing them with the state at
// the end of the reply. Must run after the reply's writes are applied, since liveness is read now.
void MapImpl::finalizeParam(BaseUpdateParam* param) {
  BaseMapUpdateParam* mapParam = mapParamOf(param);
  if (!mapParam) return;
  Lock lock(mutex_);
  BaseMapUpdateParam::ExistedBefore recorded;
  // Emptying the param's own map means that a second call does not repeat the reports, and that
  // the next reply records from a clean start.
  recorded.swap(mapParam->getExistedBefore());
  for (const auto& [key, existed] : recorded) {
    const bool live = findLive(key) != slots_.end();
    // Added and removed again within the same reply: there was nothing to see before and there is
    // nothing now.
    if (!existed && !live) continue;
    // At this point not existed implies live, so it means ADDED. A key that existed is UPDATED if
    // it is still live and REMOVED if not.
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
             liveCount_, slots_.size());
  // The two forms are not interchangeable. The service form has timestamp, key and value per item
  // and is merged with the current slots; the local form also has version and status and replaces
  // them, without recording changes in param. Both helpers rely on the lock taken above.
  if (fromService) {
    applyServiceSnapshot(snapshot, param);
  } else {
    restoreSnapshot(snapshot);
  }
}

std::vector<char> MapImpl::doPackSnapshot() const {
  Lock lock(mutex_);
  Packer packer;
  // The count covers tombstones, which are written out too, so that older puts still lose after a
  // restore. The field order below must match the reads in restoreSnapshot.
  packer.writeInt(static_cast<std::int32_t>(slots_.size()));
  for (const auto& [key, slot] : slots_) {
    key.encode(packer);
    packer.writeTimestamp(slot.entry.timestamp);
    packer.writeLong(slot.entry.version);
    packer.writeByte(static_cast<std::int8_t>(slot.entry.status));
    slot.value.encode(packer);  // void for a tombstone
  }
  return packer.finish();
}

void MapImpl::restoreSnapshot(const std::vector<char>& snapshot) {
  Unpacker unpacker(snapshot);
  // Built up in locals and swapped in at the end, so an exception while decoding leaves the
  // present map and its counters untouched.
  Slots slots;
  std::size_t live = 0;
  std::uint64_t contentSize = 0;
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
    } else if (status == MapEntryStatus::REMOVED) {
      status = MapEntryStatus::UPDATED;
    }
    // Written in key order, so the end is the place. A key that does not
    // come after the last one is damage or a repeat: it is looked up, and a
    // repeated key takes the later record (giving back what the earlier one
    // counted).
    const MapEntry entry{timestamp, version, status};
    // Counted before a repeat is looked for; the repeat branch then takes the earlier record off.
    // A key seen with size 10 and then size 4 goes 10, 14, 4, and live goes 1, 2, 1.
    if (!value.isNull()) {
      ++live;
      contentSize += sizeOf(value);
    }
    auto at = slots.end();
    if (!slots.empty()) {
      const Probe probe(key);
      // True when the new key is not above the last one. In a snapshot written in order it stays
      // false, and the lookup is skipped.
      if (!SlotOrder()(std::prev(slots.end())->first, probe)) {
        at = slots.lower_bound(probe);
        // Equal keys: the slot is overwritten in place. Otherwise the key was merely out of order,
        // and lower_bound has given the position for the insertion below.
        if (at != slots.end() && !SlotOrder()(probe, at->first)) {
          Slot& slot = at->second;
          if (slot.live()) {
            --live;
            contentSize -= sizeOf(slot.value);
          }
          slot.entry = entry;
          slot.value = std::move(value);
          continue;
        }
      }
    }
    slots.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                       std::forward_as_tuple(entry, std::move(value)));
  }
  slots_.swap(slots);
  liveCount_ = live;
  contentSize_ = contentSize;
  Log::trace("[{}] {} has restored snapshot. current size : {}/{}", getClientNum(), getKey(),
             liveCount_, slots_.size());
}

void MapImpl::applyServiceSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param) {
  struct Item {
    Timestamp timestamp;
    Value key;
    Value value;
  };
  // The whole snapshot is decoded before slots_ is touched, so damaged input throws with the map
  // still intact.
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
  Slots old;
  // The slots are rebuilt from nothing. Keys the snapshot names are erased from old as they are
  // handled, so what remains in old afterwards is exactly the keys it does not name.
  old.swap(slots_);
  liveCount_ = 0;
  contentSize_ = 0;
  // Entries changed by the snapshot take the current Lamport number as their version, so callers
  // asking with a lower version see them as updated.
  const long long lamport = getOpId().getLamport();
  const Timestamp minimal = Timestamp::minTimestamp();

  for (const Item& item : items) {
    const Value& key = item.key;
    const Timestamp& t = item.timestamp;
    auto oldSlot = old.find(Probe(key));
    const bool hasEntry = oldSlot != old.end();
    const bool live = hasEntry && oldSlot->second.live();
    const bool present = !item.value.isNull();

    // Stands unchanged in two cases: a void item for a key unknown here, and a void item for a
    // live key.
    MapEntry entry{t, lamport, MapEntryStatus::REMOVED};
    Value kept;  // the value afterwards, when present
    bool hasValue = false;
    if (!live) {
      // The service's value is taken even over a tombstone, without comparing timestamps.
      if (present) {
        entry.status = MapEntryStatus::ADDED;
        kept = item.value;
        hasValue = true;
        record(mapParam, key, false);
      } else if (hasEntry) {
        // A tombstone stays, moved forward to a newer removal.
        entry = oldSlot->second.entry;
        if (isNewer(t, entry.timestamp)) entry.timestamp = t;
      }
    } else if (!present) {
      // A live key whose item is void is removed without a timestamp comparison, and its tombstone
      // takes the item's time.
      record(mapParam, key, true);
    } else if (isNewer(t, oldSlot->second.entry.timestamp)) {
      entry.status = MapEntryStatus::UPDATED;
      kept = item.value;
      hasValue = true;
      record(mapParam, key, true);
    } else {
      // The entry here is as new as the snapshot's or newer, so value, timestamp and version stay.
      // Nothing is recorded, and so this item causes no report.
      entry = oldSlot->second.entry;
      kept = std::move(oldSlot->second.value);
      hasValue = true;
    }
    // Must come after the last use of oldSlot, which the erase invalidates.
    if (hasEntry) old.erase(oldSlot);
    bool exists;
    auto at = find(key, exists);
    place(at, exists, key, entry, hasValue ? &kept : nullptr);
  }

  // Keys the snapshot does not name. Tombstones stay. Live keys are gone at
  // the service; their tombstones take the minimal time, so that this
  // replica's own unsent puts, replayed next, still win here as they will
  // everywhere else.
  const MapEntry gone{minimal, lamport, MapEntryStatus::REMOVED};
  for (auto& [key, slot] : old) {
    if (slot.live()) {
      record(mapParam, key, true);
      slot.entry = gone;
      slot.value = Value();
    }
    // These keys are not in slots_ yet, so this inserts. Only tombstones arrive here, which is why
    // liveCount_ and contentSize_ need no change.
    slots_.insert_or_assign(key, std::move(slot));
  }
  Log::trace("[{}] {} has applied snapshot. current size : {}/{}", getClientNum(), getKey(),
             liveCount_, slots_.size());
}

// ---- Compaction and text ----------------------------------------------------------------------

bool MapImpl::compact(long long version) {
  Lock lock(mutex_);
  // In any other state nothing is erased and the caller gets false.
  if (getState() != ExtendedState::ATTACHED) return false;
  const int epochLimit = getEpochToBeCompacted();
  std::size_t erased = 0;
  for (auto it = slots_.begin(); it != slots_.end();) {
    const MapEntry& entry = it->second.entry;
    // Erasing a tombstone forgets its timestamp, and putRemote would then accept an older put as a
    // new key. So three things must hold: the epoch is within the limit, the key is removed, and
    // the version is not above the given one. With version 20 given, a tombstone of version 21
    // stays.
    if (static_cast<int>(entry.timestamp.getEpoch()) <= epochLimit && !it->second.live() &&
        entry.version <= version) {
      // erase returns the following slot, so the iterator is advanced here and must not be
      // incremented as well.
      it = slots_.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  // Called even when no tombstone was erased; its result is what the caller gets.
  const bool stored = updateDatatype();
  if (stored) {
    Log::debug(
        "[{}] {} performed compaction. cleaned up {} elements. {} entries are live out of {}",
        getClientNum(), getKey(), erased, liveCount_, slots_.size());
  } else {
    Log::debug("[{}] {} failed to perform compaction", getClientNum(), getKey());
  }
  return stored;
}

std::string MapImpl::doToString(const char* indent, bool verbose) const {
  Lock lock(mutex_);
  // Live keys come first, then slots including tombstones: two live keys and one removed read
  // "Size : 2/3".
  std::string text =
      fmt::format("Size : {}/{}\nContentSize : {}", liveCount_, slots_.size(), contentSize_);
  if (!verbose) return text;
  // A null indent is taken as no indent.
  const std::string prefix = indent ? indent : "";
  text += "\n" + prefix + "Entries : [";
  for (const auto& [key, slot] : slots_) {
    if (!slot.live()) continue;
    text += prefix + "\t[" + key.toString() + ", " + slot.value.toString() + "]\n";
  }
  text += prefix + "]";
  return text;
}

}  // namespace tesslet
