// Helpers for the list tests: timestamps by Lamport counter, list replicas
// wired to a fake helper, moving operations between replicas as packed
// records, and a compact text of a list's live values.
#pragma once

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <tesslet/List.h>
#include <tesslet/Value.h>

#include "EngineFixture.h"
#include "core/Timestamp.h"
#include "datatypes/ListImpl.h"
#include "engine/OperationId.h"

namespace tesslet_test {

// The timestamp of an operation id with this epoch, Lamport counter and
// client number.
inline tesslet::Timestamp stamp(long long lamport, int client, short epoch = SHRT_MIN) {
  return tesslet::OperationId(epoch, lamport, client, 0).toTimestamp();
}

inline tesslet::ListImpl* listOf(tesslet::Datatype& list) {
  return static_cast<tesslet::ListImpl*>(list.getImpl());
}

// A list of Values of this client whose writes are stored (ATTACHED, the
// helper's user owns it), with its TypeInfo set as a client would.
struct ListReplica {
  Replica<tesslet::List<tesslet::Value>> replica;
  tesslet::BaseList& list() const { return *replica.datatype; }
  tesslet::ListImpl* impl() const { return listOf(*replica.datatype); }
};

inline ListReplica makeListReplica(int clientNum, const std::string& key = "list") {
  ListReplica r{makeReplica<tesslet::List<tesslet::Value>>(key, clientNum, tesslet::UUID(7, 7))};
  r.impl()->setTypeInfo(tesslet::TypeInfo(static_cast<std::int8_t>(9)));
  r.impl()->setState(tesslet::ExtendedState::ATTACHED);
  return r;
}

// The operation as another replica receives it: packed and read back.
inline std::shared_ptr<tesslet::Operation> transfer(const tesslet::Operation& operation) {
  return tesslet::Operation::createOperation(operation.pack());
}

// "a,b,c": the live values' texts, first to last.
inline std::string textOf(const tesslet::ListImpl& list) {
  std::string text;
  for (const tesslet::Value& value : list.getValues()) {
    if (!text.empty()) text += ',';
    text += value.toString();
  }
  return text;
}

}  // namespace tesslet_test
