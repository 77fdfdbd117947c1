// BaseVariable: a replicated register holding one Value. Every write
// replaces the whole value; concurrent writes on different replicas are
// settled by last writer wins (the newer logical timestamp, the higher
// client number on a tie), so all replicas end with the same value.
//
// A variable is made as one of the typed classes Variable<T>
// (tesslet/Variable.h); this base holds everything they share. The value
// type T is recorded, not enforced: any Value may be written.
//
// Writes report the write path's result (Datatype::ErrorCode) through their
// out parameter; a refused write leaves the value unchanged. A variable made
// directly (not through a client) has no storage: every write stays in
// memory. Safe from any thread.
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/Export.h>
#include <tesslet/Value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tesslet {

class DatatypeReplayer;
class TessletClient;
class VariableImpl;

class TESSLET_EXPORT BaseVariable : public Datatype {
 public:
  static constexpr int TYPE_NUM = 3;

  // The client's variable of the key with this value type code (see Value:
  // 9 for any Value), made and stored when the client has none. Codes as
  // TessletClient::getDatatype gives them; an empty client handle gives
  // INVALID_ARGUMENT and none.
  static std::shared_ptr<BaseVariable> getInstance(const std::shared_ptr<TessletClient>& client,
                                                   const std::string& key, std::int8_t valueType,
                                                   Datatype::ErrorCode& errorCode);
  // A replayer over the client's stored variable of the key with this value
  // type; none without a client or such a variable.
  static std::shared_ptr<DatatypeReplayer> getReplayer(const std::shared_ptr<TessletClient>& client,
                                                       const std::string& key,
                                                       std::int8_t valueType);

  // A variable holding a void value, in the UNDEFINED state. valueType is a
  // value type code (9 for any Value).
  BaseVariable(const std::string& key, std::int8_t valueType);
  ~BaseVariable() override = 0;

  // DATATYPE_SIZE_EXCEEDED when the value is larger than
  // Config::getMaxDatatypeSize(); otherwise the write path's result.
  void set(const Value& value, Datatype::ErrorCode& code);
  void set(Value&& value, Datatype::ErrorCode& code);
  // A copy of the current value (void until the first write).
  Value get() const;

 private:
  VariableImpl* variableImpl_;  // the engine object the base owns
};

}  // namespace tesslet
