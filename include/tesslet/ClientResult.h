// ClientResult: the outcome of opening a client (registering it with the
// service the first time) and the argument of a client's error callback,
// which also hears of refused activations pushed by the service.
#pragma once

#include <tesslet/Export.h>

#include <cstdint>

namespace tesslet {

enum class ClientResult : std::int32_t {
  OK = 0,                                   // open, or activated
  INVALID_SYNC_AGENT = 1,                   // the service refused the registration or activation
  INVALID_CLIENT_UUID = 2,                  // the service did not accept the client UUID
  CLIENT_NUMBER_AND_UUID_DO_NOT_MATCH = 3,  // the number does not belong to the UUID
  OWNER_NOT_MATCHED = 4,                    // the client belongs to another user
  CLIENT_CLOSED = 5,                        // the client is closed
  DATABASE_ERROR = 1000,                    // storing the registration failed
  NETWORK_ERROR = 2000,                     // no usable reply to the registration request
};

// The enumerator's name ("OWNER_NOT_MATCHED", ...); "UNKNOWN_CLIENT_ERROR"
// for any other value. Static strings.
TESSLET_EXPORT const char* getClientResultAsString(ClientResult result);

}  // namespace tesslet
