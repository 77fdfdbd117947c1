// ClientSession: a client's file, registration and push-pull component.
#include "ClientSession.h"

#include <gtest/gtest.h>

#include "client/Registration.h"

namespace tesslet_test {

using namespace tesslet;

// Joins a stored client record, its datatype manager and a push-pull component into one client
// that can register and sync. The push-pull component works on the session's own client and
// datatype map, so the session is built first and torn down last.
ClientSession::ClientSession(const std::string& name, const std::string& password,
                             std::shared_ptr<authentication::BaseAuthentication> auth,
                             const std::string& workspaceKey, int timeoutMs)
    : authentication(std::move(auth)),
      workspace(workspaceKey),
      session(std::make_unique<ManagerSession>(name, password)) {
  EXPECT_TRUE(session->loaded) << name;
  pushPull = std::make_unique<PushPull>(authentication, *session->client,
                                        session->manager->getDatatypeMap(),
                                        session->handle().getPushPullHandler(), workspace,
                                        timeoutMs);
}

ClientSession::~ClientSession() {
  pushPull.reset();
  session.reset();
}

ClientResult ClientSession::registerClient() {
  Client& client = *session->client;
  // A number loaded from the file means an earlier run registered this client, so no request is
  // sent.
  if (client.getNum() != ClientId::CLIENT_NUM_NOT_ASSIGNED) return ClientResult::OK;
  const RegistrationReply reply = requestRegistration(network::AuthenticatedHttp(authentication),
                                                      client.getUuid(), workspace);
  if (reply.result != ClientResult::OK) return reply.result;
  client.setNum(reply.clientNum);
  client.setOwner(reply.userUuid);
  int code = kDbOk;
  session->clients->updateClient(client, code);
  if (hasDbError(code)) return ClientResult::DATABASE_ERROR;
  // Comes after the record is stored, so the manager takes up the new identity only once it will
  // survive a restart.
  session->manager->updateClientId();
  return ClientResult::OK;
}

SyncResult ClientSession::syncAndWait() {
  // Blocks on the future until the request has its result.
  return pushPull->sync(nullptr).get();
}

}  // namespace tesslet_test
