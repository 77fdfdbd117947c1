// The client requests of the test sync service: "clients/create" registers
// a client in the request's workspace under the user its credentials map to.
//
// The request must be a well-formed frame (12-byte header, a body length
// that matches the bytes after it, type 101, client number INT32_MIN) whose
// body holds a 16-byte client UUID, an integer sync type and a string of
// system information; otherwise the answer is 400 with the reason. The reply
// is a 1101 frame carrying the assigned number in its client-number field,
// and a body of result (1, or -102 for a client UUID of another owner), the
// creation time in milliseconds and the user UUID.
#pragma once

#include "Router.h"
#include "ServiceModel.h"

namespace tesslet_sync_service {

void addClientRoutes(Router& router, ServiceModel& model);

Reply handleClientCreate(ServiceModel& model, const RoutedRequest& request);

}  // namespace tesslet_sync_service
