// Datatype: the public handle of every replicated datatype. IntCounter,
// RealCounter and the map, list, variable and array classes derive from it;
// applications hold them through shared handles.
//
// The handle owns the datatype's engine object and forwards everything to
// it; it holds no state and no lock of its own, and may be used from any
// thread (the engine serialises work under the datatype's lock).
//
// Lifecycle: a datatype starts UNDEFINED. create, attach or attachOrCreate
// record what the next sync asks of the service; the answer arrives through
// the state-change callback. remove and detach work the same way. After the
// client closes, the datatype is MEMORY_ONLY and keeps answering from
// memory.
//
// Callbacks: the three setters hand a callback object to the datatype, which
// owns it from then on (a null pointer clears the callback). Callbacks run
// on library threads, never on the caller's; the events of one sync reply
// run in order on one thread.
#pragma once

#include <tesslet/DatatypeState.h>
#include <tesslet/Export.h>
#include <tesslet/KeyConflictResolver.h>
#include <tesslet/Permission.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tesslet {

class DatatypeImpl;
class BaseUpdateCallback;
class BaseStateChangeCallback;
class BaseErrorCallback;

class TESSLET_EXPORT Datatype : public std::enable_shared_from_this<Datatype> {
 public:
  // Results of local writes and of obtaining a datatype.
  enum ErrorCode : std::int32_t {
    OK = 0,                           // done (also for a write kept in memory)
    DATABASE_ERROR = 1000,            // storing failed; nothing changed
    KEY_TOO_LONG = 10000,             // key longer than 255 bytes
    TYPE_MISMATCH = 10001,            // the key exists with another type
    INVALID_ARGUMENT = 10002,         // empty key, missing client, bad size
    NOT_APPLICABLE = 10003,           // not allowed in the current state
    DATATYPE_SIZE_EXCEEDED = 10004,   // past the configured datatype size
    NO_WRITE_PERMISSION = 10005,      // the user may not write
    OPERATION_LIMIT_EXCEEDED = 10006  // past the operation-queue limit
  };

  // Every concrete datatype class defines its destructor; the base part
  // deletes the engine object, which releases the callback objects.
  virtual ~Datatype() = 0;
  Datatype(const Datatype&) = delete;
  Datatype& operator=(const Datatype&) = delete;

  // The key changes only when a key conflict is resolved by renaming; do
  // not hold the reference across such a rename on another thread.
  const std::string& getKey() const;
  DatatypeState getState() const;
  // The name of getState's value; "Unknown" for an engine state outside the
  // known range.
  const char* getStateAsString() const;
  bool isWorking() const;        // attached
  bool isRemoving() const;       // removal asked
  bool isDetaching() const;      // detach asked
  bool isCompleteState() const;  // memory-only

  // From UNDEFINED only, and not for anonymous users: records a creation
  // that grants `permission` to everybody.
  bool create(Permission permission);
  // The same, asking the service to attach an existing datatype or create it.
  bool attachOrCreate(Permission permission);
  // UNDEFINED -> attaching; false from any other state.
  bool attach();
  // ATTACHED -> detaching; false from any other state.
  bool detach();
  // Removes the datatype (from ATTACHED, LOCALLY_STORED or KEY_CONFLICT).
  bool remove();

  // Throws std::bad_weak_ptr when no shared handle holds this datatype.
  KeyConflictResolver getKeyConflictResolver();

  Permission getPublicAccess() const;
  bool setPublicAccess(Permission permission);
  // The "maxHisSize" setting; 0 when absent or not a number.
  long long getMaxHistorySize() const;
  // False outside Config's history count limits (10 to 50,000).
  bool setMaxHistorySize(std::uint64_t size);
  bool hasReadPermission() const;
  bool hasWritePermission() const;

  // The datatype takes ownership of the object; null clears the callback.
  void setUpdateCallback(BaseUpdateCallback* callback);
  void setStateChangeCallback(BaseStateChangeCallback* callback);
  void setErrorCallback(BaseErrorCallback* callback);

  // Throws std::bad_weak_ptr when no shared handle holds this datatype.
  std::shared_ptr<Datatype> getSharedPtr();

  // The engine object (library-internal).
  DatatypeImpl* getImpl() { return impl_; }
  const DatatypeImpl* getImpl() const { return impl_; }

  // A multi-line text dump of the datatype.
  std::string toString() const;

 protected:
  // Takes ownership of the engine object.
  explicit Datatype(DatatypeImpl* impl);

 private:
  DatatypeImpl* impl_;
};

}  // namespace tesslet
