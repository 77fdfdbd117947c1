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
//
// "clients/pushpull" answers a 301 frame with a 1301 frame of the same
// client number and push-pull id carrying one reply unit per request unit
// (and whatever the model's fault switches add), in request order. The
// frame's client number must be a client of the workspace registered by the
// request's user (403 otherwise), and the body and every unit must read
// (400 otherwise); every unit is read before any is taken in, so a refused
// request changes nothing.
#pragma once

#include "Router.h"
#include "ServiceModel.h"

namespace tesslet_sync_service {

void addClientRoutes(Router& router, ServiceModel& model);

Reply handleClientCreate(ServiceModel& model, const RoutedRequest& request);
Reply handlePushPull(ServiceModel& model, const RoutedRequest& request);

}  // namespace tesslet_sync_service
