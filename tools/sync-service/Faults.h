// Fault switches of the test sync service: how it misbehaves, for tests of
// the client's failure paths. A fault stays on until it is changed; it is
// applied after the address is routed and before the credentials are looked
// at, so it hits every request. A reply delay holds every answer back (the
// request is handled and recorded first). The delivery decides how every
// reply, faulty or not, goes out: whole, cut short, reset, chunked or
// endless. The faults of single push-pull
// units are the model's (ServiceModel::injectError, injectReplyFault).
#pragma once

#include <string>

#include "HttpTypes.h"

namespace tesslet_sync_service {

enum class Fault {
  NONE,
  UNAUTHORIZED,    // 401 with the refusal body of the request's kind
  REDIRECT,        // 302 to FaultSwitches::redirectLocation
  INTERNAL_ERROR,  // 500
  UNAVAILABLE,     // 503
  EMPTY_OK,        // 200 with an empty body
  GARBAGE,         // 200 with bytes that are not a frame
  WRONG_KIND,      // 200 with a well-formed frame of another kind (ClientActivateReply)
  NO_ANSWER,       // accept the request and never answer
  CANNED,          // 200 with FaultSwitches::cannedBody, whatever was asked
};

struct FaultSwitches {
  Fault fault = Fault::NONE;
  std::string redirectLocation;  // for REDIRECT
  // Added to every reply, e.g. Set-Cookie lines (repeated names allowed).
  HeaderList extraReplyHeaders;
  int replyDelayMs = 0;  // every reply leaves this much later (a slow service)
  std::string cannedBody;  // for CANNED
  // How every reply leaves (raw-capture front end only).
  Delivery delivery = Delivery::WHOLE;
};

}  // namespace tesslet_sync_service
