// The network half of registering a client: one ClientCreateRequest through
// the authenticated exchange, and the reading of its reply into what the
// client stores (its number and owner) or the reason it cannot.
//
//   exchange not OK, or a reply of another kind       NETWORK_ERROR
//   reply result 1 but a negative client number       NETWORK_ERROR (never stored)
//   reply result -102 / anything else but 1           OWNER_NOT_MATCHED / INVALID_SYNC_AGENT
//   reply result 1                                    OK with number and user UUID
//
// A refusal with HTTP 401 has already reached the authentication's failure
// callback when these return, unless the exchange was made with
// DEFER_FAILURE: then the reply carries the reason for the caller to hand on.
// Stateless; safe on any thread.
#pragma once

#include <tesslet/ClientResult.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/AuthenticatedHttp.h"
#include "core/UUID.h"

namespace tesslet {

struct RegistrationReply {
  ClientResult result = ClientResult::NETWORK_ERROR;
  std::int32_t clientNum = Protocol::UNREGISTERED_CLIENT_NUM;  // meaningful only when OK
  UUID userUuid = UUID::createEmptyUuid();                     // meaningful only when OK
  // A refusal the exchange left to its caller to report (DEFER_FAILURE).
  std::optional<AuthenticationResult> deferredFailure;
};

// The request every client sends to register: its own UUID, sync type 2 and
// the system information text.
ClientCreateRequest makeRegistrationRequest(const UUID& clientUuid);

// Reads the outcome of the registration exchange (see the table above).
RegistrationReply readRegistrationReply(const RequestResult& exchange);

// Sends the registration request of the client to the workspace and reads
// the reply.
RegistrationReply requestRegistration(const network::AuthenticatedHttp& http,
                                      const UUID& clientUuid, const std::string& workspaceKey);

}  // namespace tesslet
