// The registration request and the reading of its reply.
#include "client/Registration.h"

#include "core/Logger.h"
#include "core/SystemInfo.h"

namespace tesslet {

namespace {
constexpr const char* kLoggerName = "Registration";
}

ClientCreateRequest makeRegistrationRequest(const UUID& clientUuid) {
  // Protocol deletes its copy constructor, so the request is constructed directly in the caller's
  // object; returning a named local would not compile.
  return ClientCreateRequest(clientUuid, ClientCreateRequest::SYNC_TYPE,
                             system_info::getSystemInfoAsJsonString());
}

RegistrationReply readRegistrationReply(const RequestResult& exchange) {
  RegistrationReply outcome;
  // Copied before the first return, so a deferred refusal reaches the caller on every failure
  // path.
  outcome.deferredFailure = exchange.deferredFailure;
  // Returning here keeps the defaults: NETWORK_ERROR, the unregistered number and the empty UUID.
  if (exchange.result != SyncResult::OK || !exchange.reply) return outcome;
  if (exchange.reply->getType() != ClientCreateReply::TYPE) {
    logger::error(kLoggerName, "registration answered with {} instead of ClientCreateReply",
                  exchange.reply->getName());
    return outcome;
  }
  // The type number compared above is what makes this unchecked downcast valid; keep that test
  // first.
  const auto& reply = static_cast<const ClientCreateReply&>(*exchange.reply);
  outcome.result = reply.getResult();
  // A refusal such as -102 leaves as OWNER_NOT_MATCHED with clientNum still INT32_MIN.
  if (outcome.result != ClientResult::OK) return outcome;
  // A negative number would be stored and sent as the client's identity.
  if (reply.getClientNum() < 0) {
    logger::error(kLoggerName, "registration answered with the negative client number {}",
                  reply.getClientNum());
    // Replaces the OK set above; number 0 passes the test, -1 ends here.
    outcome.result = ClientResult::NETWORK_ERROR;
    return outcome;
  }
  outcome.clientNum = reply.getClientNum();
  outcome.userUuid = reply.getUserUuid();
  return outcome;
}

RegistrationReply requestRegistration(const network::AuthenticatedHttp& http,
                                      const UUID& clientUuid, const std::string& workspaceKey) {
  return readRegistrationReply(http.sendRequest(makeRegistrationRequest(clientUuid), workspaceKey));
}

}  // namespace tesslet
