// Authentication: how the application proves who its user is to the sync
// service. One of six factories makes it; the application hands the handle to
// the client manager or to a client, and may give one authentication to
// several clients.
//
//   createPamux           single sign-on: service id, service key, consumer
//                         key and access token, sent as four X-PAMUX headers
//   createTalvoCookie     the two login cookies, sent as one Cookie header and
//                         refreshed from the service's Set-Cookie replies
//   createTalvoOAuth      a bearer access token
//   createAnonymous...    the same kinds without credentials
//
// Empty values are accepted with a warning in the log; the service refuses
// them later. When the service refuses the credentials, the failure callback
// given to the factory is called with the reason, on the library thread that
// received the refusal (a request or push-channel thread), so it must be
// thread-safe and should return quickly. An empty callback is replaced by one
// that only logs. The anonymous kinds never call back. Credentials are never
// written to the log.
//
// Only the library derives from this class. Thread-safe: the library uses one
// authentication from several threads at once.
#pragma once

#include <tesslet/Export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tesslet {

namespace authentication {
class BaseAuthentication;
}

enum class AuthenticationResult : std::int32_t {
  INVALID_ACCESS_TOKEN = 0,       // the token or the cookies were refused
  INVALID_SERVICE_ID_OR_KEY = 1,  // the service id or service key was refused (PAMUX only)
  UNKNOWN_ERROR = 2,              // no reason could be read from the refusal
};

// The enumerator's name; "Unknown authentication error" for any other value.
// Static strings.
TESSLET_EXPORT const char* getAuthenticationResultAsString(AuthenticationResult result);

using AuthenticationFailureCallback = std::function<void(AuthenticationResult)>;

class TESSLET_EXPORT Authentication {
 public:
  virtual ~Authentication();
  Authentication(const Authentication&) = delete;
  Authentication& operator=(const Authentication&) = delete;

  static std::shared_ptr<Authentication> createPamux(const std::string& serviceId,
                                                     const std::string& serviceKey,
                                                     const std::string& consumerKey,
                                                     const std::string& accessToken,
                                                     AuthenticationFailureCallback callback);
  static std::shared_ptr<Authentication> createTalvoCookie(const std::string& cookieAuth,
                                                           const std::string& cookieSession,
                                                           AuthenticationFailureCallback callback);
  static std::shared_ptr<Authentication> createTalvoOAuth(const std::string& accessToken,
                                                          AuthenticationFailureCallback callback);
  static std::shared_ptr<Authentication> createAnonymousPamux();
  static std::shared_ptr<Authentication> createAnonymousTalvoCookie();
  static std::shared_ptr<Authentication> createAnonymousTalvoOAuth();

 private:
  friend class authentication::BaseAuthentication;
  Authentication() = default;
};

}  // namespace tesslet
