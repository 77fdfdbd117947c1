// Client and ClientId: construction, copying and the state text.
#include "storage/Client.h"

namespace tesslet {

// Copies client records field by field, since a mutex and an atomic cannot be copied themselves.
// Copying reads the owner under the source's lock and the number, row id and state with atomic
// loads, so each of these values is whole even while another thread changes the source. The values
// may still come from different moments.
ClientId::ClientId(const UUID& uuid, const UUID& owner, int num)
    : uuid_(uuid), owner_(owner), num_(num) {}

ClientId::ClientId(const ClientId& other)
    : uuid_(other.uuid_), owner_(other.getOwner()), num_(other.getNum()) {}

ClientId& ClientId::operator=(const ClientId& other) {
  if (this != &other) {
    uuid_ = other.uuid_;
    // getOwner returns a copy and lets go of the source's lock before setOwner takes this
    // object's, so the two locks are never held together and crossed assignments cannot deadlock.
    setOwner(other.getOwner());
    setNum(other.getNum());
  }
  return *this;
}

ClientId::~ClientId() = default;

// Answers by value, since a reference would be read after the lock is gone.
UUID ClientId::getOwner() const {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  return owner_;
}

void ClientId::setOwner(const UUID& owner) {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  owner_ = owner;
}

Client::Client(const UUID& uuid, const UUID& owner, int num, const std::string& name, int id,
               long long creationTime, long long lastAccessTime, ClientState state)
    : ClientId(uuid, owner, num),
      name_(name),
      id_(id),
      creationTime_(creationTime),
      lastAccessTime_(lastAccessTime),
      state_(state) {}

Client::Client(const Client& other)
    : ClientId(other),
      name_(other.name_),
      id_(other.getId()),
      creationTime_(other.creationTime_),
      lastAccessTime_(other.lastAccessTime_),
      state_(other.getState()) {}

Client& Client::operator=(const Client& other) {
  if (this != &other) {
    ClientId::operator=(other);
    name_ = other.name_;
    setId(other.getId());
    creationTime_ = other.creationTime_;
    lastAccessTime_ = other.lastAccessTime_;
    setState(other.getState());
  }
  return *this;
}

Client::~Client() = default;

Client Client::createNew(const std::string& name) {
  return Client(UUID(), UUID::createEmptyUuid(), CLIENT_NUM_NOT_ASSIGNED, name,
                PRIMARY_KEY_NOT_ASSIGNED, 0, 0, ClientState::Offline);
}

std::string Client::getStateAsString() const {
  return getState() == ClientState::Online ? "Online" : "Offline";
}

}  // namespace tesslet
