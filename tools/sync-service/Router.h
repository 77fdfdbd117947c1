// Router: turns one request to the test sync service into its reply.
//
// An address ".../workspaces/<key>/requests/<path>" names the workspace and
// the request path (anything may come before "/workspaces/", as the address
// settings of the library allow). Then, in order: the method must be POST;
// the fault switches act; the content type must be "application/tesslet";
// the credentials are read from the authentication headers and checked
// against the model (401 with the kind's refusal body when they do not
// pass); and the handler registered for the path answers.
//
// Not locked: the SyncService calls it under its own lock.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "Faults.h"
#include "HttpTypes.h"
#include "ServiceModel.h"

namespace tesslet_sync_service {

// A request that reached a handler: where it goes and who sent it.
struct RoutedRequest {
  const Request& http;
  std::string workspace;
  std::string path;
  Credentials credentials;
  std::string user;  // the user UUID the credentials map to
};

class Router {
 public:
  using Handler = std::function<Reply(const RoutedRequest&)>;

  explicit Router(ServiceModel& model) : model_(model) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void addRoute(const std::string& path, Handler handler);
  Reply route(const Request& request, const FaultSwitches& faults) const;

  // The workspace and path of an address; false when it has neither.
  static bool splitTarget(const std::string& target, std::string& workspace, std::string& path);
  // What the authentication headers of a request carry.
  static Credentials credentialsOf(const Request& request);
  // The 401 body the service sends for a refusal of that kind.
  static std::string refusalBody(const std::string& kind, AuthOutcome outcome);

 private:
  ServiceModel& model_;
  std::map<std::string, Handler> routes_;
};

Reply textReply(int status, const std::string& text);

}  // namespace tesslet_sync_service
