// Router: address parsing, faults, credential checks and dispatch.
#include "Router.h"

#include <algorithm>
#include <cctype>

#include "Wire.h"

namespace tesslet_sync_service {

// The sizes are compared first because this form of std::equal takes b's length on trust and would
// read past a shorter b.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A header sent with an empty value gives "", an absent one nullopt; credentialsOf relies on the
// difference, as mere presence picks the kind.
std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Content-Type must stay the first header: callers that send JSON overwrite front().
Reply textReply(int status, const std::string& text) {
  Reply reply;
  reply.status = status;
  reply.body = text;
  reply.headers.emplace_back("Content-Type", "text/plain");
  return reply;
}

// Adding a path again replaces its handler. The path must be written as splitTarget yields it,
// without leading slash or query.
void Router::addRoute(const std::string& path, Handler handler) {
  routes_[path] = std::move(handler);
}

// "/api/workspaces/k1/requests/push?x=1" gives workspace "k1" and path "push". The outputs may
// already be written when it returns false, as for a path that is empty once its query is cut.
bool Router::splitTarget(const std::string& target, std::string& workspace, std::string& path) {
  static const std::string kWorkspaces = "/workspaces/";
  static const std::string kRequests = "/requests/";
  const std::size_t start = target.find(kWorkspaces);
  if (start == std::string::npos) return false;
  const std::size_t keyStart = start + kWorkspaces.size();
  const std::size_t requests = target.find(kRequests, keyStart);
  // Equal positions mean an empty key, as in "/workspaces//requests/push".
  if (requests == std::string::npos || requests == keyStart) return false;
  workspace = target.substr(keyStart, requests - keyStart);
  path = target.substr(requests + kRequests.size());
  const std::size_t query = path.find('?');
  if (query != std::string::npos) path.erase(query);
  return !path.empty();
}

// The first header present decides the kind, in the order Authorization, Cookie, access token,
// even when no secret can be read from it; the later ones are then ignored.
Credentials Router::credentialsOf(const Request& request) {
  Credentials credentials;
  if (const auto authorization = request.header("Authorization")) {
    credentials.kind = "TALVO_OAUTH";
    static const std::string kBearer = "Bearer ";
    // 7 is the length of "Bearer ". Another scheme, or "bearer" in lower case, leaves the secret
    // empty.
    if (authorization->rfind(kBearer, 0) == 0) credentials.secret = authorization->substr(7);
  } else if (const auto cookie = request.header("Cookie")) {
    credentials.kind = "TALVO_COOKIE";
    const std::size_t at = cookie->find("ZUD_AUT=");
    if (at != std::string::npos) {
      const std::size_t end = cookie->find(';', at);
      // 8 is the length of "ZUD_AUT=". In "a=1; ZUD_AUT=xyz; b=2" at is 5 and end 16, so 16 - 5 -
      // 8 = 3 characters are taken; without a semicolon the rest of the cookie is.
      credentials.secret = cookie->substr(at + 8, end == std::string::npos ? end : end - at - 8);
    }
  } else if (const auto token = request.header("X-PAMUX-access-token")) {
    credentials.kind = "PAMUX";
    credentials.secret = *token;
    credentials.serviceKey = request.header("X-PAMUX-service-key").value_or("");
  }
  return credentials;
}

// Only PAMUX tells a bad service key from a bad token; every other kind, the empty one included,
// shares the last body.
std::string Router::refusalBody(const std::string& kind, AuthOutcome outcome) {
  if (kind == "PAMUX") {
    return outcome == AuthOutcome::BAD_SERVICE_KEY
               ? R"({"errorMessage":{"rtn_cd":901,"rtn_msg":"service id or key is not valid"}})"
               : R"({"errorMessage":{"rtn_cd":920,"rtn_msg":"access token is not valid"}})";
  }
  return R"({"error":"unauthorized","message":"the credentials were refused"})";
}

namespace {

Reply faultReply(const FaultSwitches& faults, const Credentials& credentials) {
  switch (faults.fault) {
    case Fault::UNAUTHORIZED: {
      Reply reply =
          textReply(401, Router::refusalBody(credentials.kind, AuthOutcome::BAD_CREDENTIALS));
      reply.headers.front().second = "application/json";
      return reply;
    }
    case Fault::REDIRECT: {
      Reply reply = textReply(302, "moved");
      reply.headers.emplace_back("Location", faults.redirectLocation);
      return reply;
    }
    case Fault::INTERNAL_ERROR:
      return textReply(500, "internal error");
    case Fault::UNAVAILABLE:
      return textReply(503, "service unavailable");
    case Fault::EMPTY_OK:
      // A default Reply is status 200 with no body and no Content-Type.
      return Reply();
    case Fault::GARBAGE: {
      Reply reply;
      reply.body = "this is not a frame";
      return reply;
    }
    case Fault::WRONG_KIND: {
      Reply reply;
      // The frame is well formed but carries an activation reply, so it tests a client's check of
      // the kind, not its parsing.
      reply.body = writeFrame(kClientActivateReply, 7, writeActivateReply(1));
      return reply;
    }
    case Fault::CANNED: {
      Reply reply;
      reply.body = faults.cannedBody;
      return reply;
    }
    case Fault::NO_ANSWER: {
      Reply reply;
      reply.hold = true;
      return reply;
    }
    case Fault::NONE:
      break;
  }
  return Reply();
}

}  // namespace

Reply Router::route(const Request& request, const FaultSwitches& faults) const {
  std::string workspace;
  std::string path;
  if (!splitTarget(request.target, workspace, path)) {
    return textReply(404, "no workspace request at " + request.target);
  }
  if (request.method != "POST") return textReply(405, "only POST");
  // Credentials are read before the faults act because the UNAUTHORIZED fault picks its body by
  // kind. The user stays empty until authenticate fills it. http refers to the caller's request,
  // so a handler must not keep it.
  RoutedRequest routed{request, workspace, path, credentialsOf(request), std::string()};
  // A fault hides content type, credential and unknown-path errors, but not the 404 and 405 above.
  if (faults.fault != Fault::NONE) return faultReply(faults, routed.credentials);
  // An exact comparison: added parameters such as "; charset=utf-8" or other letter case give 415.
  if (request.header("Content-Type").value_or("") != "application/tesslet") {
    return textReply(415, "content type must be application/tesslet");
  }
  const AuthOutcome outcome = model_.authenticate(routed.credentials, routed.user);
  if (outcome != AuthOutcome::ACCEPTED) {
    // Both refusals leave as 401 here; a bad service key shows only in the body, unlike the push
    // handshake, which has its own status for it.
    Reply reply = textReply(401, refusalBody(routed.credentials.kind, outcome));
    reply.headers.front().second = "application/json";
    return reply;
  }
  const auto handler = routes_.find(path);
  // Looked up after the credentials, so an unknown path with refused credentials answers 401, not
  // 404.
  if (handler == routes_.end()) return textReply(404, "unknown request path " + path);
  return handler->second(routed);
}

}  // namespace tesslet_sync_service
