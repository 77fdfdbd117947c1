// DatatypeManager: the registry of one client's datatypes and the bridge
// between their engines and the rest of the client. It loads the stored
// datatypes when the client is made (init), hands out datatypes by key
// (creating and storing new ones through the datatype factory), builds
// replayers over stored datatypes, implements every DatatypeHelper
// operation through which an engine reaches storage and automatic sync,
// applies the units of push-pull replies and server pushes, renumbers the
// datatypes when the client registers, and closes them when the client
// closes. Its DatatypeMap is the table the push-pull component walks.
//
// Lifetimes: the handle shares one Impl. Every datatype holds a share of
// the Impl as its helper until it is closed, and the Impl's map holds the
// datatypes, so the Impl outlives the handles until close() (or the Impl's
// destructor) closes them: owners call close() when they are done. The
// ClientId reference (the client's own record) and the storage must
// outlive the Impl. The unit handlers hold only a weak reference: once the
// Impl is gone they do nothing (false / an empty list).
//
// Locks, in the system's order: the serial lock, then the manager lock,
// then a datatype's write gate and lock, then the map's.
// - The serial lock lets one of the reply handler, updateClientId and
//   close run at a time, so a reply is applied whole before the next and
//   before the datatypes close.
// - The manager lock (recursive) is held by getDatatype and
//   getDatatypeReplayer for their whole run, and by the reply handler, the
//   server-push handler, updateClientId and close only while they look up
//   or copy the registered datatypes: it is released before they wait for
//   any datatype. A forEach function runs under its datatype's gate and may
//   ask for a datatype (getDatatype takes the manager lock) while a reply
//   for that datatype waits for the gate.
// The helper operations never take the manager lock. init takes no lock (it
// runs before anyone else can reach the manager). The automatic-sync handle
// has its own mutex (util::Atomic), released before automatic sync is woken.
//
// Units of one reply are grouped by datatype; each group runs its units in
// reply order on one task, and at most kMaxUnitTasks tasks run at once, the
// handler's own thread among them.
//
// Log lines go to the logger "DatatypeManager" and begin with the client
// number in "[{}]"; a datatype appears as key(UUID).
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/DatatypeReplayer.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Atomic.h"
#include "core/Logger.h"
#include "engine/DatatypeHelper.h"
#include "engine/DatatypeMap.h"
#include "engine/OperationQueuePack.h"
#include "engine/TypeInfo.h"

namespace tesslet {

class AutoSync;
class ClientId;
class DatatypeStorage;
class Protocol;

class DatatypeManager {
 public:
  using DatatypeMap = ::tesslet::DatatypeMap;
  using DatatypeMapElement = ::tesslet::DatatypeMapElement;
  // The push-pull reply handler over the reply's id and its units: true
  // when every unit was applied (a unit for an unknown datatype counts as
  // applied).
  using PushPullUnitHandler =
      std::function<bool(int pushPullId, const std::vector<OperationQueuePack>& units)>;
  // The server-push handler over the pushed units: the datatypes that now
  // need a sync.
  using ServerPushUnitHandler = std::function<std::vector<std::shared_ptr<Datatype>>(
      const std::vector<OperationQueuePack>& units)>;
  // The same two over received messages, as the push-pull component and the
  // push channel hand them on: a ClientPushPullReply / ServerPushOnly goes
  // to the unit handler; a message of another kind (or none) answers false /
  // an empty list.
  using PushPullHandler = std::function<bool(const std::shared_ptr<Protocol>& message)>;
  using ServerPushHandler = std::function<std::vector<std::shared_ptr<Datatype>>(
      const std::shared_ptr<Protocol>& message)>;

  class Impl;

  // Nothing is loaded yet (init does that).
  DatatypeManager(std::shared_ptr<DatatypeStorage> storage, const ClientId& clientId,
                  bool anonymous);
  // Over an implementation made elsewhere (by std::make_shared), such as a
  // test's derived one.
  explicit DatatypeManager(std::shared_ptr<Impl> impl);

  bool init();
  DatatypeMap& getDatatypeMap();
  std::shared_ptr<Datatype> getDatatype(const std::string& key, int type, const TypeInfo& typeInfo,
                                        Datatype::ErrorCode& errorCode);
  std::shared_ptr<DatatypeReplayer> getDatatypeReplayer(const std::string& key, int type,
                                                        const TypeInfo& typeInfo);
  void setAutoSync(std::shared_ptr<AutoSync> autoSync);
  std::shared_ptr<AutoSync> getAutoSync() const;
  void setAnonymous(bool anonymous);
  bool updateClientId();
  PushPullUnitHandler getPushPullUnitHandler() const;
  ServerPushUnitHandler getServerPushUnitHandler() const;
  PushPullHandler getPushPullHandler() const;
  ServerPushHandler getServerPushHandler() const;
  std::string toString(const std::string& indent) const;
  bool contains(const std::shared_ptr<Datatype>& datatype) const;
  void notifyUpdate(const std::shared_ptr<Datatype>& datatype);
  void notifyUpdate(const std::string& key);
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

class DatatypeManager::Impl : public DatatypeHelper {
  TESSLET_LOGGER_NAME_MEMBER(Impl, "DatatypeManager");

 public:
  // The most unit tasks one reply runs at once.
  static constexpr std::size_t kMaxUnitTasks = 8;

  // Make it with std::make_shared: datatypes get it as their helper through
  // shared_from_this.
  Impl(std::shared_ptr<DatatypeStorage> storage, const ClientId& clientId, bool anonymous);
  // Closes every registered datatype, as close() does.
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Loads every stored datatype of the client with the stored operations
  // newer than its stored state, registers it and replays them; a datatype
  // stored before the client had a number takes the registered one (as the
  // renumbering after registration would have given it). A datatype found
  // MEMORY_ONLY is deleted. A damaged datatype (storage refuses its row or
  // its operations, a stored operation is of another datatype kind, or its
  // operations do not replay) is logged, left in storage as it is and held
  // back: it is not registered and its key stays reserved, so nothing new is
  // written over what is missing; the others load. False on any other
  // storage error, two rows under one key, or an exception; the datatypes
  // handled before the failure stay registered.
  bool init();
  // The keys init held back as damaged.
  std::set<std::string> getDamagedKeys() const;

  // The registered datatype of the key, or a new one made by the factory,
  // registered and stored. NOT_APPLICABLE once the manager is closed (its
  // client is gone: a datatype stored now would be loaded a second time by
  // the next client over the same file). DATABASE_ERROR for a key held back
  // as damaged (nothing is made). TYPE_MISMATCH when the key holds another type or
  // TypeInfo; DATABASE_ERROR (the new datatype not registered) when storing
  // failed; UnregisteredDatatypeException when no creator exists. errorCode
  // is left alone on success.
  std::shared_ptr<Datatype> getDatatype(const std::string& key, int type, const TypeInfo& typeInfo,
                                        Datatype::ErrorCode& errorCode);
  // A replayer over the stored datatype of the key and all its stored
  // operations; none when it is not stored, storage fails, its records are
  // damaged, or its type or TypeInfo differ from the ones asked for.
  std::shared_ptr<DatatypeReplayer> getDatatypeReplayer(const std::string& key, int type,
                                                        const TypeInfo& typeInfo);
  // Every registered datatype, in key order, takes the client's current
  // number and owner, in memory and in storage. False when a storage update
  // failed (that datatype keeps the new values in memory; the next init
  // gives them to its rows).
  bool updateClientId();
  // Every registered datatype becomes MEMORY_ONLY and drops its helper; the
  // map is emptied, for good: getDatatype answers NOT_APPLICABLE from now on.
  void close();

  DatatypeMap& getDatatypeMap() { return map_; }
  // False for an empty handle; otherwise whether its key is registered.
  bool contains(const std::shared_ptr<Datatype>& datatype) const;
  // The map's text.
  std::string toString(const std::string& indent) const;
  void setAutoSync(std::shared_ptr<AutoSync> autoSync);
  // The automatic sync that is set, if any (what the client tells of signs
  // of the service).
  std::shared_ptr<AutoSync> getAutoSync() const;
  // Wakes automatic sync for a datatype's change; the key form only for a
  // registered key.
  void notifyUpdate(const std::shared_ptr<Datatype>& datatype);
  void notifyUpdate(const std::string& key);

  // The push-pull reply handler: applies every unit to its datatype (see the
  // top of the file) and answers true when all were applied. A unit whose
  // apply throws counts as not applied; nothing is thrown out.
  bool applyPushPullReply(int pushPullId, const std::vector<OperationQueuePack>& units);
  // The server-push handler: every registered datatype whose check point is
  // behind its unit's records the newer one and asks for a sync; those
  // datatypes, in unit order.
  std::vector<std::shared_ptr<Datatype>> applyServerPush(
      const std::vector<OperationQueuePack>& units);

  // ---- DatatypeHelper ----
  UUID getUserUuid() override;
  bool storeOperation(int datatypeId, const std::shared_ptr<Operation>& operation) override;
  void requireSync(const std::shared_ptr<Datatype>& datatype) override;
  bool updateDatatype(const std::shared_ptr<Datatype>& datatype) override;
  bool updateDatatypeAndStoreOperation(const std::shared_ptr<Datatype>& datatype,
                                       const std::shared_ptr<Operation>& operation) override;
  bool updateSnapshot(const std::shared_ptr<Datatype>& datatype,
                      const OperationList& operations) override;
  bool storePushPull(const std::shared_ptr<Datatype>& datatype,
                     const OperationList& operations) override;
  OperationList loadOperations(const std::shared_ptr<Datatype>& datatype, int sequenceNum) override;
  bool rename(const std::shared_ptr<Datatype>& datatype, const std::string& oldKey,
              const std::string& newKey) override;
  bool discard(const std::shared_ptr<Datatype>& datatype) override;
  bool rollback(std::shared_ptr<Datatype>& datatype) override;
  bool isAnonymous() override;
  void setAnonymous(bool anonymous) override;

 protected:
  // Every wake-up of automatic sync goes through here: a stored change of a
  // registered datatype (requireSync), notifyUpdate, a rename. Wakes the
  // automatic sync that is set, if any; tests count the calls.
  virtual void wakeAutoSync();
  // The code of the last storage call (for log lines and tests).
  int getLastCode() const { return lastCode_.load(); }

 private:
  // Keeps the code and answers whether it shows no error.
  bool succeeded(int code);
  int clientNum() const;
  // The push-pull unit task for the datatype the handler looked up (empty:
  // none is registered): the service's UUID, apply.
  bool applyUnit(const DatatypeMapElement& element, OperationQueuePack& unit);
  // Whether this very datatype is the one registered under its key.
  bool isRegistered(const std::shared_ptr<Datatype>& datatype) const;
  // The restore of one loaded datatype (init's steps for it). False on a
  // failure that ends the load; a damaged datatype is held back instead.
  bool loadOne(const std::shared_ptr<Datatype>& datatype);
  // Logs a damaged datatype and reserves its key.
  void holdBack(const std::string& key, const std::string& reason);

  DatatypeMap map_;
  const ClientId& clientId_;  // the client's record: number, owner, row id
  std::shared_ptr<DatatypeStorage> storage_;
  util::Atomic<std::shared_ptr<AutoSync>> autoSync_;  // empty while automatic sync is off
  std::atomic<bool> anonymous_;
  std::mutex serialMutex_;              // the serial lock: replies, renumbering, close
  mutable std::recursive_mutex mutex_;  // the manager lock
  std::atomic<int> lastCode_{0};
  std::set<std::string> damaged_;  // keys held back by init; under mutex_ after init
  bool closed_ = false;            // under mutex_; set by close, never cleared
};

}  // namespace tesslet
