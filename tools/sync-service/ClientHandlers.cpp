// ClientHandlers: registration of clients in the test sync service.
#include "ClientHandlers.h"

#include <chrono>
#include <climits>

#include "Wire.h"

namespace tesslet_sync_service {

void addClientRoutes(Router& router, ServiceModel& model) {
  router.addRoute("clients/create", [&model](const RoutedRequest& request) {
    return handleClientCreate(model, request);
  });
}

Reply handleClientCreate(ServiceModel& model, const RoutedRequest& request) {
  std::string why;
  const auto frame = readFrame(request.http.body, why);
  if (!frame) return textReply(400, why);
  if (frame->type != kClientCreateRequest) {
    return textReply(
        400, "expected a ClientCreateRequest (101), got type " + std::to_string(frame->type));
  }
  if (frame->clientNum != INT32_MIN) {
    return textReply(400, "a registration must come from client number INT32_MIN, not " +
                              std::to_string(frame->clientNum));
  }
  const auto body = readCreateRequest(frame->body, why);
  if (!body) return textReply(400, why);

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

}  // namespace tesslet_sync_service
