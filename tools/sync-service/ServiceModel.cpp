// ServiceModel: users and per-workspace client tables of the test service
// (the datatypes are in ServiceDatatypes.cpp).
#include "ServiceModel.h"

namespace tesslet_sync_service {

namespace {
// Maps credentials to user UUIDs and hands out client numbers within each workspace. addUser and
// authenticate share one flat table and must build its key through this same function to meet.
// Setters and createClient bring a workspace into being on first use, while the find and count
// functions leave the model unchanged.
std::string userKey(const std::string& kind, const std::string& secret) {
  return kind + "\n" + secret;
}
}  // namespace

const std::string& ServiceModel::anonymousUser() {
  static const std::string user(16, '\x5a');
  return user;
}

void ServiceModel::addUser(const std::string& kind, const std::string& secret,
                           const std::string& userUuid) {
  users_[userKey(kind, secret)] = userUuid;
}

// A refusal leaves user untouched. Only an empty kind is anonymous; a known kind with an empty
// secret still goes through the table.
AuthOutcome ServiceModel::authenticate(const Credentials& credentials, std::string& user) const {
  if (credentials.kind.empty()) {
    user = anonymousUser();
    return AuthOutcome::ACCEPTED;
  }
  // Checked before the token, so a request wrong in both reports the service key.
  if (credentials.kind == "PAMUX" && !pamuxServiceKey_.empty() &&
      credentials.serviceKey != pamuxServiceKey_) {
    return AuthOutcome::BAD_SERVICE_KEY;
  }
  const auto found = users_.find(userKey(credentials.kind, credentials.secret));
  if (found == users_.end()) return AuthOutcome::BAD_CREDENTIALS;
  user = found->second;
  return AuthOutcome::ACCEPTED;
}

void ServiceModel::setNextClientNumber(const std::string& workspace, std::int32_t number) {
  // Setting this back can make numbers repeat, since createClient does not look for ones in use.
  workspaces_[workspace].nextClientNum = number;
}

void ServiceModel::setRegistrationResult(const std::string& workspace, std::int8_t result) {
  workspaces_[workspace].refusal = result;
}

CreateOutcome ServiceModel::createClient(const std::string& workspace,
                                         const std::string& clientUuid, const std::string& owner) {
  Workspace& space = workspaces_[workspace];
  CreateOutcome outcome;
  // Comes before the lookup, so clients already registered are refused too.
  if (space.refusal != 1) {
    outcome.result = space.refusal;
    return outcome;
  }
  const auto known = space.clients.find(clientUuid);
  if (known != space.clients.end()) {
    if (known->second.owner != owner) {
      outcome.result = -102;
      return outcome;
    }
    outcome.clientNum = known->second.clientNum;
    return outcome;
  }
  // INT32_MAX itself is still handed out; the 64-bit counter then stands at 2147483648 and the
  // next new client gets -1. Known clients returned earlier and are not affected.
  if (space.nextClientNum > INT32_MAX) {
    outcome.result = -1;  // out of numbers
    return outcome;
  }
  outcome.clientNum = static_cast<std::int32_t>(space.nextClientNum++);
  space.clients[clientUuid] = ClientEntry{outcome.clientNum, owner};
  return outcome;
}

std::optional<ClientEntry> ServiceModel::findClient(const std::string& workspace,
                                                    const std::string& clientUuid) const {
  const auto space = workspaces_.find(workspace);
  if (space == workspaces_.end()) return std::nullopt;
  const auto found = space->second.clients.find(clientUuid);
  if (found == space->second.clients.end()) return std::nullopt;
  return found->second;
}

std::size_t ServiceModel::clientCount(const std::string& workspace) const {
  const auto space = workspaces_.find(workspace);
  return space == workspaces_.end() ? 0 : space->second.clients.size();
}

std::optional<ClientEntry> ServiceModel::findClientByNumber(const std::string& workspace,
                                                            std::int32_t clientNum) const {
  const auto space = workspaces_.find(workspace);
  if (space == workspaces_.end()) return std::nullopt;
  // Walks in order of client UUID, so the lowest UUID wins if two clients share a number.
  for (const auto& [uuid, entry] : space->second.clients) {
    if (entry.clientNum == clientNum) return entry;
  }
  return std::nullopt;
}

}  // namespace tesslet_sync_service
