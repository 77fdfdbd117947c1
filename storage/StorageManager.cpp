// The storage manager's registry and getters. The registry and its lock are
// made on first use and never destroyed, so a storage object that ends
// during process exit never meets a destroyed registry.
#include "storage/StorageManager.h"

#include <tesslet/Config.h>

#include <map>
#include <mutex>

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

struct Registry {
  std::mutex mutex;                                            // gMutex
  std::map<std::string, std::weak_ptr<DatabaseQueue>> queues;  // gQueues
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// The registry step of every getter; r.mutex is held.
std::shared_ptr<DatabaseQueue> queueLocked(Registry& r, const std::string& name,
                                           const std::string& password, StorageErrorCode& code) {
  auto found = r.queues.find(name);
  if (found != r.queues.end()) {
    if (std::shared_ptr<DatabaseQueue> live = found->second.lock()) {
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
  r.queues[name] = queue;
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
