// network::AuthenticatedHttp: one authenticated POST of a framed message and
// the reading of its reply.
#include "client/AuthenticatedHttp.h"

#include <utility>
#include <vector>

#include "client/HttpClient.h"
#include "core/ExtendedConfig.h"
#include "core/Logger.h"

namespace tesslet::network {

// Turns one message into one blocking POST and maps the reply's status code to a RequestResult.
// sendRequest builds the address and headers from the authentication, posts the packed frame, then
// branches on the status. Only a 200 whose body decodes into an acceptable kind yields OK, and
// replyTypeOf supplies that kind. The failure branches, except the time-out, log the text
// generateRequestInfo builds.
TESSLET_LOGGER_NAME(AuthenticatedHttp, "AuthenticatedHttp");

namespace {

constexpr const char* kContentType = "application/tesslet";

// The kind of reply a request must get; 0 for the kinds that get none here.
std::int16_t replyTypeOf(std::int16_t requestType) {
  // A request type not listed here gives 0, which makes sendRequest skip the kind check and accept
  // whatever decodes. A new request with a fixed reply needs its own case.
  switch (requestType) {
    case ClientCreateRequest::TYPE:
      return ClientCreateReply::TYPE;
    case ClientPushPullRequest::TYPE:
      return ClientPushPullReply::TYPE;
    default:
      return 0;
  }
}

}  // namespace

AuthenticatedHttp::AuthenticatedHttp(
    std::shared_ptr<authentication::BaseAuthentication> authentication, int timeoutMs,
    FailureNotice notice)
    : authentication_(std::move(authentication)), timeoutMs_(timeoutMs), notice_(notice) {}

std::string AuthenticatedHttp::generateRequestInfo(
    const authentication::BaseAuthentication& authentication, const std::string& workspaceKey,
    const std::string& url, const Protocol& message, const HttpResponse& response,
    bool includeBody) {
  std::string headers = "headers\r\n";
  for (const auto& entry : authentication.getHeaders()) {
    // Only the name comes from the entry; the value is never copied into the text, so credentials
    // stay out of the log.
    headers += "\t" + entry.first + " : " + HEADER_MASK + "\r\n";
  }
  // The headers block ends with its own line break, so no separator stands between it and
  // "response code". With no headers the bare "headers" line remains.
  return fmt::format(
      "url : {}\r\napi gw service id : {}\r\nworkspace key : {}\r\npath : {}\r\n{}response code : "
      "{}\r\nbody : {}",
      url, authentication.getServiceId(), workspaceKey, message.getPath(), headers,
      response.getStatusCode(), includeBody ? textForLog(response.getBody()) : "N/A");
}

RequestResult AuthenticatedHttp::sendRequest(const Protocol& message,
                                             const std::string& workspaceKey) const {
  // The pointer is dereferenced unchecked, so the object must have been built with a non-null
  // authentication.
  const authentication::BaseAuthentication& authentication = *authentication_;
  const std::string url = ExtendedConfig::getHttpServerUrl(authentication.getServiceId(),
                                                           workspaceKey, message.getPath());
  const int clientNum = message.getClientNum();

  HttpClient client;
  client.setUrl(url);
  client.setContentType(kContentType);
  client.addHeaders(authentication.getHeaders());
  client.setTimeout(timeoutMs_);
  const std::vector<char> frame = message.pack();
  const HttpResponse response = client.post(frame);
  // Captures by reference and runs only on failure paths, so a successful exchange never formats
  // the description.
  const auto describe = [&](bool includeBody) {
    return generateRequestInfo(authentication, workspaceKey, url, message, response, includeBody);
  };

  // Starts as SYNC_FAILED with no reply, so each bare return below reports a failure.
  RequestResult outcome;
  switch (response.getStatusCode()) {
    case 200:
      if (response.getBody().empty()) return outcome;
      // Runs before decoding, so refreshed cookies are taken even when the body then proves
      // unusable.
      authentication_->handleResponseHeaders(response.getHeaderLines());
      try {
        // In place: the reply's units keep the body for their operations.
        const std::string& body = response.getBody();
        outcome.reply = Protocol::unpack(body.data(), body.size(), response.shareBody());
      } catch (...) {
        // Whatever the decoder raises, the reply is unusable.
        Logger<AuthenticatedHttp>::error("[{}] Failed to parse response from server. {}", clientNum,
                                         describe(false));
        return outcome;
      }
      // A reply of another kind would reach a handler that cannot use it.
      if (const std::int16_t expected = replyTypeOf(message.getType());
          expected != 0 && outcome.reply->getType() != expected) {
        // Logged before the reset, because the line reads the reply's name.
        Logger<AuthenticatedHttp>::error("[{}] Unexpected reply {} to {}. {}", clientNum,
                                         outcome.reply->getName(), message.getName(),
                                         describe(false));
        // For example, a ClientCreateReply to a ClientPushPullRequest is dropped here and the
        // result stays SYNC_FAILED.
        outcome.reply.reset();
        return outcome;
      }
      outcome.result = SyncResult::OK;
      return outcome;
    case 401:
      Logger<AuthenticatedHttp>::error(
          "[{}] HTTP request has failed due to authention error. status code : {}. {}", clientNum,
          response.getStatusCode(), describe(true));
      // Both modes read the reason from the body; only the notifyFailure call is left to the
      // caller.
      if (notice_ == DEFER_FAILURE) {
        outcome.deferredFailure = authentication.checkAuthError(response.getBody());
      } else {
        authentication.notifyFailure(authentication.checkAuthError(response.getBody()));
      }
      outcome.result = SyncResult::UNAUTHORIZED;
      return outcome;
    case 500:
      Logger<AuthenticatedHttp>::error(
          "[{}] Internal Server error occured in Authentication Server. status code : {}. {}",
          clientNum, response.getStatusCode(), describe(true));
      return outcome;
    // Not an HTTP status: the client's response carries -1 for a time-out, so there is no reply to
    // describe.
    case -1:
      Logger<AuthenticatedHttp>::error("[{}] HTTP request timed out", clientNum);
      outcome.result = SyncResult::TIMEOUT;
      return outcome;
    default:
      Logger<AuthenticatedHttp>::error("[{}] Http request failed. status code : {}. {}", clientNum,
                                       response.getStatusCode(), describe(true));
      return outcome;
  }
}

}  // namespace tesslet::network
