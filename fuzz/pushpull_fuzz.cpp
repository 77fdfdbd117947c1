// Fuzz target: the datatype manager's push-pull reply handler fed with sync
// units (layout in PushPullFixture.h). Every input gets a fresh in-memory
// database with one stored datatype of each kind, loaded by a new manager;
// the units that read go to the reply handler together (their operations
// are read there, where each unit is applied, as a reply's are), then to the
// server-push handler. No unit may crash the process or throw out of a
// handler, and afterwards every UUID the map knows must still lead to its
// own datatype.
#include <tesslet/TessletException.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "PushPullFixture.h"
#include "core/ExtendedConfig.h"
#include "engine/OperationQueuePack.h"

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

  fixture::LoadedManager loaded(data);
  const std::vector<OperationQueuePack> units = readUnits(data + count, size - count);
  loaded.manager->getPushPullUnitHandler()(1, units);
  loaded.manager->getServerPushUnitHandler()(units);
  loaded.checkMap();
  return 0;
}
