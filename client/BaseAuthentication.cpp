// The authentication kinds: construction with its warnings, each kind's
// headers, the reading of refusal bodies, the cookie refresh, and the public
// factories of Authentication.
//
// Warnings name the empty value, never a value itself; the Pamux refusal
// line quotes the service's body, cut to log size.
#include "client/BaseAuthentication.h"

#include <tesslet/JsonElement.h>

#include <algorithm>
#include <exception>

#include "core/Logger.h"

namespace tesslet {

// Holds the credentials of each login kind and translates between them and HTTP. The factories
// build a kind, whose tag picks the type name and service id in the base constructor. For an
// exchange, getHeaders supplies the credentials, handleResponseHeaders may take refreshed ones
// from the reply, and after a 401 checkAuthError reads the reason that notifyFailure passes to the
// application. One object may serve several threads at once, so credentials that can change after
// construction are read and written under a mutex.
const char* getAuthenticationResultAsString(AuthenticationResult result) {
  switch (result) {
    case AuthenticationResult::INVALID_ACCESS_TOKEN:
      return "INVALID_ACCESS_TOKEN";
    case AuthenticationResult::INVALID_SERVICE_ID_OR_KEY:
      return "INVALID_SERVICE_ID_OR_KEY";
    case AuthenticationResult::UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
  }
  // Reached only for a value that none of the cases names, such as an integer cast to the enum.
  return "Unknown authentication error";
}

Authentication::~Authentication() = default;

// An empty callback is accepted: the base constructor puts a logging one in its place.
std::shared_ptr<Authentication> Authentication::createPamux(
    const std::string& serviceId, const std::string& serviceKey, const std::string& consumerKey,
    const std::string& accessToken, AuthenticationFailureCallback callback) {
  return std::make_shared<authentication::Pamux>(serviceId, serviceKey, consumerKey, accessToken,
                                                 std::move(callback));
}

std::shared_ptr<Authentication> Authentication::createTalvoCookie(
    const std::string& cookieAuth, const std::string& cookieSession,
    AuthenticationFailureCallback callback) {
  return std::make_shared<authentication::TalvoCookie>(cookieAuth, cookieSession,
                                                       std::move(callback));
}

std::shared_ptr<Authentication> Authentication::createTalvoOAuth(
    const std::string& accessToken, AuthenticationFailureCallback callback) {
  return std::make_shared<authentication::TalvoOAuth>(accessToken, std::move(callback));
}

// The anonymous factories take no credentials and no callback; the tag alone decides which service
// id the object carries.
std::shared_ptr<Authentication> Authentication::createAnonymousPamux() {
  return std::make_shared<authentication::Anonymous>(authentication::type::Pamux{});
}

std::shared_ptr<Authentication> Authentication::createAnonymousTalvoCookie() {
  return std::make_shared<authentication::Anonymous>(authentication::type::TalvoCookie{});
}

std::shared_ptr<Authentication> Authentication::createAnonymousTalvoOAuth() {
  return std::make_shared<authentication::Anonymous>(authentication::type::TalvoOAuth{});
}

namespace authentication {

TESSLET_LOGGER_NAME(BaseAuthentication, "Authentication");
TESSLET_LOGGER_NAME(Pamux, "Pamux");
TESSLET_LOGGER_NAME(TalvoCookie, "TalvoCookie");
TESSLET_LOGGER_NAME(TalvoOAuth, "TalvoOAuth");

// These names serve both to write the Cookie header and to find the values in Set-Cookie, so a
// refresh depends on the two uses staying the same.
const std::string COOKIE_AUTH = "ZUD_AUT";
const std::string COOKIE_SESSION = "ZUD_SES";

// The three tag constructors below delegate here. The callback goes through the setter so that an
// empty one is replaced before anything can call it.
BaseAuthentication::BaseAuthentication(const char* authType, const char* serviceId,
                                       AuthenticationFailureCallback callback)
    : authType_(authType), serviceId_(serviceId) {
  setAuthenticationFailureCallback(std::move(callback));
}

// The tag only selects the overload. "tesslet-pamux" is the id for this library's own service
// address; the serviceId an application gives to Pamux is kept apart and sent as a header.
BaseAuthentication::BaseAuthentication(type::Pamux, AuthenticationFailureCallback callback)
    : BaseAuthentication("PAMUX", "tesslet-pamux", std::move(callback)) {}
BaseAuthentication::BaseAuthentication(type::TalvoCookie, AuthenticationFailureCallback callback)
    : BaseAuthentication("TALVO_COOKIE", "tesslet-talvo", std::move(callback)) {}
BaseAuthentication::BaseAuthentication(type::TalvoOAuth, AuthenticationFailureCallback callback)
    : BaseAuthentication("TALVO_OAUTH", "tesslet-talvo-oauth", std::move(callback)) {}

BaseAuthentication::~BaseAuthentication() = default;

void BaseAuthentication::handleResponseHeaders(const network::HeaderLines&) {}

void BaseAuthentication::setAuthenticationFailureCallback(AuthenticationFailureCallback callback) {
  if (callback) {
    failureCallback_ = std::move(callback);
    return;
  }
  Logger<BaseAuthentication>::warn(
      "AuthenticationFailureCallback is nullptr, callback will be registered");
  // Keeps failureCallback_ callable, which notifyFailure relies on since it does not test it. The
  // lambda captures nothing, so it does not depend on this object's lifetime.
  failureCallback_ = [](AuthenticationResult result) {
    logger::warn("Authentication", "Dummy AuthenticationFailureCallback is called. Result is {}",
                 getAuthenticationResultAsString(result));
  };
}

void BaseAuthentication::setWorkspaceKey(const std::string& key) {
  // An empty key is only warned about and still stored. The warning comes before the lock, so no
  // logging happens while it is held.
  if (key.empty()) Logger<BaseAuthentication>::warn("Workspace key is empty");
  std::lock_guard<std::mutex> lock(workspaceKeyMutex_);
  workspaceKey_ = key;
}

std::string BaseAuthentication::getWorkspaceKey() const {
  std::lock_guard<std::mutex> lock(workspaceKeyMutex_);
  return workspaceKey_;
}

// Runs the callback on the calling thread and lets no exception out, so a throwing application
// callback cannot stop sendRequest from returning its result.
void BaseAuthentication::notifyFailure(AuthenticationResult result) const {
  try {
    failureCallback_(result);
  } catch (const std::exception& error) {
    Logger<BaseAuthentication>::error("AuthenticationFailureCallback threw: {}", error.what());
  } catch (...) {
    Logger<BaseAuthentication>::error("AuthenticationFailureCallback threw");
  }
}

// ---------------------------------------------------------------------------

Pamux::Pamux(const std::string& serviceId, const std::string& serviceKey,
             const std::string& consumerKey, const std::string& accessToken,
             AuthenticationFailureCallback callback)
    : BaseAuthentication(type::Pamux{}, std::move(callback)),
      pamuxServiceId_(serviceId),
      serviceKey_(serviceKey),
      consumerKey_(consumerKey),
      accessToken_(accessToken) {
  // Empty values only cause warnings: the object is still built and its headers carry the empty
  // text.
  if (pamuxServiceId_.empty()) Logger<Pamux>::warn("ServiceId is empty");
  if (serviceKey_.empty()) Logger<Pamux>::warn("ServiceKey is empty");
  if (consumerKey_.empty()) Logger<Pamux>::warn("ConsumerKey is empty");
  if (accessToken_.empty()) Logger<Pamux>::warn("AccessToken is empty");
}

// The token is read through its locking getter because setAccessToken may replace it at any time;
// the other three values are set in the constructor. Headers already built keep the old token, and
// the next call picks up the new one.
network::Headers Pamux::getHeaders() const {
  return {
      {"X-PAMUX-service-id", pamuxServiceId_},
      {"X-PAMUX-service-key", serviceKey_},
      {"X-PAMUX-consumer-key", consumerKey_},
      {"X-PAMUX-access-token", getAccessToken()},
  };
}

// Looks for a numeric errorMessage.rtn_cd: {"errorMessage":{"rtn_cd":920}} gives
// INVALID_ACCESS_TOKEN, and 901 in its place gives INVALID_SERVICE_ID_OR_KEY. It does not throw on
// a malformed body but answers UNKNOWN_ERROR.
AuthenticationResult Pamux::checkAuthError(const std::string& body) const {
  try {
    const JsonObject root = JsonParser::parseObject(body);
    const std::shared_ptr<JsonObject> message = root.getObjectPtr("errorMessage");
    const std::shared_ptr<JsonPrimitive> code =
        message ? message->getPrimitivePtr("rtn_cd") : nullptr;
    // Only a number counts; the JSON library would also read a bool as one.
    if (code && (code->isInt() || code->isDouble())) {
      switch (code->getInt()) {
        case 901:
          return AuthenticationResult::INVALID_SERVICE_ID_OR_KEY;
        case 920:
          return AuthenticationResult::INVALID_ACCESS_TOKEN;
        default:
          // A number without a case is a readable answer, so it returns here without the log line
          // below.
          return AuthenticationResult::UNKNOWN_ERROR;
      }
    }
  } catch (const std::exception&) {
    // not JSON, or not an object: the line below
  }
  // Also reached without an exception, when errorMessage or rtn_cd is absent or the code is not a
  // number, such as the string "901".
  Logger<Pamux>::error("Unable to determine if authentication has failed. {}",
                       network::textForLog(body));
  return AuthenticationResult::UNKNOWN_ERROR;
}

std::string Pamux::getAccessToken() const {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  return accessToken_;
}

void Pamux::setAccessToken(const std::string& token) {
  if (token.empty()) Logger<Pamux>::warn("AccessToken is empty");
  std::lock_guard<std::mutex> lock(tokenMutex_);
  accessToken_ = token;
}

// ---------------------------------------------------------------------------

TalvoCookie::TalvoCookie(const std::string& cookieAuth, const std::string& cookieSession,
                         AuthenticationFailureCallback callback)
    : BaseAuthentication(type::TalvoCookie{}, std::move(callback)),
      cookieAuth_(cookieAuth),
      cookieSession_(cookieSession) {
  if (cookieAuth_.empty()) Logger<TalvoCookie>::warn("CookieAuth is empty");
  if (cookieSession_.empty()) Logger<TalvoCookie>::warn("CookieSession is empty");
}

network::Headers TalvoCookie::getHeaders() const {
  // Both cookies are read under one lock, so the header never pairs an old value with one from a
  // refresh under way. Values a1 and s1 give "ZUD_AUT=a1; ZUD_SES=s1".
  std::lock_guard<std::mutex> lock(mutex_);
  return {
      {"Cookie", COOKIE_AUTH + "=" + cookieAuth_ + "; " + COOKIE_SESSION + "=" + cookieSession_}};
}

// The body is not examined: a refusal of this kind is put down to the cookies, reported as an
// invalid token.
AuthenticationResult TalvoCookie::checkAuthError(const std::string&) const {
  return AuthenticationResult::INVALID_ACCESS_TOKEN;
}

namespace {

// Replaces target with the value of name in the Set-Cookie text when one of
// at least two characters, ended by ";", follows the first "name=".
void takeCookie(const std::string& setCookie, const std::string& name, std::string& target) {
  const std::string prefix = name + "=";
  const std::size_t start = setCookie.find(prefix);
  if (start == std::string::npos) return;
  const std::size_t end = setCookie.find(';', start);
  // For "ZUD_SES=ab; Path=/" the prefix has 8 characters, start is 0 and end is 10, so the 2
  // characters "ab" are taken. With "ZUD_SES=a;" end is 9, not above 0 + 8 + 1, and the target
  // stays as it was, as it does when no ";" follows.
  if (end == std::string::npos || end <= start + prefix.size() + 1) return;
  target = setCookie.substr(start + prefix.size(), end - start - prefix.size());
}

}  // namespace

void TalvoCookie::handleResponseHeaders(const network::HeaderLines& lines) {
  const auto isSetCookie = [](const auto& line) {
    return line.first == "Set-Cookie" && !line.second.empty();
  };
  if (std::none_of(lines.begin(), lines.end(), isSetCookie)) return;
  // Line by line: each line is one cookie's own text, so neither a value
  // nor its ";" can come from the next line.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines) {
    if (!isSetCookie(line)) continue;
    takeCookie(line.second, COOKIE_SESSION, cookieSession_);
    takeCookie(line.second, COOKIE_AUTH, cookieAuth_);
  }
}

// Returns a copy made under the lock, since a reply on another thread may replace the value.
std::string TalvoCookie::getCookieAuth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cookieAuth_;
}

std::string TalvoCookie::getCookieSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cookieSession_;
}

// ---------------------------------------------------------------------------

TalvoOAuth::TalvoOAuth(const std::string& accessToken, AuthenticationFailureCallback callback)
    : BaseAuthentication(type::TalvoOAuth{}, std::move(callback)), accessToken_(accessToken) {
  if (accessToken_.empty()) Logger<TalvoOAuth>::warn("AccessToken is empty");
}

// Takes no lock, unlike Pamux: no method here changes the token after construction.
network::Headers TalvoOAuth::getHeaders() const {
  return {{"Authorization", "Bearer " + accessToken_}};
}

AuthenticationResult TalvoOAuth::checkAuthError(const std::string&) const {
  return AuthenticationResult::INVALID_ACCESS_TOKEN;
}

// ---------------------------------------------------------------------------

namespace {
// Being a real callback, it keeps the base setter from warning and from installing the logging
// one, so refusals of anonymous use raise no notice.
void ignoreFailure(AuthenticationResult) {}
}  // namespace

Anonymous::Anonymous(type::Pamux tag) : BaseAuthentication(tag, ignoreFailure) {}
Anonymous::Anonymous(type::TalvoCookie tag) : BaseAuthentication(tag, ignoreFailure) {}
Anonymous::Anonymous(type::TalvoOAuth tag) : BaseAuthentication(tag, ignoreFailure) {}

}  // namespace authentication
}  // namespace tesslet
