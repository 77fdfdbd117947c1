// PushEndpoint: handshake validation against the service model, the
// activation reply on open, and server pushes to a workspace's other clients.
#include "PushEndpoint.h"

#include <msgpack.hpp>

#include <charconv>
#include <utility>

#include "HttpTypes.h"
#include "Router.h"
#include "ServiceModel.h"
#include "Wire.h"

namespace tesslet_sync_service {

namespace {

// validate returns these as refusals, while 0 means accepted, so a status added here must not be
// 0.
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kBadServiceKey = 499;

// Writes the MessagePack bin type, not str. The length goes out first and must equal the bytes
// that follow, or everything packed after it is misread.
void packBytes(msgpack::packer<msgpack::sbuffer>& packer, const std::string& bytes) {
  packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
  packer.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The workspace key of "/v1/workspaces/{key}/connection"; empty when the
// path is another.
std::string workspaceOf(const std::string& path) {
  static const std::string kPrefix = "/v1/workspaces/";
  static const std::string kSuffix = "/connection";
  // The length test comes first so that prefix and suffix cannot overlap and the subtraction below
  // cannot wrap; its "<=" also turns away an empty key. With 15 and 11 characters,
  // "/v1/workspaces/abc/connection" (29) leaves a key of 3, "abc".
  if (path.size() <= kPrefix.size() + kSuffix.size() || path.rfind(kPrefix, 0) != 0 ||
      path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return "";
  }
  const std::string key =
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // A key spanning several segments, such as "a/b", counts as another path.
  return key.find('/') == std::string::npos ? key : "";
}

// Accepts a whole decimal number only: a leading space or "+", trailing text and values beyond 32
// bits all fail. On "12x" it returns false but has already set number to 12.
bool parseNumber(const std::string& text, std::int32_t& number) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, number);
  return !text.empty() && error == std::errc() && at == end;
}

}  // namespace

// Fields are told apart by position alone, so the order of the pack calls is the format. An empty
// list gives just the count 0.
std::string writeServerPushOnly(const std::vector<PushUnit>& units) {
  msgpack::sbuffer body;
  msgpack::packer<msgpack::sbuffer> packer(body);
  packer.pack_int32(static_cast<std::int32_t>(units.size()));
  for (const PushUnit& unit : units) {
    // Each unit is packed into its own buffer first, because the bin around it needs its length
    // before its bytes.
    msgpack::sbuffer pack;
    msgpack::packer<msgpack::sbuffer> fields(pack);
    fields.pack_int8(0);  // flags
    packBytes(fields, unit.uuid);
    fields.pack_int8(unit.type);
    fields.pack_int16(unit.epoch);
    fields.pack_int64(unit.lamport);
    fields.pack_int32(unit.sequenceNum);
    // The empty bin still has to be written to hold the field's place.
    packBytes(fields, "");  // no operations
    packBytes(packer, std::string(pack.data(), pack.size()));
  }
  return std::string(body.data(), body.size());
}

// The hooks capture this and use members declared after server_, so they are set in the body, once
// every member exists.
PushEndpoint::PushEndpoint(ModelAccess model, const std::string& certificatePem,
                           const std::string& privateKeyPem, int port)
    : model_(std::move(model)),
      server_(std::make_unique<tesslet_test::PushTestServer>(certificatePem, privateKeyPem, port)) {
  server_->setHandshakeHook([this](const tesslet_test::PushHandshake& handshake) {
    PushHandshakeRecord record;
    record.connection = handshake.connection;
    record.arrivedAt = std::chrono::steady_clock::now();
    // Runs before mutex_ is taken: validate locks mutex_ itself and then enters the model, so
    // holding it here would deadlock or reverse the lock order.
    record.status = validate(handshake, record);
    std::lock_guard<std::mutex> lock(mutex_);
    if (record.status == 0) {
      // Stored before the hook returns, so that opened can find the connection. It copies the
      // workspace, since the record is moved away just below.
      attached_[handshake.connection] = Attached{record.workspace, record.clientNum};
    }
    handshakes_.push_back(std::move(record));
    return handshakes_.back().status;
  });
  server_->setOpenHook([this](int connection) { opened(connection); });
}

// The mutex and maps the hooks use are destroyed before server_, so the server is stopped while
// they still exist.
PushEndpoint::~PushEndpoint() {
  stop();
}

// The port is asked of the server because the constructor may have been given 0.
std::string PushEndpoint::baseUrl(const std::string& host) const {
  return "wss://" + host + ":" + std::to_string(server_->port());
}

void PushEndpoint::refuseWith(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusal_ = status;
}

// Read when a connection opens, not at its handshake, so a change between the two still takes
// effect.
void PushEndpoint::setActivateResult(std::int8_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  activateResult_ = result;
}

// Returns 0 or the refusal status and fills the record as it goes, so a refused handshake shows
// how far it got. The order of the checks decides which status wins when several fail.
int PushEndpoint::validate(const tesslet_test::PushHandshake& handshake,
                           PushHandshakeRecord& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing has been parsed yet, so the record of a scripted refusal keeps an empty workspace
    // and client number 0.
    if (refusal_ != 0) return refusal_;
  }
  record.workspace = workspaceOf(handshake.path);
  if (record.workspace.empty()) return kNotFound;

  const std::string authType = handshake.header("X-TESSLET-auth-type");
  const std::string owner = handshake.header("X-TESSLET-client-owner");
  const std::string cuid = handshake.header("X-TESSLET-cuid");
  const std::string number = handshake.header("X-TESSLET-client-num");
  const std::string partner = handshake.header("X-TESSLET-apigw-partner");
  if (authType.empty() || owner.empty() || cuid.empty() || number.empty() || partner.empty()) {
    return kBadRequest;
  }
  if (!parseNumber(number, record.clientNum)) return kBadRequest;
  const auto clientUuid = fromHex(cuid);
  const auto ownerUuid = fromHex(owner);
  // Both values are dereferenced inside the model callback, so they must be known to hold
  // something by here.
  if (!clientUuid || !ownerUuid) return kBadRequest;

  // Only the headers are filled in, as credentialsOf reads nothing else.
  Request request;
  request.headers = handshake.headers;
  const Credentials credentials = Router::credentialsOf(request);
  // With no authentication header at all the kind is empty; that case passes here and is left to
  // authenticate.
  if (!credentials.kind.empty() && credentials.kind != authType) return kBadRequest;

  int status = 0;
  // The callback writes status by reference, so model_ must run it before returning. A return
  // inside it leaves only the callback.
  model_([&](ServiceModel& model) {
    std::string user;
    switch (model.authenticate(credentials, user)) {
      case AuthOutcome::BAD_CREDENTIALS:
        status = kUnauthorized;
        return;
      case AuthOutcome::BAD_SERVICE_KEY:
        status = kBadServiceKey;
        return;
      case AuthOutcome::ACCEPTED:
        break;
    }
    const auto client = model.findClient(record.workspace, *clientUuid);
    // The owner is compared twice: a caller with valid credentials of user B who names client and
    // owner of user A passes the header comparison but fails the one with user.
    if (!client || client->clientNum != record.clientNum || client->owner != *ownerUuid ||
        client->owner != user) {
      status = kForbidden;
    }
  });
  return status;
}

// Copies what it needs under the lock and sends after releasing it. A connection without an
// accepted handshake gets nothing.
void PushEndpoint::opened(int connection) {
  std::int32_t clientNum = 0;
  std::int8_t result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = attached_.find(connection);
    if (found == attached_.end()) return;
    clientNum = found->second.clientNum;
    result = activateResult_;
  }
  server_->send(connection, writeFrame(kClientActivateReply, clientNum, writeActivateReply(result)));
}

int PushEndpoint::pushToOthers(const std::string& workspace, std::int32_t exceptClientNum,
                               const std::vector<PushUnit>& units) {
  std::vector<std::pair<int, std::int32_t>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // attached_ keeps its entries after a connection closes, so the open list decides who can be
    // reached. Asking the server with mutex_ held follows the lock order.
    for (int connection : server_->openConnections()) {
      const auto found = attached_.find(connection);
      if (found == attached_.end() || found->second.workspace != workspace ||
          found->second.clientNum == exceptClientNum) {
        continue;
      }
      targets.emplace_back(connection, found->second.clientNum);
    }
  }
  // The body is the same for all targets; only the frame around it carries the client's number.
  const std::string body = writeServerPushOnly(units);
  int sent = 0;
  for (const auto& [connection, clientNum] : targets) {
    // A connection may close after the targets were picked, so only sends that report success are
    // counted.
    if (server_->send(connection, writeFrame(kServerPushOnly, clientNum, body))) ++sent;
  }
  return sent;
}

// One client may hold several connections; all of them are returned, and none gives an empty list.
std::vector<int> PushEndpoint::connectionsOf(const std::string& workspace,
                                             std::int32_t clientNum) const {
  std::vector<int> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (int connection : server_->openConnections()) {
    const auto found = attached_.find(connection);
    if (found != attached_.end() && found->second.workspace == workspace &&
        found->second.clientNum == clientNum) {
      out.push_back(connection);
    }
  }
  return out;
}

// Returns a copy, so handshakes arriving later do not disturb a caller going through it.
std::vector<PushHandshakeRecord> PushEndpoint::handshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

// Does not take mutex_, so the condition may itself call handshakes() or connectionsOf().
bool PushEndpoint::waitFor(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) const {
  return server_->waitFor(condition, timeout);
}

// The destructor calls this again after an explicit stop, so the server's stop must allow a second
// call.
void PushEndpoint::stop() {
  server_->stop();
}

}  // namespace tesslet_sync_service
