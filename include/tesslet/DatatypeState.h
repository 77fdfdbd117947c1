// DatatypeState: a datatype's lifecycle state as an application sees it, and
// DatatypeResult: the outcome reported with a state change (create, attach,
// detach or delete confirmed or refused by the service).
//
// The engine keeps a finer state of its own; Datatype::getState and the
// state-change callback report it mapped onto these six values (a datatype
// being deleted locally or detached already reads MEMORY_ONLY, one being
// deleted at the service still reads ATTACHED).
#pragma once

#include <tesslet/Export.h>

#include <cstdint>

namespace tesslet {

enum class DatatypeState : std::int32_t {
  UNDEFINED = -1,      // made; nothing asked of the service yet
  ATTACHING = 0,       // waiting for the service to attach (or create) it
  LOCALLY_STORED = 1,  // created locally, not yet confirmed by the service
  KEY_CONFLICT = 3,    // the service holds another datatype under this key
  ATTACHED = 11,       // synchronised with the service
  MEMORY_ONLY = 21,    // final: changes stay in memory
};

enum class DatatypeResult : std::int32_t {
  ATTACH_SUCCEEDED = 10,
  CREATE_SUCCEEDED = 11,
  DETACH_SUCCEEDED = 12,
  DELETE_SUCCEEDED = 13,
  KEY_IN_USE = -11,
  DELETED_UNTRACEABLY = -101,
  ATTACH_FAILED = -102,
  ACCESS_NOT_PERMITTED = -103,
  REFUSED_WITH_SNAPSHOT = -104,
  REFUSED_WITH_PROPERTY = -105,
  NO_PERMISSION_ANONYMOUS = -106,
  REFUSED_UNCERTAIN = -128,
};

// The enumerator's name ("ATTACHED", ...); "Unknown" for any other value.
// Static strings.
TESSLET_EXPORT const char* getDatatypeStateAsString(DatatypeState state);
// The result's text ("Datatype has been successfully created", ...);
// "Unknown" for any other value.
TESSLET_EXPORT const char* getDatatypeResultAsString(DatatypeResult result);
// True exactly for results 10 to 13.
TESSLET_EXPORT bool isSuccessfulResult(DatatypeResult result);

}  // namespace tesslet
