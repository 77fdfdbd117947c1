// ClientFixture: tests of whole clients (TessletClient through
// TessletManager) against the local test sync service over real sockets:
// HTTP push-pull and the TLS push endpoint, with a CA made at test time that
// the library trusts. Every client has its own encrypted database in the
// test's log directory (the working directory LogCapture sets). At the end
// the test's handles are released and every client is dropped.
//
// Header only: it needs the service library, which only the client suite
// links.
#pragma once

#include <gtest/gtest.h>
#include <tesslet/Authentication.h>
#include <tesslet/Config.h>
#include <tesslet/TessletClient.h>
#include <tesslet/TessletManager.h>

#include <memory>
#include <string>
#include <vector>

#include "client/BaseAuthentication.h"
#include "client/TessletClientImpl.h"
#include "core/ExtendedConfig.h"
#include "storage/ClientStorage.h"
#include "storage/StorageManager.h"
#include "support/CertificateFiles.h"
#include "support/SyncServiceFixture.h"

namespace tesslet_test {

class ClientFixture : public SyncServiceFixture {
 protected:
  static constexpr const char* kWorkspace = "ws-client";

  void SetUp() override {
    ASSERT_TRUE(tesslet::Config::setTrustedCaFile(certificates_.caFile()));
    startService(withPushEndpoint(certificates_));
    tesslet::Config::setServerUrl(service_->baseUrl(), service_->pushBaseUrl());
    tesslet::Config::setLogLevel(tesslet::Config::LogLevel::debug);
    // The push channel's pinger stays out of the way.
    ASSERT_TRUE(tesslet::ExtendedConfig::setMaxWebSocketIdleTimeout(3600000));
  }

  void TearDown() override {
    clients_.clear();
    EXPECT_TRUE(tesslet::TessletManager::dropAllClients());
    SyncServiceFixture::TearDown();
  }

  // Fixture user A's OAuth credentials.
  static std::shared_ptr<tesslet::Authentication> oauth(
      tesslet::AuthenticationFailureCallback onFailure = nullptr,
      const std::string& token = kOAuthToken) {
    return tesslet::Authentication::createTalvoOAuth(token, std::move(onFailure));
  }

  // The client of the name through TessletManager::getClient, with its own
  // file keyed with "password-<name>"; kept until the end of the test.
  std::shared_ptr<tesslet::TessletClient> client(
      const std::string& name, std::shared_ptr<tesslet::Authentication> authentication = nullptr,
      const std::string& workspace = kWorkspace) {
    tesslet::TessletManager::ErrorCode code = tesslet::TessletManager::OK;
    auto made = tesslet::TessletManager::getClient(authentication ? authentication : oauth(),
                                                   workspace, name, "password-" + name, code);
    EXPECT_EQ(code, tesslet::TessletManager::OK) << name;
    if (made) clients_.push_back(made);
    return made;
  }

  // A registered (open) client.
  std::shared_ptr<tesslet::TessletClient> openClient(const std::string& name) {
    auto made = client(name);
    EXPECT_EQ(made->openAndWait(), tesslet::ClientResult::OK) << name;
    return made;
  }

  // A client made beside the manager (not in its registry) with shortened
  // network times, over its own file as getClient would open it.
  std::shared_ptr<tesslet::TessletClient> clientWithTiming(
      const std::string& name, tesslet::TessletClientTiming timing,
      std::shared_ptr<tesslet::Authentication> authentication = nullptr) {
    const auto base = tesslet::authentication::BaseAuthentication::from(
        authentication ? authentication : oauth());
    base->setWorkspaceKey(kWorkspace);
    tesslet::StorageErrorCode error;
    const std::string password = "password-" + name;
    auto clients = tesslet::storage::getClientStorage(name, password, error);
    EXPECT_TRUE(clients) << name;
    if (!clients) return nullptr;
    int code = tesslet::kDbOk;
    tesslet::Client record = tesslet::Client::createNew(name);
    record.setId(clients->insertClient(record, code));
    auto impl = std::make_shared<tesslet::TessletClient::Impl>(
        kWorkspace, record, base, clients,
        tesslet::storage::getDatatypeStorage(name, password, error), timing);
    EXPECT_TRUE(impl->getDatatypeManager().init());
    auto made = std::make_shared<tesslet::TessletClient>(impl);
    clients_.push_back(made);
    return made;
  }

  // How many requests went to the path so far.
  std::size_t requestsTo(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : service_->requests()) {
      if (request.target.find(path) != std::string::npos) ++count;
    }
    return count;
  }

  // The test's own handles go before the clients are dropped.
  void forget(const std::shared_ptr<tesslet::TessletClient>& gone) {
    for (auto it = clients_.begin(); it != clients_.end();) {
      it = *it == gone ? clients_.erase(it) : it + 1;
    }
  }

  CertificateFiles certificates_;
  std::vector<std::shared_ptr<tesslet::TessletClient>> clients_;
};

}  // namespace tesslet_test
