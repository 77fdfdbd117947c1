// Client: the stored record of one client (its identity, name, row id,
// times and state), with its identity part ClientId and its ClientState.
//
// A record is built whole, from a database row or as a new, unregistered
// client (createNew). The datatype manager and the push-pull component hold
// a reference to the record's ClientId while the registration thread sets
// the client number and owner, so those two (and the row id and state) may
// be read and written from different threads: the number, row id and
// state are atomic, the owner is guarded by a small lock. Copying a record
// copies its values.
#pragma once

#include <tesslet/ClientState.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>

#include "core/UUID.h"

namespace tesslet {

class ClientId {
 public:
  // The number of a client that has not been registered.
  static constexpr int CLIENT_NUM_NOT_ASSIGNED = INT_MIN;
  // The row id of a record not yet inserted.
  static constexpr int PRIMARY_KEY_NOT_ASSIGNED = -1;

  ClientId(const UUID& uuid, const UUID& owner, int num);
  ClientId(const ClientId& other);
  ClientId& operator=(const ClientId& other);
  virtual ~ClientId();

  const UUID& getUuid() const { return uuid_; }
  UUID getOwner() const;
  int getNum() const { return num_.load(); }
  void setOwner(const UUID& owner);
  void setNum(int num) { num_.store(num); }

  // The row id of the record this identity belongs to (a Client answers its
  // own); PRIMARY_KEY_NOT_ASSIGNED for a bare identity.
  virtual int getId() const { return PRIMARY_KEY_NOT_ASSIGNED; }

 private:
  UUID uuid_;
  mutable std::mutex ownerMutex_;
  UUID owner_;  // guarded by ownerMutex_
  std::atomic<int> num_;
};

class Client : public ClientId {
 public:
  Client(const UUID& uuid, const UUID& owner, int num, const std::string& name, int id,
         long long creationTime, long long lastAccessTime, ClientState state);
  Client(const Client& other);
  Client& operator=(const Client& other);
  ~Client() override;

  // A new client record: a fresh random UUID, the nil owner,
  // CLIENT_NUM_NOT_ASSIGNED, the name, PRIMARY_KEY_NOT_ASSIGNED, both times
  // 0 and Offline. Throws std::system_error when no random bytes are available.
  static Client createNew(const std::string& name);

  const std::string& getName() const { return name_; }
  int getId() const override { return id_.load(); }
  long long getCreationTime() const { return creationTime_; }
  long long getLastAccessTime() const { return lastAccessTime_; }
  ClientState getState() const { return state_.load(); }
  // "Online" for state 0, "Offline" for any other value.
  std::string getStateAsString() const;

  void setId(int id) { id_.store(id); }
  void setState(ClientState state) { state_.store(state); }

  // The record's own identity part, as the datatype manager and the
  // push-pull component hold it; it always stands for this whole record.
  const ClientId& getClientId() const { return *this; }
  ClientId& getClientId() { return *this; }

 private:
  std::string name_;
  std::atomic<int> id_;
  long long creationTime_;    // stored and read back unchanged; 0 for new records
  long long lastAccessTime_;  // likewise
  std::atomic<ClientState> state_;
};

}  // namespace tesslet
