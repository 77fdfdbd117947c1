// MapImpl: the engine object and in-memory replica of a map (BaseMap). It
// keeps the live values and one MapEntry (timestamp, version, status) per key
// ever written here and not compacted, live keys and tombstones alike; local
// writes pass the engine's write path as the four map operations, received
// ones go through putRemote / removeRemote, last writer wins by timestamp.
//
// Invariants: every live key's entry has status ADDED or UPDATED; an entry
// without a value is a tombstone (REMOVED); liveCount_ counts the live keys
// and contentSize_ is the sum of Value::size over their values. Every entry's timestamp is the
// newest of all writes of its key applied here, removals included, so that
// replicas applying the same operations in one service order agree.
//
// Snapshot bytes (doPackSnapshot, setSnapshot with fromService false):
//   Int count; per entry in key order: Value key, Timestamp, Long version,
//   Byte status, Value value (the void value for a tombstone)
// Service snapshot (setSnapshot with fromService true):
//   Int count; per item: Timestamp, Value key, Value value (void: removed)
// Both are decoded whole before the replica changes.
//
// Locking: every member takes the datatype's recursive lock; writes hold it
// as a TaskLock from the size check to the last change.
#pragma once

#include <tesslet/BaseMap.h>
#include <tesslet/Value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Logger.h"
#include "core/Timestamp.h"
#include "engine/DatatypeImpl.h"

namespace tesslet {

struct MapEntry {
  Timestamp timestamp;
  long long version;
  MapEntryStatus status;
};

class MapImpl : public DatatypeImpl {
 public:
  using Entries = std::map<Value, MapEntry, Value::Comparator>;

  // isUpdated's answers beyond the three statuses.
  static constexpr int NOT_UPDATED = 3;
  static constexpr int NOT_FOUND = 4;

  MapImpl(const std::string& key, Datatype* publicHandle);

  int getTypeNum() const override;
  std::string getTypeAsString() const override;
  void setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param,
                   bool fromService) override;
  void finalizeParam(BaseUpdateParam* param) override;
  std::vector<char> doPackSnapshot() const override;
  std::string doToString(const char* indent, bool verbose) const override;

  // ---- Local writes: the write path's code (also in code) -------------------
  Datatype::ErrorCode put(const Value& key, const Value& value, Datatype::ErrorCode& code);
  Datatype::ErrorCode putAll(const std::map<Value, Value>& entries, Datatype::ErrorCode& code);
  Datatype::ErrorCode remove(const Value& key, Datatype::ErrorCode& code);
  Datatype::ErrorCode removeAll(const std::vector<Value>& keys, Datatype::ErrorCode& code);
  Datatype::ErrorCode clear(Datatype::ErrorCode& code);

  // ---- Reads ------------------------------------------------------------------
  std::shared_ptr<Value> get(const Value& key) const;
  std::shared_ptr<Value> getWithVersion(const Value& key, long long& version) const;
  bool containsKey(const Value& key) const;
  bool containsValue(const Value& value) const;
  void forEach(const std::function<void(const Value&, const Value&)>& function) const;
  bool empty() const;
  std::size_t size() const;
  std::uint64_t getContentSize() const;
  long long getAvailableSpace() const;
  long long getVersion() const;
  // The entry's status when its version is above version, NOT_UPDATED when
  // not, NOT_FOUND without an entry.
  int isUpdated(const Value& key, long long version) const;
  std::vector<Value> getUpdatedEntries(long long version, bool includeOwn) const;
  // The entry of a key (live or tombstone); false when there is none.
  bool getEntry(const Value& key, MapEntry& entry) const;
  std::size_t entryCount() const;
  // A copy of every entry, live keys and tombstones.
  Entries getEntries() const;

  // Drops old tombstones (see BaseMap::performCompaction).
  bool compact(long long version);

  // ---- Received writes (the caller holds the lock) -----------------------------
  // param may be null or a parameter of another kind (then nothing is
  // recorded). A void value removes the key as of t, like a void item of a
  // service snapshot.
  void putRemote(const Value& key, const Value& value, const Timestamp& t, long long version,
                 BaseUpdateParam* param);
  void removeRemote(const Value& key, const Timestamp& t, long long version,
                    BaseUpdateParam* param);

 private:
  struct Write;

  // The next write's timestamp and version, under the task lock.
  Write nextWrite() const;
  void restoreSnapshot(const std::vector<char>& snapshot);
  void applyServiceSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param);
  // One record per key ever written here and not compacted: its entry and,
  // while the key is live, its value (void for a tombstone; a live value is
  // never void, since a void put is refused and a void received value
  // removes). One tree for both, so a write finds its key once.
  struct Slot {
    Slot() = default;
    Slot(const MapEntry& entry, Value&& value) : entry(entry), value(std::move(value)) {}
    MapEntry entry{Timestamp::minTimestamp(), 0, MapEntryStatus::REMOVED};
    Value value;
    bool live() const { return !value.isNull(); }
  };
  // A slot's key: the Value and, for a string, its first 16 bytes packed
  // big-endian (zero after its end), so that most comparisons in the tree
  // are two integer compares and do not visit the string's heap object.
  // Ordered exactly as Value::Comparator orders the keys: kind first, and
  // strings by unsigned bytes, a string before any longer one it begins.
  struct Prefix {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool string = false;
    explicit Prefix(const Value& value);
  };
  struct SlotKey : Value {
    SlotKey(const Value& value) : Value(value), prefix(*this) {}  // NOLINT: converts
    SlotKey(Value&& value) : Value(std::move(value)), prefix(*this) {}  // NOLINT: converts
    Prefix prefix;
  };
  // A key looked up: the Value and its prefix, made once per lookup.
  struct Probe {
    explicit Probe(const Value& value) : value(value), prefix(value) {}
    const Value& value;
    Prefix prefix;
  };
  struct SlotOrder {
    using is_transparent = void;
    static int compare(const Value& a, const Prefix& pa, const Value& b, const Prefix& pb);
    bool operator()(const SlotKey& a, const SlotKey& b) const {
      return compare(a, a.prefix, b, b.prefix) < 0;
    }
    bool operator()(const SlotKey& a, const Probe& b) const {
      return compare(a, a.prefix, b.value, b.prefix) < 0;
    }
    bool operator()(const Probe& a, const SlotKey& b) const {
      return compare(a.value, a.prefix, b, b.prefix) < 0;
    }
  };
  using Slots = std::map<SlotKey, Slot, SlotOrder>;

  // The slot of key becomes entry and *value (none: a tombstone), keeping
  // contentSize_ and liveCount_ right. at is the slot when it exists, else
  // the insertion hint (lower_bound) for key.
  void place(Slots::iterator at, bool exists, const Value& key, const MapEntry& entry,
             const Value* value);
  // lower_bound and whether it is key's own slot.
  Slots::iterator find(const Value& key, bool& exists);
  Slots::const_iterator findLive(const Value& key) const;

  Slots slots_;
  std::size_t liveCount_ = 0;
  std::uint64_t contentSize_ = 0;
};

TESSLET_LOGGER_NAME(MapImpl, "Map");

}  // namespace tesslet
