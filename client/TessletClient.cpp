// TessletClient: the public handle; every call goes to its Impl.
#include <tesslet/TessletClient.h>

#include "client/TessletClientImpl.h"

namespace tesslet {

// Every method dereferences impl_ unchecked, so impl must not be null.
TessletClient::TessletClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops this handle's share only. A running registration or open-callback thread holds its own, so
// the Impl, whose destructor closes the client, may outlive the handle.
TessletClient::~TessletClient() = default;

std::shared_future<ClientResult> TessletClient::open() {
  return impl_->open();
}

// On a closed client the callback is dropped without being called. Otherwise it runs on a thread
// of its own, after the callbacks of earlier calls.
void TessletClient::open(OpenCallback callback) {
  impl_->open(std::move(callback));
}

ClientResult TessletClient::openAndWait() {
  return impl_->openAndWait();
}

// False means the client is closed or not Online, and the callback will not run.
bool TessletClient::sync(SyncCallback callback) {
  return impl_->sync(std::move(callback));
}

// Blocks until the sync callback delivers; if sync() refuses, returns SYNC_FAILED at once.
SyncResult TessletClient::syncAndWait() {
  return impl_->syncAndWait();
}

// Waits for a pending open first, except on the registration thread itself. A closed client cannot
// be reopened.
void TessletClient::close() {
  impl_->close();
}

// False has two meanings: a closed client ignores the option, while an unregistered one keeps it
// and applies it once registered.
bool TessletClient::setAutoSync(const AutoSyncOption& option) {
  return impl_->setAutoSync(option);
}

bool TessletClient::setWebSocketPushService(const WebSocketPushOption& option) {
  return impl_->setWebSocketPushService(option);
}

void TessletClient::setErrorCallback(ClientErrorCallback callback) {
  impl_->setErrorCallback(std::move(callback));
}

bool TessletClient::setAuthentication(std::shared_ptr<Authentication> authentication) {
  return impl_->setAuthentication(std::move(authentication));
}

std::shared_ptr<Authentication> TessletClient::getAuthentication() const {
  return impl_->getAuthentication();
}

bool TessletClient::isAnonymous() const {
  return impl_->isAnonymous();
}

// The key must be 1 to 255 bytes long: 256 bytes gives null with KEY_TOO_LONG, an empty key
// INVALID_ARGUMENT.
std::shared_ptr<Datatype> TessletClient::getDatatype(const std::string& key, int type,
                                                     const TypeInfo& typeInfo,
                                                     Datatype::ErrorCode& errorCode) {
  return impl_->getDatatype(key, type, typeInfo, errorCode);
}

std::shared_ptr<DatatypeReplayer> TessletClient::getDatatypeReplayer(const std::string& key,
                                                                     int type,
                                                                     const TypeInfo& typeInfo) {
  return impl_->getDatatypeReplayer(key, type, typeInfo);
}

bool TessletClient::contains(const std::shared_ptr<Datatype>& datatype) const {
  return impl_->contains(datatype);
}

// Also false when the client is closed or not Online, so false does not prove that nothing is
// waiting.
bool TessletClient::hasUpdate() {
  return impl_->hasUpdate();
}

const std::string& TessletClient::getName() const {
  return impl_->getName();
}

const std::string& TessletClient::getWorkspaceKey() const {
  return impl_->getWorkspaceKey();
}

ClientState TessletClient::getState() const {
  return impl_->getState();
}

std::string TessletClient::getStateAsString() const {
  return impl_->getStateAsString();
}

std::string TessletClient::toString() const {
  return impl_->toString();
}

}  // namespace tesslet
