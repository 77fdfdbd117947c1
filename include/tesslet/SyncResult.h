// SyncResult: the outcome of one exchange with the sync service and of a
// sync, as sync callbacks receive it.
#pragma once

#include <tesslet/Export.h>

#include <cstdint>

namespace tesslet {

enum class SyncResult : std::int32_t {
  OK = 1,            // the reply arrived and decoded
  TIMEOUT = 2,       // the request time-out expired
  SYNC_FAILED = 3,   // no reply, an unexpected status, an empty or undecodable reply
  UNAUTHORIZED = 4,  // the service refused the credentials (HTTP 401)
  APPLY_fAILED = 5,  // the reply decoded, but one of its datatype units was not applied
};

// The enumerator's name ("SYNC_FAILED", ...); "UNKNOWN" for any other value.
// Static strings.
TESSLET_EXPORT const char* getSyncResultAsString(SyncResult result);

}  // namespace tesslet
