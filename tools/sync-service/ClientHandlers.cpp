// ClientHandlers: registration of clients and push-pull requests in the
// test sync service.
#include "ClientHandlers.h"

#include <chrono>
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Wire.h"
#include "engine/OperationQueuePack.h"

namespace tesslet_sync_service {

namespace {

// The request's frame when it reads and is of the kind; otherwise none,
// with the 400 reply in refusal.
std::optional<Frame> frameOfKind(const RoutedRequest& request, std::int16_t type, const char* name,
                                 Reply& refusal) {
  std::string why;
  std::optional<Frame> frame = readFrame(request.http.body, why);
  if (!frame) {
    refusal = textReply(400, why);
  } else if (frame->type != type) {
    refusal = textReply(400, std::string("expected a ") + name + " (" + std::to_string(type) +
                                 "), got type " + std::to_string(frame->type));
    // The message above still reads frame->type, so the frame is emptied last. Callers test only
    // the returned optional and send refusal when it is empty.
    frame.reset();
  }
  return frame;
}

}  // namespace

// Both lambdas hold the model by reference, so it has to outlive the router.
void addClientRoutes(Router& router, ServiceModel& model) {
  router.addRoute("clients/create", [&model](const RoutedRequest& request) {
    return handleClientCreate(model, request);
  });
  router.addRoute("clients/pushpull", [&model](const RoutedRequest& request) {
    return handlePushPull(model, request);
  });
}

Reply handleClientCreate(ServiceModel& model, const RoutedRequest& request) {
  Reply refusal;
  const auto frame = frameOfKind(request, kClientCreateRequest, "ClientCreateRequest", refusal);
  if (!frame) return refusal;
  // A client that registers has no number yet, so a frame with a real one, say 5, gets a 400
  // before the model is touched.
  if (frame->clientNum != INT32_MIN) {
    return textReply(400, "a registration must come from client number INT32_MIN, not " +
                              std::to_string(frame->clientNum));
  }
  std::string why;
  const auto body = readCreateRequest(frame->body, why);
  if (!body) return textReply(400, why);

  // A refused registration is no HTTP error: the reply below keeps the default status 200 and
  // outcome.result tells the client, for example -102 for a UUID of another owner.
  const CreateOutcome outcome =
      model.createClient(request.workspace, body->clientUuid, request.user);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Reply reply;
  reply.headers.emplace_back("Content-Type", "application/tesslet");
  reply.body = writeFrame(kClientCreateReply, outcome.clientNum,
                          writeCreateReply(outcome.result, now, request.user));
  return reply;
}

Reply handlePushPull(ServiceModel& model, const RoutedRequest& request) {
  Reply refusal;
  const auto frame = frameOfKind(request, kClientPushPullRequest, "ClientPushPullRequest", refusal);
  if (!frame) return refusal;
  const auto client = model.findClientByNumber(request.workspace, frame->clientNum);
  if (!client) {
    return textReply(403, "client number " + std::to_string(frame->clientNum) +
                              " is not registered in workspace " + request.workspace);
  }
  if (client->owner != request.user) {
    return textReply(
        403, "client number " + std::to_string(frame->clientNum) + " belongs to another user");
  }
  std::string why;
  const auto body = readPushPullBody(frame->body, why);
  if (!body) return textReply(400, why);

  std::vector<tesslet::OperationQueuePack> units;
  units.reserve(body->units.size());
  for (std::size_t i = 0; i < body->units.size(); ++i) {
    try {
      units.push_back(tesslet::OperationQueuePack::unpack(body->units[i]));
      units.back().getOperationQueue();  // a unit's operations are read on demand
    } catch (const std::exception& e) {
      return textReply(400, "unit " + std::to_string(i) + " does not read: " + e.what());
    }
  }
  std::vector<UnitBytes> replies;
  try {
    for (const auto& unit : units) {
      for (auto& reply : model.pushPull(request.workspace, frame->clientNum, unit)) {
        replies.push_back(std::move(reply));
      }
    }
  } catch (const std::exception& e) {
    return textReply(500, std::string("the service failed on a unit: ") + e.what());
  }
  Reply reply;
  reply.headers.emplace_back("Content-Type", "application/tesslet");
  reply.body = writeFrame(kClientPushPullReply, frame->clientNum,
                          writePushPullBody(body->pushPullId, replies));
  return reply;
}

}  // namespace tesslet_sync_service
