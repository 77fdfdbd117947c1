// TessletManager: the process-wide registry of open clients and the loading
// of a client from its database file.
//
// The registry is a map from client name to the registry's own handle, in a
// util::Holder whose clean-up closes every client left when the process's
// static objects are destroyed (without closing logging: other static
// objects may still log). Its lock is recursive, because a client closed
// under it (one whose init failed) leaves the
// registry on the same thread, and is never destroyed, because a client
// closing on a thread of its own may still reach it during process exit;
// once the clean-up has run, such a client finds the registry gone and does
// nothing.
//
// A client's file belongs to one workspace: the first to open it records
// itself there, and another is refused before any record is loaded, since
// the file is named after the client name (or the workspace key) alone.
#include <tesslet/TessletManager.h>

#include <tesslet/Config.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "client/BaseAuthentication.h"
#include "client/ClientRegistry.h"
#include "client/TessletClientImpl.h"
#include "core/Hash.h"
#include "core/Holder.h"
#include "core/Logger.h"
#include "storage/Client.h"
#include "storage/ClientStorage.h"
#include "storage/StorageErrorCode.h"
#include "storage/StorageManager.h"

namespace tesslet {

namespace {

constexpr const char* kTag = "TessletManager";
constexpr const char* kClientTag = "TessletClient";

using ClientMap = std::map<std::string, std::shared_ptr<TessletClient>>;

std::recursive_mutex& registryMutex() {
  static auto* const mutex = new std::recursive_mutex();
  return *mutex;
}

// dropAllClients and the clean-up take the clients out under the lock and
// close them after releasing it: a close waits for a pending open, whose
// authentication failure callback may close the client too, and that close
// leaves the registry under this lock (the registry counts as gone from the
// start of the clean-up). At exit the clean-up also waits for the clients'
// open callbacks, so that none runs while static objects are destroyed.
// While a drop closes its clients, getClient and getTesslet (which make
// clients), deleteLocalTesslet and another drop wait for it to end, as they
// waited for the lock before: no second client is made over a file whose
// client is still closing, and no stored client is deleted under it. The
// lookup by name and the listing answer at once.
using RegistryLock = std::unique_lock<std::recursive_mutex>;

ClientMap* gClients = nullptr;  // the holder's map, under the registry lock
bool gRegistryGone = false;     // the clean-up has begun; under the registry lock
bool gDropping = false;         // dropAllClients is closing; under the registry lock

// Signalled when a drop ends.
std::condition_variable_any& dropEnded() {
  static auto* const ended = new std::condition_variable_any();
  return *ended;
}

// The registry lock, once no drop is closing clients.
RegistryLock lockRegistry() {
  RegistryLock lock(registryMutex());
  dropEnded().wait(lock, [] { return !gDropping; });
  return lock;
}

// Closes the clients taken out of the registry, in name order, without the
// registry lock (when: for the log line), then releases them. At exit it
// also waits for their open callbacks: none may run while static objects go.
void closeAll(ClientMap& clients, const char* when, bool exiting) {
  for (const auto& entry : clients) {
    try {
      entry.second->close();
      if (exiting) entry.second->getImpl().waitForOpenCallbacks();
    } catch (const std::exception& e) {
      logger::error(kTag, "failed to close '{}' {}: {}", entry.first, when, e.what());
    } catch (...) {
      logger::error(kTag, "failed to close '{}' {}", entry.first, when);
    }
  }
  clients.clear();
}

// Closes every registered client, in name order, at process exit.
void cleanUp() {
  ClientMap clients;
  {
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    std::swap(clients, *gClients);
    gRegistryGone = true;
  }
  closeAll(clients, "at exit", true);
}

// The registry, made on first use. Call under the registry lock.
ClientMap& registry() {
  static util::Holder<ClientMap> clients(ClientMap(), cleanUp);
  gClients = &*clients;
  return *clients;
}

std::shared_ptr<TessletClient> findRegistered(const std::string& clientName) {
  ClientMap& clients = registry();
  const auto found = clients.find(clientName);
  if (found == clients.end()) return nullptr;
  logger::debug(kTag, "Found client '{}' in Memory", clientName);
  return found->second;
}

// The argument checks both getters share, in their order.
bool checkArguments(const std::shared_ptr<Authentication>& authentication,
                    const std::string& workspaceKey, const std::string& clientName,
                    TessletManager::ErrorCode& code) {
  if (!authentication) {
    logger::warn(kTag, "Authentication is null");
    code = TessletManager::NULL_AUTHENTICATION;
    return false;
  }
  if (workspaceKey.empty()) {
    logger::warn(kTag, "Workspace key is empty");
    code = TessletManager::EMPTY_WORKSPACE;
    return false;
  }
  if (clientName.empty()) {
    logger::warn(kTag, "Client name is empty");
    code = TessletManager::EMPTY_CLIENT_NAME;
    return false;
  }
  return true;
}

TessletManager::ErrorCode codeOfOpening(const StorageErrorCode& error) {
  return error.kind == StorageErrorCode::STORAGE_KEY_FAILED ? TessletManager::WRONG_PASSWORD
                                                            : TessletManager::DATABASE_ERROR;
}

// Refuses a file that the client manager of another workspace opened
// first: a client name reused in another workspace, or a workspace key and
// the same key with ".db", which name one file. clientName is the client
// about to be loaded, or null for listing and deleting, which load none.
bool belongsToWorkspace(ClientStorage& storage, const std::string& workspaceKey,
                        const std::string* clientName) {
  int dbCode = kDbOk;
  const std::string recorded = storage.claimWorkspace(workspaceKey, dbCode);
  if (hasDbError(dbCode)) {
    logger::error(kTag, "Failed to read the workspace of the database. code : {}", dbCode);
    return false;
  }
  if (recorded == workspaceKey) return true;
  if (clientName) {
    logger::error(kTag,
                  "The database of client '{}' belongs to workspace '{}', not to workspace '{}'",
                  *clientName, recorded, workspaceKey);
  } else {
    logger::error(kTag, "The database of workspace '{}' belongs to workspace '{}'", workspaceKey,
                  recorded);
  }
  return false;
}

// The client record of the name: loaded (Offline) or made and inserted.
std::unique_ptr<Client> loadOrInsertRecord(ClientStorage& storage, const std::string& clientName,
                                           TessletManager::ErrorCode& code) {
  int dbCode = kDbOk;
  std::unique_ptr<Client> record = storage.loadClient(clientName, dbCode);
  if (record) {
    logger::debug(kTag, "Found client '{}' on Disk", clientName);
    record->setState(ClientState::Offline);
    return record;
  }
  if (hasDbError(dbCode)) {
    logger::error(kTag, "Failed to load TessletClient from Database. code : {}", dbCode);
    code = TessletManager::DATABASE_ERROR;
    return nullptr;
  }
  logger::debug(kTag, "Created new client '{}'", clientName);
  record = std::make_unique<Client>(Client::createNew(clientName));
  const int rowId = storage.insertClient(*record, dbCode);
  if (hasDbError(dbCode)) {
    logger::error(kTag, "Failed to insert TessletClient into Database. code : {}", dbCode);
    code = TessletManager::DATABASE_ERROR;
    return nullptr;
  }
  record->setId(rowId);
  return record;
}

// Loads the client from a file opened with the password (fileName: its
// storage name), makes it, loads its datatypes and registers it. Under the
// registry lock.
std::shared_ptr<TessletClient> makeClient(
    const std::shared_ptr<authentication::BaseAuthentication>& authentication,
    const std::string& workspaceKey, const std::string& clientName,
    const std::shared_ptr<ClientStorage>& clientStorage, const std::string& fileName,
    const std::string& password, TessletManager::ErrorCode& code) {
  std::shared_ptr<TessletClient::Impl> impl;
  try {
    if (!belongsToWorkspace(*clientStorage, workspaceKey, &clientName)) {
      code = TessletManager::DATABASE_ERROR;
      return nullptr;
    }
    const std::unique_ptr<Client> record = loadOrInsertRecord(*clientStorage, clientName, code);
    if (!record) return nullptr;
    // The same password as the client storage: the storage manager shares
    // the live file with no other.
    StorageErrorCode error;
    std::shared_ptr<DatatypeStorage> datatypeStorage =
        storage::getDatatypeStorage(fileName, password, error);
    if (!datatypeStorage) {
      code = TessletManager::DATABASE_ERROR;
      return nullptr;
    }
    impl = std::make_shared<TessletClient::Impl>(workspaceKey, *record, authentication,
                                                 clientStorage, std::move(datatypeStorage));
  } catch (const std::exception& e) {
    logger::error(kTag, "Unable to make TessletClient '{}': {}", clientName, e.what());
    code = TessletManager::DATABASE_ERROR;
    return nullptr;
  }
  if (!impl->getDatatypeManager().init()) {
    code = TessletManager::DATABASE_ERROR;
    logger::error(kTag, "Unable to initialize TessletClient '{}' due to Database error",
                  clientName);
    impl->close();
    return nullptr;
  }
  auto client = std::make_shared<TessletClient>(std::move(impl));
  registry()[clientName] = client;
  return client;
}

}  // namespace

std::shared_ptr<TessletClient> TessletManager::getClient(
    const std::shared_ptr<Authentication>& authentication, const std::string& workspaceKey,
    const std::string& clientName, const std::string& password, ErrorCode& code) {
  const RegistryLock lock = lockRegistry();
  code = OK;
  if (std::shared_ptr<TessletClient> found = findRegistered(clientName)) return found;
  if (!checkArguments(authentication, workspaceKey, clientName, code)) return nullptr;
  const auto base = authentication::BaseAuthentication::from(authentication);
  base->setWorkspaceKey(workspaceKey);

  const std::string fileName = util::hash(clientName);
  StorageErrorCode error;
  const std::shared_ptr<ClientStorage> clientStorage =
      storage::getClientStorage(fileName, password, error);
  if (!clientStorage) {
    code = codeOfOpening(error);
    return nullptr;
  }
  return makeClient(base, workspaceKey, clientName, clientStorage, fileName, password, code);
}

std::shared_ptr<TessletClient> TessletManager::getTesslet(
    const std::shared_ptr<Authentication>& authentication, const std::string& workspaceKey,
    const std::string& clientName, ErrorCode& code) {
  const RegistryLock lock = lockRegistry();
  code = OK;
  if (!checkArguments(authentication, workspaceKey, clientName, code)) return nullptr;
  const auto base = authentication::BaseAuthentication::from(authentication);
  base->setWorkspaceKey(workspaceKey);
  if (std::shared_ptr<TessletClient> found = findRegistered(clientName)) return found;

  // getTessletStorage with the password read once, for both storages.
  const std::string password = Config::getDatabasePassword();
  StorageErrorCode error;
  const std::shared_ptr<ClientStorage> clientStorage =
      storage::getClientStorage(workspaceKey, password, error);
  if (!clientStorage) {
    code = codeOfOpening(error);
    return nullptr;
  }
  return makeClient(base, workspaceKey, clientName, clientStorage, workspaceKey, password, code);
}

std::shared_ptr<TessletClient> TessletManager::getClient(const std::string& clientName) {
  // Answers at once during a drop too: the dropped names are gone already.
  std::lock_guard<std::recursive_mutex> lock(registryMutex());
  return findRegistered(clientName);
}

bool TessletManager::dropAllClients() {
  ClientMap taken;
  {
    const RegistryLock lock = lockRegistry();
    ClientMap& clients = registry();
    for (const auto& [name, client] : clients) {
      if (client.use_count() > 1) {
        logger::error(kTag, "Dropping all clients has failed. becuase {} has reference count {}",
                      name, client.use_count());
        return false;
      }
    }
    std::swap(taken, clients);
    gDropping = true;
  }
  closeAll(taken, "while dropping all clients", false);
  {
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    gDropping = false;
  }
  dropEnded().notify_all();
  logger::debug(kTag, "Successfully dropped all clients");
  logger::close();
  return true;
}

std::vector<std::string> TessletManager::getLocalTessletsInWorkspace(
    const std::string& workspaceKey) {
  std::lock_guard<std::recursive_mutex> lock(registryMutex());
  if (workspaceKey.empty()) return {};
  StorageErrorCode error;
  const std::shared_ptr<ClientStorage> storage = storage::getTessletStorage(workspaceKey, error);
  if (!storage || !belongsToWorkspace(*storage, workspaceKey, nullptr)) return {};
  int code = kDbOk;
  std::vector<std::string> names = storage->getClientList(code);
  if (hasDbError(code)) {
    logger::error(kTag, "Failed to read the clients of workspace '{}'. code : {}", workspaceKey,
                  code);
  }
  return names;
}

bool TessletManager::deleteLocalTesslet(const std::string& workspaceKey,
                                        const std::string& clientName) {
  const RegistryLock lock = lockRegistry();
  if (workspaceKey.empty() || registry().count(clientName) != 0) return false;
  StorageErrorCode error;
  const std::shared_ptr<ClientStorage> storage = storage::getTessletStorage(workspaceKey, error);
  if (!storage || !belongsToWorkspace(*storage, workspaceKey, nullptr)) return false;
  int code = kDbOk;
  const std::unique_ptr<Client> stored = storage->loadClient(clientName, code);
  if (!stored) {
    if (hasDbError(code)) {
      logger::error(kClientTag, "[{}] failed to delete TessletClient due to Database error. code : {}",
                    clientName, code);
    }
    return false;
  }
  storage->deleteClient(stored->getId(), code);
  return !hasDbError(code);
}

void removeTessletClient(const std::string& clientName, const TessletClient::Impl* client) {
  std::lock_guard<std::recursive_mutex> lock(registryMutex());
  if (gRegistryGone || !gClients) return;
  const auto found = gClients->find(clientName);
  if (found != gClients->end() && &found->second->getImpl() == client) {
    std::shared_ptr<TessletClient> handle = std::move(found->second);
    gClients->erase(found);
    handle.reset();  // may be the last: the client's destructor finds it closed
  }
  logger::debug(kTag, "Closed TessletClient");
}

const char* toString(TessletManager::ErrorCode code) {
  switch (code) {
    case TessletManager::OK:
      return "OK";
    case TessletManager::NULL_AUTHENTICATION:
      return "NULL_AUTHENTICATION";
    case TessletManager::EMPTY_WORKSPACE:
      return "EMPTY_WORKSPACE";
    case TessletManager::EMPTY_CLIENT_NAME:
      return "EMPTY_CLIENT_NAME";
    case TessletManager::WRONG_PASSWORD:
      return "WRONG_PASSWORD";
    case TessletManager::DATABASE_ERROR:
      return "DATABASE_ERROR";
  }
  return "UNKNOWN";
}

const char* getErrorCodeAsString(TessletManager::ErrorCode code) {
  return toString(code);
}

}  // namespace tesslet
