// What the push-pull reply and server-push targets and their seeds agree
// on: the datatypes a target registers with a fresh manager for every input
// (one of each kind, with fixed keys and UUIDs so that units can name them),
// the states an input can give them, and the input's layout:
//
//   one byte per datatype, in slot order: its state (kStates[byte % size])
//   then the target's own bytes (pushpull: units, each a 2-byte big-endian
//   length and that many unit pack bytes, a length past the end taking what
//   is left; serverpush: one pushed frame)
//
// LoadedManager makes that manager (the targets turn on the in-memory
// database once at start-up).
#pragma once

#include <tesslet/Datatype.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "core/UUID.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"
#include "engine/DatatypeManager.h"
#include "engine/DatatypeProperty.h"
#include "engine/ExtendedState.h"
#include "engine/TypeInfo.h"
#include "storage/Client.h"
#include "storage/DatabaseQueue.h"
#include "storage/DatatypeStorage.h"

namespace tesslet_fuzz::pushpull {

struct Slot {
  const char* key;
  int type;
  tesslet::TypeInfo typeInfo;
  tesslet::UUID uuid;
};

inline const std::vector<Slot>& slots() {
  static const std::vector<Slot> all = {
      {"counter", 1, tesslet::TypeInfo(), tesslet::UUID(0x100, 1)},
      {"real", 2, tesslet::TypeInfo(), tesslet::UUID(0x100, 2)},
      {"variable", 3, tesslet::TypeInfo(std::int8_t{2}), tesslet::UUID(0x100, 3)},
      {"array", 4, tesslet::TypeInfo(std::int8_t{2}, std::uint64_t{4}), tesslet::UUID(0x100, 4)},
      {"map", 5, tesslet::TypeInfo(std::int8_t{5}, std::int8_t{2}), tesslet::UUID(0x100, 5)},
      {"list", 6, tesslet::TypeInfo(std::int8_t{5}), tesslet::UUID(0x100, 6)},
  };
  return all;
}

inline constexpr tesslet::ExtendedState kStates[] = {
    tesslet::ExtendedState::ATTACHED,       tesslet::ExtendedState::ATTACHING,
    tesslet::ExtendedState::LOCALLY_STORED, tesslet::ExtendedState::ATTACHING_OR_CREATING,
    tesslet::ExtendedState::DETACHING,      tesslet::ExtendedState::DELETING,
    tesslet::ExtendedState::LOCAL_DELETING, tesslet::ExtendedState::KEY_CONFLICT,
    tesslet::ExtendedState::UNDEFINED,
};

// The client the datatypes belong to.
inline constexpr int kClientNum = 1;

// A fresh in-memory database with one stored datatype of each slot, in the
// states of the input's first slots().size() bytes, loaded by a new manager.
struct LoadedManager {
  explicit LoadedManager(const std::uint8_t* states)
      : queue(std::make_shared<tesslet::DatabaseQueue>("pushpull.db")),
        client(tesslet::Client::createNew("fuzz")) {
    using namespace tesslet;
    if (queue->open("") != StorageErrorCode{}) std::abort();
    storage = std::make_shared<DatatypeStorage>(queue);
    storage->createTable();
    client.setNum(kClientNum);
    client.setOwner(UUID(1, 1));
    client.setId(1);
    for (std::size_t i = 0; i < slots().size(); ++i) {
      const Slot& slot = slots()[i];
      std::shared_ptr<Datatype> datatype =
          DatatypeFactory::getInstance().lookup(slot.type, slot.typeInfo)(slot.key, &slot.typeInfo);
      DatatypeImpl* impl = datatype->getImpl();
      impl->setTypeInfo(slot.typeInfo);
      impl->setUuid(slot.uuid);
      impl->updateClientNum(kClientNum);
      impl->setProperty(DatatypeProperty(UUID(1, 1)));
      impl->setState(kStates[states[i] % std::size(kStates)]);
      int code = 0;
      storage->insertDatatype(client.getId(), datatype, code);
      if (hasDbError(code)) std::abort();
    }
    manager = std::make_unique<DatatypeManager>(storage, client, false);
    if (!manager->init()) std::abort();
  }
  ~LoadedManager() { manager->close(); }
  LoadedManager(const LoadedManager&) = delete;
  LoadedManager& operator=(const LoadedManager&) = delete;

  // Every UUID the map knows still leads to its own datatype.
  void checkMap() {
    tesslet::DatatypeManager::DatatypeMap& map = manager->getDatatypeMap();
    for (const auto& entry : map.toMap()) {
      const tesslet::DatatypeManager::DatatypeMapElement found =
          map.find("", entry.second->getImpl()->getUuid());
      if (found && found.getDatatype() != entry.second) std::abort();
    }
  }

  std::shared_ptr<tesslet::DatabaseQueue> queue;
  std::shared_ptr<tesslet::DatatypeStorage> storage;
  tesslet::Client client;
  std::unique_ptr<tesslet::DatatypeManager> manager;
};

}  // namespace tesslet_fuzz::pushpull
