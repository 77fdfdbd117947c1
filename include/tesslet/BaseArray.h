// BaseArray: a replicated row of a fixed number of slots (1 to 1024), each
// holding one Value. Every slot is its own register: concurrent writes to
// one slot on different replicas are settled by last writer wins (the newer
// logical timestamp, the higher client number on a tie), and writes to
// different slots never interfere. The number of slots is fixed when the
// array is made.
//
// An array is made as one of the typed classes Array<T> (tesslet/Array.h);
// this base holds everything they share. The value type T is recorded, not
// enforced: any Value may be written to a slot.
//
// Every access to a slot checks the index: outside 0..size()-1 it throws
// std::out_of_range with the message "Range: 0 ~ <size>" and nothing
// changes. Writes report the write path's result (Datatype::ErrorCode)
// through their out parameter; a refused write leaves the slot unchanged.
// An array made directly (not through a client) has no storage: every write
// stays in memory. Safe from any thread; forEach runs its function under the
// datatype's lock, so the function must not wait for another thread that
// uses this array (see forEach for what it may call).
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/Export.h>
#include <tesslet/Value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tesslet {

class DatatypeReplayer;
class TessletClient;
class ArrayImpl;

class TESSLET_EXPORT BaseArray : public Datatype {
 public:
  static constexpr int TYPE_NUM = 4;
  static constexpr std::uint64_t MIN_SIZE = 1;
  static constexpr std::uint64_t MAX_SIZE = 1024;

  // Whether an array may have this many slots (1 to 1024); asking a client
  // for an array of any other size is refused with INVALID_ARGUMENT.
  static bool isValidSize(std::uint64_t size);

  // The client's array of the key with this value type code (see Value: 9
  // for any Value) and size, made and stored when the client has none. A
  // size outside 1 to 1024 gives INVALID_ARGUMENT and none, with nothing
  // made; otherwise codes as TessletClient::getDatatype gives them (an array
  // of the key with another size is a TYPE_MISMATCH); an empty client handle
  // gives INVALID_ARGUMENT and none.
  static std::shared_ptr<BaseArray> getInstance(const std::shared_ptr<TessletClient>& client,
                                                const std::string& key, std::int8_t valueType,
                                                std::uint64_t size,
                                                Datatype::ErrorCode& errorCode);
  // A replayer over the client's stored array of the key with this value
  // type and size (not checked here); none without a client or such an array.
  static std::shared_ptr<DatatypeReplayer> getReplayer(const std::shared_ptr<TessletClient>& client,
                                                       const std::string& key,
                                                       std::int8_t valueType, std::uint64_t size);

  // An array of size void slots, in the UNDEFINED state. valueType is a value
  // type code (9 for any Value). Throws IllegalArgumentException for a size
  // outside 1 to 1024.
  BaseArray(const std::string& key, std::int8_t valueType, std::uint64_t size);
  ~BaseArray() override;

  // The number of slots; never changes.
  std::uint64_t size() const;
  // The sum of the slots' value sizes (Value::size).
  long long getContentSize() const;
  // Config::getMaxDatatypeSize() minus getContentSize().
  long long getAvailableSpace() const;

  // DATATYPE_SIZE_EXCEEDED when the content would pass
  // Config::getMaxDatatypeSize(); otherwise the write path's result.
  void set(int index, const Value& value, Datatype::ErrorCode& code);
  void set(int index, Value&& value, Datatype::ErrorCode& code);
  // A copy of the slot's value (void until the slot is first written).
  Value operator[](int index) const;
  Value get(int index) const;
  // Calls fn with each slot's value, from slot 0 up, under the array's lock.
  // fn may use this array and ask the client for datatypes (the classes'
  // getInstance, TessletClient::getDatatype). It must not use another
  // datatype or call the client's other operations (sync, hasUpdate, open,
  // close, the setters; see TessletClient): they may wait for this array,
  // which stays locked until the walk ends.
  void forEach(const std::function<void(const Value&)>& fn) const;

 private:
  ArrayImpl* arrayImpl_;  // the engine object the base owns
};

}  // namespace tesslet
