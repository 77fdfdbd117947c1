// Fuzz target: a frame pushed over the WebSocket channel, taken the way the
// channel takes it (WebSocketPush::dispatchFrame: Protocol::unpack, then the
// activation handler or the server-push handler of a datatype manager with
// real datatypes, layout in PushPullFixture.h). No input may crash the
// process or throw out of the dispatch; a frame that does not decode is
// dropped; only a ServerPushOnly reaches the manager, and every datatype it
// names is one of the manager's; afterwards every UUID the map knows must
// still lead to its own datatype.
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "PushPullFixture.h"
#include "client/Protocol.h"
#include "client/WebSocketPush.h"
#include "core/ExtendedConfig.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tesslet_fuzz::quietLogging();
  // Every input gets a database of its own, in memory.
  tesslet::ExtendedConfig::setTestEnvironment(true);
  tesslet::ExtendedConfig::setInMemoryDatabase(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tesslet::network::WebSocketPush;
  namespace fixture = tesslet_fuzz::pushpull;
  const std::size_t count = fixture::slots().size();
  if (size < count) return 0;

  fixture::LoadedManager loaded(data);
  int activations = 0;
  const auto activation = [&](const std::shared_ptr<tesslet::Protocol>& message) {
    tesslet_fuzz::check(message && message->getType() == tesslet::ClientActivateReply::TYPE);
    ++activations;
  };
  int pushes = 0;
  const auto serverPush = [&, handler = loaded.manager->getServerPushHandler()](
                              const std::shared_ptr<tesslet::Protocol>& message) {
    tesslet_fuzz::check(message && message->getType() == tesslet::ServerPushOnly::TYPE);
    ++pushes;
    return handler(message);
  };

  std::vector<std::shared_ptr<tesslet::Datatype>> datatypes;
  const auto dispatch = WebSocketPush::dispatchFrame(tesslet_fuzz::toBytes(data + count, size - count),
                                                     fixture::kClientNum, activation, serverPush,
                                                     datatypes);
  switch (dispatch) {
    case WebSocketPush::Dispatch::DROPPED:
      tesslet_fuzz::check(datatypes.empty());
      break;
    case WebSocketPush::Dispatch::ACTIVATION:
      tesslet_fuzz::check(activations == 1 && pushes == 0 && datatypes.empty());
      break;
    case WebSocketPush::Dispatch::SERVER_PUSH:
      tesslet_fuzz::check(pushes == 1 && activations == 0);
      for (const auto& datatype : datatypes) {
        tesslet_fuzz::check(datatype && loaded.manager->contains(datatype));
      }
      break;
  }
  loaded.checkMap();
  return 0;
}
