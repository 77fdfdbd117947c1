// Helpers for tests that drive real datatypes through a real datatype
// manager and real storage: a manager implementation that counts its
// wake-ups of automatic sync and shows the last storage code, and a
// client session (the client's file opened through the storage manager,
// its client record and a manager that has loaded what is stored).
//
// A session closes its manager when it goes; the file closes when the last
// handle of its storage is gone. Use a session from the test's thread; the
// manager itself is safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <tesslet/Datatype.h>

#include "core/UUID.h"
#include "engine/DatatypeManager.h"
#include "engine/TypeInfo.h"
#include "storage/Client.h"
#include "storage/ClientStorage.h"
#include "storage/DatatypeStorage.h"

namespace tesslet_test {

class CountingManager : public tesslet::DatatypeManager::Impl {
 public:
  using Impl::getLastCode;
  using Impl::Impl;

  // Every wake-up of automatic sync so far.
  int wakeUps() const { return wakeUps_.load(); }

  // getDatatype for a datatype class (its TYPE_NUM), the code dropped.
  template <typename T>
  std::shared_ptr<T> get(const std::string& key,
                         const tesslet::TypeInfo& typeInfo = tesslet::TypeInfo()) {
    tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
    return std::static_pointer_cast<T>(getDatatype(key, T::TYPE_NUM, typeInfo, code));
  }
  // Called with the datatype at the start of every storePushPull (set it
  // before any reply is applied).
  void setStorePushPullHook(std::function<void(const std::shared_ptr<tesslet::Datatype>&)> hook) {
    storePushPullHook_ = std::move(hook);
  }
  bool storePushPull(const std::shared_ptr<tesslet::Datatype>& datatype,
                     const tesslet::OperationList& operations) override {
    if (storePushPullHook_) storePushPullHook_(datatype);
    return Impl::storePushPull(datatype, operations);
  }

  // The registered datatype of the key, as T (empty when none).
  template <typename T>
  std::shared_ptr<T> find(const std::string& key) {
    return std::static_pointer_cast<T>(getDatatypeMap().find(key).getDatatype());
  }

 protected:
  void wakeAutoSync() override {
    ++wakeUps_;
    Impl::wakeAutoSync();
  }

 private:
  std::atomic<int> wakeUps_{0};
  std::function<void(const std::shared_ptr<tesslet::Datatype>&)> storePushPullHook_;
};

struct ManagerSession {
  // name: the file; num and owner: the registered identity given to a new
  // client record (none by default). The manager's init result is `loaded`.
  ManagerSession(const std::string& name, const std::string& password,
                 int num = tesslet::ClientId::CLIENT_NUM_NOT_ASSIGNED,
                 const tesslet::UUID& owner = tesslet::UUID(0, 0));
  ~ManagerSession();
  ManagerSession(const ManagerSession&) = delete;
  ManagerSession& operator=(const ManagerSession&) = delete;

  // A handle over the session's manager (for the unit handlers).
  tesslet::DatatypeManager handle() const { return tesslet::DatatypeManager(manager); }

  std::shared_ptr<tesslet::ClientStorage> clients;
  std::shared_ptr<tesslet::DatatypeStorage> datatypes;
  std::unique_ptr<tesslet::Client> client;
  std::shared_ptr<CountingManager> manager;
  bool loaded = false;
};

}  // namespace tesslet_test
