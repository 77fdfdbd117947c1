// ClientSession: one client of the library against the test sync service,
// assembled from its parts until the client class exists: its database
// file (encrypted when a password is given) and loaded datatype manager
// (ManagerSession), its registration through the authenticated exchange
// (requestRegistration; the number and owner stored in its record and
// handed to the manager with updateClientId), and a PushPull over the
// manager's map and push-pull handler.
//
// A restart is a new session over the same name and password. Destroying a
// session closes the push-pull component first (waiting for requests in
// flight), then the manager. Use it from the test's thread.
#pragma once

#include <tesslet/ClientResult.h>
#include <tesslet/Datatype.h>
#include <tesslet/SyncResult.h>

#include <memory>
#include <string>

#include "client/AuthenticatedHttp.h"
#include "client/BaseAuthentication.h"
#include "client/PushPull.h"
#include "support/ManagerSession.h"

namespace tesslet_test {

struct ClientSession {
  ClientSession(const std::string& name, const std::string& password,
                std::shared_ptr<tesslet::authentication::BaseAuthentication> authentication,
                const std::string& workspace,
                int timeoutMs = tesslet::network::AuthenticatedHttp::DEFAULT_TIMEOUT_MS);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Registers the client unless its record has a number already; OK then.
  tesslet::ClientResult registerClient();
  // One request, waited for.
  tesslet::SyncResult syncAndWait();

  // The manager's datatype of the key (made and stored when new), as T.
  template <typename T>
  std::shared_ptr<T> get(const std::string& key, const tesslet::TypeInfo& typeInfo = {}) {
    return session->manager->get<T>(key, typeInfo);
  }
  CountingManager& manager() { return *session->manager; }
  int clientNum() const { return session->client->getNum(); }

  std::shared_ptr<tesslet::authentication::BaseAuthentication> authentication;
  std::string workspace;
  std::unique_ptr<ManagerSession> session;
  std::unique_ptr<tesslet::PushPull> pushPull;
};

}  // namespace tesslet_test
