// Fuzz target: the datatype manager's push-pull reply handler fed with sync
// units (layout in PushPullFixture.h). Every input gets a fresh in-memory
// database with one stored datatype of each kind, loaded by a new manager;
// the units that read go to the reply handler together, then the ones
// without a key and with a check point go to the server-push handler. No
// unit may crash the process or throw out of a handler, and afterwards
// every UUID the map knows must still lead to its own datatype.
#include <tesslet/Datatype.h>
#include <tesslet/TessletException.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "PushPullFixture.h"
#include "core/ExtendedConfig.h"
#include "engine/DatatypeFactory.h"
#include "engine/DatatypeImpl.h"
#include "engine/DatatypeManager.h"
#include "engine/DatatypeProperty.h"
#include "engine/OperationQueuePack.h"
#include "storage/Client.h"
#include "storage/DatabaseQueue.h"
#include "storage/DatatypeStorage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tesslet_fuzz::quietLogging();
  // Every input gets a database of its own, in memory.
  tesslet::ExtendedConfig::setTestEnvironment(true);
  tesslet::ExtendedConfig::setInMemoryDatabase(true);
  return 0;
}

namespace {

using namespace tesslet;
namespace fixture = tesslet_fuzz::pushpull;

std::vector<OperationQueuePack> readUnits(const std::uint8_t* data, std::size_t size) {
  std::vector<OperationQueuePack> units;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t length = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const std::vector<char> bytes(reinterpret_cast<const char*>(data + at),
                                  reinterpret_cast<const char*>(data + at + length));
    at += length;
    tesslet_fuzz::attempt([&] { units.push_back(OperationQueuePack::unpack(bytes)); });
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t count = fixture::slots().size();
  if (size < count) return 0;

  auto queue = std::make_shared<DatabaseQueue>("pushpull.db");
  if (queue->open("") != StorageErrorCode{}) std::abort();
  auto storage = std::make_shared<DatatypeStorage>(queue);
  storage->createTable();
  Client client = Client::createNew("fuzz");
  client.setNum(fixture::kClientNum);
  client.setOwner(UUID(1, 1));
  client.setId(1);
  for (std::size_t i = 0; i < count; ++i) {
    const fixture::Slot& slot = fixture::slots()[i];
    std::shared_ptr<Datatype> datatype =
        DatatypeFactory::getInstance().lookup(slot.type, slot.typeInfo)(slot.key, &slot.typeInfo);
    DatatypeImpl* impl = datatype->getImpl();
    impl->setTypeInfo(slot.typeInfo);
    impl->setUuid(slot.uuid);
    impl->updateClientNum(fixture::kClientNum);
    impl->setProperty(DatatypeProperty(UUID(1, 1)));
    impl->setState(fixture::kStates[data[i] % std::size(fixture::kStates)]);
    int code = 0;
    storage->insertDatatype(client.getId(), datatype, code);
    tesslet_fuzz::check(!hasDbError(code));
  }

  DatatypeManager manager(storage, client, false);
  tesslet_fuzz::check(manager.init());
  const std::vector<OperationQueuePack> units = readUnits(data + count, size - count);
  manager.getPushPullUnitHandler()(1, units);
  manager.getServerPushUnitHandler()(units);

  DatatypeManager::DatatypeMap& map = manager.getDatatypeMap();
  for (const auto& entry : map.toMap()) {
    const DatatypeManager::DatatypeMapElement found =
        map.find("", entry.second->getImpl()->getUuid());
    tesslet_fuzz::check(!found || found.getDatatype() == entry.second);
  }
  manager.close();
  return 0;
}
