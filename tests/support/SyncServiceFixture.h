// SyncServiceFixture: a test that talks to the local test sync service
// (tools/sync-service) over real sockets. It captures the log (LogCapture,
// which also restores the configuration afterwards), starts a service on
// 127.0.0.1 with an ephemeral port, points the library's HTTP address at it
// and stops it at the end. The fixture users below are known to every
// service it starts.
//
// Header only: it needs the service library, which only the client suite
// links.
#pragma once

#include <gtest/gtest.h>
#include <tesslet/Config.h>

#include <memory>
#include <string>
#include <vector>

#include "SyncService.h"
#include "support/CertificateFiles.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tesslet_test {

// User UUIDs of the fixture users, 16 bytes each.
inline const std::string kUserA(16, '\x0a');
inline const std::string kUserB(16, '\x0b');

// Their credentials, one set per kind (user A), plus one cookie of user B.
inline constexpr const char* kPamuxServiceId = "pamux-sid";
inline constexpr const char* kPamuxServiceKey = "pamux-service-key-1";
inline constexpr const char* kPamuxConsumerKey = "pamux-consumer-key-1";
inline constexpr const char* kPamuxToken = "pamux-access-token-1";
inline constexpr const char* kCookieAuth = "cookie-auth-1";
inline constexpr const char* kCookieSession = "cookie-session-1";
inline constexpr const char* kOAuthToken = "oauth-token-1";
inline constexpr const char* kCookieAuthB = "cookie-auth-b";

// Options of a service that keeps every request head exactly as it arrived.
inline tesslet_sync_service::SyncServiceOptions rawCapture() {
  tesslet_sync_service::SyncServiceOptions options;
  options.rawCapture = true;
  return options;
}

// Options of a service that also runs its TLS push endpoint, with the
// localhost certificate of the files.
inline tesslet_sync_service::SyncServiceOptions withPushEndpoint(
    const CertificateFiles& certificates) {
  tesslet_sync_service::SyncServiceOptions options;
  options.pushCertFile = certificates.serverCertFile();
  options.pushKeyFile = certificates.serverKeyFile();
  return options;
}

class SyncServiceFixture : public ::testing::Test {
 protected:
  // Starts a service (HTTP through cpp-httplib unless options say otherwise)
  // and sends the library's requests, and its push channel when the service
  // runs a push endpoint, to it.
  tesslet_sync_service::SyncService& startService(tesslet_sync_service::SyncServiceOptions options =
                                                      tesslet_sync_service::SyncServiceOptions()) {
    service_ = std::make_unique<tesslet_sync_service::SyncService>(options);
    service_->addUser("PAMUX", kPamuxToken, kUserA);
    service_->addUser("TALVO_COOKIE", kCookieAuth, kUserA);
    service_->addUser("TALVO_OAUTH", kOAuthToken, kUserA);
    service_->addUser("TALVO_COOKIE", kCookieAuthB, kUserB);
    service_->withModel([](tesslet_sync_service::ServiceModel& model) {
      model.setPamuxServiceKey(kPamuxServiceKey);
      return 0;
    });
    service_->start();
    // The push endpoint runs when the options name its certificate.
    const std::string push = service_->pushBaseUrl();
    tesslet::Config::setServerUrl(service_->baseUrl(), push.empty() ? "wss://127.0.0.1:1" : push);
    return *service_;
  }

  void TearDown() override {
    if (service_) service_->stop();
  }

  std::string logText() const { return readFile(capture_.logFile()); }
  // How many log lines hold the text.
  int logCount(const std::string& text) const {
    int count = 0;
    for (const std::string& line : capture_.logLines()) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  LogCapture capture_;
  std::unique_ptr<tesslet_sync_service::SyncService> service_;
};

// True when one of the lines is exactly line.
inline bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines) {
    if (each == line) return true;
  }
  return false;
}

}  // namespace tesslet_test
