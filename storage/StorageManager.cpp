// The storage manager's registry and getters. The registry and its lock are
// made on first use and never destroyed, so a storage object that ends
// during process exit never meets a destroyed registry.
//
// A live queue is handed only to a caller whose password is the one that
// opened it: otherwise any wrong password would be let in while some holder
// keeps the file open, though the same call after a restart is refused. The
// registry keeps no password, only its HMAC-SHA-256 under a key drawn once
// per process, compared in constant time.
#include "storage/StorageManager.h"

#include <tesslet/Config.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <map>
#include <mutex>

#include "core/Hash.h"
#include "core/Logger.h"
#include "storage/ClientStorage.h"
#include "storage/Database.h"
#include "storage/DatabaseQueue.h"
#include "storage/DatatypeStorage.h"

namespace tesslet {
namespace storage {

struct StorageManager;
TESSLET_LOGGER_NAME(StorageManager, "StorageManager");

namespace {

using Log = Logger<StorageManager>;

using PasswordDigest = std::array<unsigned char, 32>;  // HMAC-SHA-256

struct Entry {
  std::weak_ptr<DatabaseQueue> queue;
  PasswordDigest password{};  // digest of the password the queue was opened with
};

// The digest key; never written anywhere.
std::array<unsigned char, 32> makeDigestKey() {
  std::array<unsigned char, 32> key{};
  util::randomBytes(key.data(), key.size());
  return key;
}

struct Registry {
  std::mutex mutex;                     // gMutex
  std::map<std::string, Entry> queues;  // gQueues
  const std::array<unsigned char, 32> digestKey = makeDigestKey();

  // False only when OpenSSL cannot make the digest (not seen in practice).
  bool digestOf(const std::string& password, PasswordDigest& digest) const {
    unsigned int length = 0;
    return HMAC(EVP_sha256(), digestKey.data(), static_cast<int>(digestKey.size()),
                reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                digest.data(), &length) != nullptr &&
           length == digest.size();
  }
};

bool sameDigest(const PasswordDigest& a, const PasswordDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// The registry step of every getter; r.mutex is held.
std::shared_ptr<DatabaseQueue> queueLocked(Registry& r, const std::string& name,
                                           const std::string& password, StorageErrorCode& code) {
  PasswordDigest digest{};
  if (!r.digestOf(password, digest)) {
    Log::error("Failed to digest the password of DatabaseQueue '{}'", name);
    code = {StorageErrorCode::STORAGE_OPEN_FAILED, kDbAbort};
    return nullptr;
  }
  auto found = r.queues.find(name);
  if (found != r.queues.end()) {
    if (std::shared_ptr<DatabaseQueue> live = found->second.queue.lock()) {
      if (!sameDigest(found->second.password, digest)) {
        // What opening the file anew with this password would answer.
        Log::error("Refused DatabaseQueue '{}': the password is not the one it was opened with",
                   name);
        code = {StorageErrorCode::STORAGE_KEY_FAILED, kDbNotADb};
        return nullptr;
      }
      Log::trace("Return existing DatabaseQueue '{}'", name);
      return live;
    }
  }
  // Checked on the name itself: "" would become ".db", a valid file name.
  if (!Database::isValidFileName(name)) {
    Log::error("Refused database name: it is empty or holds '/' or a NUL byte");
    code = {StorageErrorCode::STORAGE_OPEN_FAILED, kDbCantOpen};
    return nullptr;
  }
  auto queue = std::make_shared<DatabaseQueue>(sanitizeName(name));
  code = queue->open(password);
  if (code.kind != StorageErrorCode::STORAGE_OK) return nullptr;
  if (queue->needMigration()) {
    code = {StorageErrorCode::STORAGE_NEEDS_MIGRATION, 0};
    return nullptr;
  }
  r.queues[name] = Entry{queue, digest};
  Log::trace("Created DatabaseQueue '{}'", name);
  return queue;
}

// The tables are created while the lock is still held, so nobody receives
// the storage of a file before its tables exist.
template <typename Storage>
std::shared_ptr<Storage> getStorage(const std::string& name, const std::string& password,
                                    StorageErrorCode& code) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::shared_ptr<DatabaseQueue> queue = queueLocked(r, name, password, code);
  if (!queue) return nullptr;
  auto storage = std::make_shared<Storage>(std::move(queue));
  storage->createTable();
  return storage;
}

}  // namespace

std::string sanitizeName(const std::string& name) {
  return name.find(".db") != std::string::npos ? name : name + ".db";
}

std::shared_ptr<DatabaseQueue> getOrCreateDatabaseQueue(const std::string& name,
                                                        const std::string& password,
                                                        StorageErrorCode& code) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return queueLocked(r, name, password, code);
}

std::shared_ptr<ClientStorage> getClientStorage(const std::string& name,
                                                const std::string& password,
                                                StorageErrorCode& code) {
  return getStorage<ClientStorage>(name, password, code);
}

std::shared_ptr<DatatypeStorage> getDatatypeStorage(const std::string& name,
                                                    const std::string& password,
                                                    StorageErrorCode& code) {
  return getStorage<DatatypeStorage>(name, password, code);
}

std::shared_ptr<DatatypeStorage> getDatatypeStorage(const std::string& name) {
  StorageErrorCode code;
  return getDatatypeStorage(name, Config::getDatabasePassword(), code);
}

std::shared_ptr<ClientStorage> getTessletStorage(const std::string& name, StorageErrorCode& code) {
  return getClientStorage(name, Config::getDatabasePassword(), code);
}

void closeStorage(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.queues.erase(name);
}

}  // namespace storage
}  // namespace tesslet
