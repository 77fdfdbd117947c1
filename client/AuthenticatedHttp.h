// network::AuthenticatedHttp: sends one protocol message to the sync service
// with the user's authentication and turns the outcome into a SyncResult.
//
// The address is the configured HTTP address for the authentication's
// service id, the caller's workspace key and the message's path. The request
// carries "Content-Type: application/tesslet", the authentication's headers,
// an empty "Expect" and the configured additional headers, in that order of
// precedence (a later header with an earlier one's name is dropped). The
// reply is read as a frame:
//
//   200 with a body   the authentication sees the reply headers (cookie
//                     refresh), then the body is decoded in place (the
//                     reply's sync units keep a share of it for their
//                     operations, decoded when each is applied): OK with the reply,
//                     or SYNC_FAILED when it does not decode or is not the
//                     kind the request expects (ClientCreateReply for a
//                     ClientCreateRequest, ClientPushPullReply for a
//                     ClientPushPullRequest)
//   200 empty         SYNC_FAILED
//   401               UNAUTHORIZED; the authentication reads the body and its
//                     failure callback is called once, on this thread, before
//                     sendRequest returns (or, for an exchange made with
//                     DEFER_FAILURE, the reason is handed back in the result
//                     for the caller to give to notifyFailure once it holds
//                     no lock the callback might need)
//   time-out          TIMEOUT
//   anything else     SYNC_FAILED (redirects are not followed), among them a
//                     transfer that failed after its status line (cut off,
//                     reset, past Config::getMaxReplySize): status 0
//
// Failures are logged under "AuthenticatedHttp" with a description of the
// request in which every header value is masked and the reply body is cut to
// 1 KiB. Nothing is retried: one call is one request.
//
// The workspace key comes from the caller (the client's own), never from the
// authentication, so one authentication may serve clients of several
// workspaces. sendRequest may run on any number of threads at once; each call
// uses its own HTTP session and shares only the authentication.
#pragma once

#include <tesslet/SyncResult.h>

#include <memory>
#include <optional>
#include <string>

#include "client/BaseAuthentication.h"
#include "client/HttpResponse.h"
#include "client/Protocol.h"

namespace tesslet {

// The outcome of one exchange: the decoded reply, present only when the
// result is OK.
struct RequestResult {
  std::shared_ptr<Protocol> reply;
  SyncResult result = SyncResult::SYNC_FAILED;
  // A refusal whose failure callback the exchange left to its caller
  // (DEFER_FAILURE only).
  std::optional<AuthenticationResult> deferredFailure;
};

namespace network {

class AuthenticatedHttp {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 10000;
  // What the description shows in place of every header value.
  static constexpr const char* HEADER_MASK = "********";

  // Who runs the failure callback after a 401.
  enum FailureNotice {
    NOTIFY_FAILURE,  // the exchange, before sendRequest returns
    DEFER_FAILURE    // the caller, from RequestResult::deferredFailure
  };

  // timeoutMs is the request time-out; the default is the service's 10 s.
  explicit AuthenticatedHttp(std::shared_ptr<authentication::BaseAuthentication> authentication,
                             int timeoutMs = DEFAULT_TIMEOUT_MS,
                             FailureNotice notice = NOTIFY_FAILURE);

  // Throws only what the address builder or HttpClient::setUrl throw (no
  // builder, an empty address) and allocation failures.
  RequestResult sendRequest(const Protocol& message, const std::string& workspaceKey) const;

  // The request description of the failure lines: address, service id,
  // workspace key, path, the authentication's header names with masked
  // values, the reply's status and (includeBody) its body cut to 1 KiB, else
  // "N/A".
  static std::string generateRequestInfo(const authentication::BaseAuthentication& authentication,
                                         const std::string& workspaceKey, const std::string& url,
                                         const Protocol& message, const HttpResponse& response,
                                         bool includeBody);

  const std::shared_ptr<authentication::BaseAuthentication>& getAuthentication() const {
    return authentication_;
  }

 private:
  std::shared_ptr<authentication::BaseAuthentication> authentication_;
  int timeoutMs_;
  FailureNotice notice_;
};

}  // namespace network
}  // namespace tesslet
