// BaseList: a replicated ordered list of Values that many clients insert
// into and remove from at the same time. Every replica that has applied the
// same changes holds the same elements in the same order: concurrent
// insertions at one place are ordered newest first, and a removed element
// stays behind as a hidden marker so that insertions made next to it
// elsewhere still find their place.
//
// Positions count live elements only, from 0. Writes report the result of
// the write path in `code` (Datatype::ErrorCode): OK, or why nothing changed
// (DATATYPE_SIZE_EXCEEDED, NO_WRITE_PERMISSION, NOT_APPLICABLE,
// OPERATION_LIMIT_EXCEEDED, DATABASE_ERROR; INVALID_ARGUMENT for an insert
// position outside 0..size()). pushAll, popAll and clear are one change each,
// however many elements they touch.
//
// Made directly (not through a client) a list has no storage: every write
// stays in memory. Obtain lists of a client through their typed class
// List<T> (tesslet/List.h). Safe from any thread: every call holds the
// list's lock; forEach runs its function under it (the lock is recursive, so
// the function may use the same list; see forEach for what else it may do).
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/Export.h>
#include <tesslet/Value.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace tesslet {

class DatatypeReplayer;
class TessletClient;
class ListImpl;

class TESSLET_EXPORT BaseList : public Datatype {
 public:
  static constexpr int TYPE_NUM = 6;

  // The client's list of the key with this value type code (see Value: 9
  // for any Value), made and stored when the client has none. Codes as
  // TessletClient::getDatatype gives them; an empty client handle gives
  // INVALID_ARGUMENT and none.
  static std::shared_ptr<BaseList> getInstance(const std::shared_ptr<TessletClient>& client,
                                               const std::string& key, std::int8_t valueType,
                                               Datatype::ErrorCode& errorCode);
  // A replayer over the client's stored list of the key with this value
  // type; none without a client or such a list.
  static std::shared_ptr<DatatypeReplayer> getReplayer(const std::shared_ptr<TessletClient>& client,
                                                       const std::string& key,
                                                       std::int8_t valueType);

  // An empty list for the key, in the UNDEFINED state.
  explicit BaseList(const std::string& key);
  ~BaseList() override = 0;

  bool empty() const;
  std::uint64_t size() const;
  // The summed sizes of the live values.
  std::int64_t getContentSize() const;
  // The configured maximum datatype size minus getContentSize().
  std::int64_t getAvailableSpace() const;
  // Copies; a void Value when there is no such element (get also logs a
  // warning for a position outside 0..size()-1).
  Value front() const;
  Value back() const;
  Value get(int index) const;
  // Calls fn with each live value, first to last, under the list's lock. fn
  // may use this list and ask the client for datatypes (the classes'
  // getInstance, TessletClient::getDatatype). It must not use another
  // datatype or call the client's other operations (sync, hasUpdate, open,
  // close, the setters; see TessletClient): they may wait for this list,
  // which stays locked until the walk ends.
  void forEach(std::function<void(const Value&)> fn) const;
  bool contains(const Value& value) const;
  // True for an empty list of values.
  bool containsAll(const std::list<Value>& values) const;
  // The same live values in the same order.
  bool equals(const BaseList& other) const;

  void insert(int index, const Value& value, Datatype::ErrorCode& code);
  void pushFront(const Value& value, Datatype::ErrorCode& code);
  void pushBack(const Value& value, Datatype::ErrorCode& code);
  void pushAll(const std::list<Value>& values, Datatype::ErrorCode& code);
  // The removed value; a void Value (nothing stored, code untouched) when the
  // list is empty.
  Value popFront(Datatype::ErrorCode& code);
  Value popBack(Datatype::ErrorCode& code);
  // Removes every element equal to one of the values; no match: nothing
  // stored, code untouched.
  void popAll(const std::list<Value>& values, Datatype::ErrorCode& code);
  // Removes every element; an empty list stores nothing, code untouched.
  void clear(Datatype::ErrorCode& code);

 private:
  ListImpl* listImpl_;  // the engine object the base owns
};

}  // namespace tesslet
