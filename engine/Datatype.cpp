// The public datatype handle, its state and result texts, the key-conflict
// resolver and the callback parameter classes. The handle forwards to its
// engine object (engine/DatatypeImpl.h), which holds all state and locking.
#include <tesslet/Datatype.h>
#include <tesslet/DatatypeCallbacks.h>
#include <tesslet/DatatypeState.h>
#include <tesslet/KeyConflictResolver.h>

#include "engine/DatatypeImpl.h"
#include "engine/DatatypeStateMapping.h"

namespace tesslet {

// ---- State and result texts ------------------------------------------------------

DatatypeState toDatatypeState(ExtendedState state) {
  // Indexed by the engine state plus one (states -1 to 21); the gaps and
  // everything outside read ATTACHING.
  static constexpr DatatypeState kTable[23] = {
      DatatypeState::UNDEFINED,       // -1 UNDEFINED
      DatatypeState::ATTACHING,       // 0 ATTACHING
      DatatypeState::LOCALLY_STORED,  // 1 LOCALLY_STORED
      DatatypeState::MEMORY_ONLY,     // 2 LOCAL_DELETING
      DatatypeState::KEY_CONFLICT,    // 3 KEY_CONFLICT
      DatatypeState::ATTACHING,       // 4 ATTACHING_OR_CREATING
      DatatypeState::ATTACHING,      DatatypeState::ATTACHING, DatatypeState::ATTACHING,
      DatatypeState::ATTACHING,      DatatypeState::ATTACHING, DatatypeState::ATTACHING,
      DatatypeState::ATTACHED,     // 11 ATTACHED
      DatatypeState::MEMORY_ONLY,  // 12 DETACHING
      DatatypeState::ATTACHED,     // 13 DELETING
      DatatypeState::ATTACHING,      DatatypeState::ATTACHING, DatatypeState::ATTACHING,
      DatatypeState::ATTACHING,      DatatypeState::ATTACHING, DatatypeState::ATTACHING,
      DatatypeState::ATTACHING,
      DatatypeState::MEMORY_ONLY,  // 21 MEMORY_ONLY
  };
  // Widened to a signed 64-bit value so that the bounds check comes before the table is touched.
  // State 11 reads index 12, ATTACHED; state 22 falls outside and gives ATTACHING.
  const auto value = static_cast<long long>(state);
  if (value < -1 || value > 21) return DatatypeState::ATTACHING;
  return kTable[value + 1];
}

const char* getDatatypeStateAsString(DatatypeState state) {
  switch (state) {
    case DatatypeState::UNDEFINED:
      return "UNDEFINED";
    case DatatypeState::ATTACHING:
      return "ATTACHING";
    case DatatypeState::LOCALLY_STORED:
      return "LOCALLY_STORED";
    case DatatypeState::KEY_CONFLICT:
      return "KEY_CONFLICT";
    case DatatypeState::ATTACHED:
      return "ATTACHED";
    case DatatypeState::MEMORY_ONLY:
      return "MEMORY_ONLY";
  }
  // Reached by a value cast from a number that is no enumerator. The switch has no default, so a
  // compiler can warn when a new state lacks a text.
  return "Unknown";
}

const char* getDatatypeResultAsString(DatatypeResult result) {
  switch (result) {
    case DatatypeResult::ATTACH_SUCCEEDED:
      return "Datatype has been successfullly attached";
    case DatatypeResult::CREATE_SUCCEEDED:
      return "Datatype has been successfully created";
    case DatatypeResult::DETACH_SUCCEEDED:
      return "Datatype has been successfully detached";
    case DatatypeResult::DELETE_SUCCEEDED:
      return "Datatype has been successfully deleted";
    case DatatypeResult::KEY_IN_USE:
      return "Fail to create Datatype. The key is being used by another Datatype";
    case DatatypeResult::DELETED_UNTRACEABLY:
      return "Datatype is deleted untraceably; it might be deleted in the dashboard or long long "
             "time ago.";
    case DatatypeResult::ATTACH_FAILED:
      return "Attaching Datatype has failed";
    case DatatypeResult::ACCESS_NOT_PERMITTED:
      return "Accessing Datatype is not permitted";
    case DatatypeResult::NO_PERMISSION_ANONYMOUS:
      return "Failed to create Datatype. Because user has no permission. This is mainly because "
             "user is anonymous";
    case DatatypeResult::REFUSED_UNCERTAIN:
      return "Datatype has been refused to be synchronized but the reason is not certain";
    // Named without a text of their own, these two share "Unknown" with values outside the
    // enumeration.
    case DatatypeResult::REFUSED_WITH_SNAPSHOT:
    case DatatypeResult::REFUSED_WITH_PROPERTY:
      break;
  }
  return "Unknown";
}

// Success is judged by the numeric range: 10 and 13 pass, 9 and 14 do not. A result code added for
// a success has to fall inside that range.
bool isSuccessfulResult(DatatypeResult result) {
  const auto value = static_cast<std::int32_t>(result);
  return value >= 10 && value <= 13;
}

// ---- Datatype ------------------------------------------------------------------------

Datatype::Datatype(DatatypeImpl* impl) : impl_(impl) {}

// The handle owns its engine object, so a pointer from getImpl is valid for as long as the handle
// lives.
Datatype::~Datatype() {
  delete impl_;
}

const std::string& Datatype::getKey() const {
  return impl_->getKey();
}

DatatypeState Datatype::getState() const {
  return toDatatypeState(impl_->getState());
}

// The raw engine state is tested first because toDatatypeState turns an out-of-range value into
// ATTACHING, which would hide it. A gap inside the range, such as 5, still reads "ATTACHING".
const char* Datatype::getStateAsString() const {
  const auto state = static_cast<long long>(impl_->getState());
  if (state < -1 || state > 21) return "Unknown";
  return getDatatypeStateAsString(getState());
}

// This and the next three queries test the engine state, which is finer than getState. A datatype
// in DELETING reads ATTACHED through getState, yet isWorking is false and isRemoving is true.
bool Datatype::isWorking() const {
  return impl_->isWorking();
}

bool Datatype::isRemoving() const {
  return impl_->isRemoving();
}

bool Datatype::isDetaching() const {
  return impl_->isDetaching();
}

// True for the engine's own MEMORY_ONLY. LOCAL_DELETING and DETACHING also read MEMORY_ONLY
// through getState, but are not complete here.
bool Datatype::isCompleteState() const {
  return impl_->isCompleteState();
}

// True means that the creation was stored locally; the service has not necessarily seen it yet. A
// datatype that has left UNDEFINED is refused.
bool Datatype::create(Permission permission) {
  return impl_->create(permission);
}

bool Datatype::attachOrCreate(Permission permission) {
  return impl_->attachOrCreate(permission);
}

bool Datatype::attach() {
  return impl_->attach();
}

bool Datatype::detach() {
  return impl_->detach();
}

// For an attached or locally stored datatype, true means that the deletion was recorded and is
// still to be synchronised. In a key conflict the datatype goes to MEMORY_ONLY at once.
bool Datatype::remove() {
  return impl_->remove();
}

KeyConflictResolver Datatype::getKeyConflictResolver() {
  return impl_->getKeyConflictResolver();
}

Permission Datatype::getPublicAccess() const {
  return impl_->getPublicAccess();
}

bool Datatype::setPublicAccess(Permission permission) {
  return impl_->updatePublicAccess(permission);
}

long long Datatype::getMaxHistorySize() const {
  return impl_->getMaxHistorySize();
}

bool Datatype::setMaxHistorySize(std::uint64_t size) {
  return impl_->setMaxHistorySize(size);
}

bool Datatype::hasReadPermission() const {
  return impl_->hasReadPermission();
}

bool Datatype::hasWritePermission() const {
  return impl_->hasWritePermission();
}

// The engine takes ownership of the callback, so the caller must not delete it or pass the same
// pointer twice. Null clears the current one. The same holds for the two setters below.
void Datatype::setUpdateCallback(BaseUpdateCallback* callback) {
  impl_->setUpdateCallback(callback);
}

void Datatype::setStateChangeCallback(BaseStateChangeCallback* callback) {
  impl_->setStateChangeCallback(callback);
}

void Datatype::setErrorCallback(BaseErrorCallback* callback) {
  impl_->setErrorCallback(callback);
}

// Throws std::bad_weak_ptr when no shared_ptr owns the handle.
std::shared_ptr<Datatype> Datatype::getSharedPtr() {
  return shared_from_this();
}

std::string Datatype::toString() const {
  return impl_->toString("", false);
}

// ---- KeyConflictResolver ---------------------------------------------------------------

class KeyConflictResolver::Impl {
 public:
  explicit Impl(const std::shared_ptr<Datatype>& datatype) : datatype_(datatype) {}
  // Weak, so that a resolver kept by the application does not keep the datatype alive.
  std::weak_ptr<Datatype> datatype_;
};

KeyConflictResolver::KeyConflictResolver(const std::shared_ptr<Datatype>& datatype)
    : impl_(std::make_unique<Impl>(datatype)) {}

// Defaulted here rather than in the class because unique_ptr needs the complete Impl to destroy
// it.
KeyConflictResolver::~KeyConflictResolver() = default;
KeyConflictResolver::KeyConflictResolver(KeyConflictResolver&& other) noexcept = default;
KeyConflictResolver& KeyConflictResolver::operator=(KeyConflictResolver&& other) noexcept = default;

// False also covers a resolver that was moved from and a datatype that no longer exists, besides
// the refusals of updateKey.
bool KeyConflictResolver::rename(const std::string& newKey) {
  if (!impl_) return false;
  // The strong reference is held until the return, so the datatype cannot be destroyed during the
  // call.
  const std::shared_ptr<Datatype> datatype = impl_->datatype_.lock();
  if (!datatype) return false;
  return datatype->getImpl()->updateKey(newKey);
}

// Forwards to remove, which acts on the state at the time of the call. While the key conflict
// lasts, the datatype goes to MEMORY_ONLY without a Delete operation; after a successful rename it
// is LOCALLY_STORED and a Delete is recorded instead.
bool KeyConflictResolver::discard() {
  if (!impl_) return false;
  const std::shared_ptr<Datatype> datatype = impl_->datatype_.lock();
  if (!datatype) return false;
  return datatype->getImpl()->remove();
}

// ---- Parameters and callbacks -----------------------------------------------------------

BaseUpdateParam::~BaseUpdateParam() = default;
BaseUpdateCallback::~BaseUpdateCallback() = default;
BaseStateChangeCallback::~BaseStateChangeCallback() = default;
BaseErrorCallback::~BaseErrorCallback() = default;

class BaseStateChangeParam::Impl {
 public:
  Impl(std::shared_ptr<Datatype> datatype, DatatypeState state, DatatypeResult result)
      : datatype_(std::move(datatype)), state_(state), result_(result) {}
  // A strong reference: the datatype lives at least as long as the parameter that reports on it.
  std::shared_ptr<Datatype> datatype_;
  DatatypeState state_;
  DatatypeResult result_;
};

BaseStateChangeParam::BaseStateChangeParam(std::shared_ptr<Datatype> datatype, DatatypeState state,
                                           DatatypeResult result)
    : impl_(std::make_unique<Impl>(std::move(datatype), state, result)) {}

BaseStateChangeParam::BaseStateChangeParam(const BaseStateChangeParam& other)
    : impl_(std::move(other.impl_)) {}

// The source is left without an Impl, which is why the getters below test impl_ and have a
// fallback.
BaseStateChangeParam::BaseStateChangeParam(BaseStateChangeParam&& other) noexcept
    : impl_(std::move(other.impl_)) {}

BaseStateChangeParam& BaseStateChangeParam::operator=(const BaseStateChangeParam& other) {
  if (this != &other) impl_ = std::move(other.impl_);
  return *this;
}

BaseStateChangeParam& BaseStateChangeParam::operator=(BaseStateChangeParam&& other) noexcept {
  if (this != &other) impl_ = std::move(other.impl_);
  return *this;
}

BaseStateChangeParam::~BaseStateChangeParam() = default;

std::shared_ptr<Datatype> BaseStateChangeParam::getDatatype() const {
  return impl_ ? impl_->datatype_ : nullptr;
}

DatatypeState BaseStateChangeParam::getState() const {
  return impl_ ? impl_->state_ : DatatypeState::UNDEFINED;
}

const char* BaseStateChangeParam::getStateAsString() const {
  return getDatatypeStateAsString(getState());
}

// The fallback 0 lies outside 10 to 13, so isSuccessful is false for a parameter without an Impl.
DatatypeResult BaseStateChangeParam::getResult() const {
  return impl_ ? impl_->result_ : static_cast<DatatypeResult>(0);
}

const char* BaseStateChangeParam::getResultAsString() const {
  return getDatatypeResultAsString(getResult());
}

bool BaseStateChangeParam::isSuccessful() const {
  return isSuccessfulResult(getResult());
}

class BaseErrorParam::Impl {
 public:
  Impl(std::shared_ptr<Datatype> datatype, int errorCode)
      : datatype_(std::move(datatype)), errorCode_(errorCode) {}
  std::shared_ptr<Datatype> datatype_;
  int errorCode_;
};

BaseErrorParam::BaseErrorParam(std::shared_ptr<Datatype> datatype, int errorCode)
    : impl_(std::make_unique<Impl>(std::move(datatype), errorCode)) {}

// The copy gets its own Impl but shares the datatype. The constructors here each allocate an Impl,
// so the getters can dereference impl_ without a test.
BaseErrorParam::BaseErrorParam(const BaseErrorParam& other)
    : impl_(std::make_unique<Impl>(*other.impl_)) {}

BaseErrorParam& BaseErrorParam::operator=(const BaseErrorParam& other) {
  // The new Impl is built before the old one is released, so a failed allocation leaves this
  // object unchanged.
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}

BaseErrorParam::~BaseErrorParam() = default;

std::shared_ptr<Datatype> BaseErrorParam::getDatatype() const {
  return impl_->datatype_;
}

int BaseErrorParam::getErrorCode() const {
  return impl_->errorCode_;
}

}  // namespace tesslet
