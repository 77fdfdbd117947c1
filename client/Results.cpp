// The texts of the client and sync results (include/tesslet/ClientResult.h,
// include/tesslet/SyncResult.h).
#include <tesslet/ClientResult.h>
#include <tesslet/SyncResult.h>

namespace tesslet {

// The returned pointer refers to a string literal, so it stays valid for the whole run and the
// caller must not free it. Registration and activation put this text in their log lines.
const char* getClientResultAsString(ClientResult result) {
  switch (result) {
    case ClientResult::OK:
      return "OK";
    case ClientResult::INVALID_SYNC_AGENT:
      return "INVALID_SYNC_AGENT";
    case ClientResult::INVALID_CLIENT_UUID:
      return "INVALID_CLIENT_UUID";
    case ClientResult::CLIENT_NUMBER_AND_UUID_DO_NOT_MATCH:
      return "CLIENT_NUMBER_AND_UUID_DO_NOT_MATCH";
    case ClientResult::OWNER_NOT_MATCHED:
      return "OWNER_NOT_MATCHED";
    case ClientResult::CLIENT_CLOSED:
      return "CLIENT_CLOSED";
    case ClientResult::DATABASE_ERROR:
      return "DATABASE_ERROR";
    case ClientResult::NETWORK_ERROR:
      return "NETWORK_ERROR";
  }
  // Reached only when the value matches no case above, such as an integer cast to the enum.
  // Without a default label, compilers can warn when a new enumerator has no case.
  return "UNKNOWN_CLIENT_ERROR";
}

const char* getSyncResultAsString(SyncResult result) {
  switch (result) {
    case SyncResult::OK:
      return "OK";
    case SyncResult::TIMEOUT:
      return "TIMEOUT";
    case SyncResult::SYNC_FAILED:
      return "SYNC_FAILED";
    case SyncResult::UNAUTHORIZED:
      return "UNAUTHORIZED";
    case SyncResult::APPLY_fAILED:
      return "APPLY_fAILED";
  }
  // The fallback for an unlisted value differs from the client one, UNKNOWN_CLIENT_ERROR.
  return "UNKNOWN";
}

}  // namespace tesslet
