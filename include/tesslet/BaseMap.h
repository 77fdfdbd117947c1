// BaseMap: a replicated map from Value keys to Value values that many clients
// write at the same time. Conflicts are settled per key, last writer wins:
// every key carries the logical timestamp of the write that set its current
// state, and a received write changes the key only when it is strictly newer.
// A removal leaves a tombstone with its timestamp, so that an older write
// arriving later cannot bring the key back. Every entry also has a version
// (the replica's Lamport counter when the change was applied here), from
// which getUpdatedEntries tells what changed since a version seen before.
//
// Writes return a Datatype::ErrorCode (also stored in the out argument): OK,
// INVALID_ARGUMENT for a void value (a void value cannot be told from a
// removal), DATATYPE_SIZE_EXCEEDED when the live values would grow past
// Config::getMaxDatatypeSize(), or what the write path answers
// (NO_WRITE_PERMISSION, NOT_APPLICABLE, OPERATION_LIMIT_EXCEEDED,
// DATABASE_ERROR). A refused write changes nothing.
//
// Only the typed classes of <tesslet/Map.h> are made; BaseMap is what an
// application holds them as. Every call takes the datatype's lock, so a map
// may be used from any thread; forEach holds it for the whole walk.
//
// Update reports: after a sync reply changed keys, the update callback's
// parameter (derived from BaseMapUpdateParam) receives one reportEntry per
// changed key with its status (ADDED, UPDATED or REMOVED). MapUpdateParam is
// such a parameter that keeps the reports; setUpdateCallback(function)
// registers one.
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/DatatypeCallbacks.h>
#include <tesslet/Export.h>
#include <tesslet/Value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tesslet {

class DatatypeReplayer;
class TessletClient;
class MapImpl;
class BaseMap;

// How a key last changed (also the status byte of stored entries).
enum class MapEntryStatus : std::int32_t {
  ADDED = 0,    // became live, having been absent or removed
  UPDATED = 1,  // a live key got a new value
  REMOVED = 2,  // removed; the entry is a tombstone
};

// The update parameter every map update callback must create (the map's
// operations fill it while a sync reply is applied). Derive from it and
// implement reportEntry, or use MapUpdateParam.
class TESSLET_EXPORT BaseMapUpdateParam : public BaseUpdateParam {
 public:
  using ExistedBefore = std::map<Value, bool, Value::Comparator>;

  BaseMapUpdateParam();
  ~BaseMapUpdateParam() override;

  // One report per key a reply changed; status is a MapEntryStatus value.
  // Called under the map's lock: read the map if needed, do not change it.
  virtual void reportEntry(const Value& key, int status) = 0;

  // Library-internal: for each key the reply changed, whether it was live
  // before its first change in that reply.
  ExistedBefore& getExistedBefore() { return existedBefore_; }

 private:
  ExistedBefore existedBefore_;
};

// A map update parameter that keeps the reports, in the order made (key
// order).
class TESSLET_EXPORT MapUpdateParam : public BaseMapUpdateParam {
 public:
  explicit MapUpdateParam(std::shared_ptr<Datatype> datatype);
  ~MapUpdateParam() override;

  void reportEntry(const Value& key, int status) override;

  // The map; empty if the datatype is not one.
  std::shared_ptr<BaseMap> getDatatype() const;
  const std::vector<std::pair<Value, MapEntryStatus>>& getEntries() const { return entries_; }

 private:
  std::shared_ptr<Datatype> datatype_;
  std::vector<std::pair<Value, MapEntryStatus>> entries_;
};

class TESSLET_EXPORT BaseMap : public Datatype {
 public:
  static constexpr int TYPE_NUM = 5;

  // The client's map of the key with these key and value type codes (see
  // Value: 9 for any Value), made and stored when the client has none: one
  // of the typed classes of <tesslet/Map.h>, a Map<K, std::string> for Time
  // values (7). Codes as TessletClient::getDatatype gives them; an empty
  // client handle gives INVALID_ARGUMENT and none. Key and value types with
  // no typed class throw UnregisteredDatatypeException.
  static std::shared_ptr<BaseMap> getInstance(const std::shared_ptr<TessletClient>& client,
                                              const std::string& key, std::int8_t keyType,
                                              std::int8_t valueType,
                                              Datatype::ErrorCode& errorCode);
  // A replayer over the client's stored map of the key with these types;
  // none without a client or such a map.
  static std::shared_ptr<DatatypeReplayer> getReplayer(const std::shared_ptr<TessletClient>& client,
                                                       const std::string& key, std::int8_t keyType,
                                                       std::int8_t valueType);

  // Abstract: only the typed Map classes are made.
  ~BaseMap() override = 0;

  Datatype::ErrorCode put(const Value& key, const Value& value);
  Datatype::ErrorCode put(const Value& key, const Value& value, Datatype::ErrorCode& code);
  // One operation for all entries; refused whole when the running size
  // passes the limit after any entry.
  Datatype::ErrorCode putAll(const std::map<Value, Value>& entries);
  Datatype::ErrorCode putAll(const std::map<Value, Value>& entries, Datatype::ErrorCode& code);
  // Removing a key that is not live is OK and stores nothing.
  using Datatype::remove;  // remove() removes the whole datatype
  Datatype::ErrorCode remove(const Value& key);
  Datatype::ErrorCode remove(const Value& key, Datatype::ErrorCode& code);
  // Removes the live keys among `keys` (each once) in one operation.
  Datatype::ErrorCode removeAll(const std::vector<Value>& keys);
  Datatype::ErrorCode removeAll(const std::vector<Value>& keys, Datatype::ErrorCode& code);
  Datatype::ErrorCode clear();
  Datatype::ErrorCode clear(Datatype::ErrorCode& code);

  // A copy of the key's value; empty when the key is not live.
  std::shared_ptr<Value> get(const Value& key) const;
  // As get; when the key is live, version receives its entry's version
  // (otherwise it is left as it was).
  std::shared_ptr<Value> getWithVersion(const Value& key, long long& version) const;
  bool containsKey(const Value& key) const;
  // A linear walk over the live values.
  bool containsValue(const Value& value) const;
  // Calls function once per live key in key order, under the map's lock:
  // it may read this map but must not change it, and it may ask the client
  // for datatypes (the classes' getInstance, TessletClient::getDatatype).
  // It must not use another datatype or call the client's other operations
  // (sync, hasUpdate, open, close, the setters; see TessletClient): they
  // may wait for this map, which stays locked until the walk ends. An empty
  // function throws std::bad_function_call at the first live key.
  void forEach(const std::function<void(const Value& key, const Value& value)>& function) const;

  bool empty() const;
  std::size_t size() const;
  // The sum of the sizes of the live values (keys do not count).
  std::uint64_t getContentSize() const;
  // The configured maximum datatype size minus the content size; negative
  // when received writes have taken the map past the limit.
  long long getAvailableSpace() const;
  // The replica's current Lamport counter.
  long long getVersion() const;
  // True when the key's entry (live or tombstone) is newer than version.
  bool isUpdated(const Value& key, long long version) const;
  // Keys (live or tombstones) whose entry version is above version, in key
  // order; includeOwn false leaves out keys last written by this client.
  std::vector<Value> getUpdatedEntries(long long version, bool includeOwn) const;
  // Drops tombstones at least four epochs old whose version is at most
  // version, then stores the map. Only when attached; false otherwise or
  // when storing fails (the tombstones stay dropped in memory then).
  bool performCompaction(long long version);

  using Datatype::setUpdateCallback;
  // Registers an update callback whose parameter is a MapUpdateParam; an
  // empty function clears the update callback.
  void setUpdateCallback(std::function<void(std::shared_ptr<MapUpdateParam>)> callback);

 protected:
  // A map for the key with no entries, in the UNDEFINED state.
  explicit BaseMap(const std::string& key);

  MapImpl* mapImpl() const { return mapImpl_; }

 private:
  MapImpl* mapImpl_;  // the engine object the base owns
};

}  // namespace tesslet
