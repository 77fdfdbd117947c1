// SyncSessionFixture: tests of clients that sync through the local test
// sync service over real HTTP (SyncServiceFixture) with ClientSessions of
// fixture user A, an attached counter, and a reading of the push-pull
// requests the service received, decoded by the library.
//
// Header only: it needs the service library, which only the client suite
// links.
#pragma once

#include <tesslet/Authentication.h>
#include <tesslet/IntCounter.h>

#include <memory>
#include <string>
#include <vector>

#include "client/Protocol.h"
#include "support/ClientSession.h"
#include "support/SyncServiceFixture.h"

namespace tesslet_test {

class SyncSessionFixture : public SyncServiceFixture {
 protected:
  static constexpr const char* kWorkspace = "ws-sync";

  static std::shared_ptr<tesslet::authentication::BaseAuthentication> userA(
      tesslet::AuthenticationFailureCallback onFailure = nullptr) {
    return tesslet::authentication::BaseAuthentication::from(
        tesslet::Authentication::createTalvoOAuth(kOAuthToken, std::move(onFailure)));
  }

  // A registered client (of user A unless another authentication is given)
  // with its own encrypted file.
  std::unique_ptr<ClientSession> client(
      const std::string& name,
      int timeoutMs = tesslet::network::AuthenticatedHttp::DEFAULT_TIMEOUT_MS,
      const std::string& workspace = kWorkspace,
      std::shared_ptr<tesslet::authentication::BaseAuthentication> authentication = nullptr) {
    auto session = std::make_unique<ClientSession>(
        name, "password-" + name, authentication ? authentication : userA(), workspace, timeoutMs);
    EXPECT_EQ(session->registerClient(), tesslet::ClientResult::OK) << name;
    return session;
  }

  // A registered client alone in a workspace named after it.
  std::unique_ptr<ClientSession> clientOfItsOwn(const std::string& name) {
    return client(name, tesslet::network::AuthenticatedHttp::DEFAULT_TIMEOUT_MS, name);
  }

  // A counter of the client, created at the service and attached.
  static std::shared_ptr<tesslet::IntCounter> attachedCounter(ClientSession& c,
                                                              const std::string& key) {
    auto counter = c.get<tesslet::IntCounter>(key);
    EXPECT_TRUE(counter->create(tesslet::Permission::READ_WRITE));
    EXPECT_EQ(c.syncAndWait(), tesslet::SyncResult::OK);
    EXPECT_EQ(counter->getState(), tesslet::DatatypeState::ATTACHED);
    return counter;
  }

  // Every push-pull request the service received so far, in order.
  std::vector<std::shared_ptr<tesslet::ClientPushPullRequest>> pushPullRequests() const {
    std::vector<std::shared_ptr<tesslet::ClientPushPullRequest>> out;
    for (const auto& request : service_->requests()) {
      if (request.target.find(tesslet::PATH_FOR_PUSHPULL) == std::string::npos) continue;
      out.push_back(std::dynamic_pointer_cast<tesslet::ClientPushPullRequest>(
          tesslet::Protocol::unpack(std::vector<char>(request.body.begin(), request.body.end()))));
    }
    return out;
  }
  std::size_t pushPullCount() const {
    std::size_t count = 0;
    for (const auto& request : service_->requests()) {
      if (request.target.find(tesslet::PATH_FOR_PUSHPULL) != std::string::npos) ++count;
    }
    return count;
  }
};

}  // namespace tesslet_test
