// getInstance and getReplayer of every datatype class: each refuses an empty
// client handle, turns its arguments into the class's type number and type
// descriptor, asks the client (which checks the key and hands the request to
// its datatype manager) and gives back what the client returns as the class.
#include <tesslet/BaseArray.h>
#include <tesslet/BaseList.h>
#include <tesslet/BaseMap.h>
#include <tesslet/BaseVariable.h>
#include <tesslet/DatatypeReplayer.h>
#include <tesslet/IntCounter.h>
#include <tesslet/RealCounter.h>
#include <tesslet/TessletClient.h>

#include <memory>
#include <string>

#include "engine/TypeInfo.h"

namespace tesslet {

namespace {

// Two templates do the work for all the datatype classes: instanceOf obtains a typed handle and
// reports through errorCode, replayerOf obtains a replayer and has only its result to report with.
// T supplies the type number and, for instances, the target of the cast. The member functions add
// the TypeInfo: empty for counters, the value type for lists and variables, key and value types
// for maps, value type and size for arrays. BaseArray::getInstance alone makes a check of its own
// first, on the size.
template <typename T>
std::shared_ptr<T> instanceOf(const std::shared_ptr<TessletClient>& client, const std::string& key,
                              const TypeInfo& typeInfo, Datatype::ErrorCode& errorCode) {
  if (!client) {
    // With no client there is nobody else to fill errorCode, so it is set here before returning.
    errorCode = Datatype::INVALID_ARGUMENT;
    return nullptr;
  }
  const std::shared_ptr<Datatype> datatype =
      client->getDatatype(key, T::TYPE_NUM, typeInfo, errorCode);
  // The cast shares ownership with datatype. An empty datatype gives an empty result, and
  // errorCode then stays as the client left it.
  std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(datatype);
  // The manager matched the type number, so this cannot miss; if it ever
  // did, the caller must not take an empty handle for success.
  if (datatype && !typed) errorCode = Datatype::TYPE_MISMATCH;
  return typed;
}

// There is no errorCode parameter, so an empty client shows only as an empty result, and a caller
// cannot tell from it alone which step refused.
template <typename T>
std::shared_ptr<DatatypeReplayer> replayerOf(const std::shared_ptr<TessletClient>& client,
                                             const std::string& key, const TypeInfo& typeInfo) {
  if (!client) return nullptr;
  return client->getDatatypeReplayer(key, T::TYPE_NUM, typeInfo);
}

}  // namespace

// A counter has no element type to describe, hence the default TypeInfo. What separates this
// request from one for a RealCounter is the TYPE_NUM taken from the template argument.
std::shared_ptr<IntCounter> IntCounter::getInstance(const std::shared_ptr<TessletClient>& client,
                                                    const std::string& key,
                                                    Datatype::ErrorCode& errorCode) {
  return instanceOf<IntCounter>(client, key, TypeInfo(), errorCode);
}

std::shared_ptr<DatatypeReplayer> IntCounter::getReplayer(
    const std::shared_ptr<TessletClient>& client, const std::string& key) {
  return replayerOf<IntCounter>(client, key, TypeInfo());
}

std::shared_ptr<RealCounter> RealCounter::getInstance(const std::shared_ptr<TessletClient>& client,
                                                      const std::string& key,
                                                      Datatype::ErrorCode& errorCode) {
  return instanceOf<RealCounter>(client, key, TypeInfo(), errorCode);
}

std::shared_ptr<DatatypeReplayer> RealCounter::getReplayer(
    const std::shared_ptr<TessletClient>& client, const std::string& key) {
  return replayerOf<RealCounter>(client, key, TypeInfo());
}

// The key type goes first in the descriptor, then the value type. Both are std::int8_t, so
// swapping them would still compile but describe a different map.
std::shared_ptr<BaseMap> BaseMap::getInstance(const std::shared_ptr<TessletClient>& client,
                                              const std::string& key, std::int8_t keyType,
                                              std::int8_t valueType,
                                              Datatype::ErrorCode& errorCode) {
  return instanceOf<BaseMap>(client, key, TypeInfo(keyType, valueType), errorCode);
}

std::shared_ptr<DatatypeReplayer> BaseMap::getReplayer(const std::shared_ptr<TessletClient>& client,
                                                       const std::string& key, std::int8_t keyType,
                                                       std::int8_t valueType) {
  return replayerOf<BaseMap>(client, key, TypeInfo(keyType, valueType));
}

std::shared_ptr<BaseList> BaseList::getInstance(const std::shared_ptr<TessletClient>& client,
                                                const std::string& key, std::int8_t valueType,
                                                Datatype::ErrorCode& errorCode) {
  return instanceOf<BaseList>(client, key, TypeInfo(valueType), errorCode);
}

std::shared_ptr<DatatypeReplayer> BaseList::getReplayer(
    const std::shared_ptr<TessletClient>& client, const std::string& key, std::int8_t valueType) {
  return replayerOf<BaseList>(client, key, TypeInfo(valueType));
}

// The descriptor is built just like that of a list with the same value type; only the type number
// tells the two requests apart.
std::shared_ptr<BaseVariable> BaseVariable::getInstance(
    const std::shared_ptr<TessletClient>& client, const std::string& key, std::int8_t valueType,
    Datatype::ErrorCode& errorCode) {
  return instanceOf<BaseVariable>(client, key, TypeInfo(valueType), errorCode);
}

std::shared_ptr<DatatypeReplayer> BaseVariable::getReplayer(
    const std::shared_ptr<TessletClient>& client, const std::string& key, std::int8_t valueType) {
  return replayerOf<BaseVariable>(client, key, TypeInfo(valueType));
}

// The size is tested before a request is made, so a bad one comes back as INVALID_ARGUMENT instead
// of travelling on towards ArrayImpl, whose constructor throws for a size outside its range.
std::shared_ptr<BaseArray> BaseArray::getInstance(const std::shared_ptr<TessletClient>& client,
                                                  const std::string& key, std::int8_t valueType,
                                                  std::uint64_t size,
                                                  Datatype::ErrorCode& errorCode) {
  // instanceOf repeats this test. A missing client and a bad size give the same code, so the order
  // of the two checks does not show.
  if (!client) {
    errorCode = Datatype::INVALID_ARGUMENT;
    return nullptr;
  }
  // size - 1 as an unsigned number: 0 wraps round and is refused too.
  if (size - 1 >= MAX_SIZE) {
    errorCode = Datatype::INVALID_ARGUMENT;
    return nullptr;
  }
  return instanceOf<BaseArray>(client, key, TypeInfo(valueType, size), errorCode);
}

// The second descriptor argument is the number of slots here, where a map puts its value type. It
// has to match the pair used by getInstance to describe the same array.
std::shared_ptr<DatatypeReplayer> BaseArray::getReplayer(
    const std::shared_ptr<TessletClient>& client, const std::string& key, std::int8_t valueType,
    std::uint64_t size) {
  return replayerOf<BaseArray>(client, key, TypeInfo(valueType, size));
}

}  // namespace tesslet
