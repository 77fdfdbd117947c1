// Helpers for map tests: an attached map replica wired to a fake helper,
// the map's contents and entries as plain tables, moving an operation to
// another replica as its packed record, the bytes of a service snapshot, and
// the start and the report check of the one-key merge tables.
#pragma once

#include <gtest/gtest.h>
#include <tesslet/Map.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "EngineFixture.h"
#include "core/Packer.h"
#include "core/Timestamp.h"
#include "datatypes/MapImpl.h"
#include "engine/Operation.h"

namespace tesslet_test {

using AnyMap = tesslet::Map<tesslet::Value, tesslet::Value>;

inline const tesslet::UUID& mapUser() {
  static const tesslet::UUID user(7, 11);
  return user;
}

// A map of client clientNum, owned by its user, in the ATTACHED state.
inline Replica<AnyMap> makeAttachedMap(int clientNum, const std::string& key = "m") {
  Replica<AnyMap> replica = makeReplica<AnyMap>(key, clientNum, mapUser());
  replica.impl()->setState(tesslet::ExtendedState::ATTACHED);
  return replica;
}

inline tesslet::MapImpl* mapImplOf(tesslet::BaseMap& map) {
  return static_cast<tesslet::MapImpl*>(map.getImpl());
}
inline const tesslet::MapImpl& mapImplOf(const tesslet::BaseMap& map) {
  return *static_cast<const tesslet::MapImpl*>(map.getImpl());
}

inline std::map<tesslet::Value, tesslet::Value> contentsOf(const tesslet::BaseMap& map) {
  std::map<tesslet::Value, tesslet::Value> contents;
  map.forEach([&](const tesslet::Value& key, const tesslet::Value& value) {
    contents.emplace(key, value);
  });
  return contents;
}

// A looked-up value, or "(absent)" as a string, so that a missing key fails
// an expectation instead of crashing the test.
inline tesslet::Value valueOf(const std::shared_ptr<tesslet::Value>& value) {
  return value ? *value : tesslet::Value("(absent)");
}

// Every entry as (key, epochLamport, clientNum, status), in key order.
using EntryRow = std::tuple<tesslet::Value, long long, int, int>;
inline std::vector<EntryRow> entriesOf(const tesslet::BaseMap& map) {
  std::vector<EntryRow> rows;
  for (const auto& [key, entry] : mapImplOf(map).getEntries()) {
    rows.emplace_back(key, entry.timestamp.getEpochLamport(), entry.timestamp.getClientNum(),
                      static_cast<int>(entry.status));
  }
  return rows;
}

// The operation as another replica receives it: packed to its record, read
// back through the operation factory and executed by the engine.
inline void deliver(const tesslet::Operation& operation, tesslet::DatatypeImpl& to,
                    tesslet::BaseUpdateParam* param = nullptr) {
  to.execute(tesslet::Operation::createOperation(operation.pack()), param);
}

struct ServiceItem {
  tesslet::Timestamp timestamp;
  tesslet::Value key;
  tesslet::Value value;  // void: removed at the service
};

inline std::vector<char> serviceSnapshot(const std::vector<ServiceItem>& items) {
  tesslet::Packer packer;
  packer.writeInt(static_cast<int>(items.size()));
  for (const ServiceItem& item : items) {
    packer.writeTimestamp(item.timestamp);
    item.key.encode(packer);
    item.value.encode(packer);
  }
  return packer.finish();
}

// A timestamp of epoch -32768 with that Lamport counter and client number.
inline tesslet::Timestamp at(long long lamport, int clientNum) {
  return tesslet::Timestamp(
      static_cast<long long>((std::uint64_t{0x8000} << 48) | static_cast<std::uint64_t>(lamport)),
      clientNum);
}

// How a one-key table finds "k" before the step under test: absent, live
// (1, put at (5, 2), version 1) or a tombstone (put at (4, 2), removed at
// (5, 2), version 1).
enum class KeyStart { ABSENT, LIVE, TOMBSTONE };

inline void startKey(tesslet::MapImpl& impl, KeyStart start) {
  if (start == KeyStart::LIVE) impl.putRemote("k", 1, at(5, 2), 1, nullptr);
  if (start == KeyStart::TOMBSTONE) {
    impl.putRemote("k", 1, at(4, 2), 1, nullptr);
    impl.removeRemote("k", at(5, 2), 1, nullptr);
  }
}

// The report of the step: nothing (reported < 0) or one entry of that status.
// Call it inside ASSERT_NO_FATAL_FAILURE so that a wrong count ends the test.
inline void expectReported(const tesslet::MapUpdateParam& param, int reported) {
  if (reported < 0) {
    EXPECT_TRUE(param.getEntries().empty());
  } else {
    ASSERT_EQ(param.getEntries().size(), 1u);
    EXPECT_EQ(static_cast<int>(param.getEntries()[0].second), reported);
  }
}

}  // namespace tesslet_test
