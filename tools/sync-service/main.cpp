// tesslet_sync_service: runs the test sync service by hand.
//
//   tesslet_sync_service [--port N] [--raw] [--tls CERT KEY]
//                        [--push-tls CERT KEY [--push-port N]]
//                        [--user KIND:SECRET[:UUIDHEX]]... [--pamux-service-key KEY]
//                        [--first-client-number WORKSPACE:N]...
//
// Both listen on 127.0.0.1, on ephemeral ports unless --port (HTTP) and
// --push-port (push) fix them. --push-tls also runs the TLS push endpoint
// with that certificate and key (PEM files) and pushes every append to the
// writer's peers.
// KIND is PAMUX, TALVO_COOKIE or TALVO_OAUTH; SECRET the access token or the
// ZUD_AUT cookie value; without UUIDHEX the user gets a random UUID, printed
// at start. Requests without credentials are served as the anonymous user.
// It prints the address it listens on and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include "SyncService.h"

namespace {

using tesslet_sync_service::SyncService;
using tesslet_sync_service::SyncServiceOptions;

int usage(const char* program) {
  std::cerr << "usage: " << program
            << " [--port N] [--raw] [--tls CERT KEY] [--push-tls CERT KEY [--push-port N]]"
               " [--user KIND:SECRET[:UUIDHEX]]..."
               " [--pamux-service-key KEY] [--first-client-number WORKSPACE:N]...\n";
  return 2;
}

std::string randomUuid() {
  std::random_device device;
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(device() & 0xFF));
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

// A port number, 0 (ephemeral) to 65535; nothing else.
bool parsePort(const char* text, int& port) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

struct User {
  std::string kind;
  std::string secret;
  std::string uuid;
};

}  // namespace

int main(int argc, char** argv) {
  SyncServiceOptions options;
  std::vector<User> users;
  std::string pamuxKey;
  std::vector<std::pair<std::string, std::int32_t>> firstNumbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      if (!parsePort(argv[++i], options.port)) return usage(argv[0]);
    } else if (arg == "--push-port" && hasValue) {
      if (!parsePort(argv[++i], options.pushPort)) return usage(argv[0]);
    } else if (arg == "--raw") {
      options.rawCapture = true;
    } else if (arg == "--tls" && i + 2 < argc) {
      options.tlsCertFile = argv[++i];
      options.tlsKeyFile = argv[++i];
    } else if (arg == "--push-tls" && i + 2 < argc) {
      options.pushCertFile = argv[++i];
      options.pushKeyFile = argv[++i];
    } else if (arg == "--user" && hasValue) {
      const std::string given = argv[++i];
      const std::size_t colon = given.find(':');
      if (colon == std::string::npos) return usage(argv[0]);
      User user{given.substr(0, colon), given.substr(colon + 1), std::string()};
      const std::size_t uuidAt = user.secret.rfind(':');
      if (uuidAt != std::string::npos) {
        const auto bytes = tesslet_sync_service::fromHex(user.secret.substr(uuidAt + 1));
        if (!bytes) return usage(argv[0]);
        user.uuid = *bytes;
        user.secret.erase(uuidAt);
      } else {
        user.uuid = randomUuid();
      }
      users.push_back(user);
    } else if (arg == "--pamux-service-key" && hasValue) {
      pamuxKey = argv[++i];
    } else if (arg == "--first-client-number" && hasValue) {
      const std::string given = argv[++i];
      const std::size_t colon = given.rfind(':');
      if (colon == std::string::npos) return usage(argv[0]);
      try {
        firstNumbers.emplace_back(
            given.substr(0, colon),
            static_cast<std::int32_t>(std::stol(given.substr(colon + 1), nullptr, 0)));
      } catch (const std::exception&) {
        return usage(argv[0]);
      }
    } else {
      return usage(argv[0]);
    }
  }

  if (options.pushPort != 0 && options.pushCertFile.empty()) return usage(argv[0]);

  // Every thread of the service inherits the blocked signals, so only
  // sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SyncService service(options);
  for (const User& user : users) {
    service.addUser(user.kind, user.secret, user.uuid);
    std::cout << "user " << user.kind << " -> " << tesslet_sync_service::toHex(user.uuid) << "\n";
  }
  service.withModel([&](tesslet_sync_service::ServiceModel& model) {
    model.setPamuxServiceKey(pamuxKey);
    for (const auto& [workspace, number] : firstNumbers)
      model.setNextClientNumber(workspace, number);
    return 0;
  });
  try {
    service.start();
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  if (!options.pushCertFile.empty()) {
    std::cout << "push endpoint on " << service.pushBaseUrl() << "\n";
  }
  std::cout << "tesslet sync service listening on " << service.baseUrl() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
