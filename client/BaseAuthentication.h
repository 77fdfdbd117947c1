// authentication::BaseAuthentication and its kinds: what every request to
// the sync service and every push-channel handshake carries to prove the
// user, behind the public Authentication handle.
//
// Each kind supplies its request headers, its name (sent in the push
// handshake) and its service id (a segment of the HTTP address), reads the
// body of a refused (HTTP 401) reply as an AuthenticationResult, and may look
// at the headers of every successful reply (the cookie kind refreshes its
// cookies there). The failure callback is fixed at construction and never
// empty: an empty one is replaced by a stand-by that only logs.
//
//   kind         authType        serviceId             headers
//   Pamux        "PAMUX"         "tesslet-pamux"       X-PAMUX-service-id, -service-key,
//                                                      -consumer-key, -access-token
//   TalvoCookie  "TALVO_COOKIE"  "tesslet-talvo"       Cookie: ZUD_AUT=..; ZUD_SES=..
//   TalvoOAuth   "TALVO_OAUTH"   "tesslet-talvo-oauth" Authorization: Bearer ..
//   Anonymous    any of the three, no headers, every refusal UNKNOWN_ERROR
//
// Header values are credentials: nothing here logs them, and the HTTP
// exchange masks them in its failure lines.
//
// Thread-safety: getHeaders, checkAuthError and handleResponseHeaders run on
// request and push-channel threads at once. Only the cookie kind's values
// change after construction, under its own lock; the workspace key has a lock
// of its own. The HTTP exchange takes the workspace key from its caller, so
// one authentication may serve clients of several workspaces.
#pragma once

#include <tesslet/Authentication.h>

#include <memory>
#include <mutex>
#include <string>

#include "client/HttpResponse.h"

namespace tesslet::authentication {

// The tags that select a kind's name and service id.
namespace type {
struct Pamux {};
struct TalvoCookie {};
struct TalvoOAuth {};
}  // namespace type

// The cookie names of the cookie kind.
extern const std::string COOKIE_AUTH;     // "ZUD_AUT"
extern const std::string COOKIE_SESSION;  // "ZUD_SES"

class BaseAuthentication : public Authentication {
 public:
  ~BaseAuthentication() override;

  // The library's view of an application's handle; every Authentication is
  // one of these.
  static std::shared_ptr<BaseAuthentication> from(const std::shared_ptr<Authentication>& handle) {
    return std::static_pointer_cast<BaseAuthentication>(handle);
  }

  // The credentials as request headers, ordered by name.
  virtual network::Headers getHeaders() const = 0;
  // Reads the body of a refused (401) reply.
  virtual AuthenticationResult checkAuthError(const std::string& body) const = 0;
  virtual bool isAnonymous() const { return false; }
  // Called with the header lines of every successful reply, in arrival
  // order; the default does nothing.
  virtual void handleResponseHeaders(const network::HeaderLines& lines);

  const std::string& getAuthType() const { return authType_; }
  const std::string& getServiceId() const { return serviceId_; }

  // Warns when the key is empty; stores it either way.
  void setWorkspaceKey(const std::string& key);
  std::string getWorkspaceKey() const;

  // Runs the failure callback on the calling thread. An exception from the
  // application's callback is logged and goes no further.
  void notifyFailure(AuthenticationResult result) const;

 protected:
  BaseAuthentication(type::Pamux tag, AuthenticationFailureCallback callback);
  BaseAuthentication(type::TalvoCookie tag, AuthenticationFailureCallback callback);
  BaseAuthentication(type::TalvoOAuth tag, AuthenticationFailureCallback callback);

 private:
  BaseAuthentication(const char* authType, const char* serviceId,
                     AuthenticationFailureCallback callback);
  void setAuthenticationFailureCallback(AuthenticationFailureCallback callback);

  const std::string authType_;
  const std::string serviceId_;
  mutable std::mutex workspaceKeyMutex_;  // guards workspaceKey_
  std::string workspaceKey_;
  AuthenticationFailureCallback failureCallback_;  // never empty after construction
};

class Pamux : public BaseAuthentication {
 public:
  Pamux(const std::string& serviceId, const std::string& serviceKey, const std::string& consumerKey,
        const std::string& accessToken, AuthenticationFailureCallback callback);

  network::Headers getHeaders() const override;
  // {"errorMessage":{"rtn_cd":901}} -> INVALID_SERVICE_ID_OR_KEY, 920 ->
  // INVALID_ACCESS_TOKEN, another number -> UNKNOWN_ERROR; a body without
  // that number -> UNKNOWN_ERROR and an error line.
  AuthenticationResult checkAuthError(const std::string& body) const override;

  std::string getServiceKey() const { return serviceKey_; }
  std::string getConsumerKey() const { return consumerKey_; }
  std::string getAccessToken() const;
  // Warns when the token is empty; stores it either way.
  void setAccessToken(const std::string& token);

 private:
  const std::string pamuxServiceId_;  // the X-PAMUX-service-id value, not getServiceId()
  const std::string serviceKey_;
  const std::string consumerKey_;
  mutable std::mutex tokenMutex_;  // guards accessToken_
  std::string accessToken_;
};

class TalvoCookie : public BaseAuthentication {
 public:
  TalvoCookie(const std::string& cookieAuth, const std::string& cookieSession,
              AuthenticationFailureCallback callback);

  network::Headers getHeaders() const override;
  AuthenticationResult checkAuthError(const std::string& body) const override;
  // Takes new values of either cookie from each "Set-Cookie" line (name
  // compared exactly), in order, so that a later line replaces an earlier
  // one: "ZUD_SES=" followed by at least two characters and a ";" within the
  // line replaces the session cookie, the same with "ZUD_AUT=" the other.
  void handleResponseHeaders(const network::HeaderLines& lines) override;

  std::string getCookieAuth() const;
  std::string getCookieSession() const;

 private:
  mutable std::mutex mutex_;  // guards both cookies
  std::string cookieAuth_;
  std::string cookieSession_;
};

class TalvoOAuth : public BaseAuthentication {
 public:
  TalvoOAuth(const std::string& accessToken, AuthenticationFailureCallback callback);

  network::Headers getHeaders() const override;
  AuthenticationResult checkAuthError(const std::string& body) const override;

  const std::string& getAccessToken() const { return accessToken_; }

 private:
  const std::string accessToken_;
};

// A kind without credentials: no headers, every refusal UNKNOWN_ERROR, a
// failure callback that does nothing.
class Anonymous : public BaseAuthentication {
 public:
  explicit Anonymous(type::Pamux tag);
  explicit Anonymous(type::TalvoCookie tag);
  explicit Anonymous(type::TalvoOAuth tag);

  network::Headers getHeaders() const override { return {}; }
  AuthenticationResult checkAuthError(const std::string&) const override {
    return AuthenticationResult::UNKNOWN_ERROR;
  }
  bool isAnonymous() const override { return true; }
};

}  // namespace tesslet::authentication
