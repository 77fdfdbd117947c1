// TessletClient: one client of one workspace, the application's handle
// through which it opens the client (registering it with the sync service
// the first time), obtains its datatypes, syncs them by hand or
// automatically, turns the push channel on and off, replaces the
// authentication, hears of activation errors and closes it.
//
//   TessletManager::ErrorCode code;
//   auto client = TessletManager::getClient(authentication, "workspace", "my-client",
//                                           "database password", code);
//   if (client && client->openAndWait() == ClientResult::OK) {
//     auto counter = IntCounter::getInstance(client, "visits", errorCode);
//     counter->attachOrCreate(Permission::READ_WRITE);
//     client->syncAndWait();
//   }
//   client->close();
//
// Clients are made by TessletManager, which keeps one handle of every open
// client; the application gets shared handles from there. The handle keeps
// the client and its datatypes' storage alive; close() ends the client for
// good (a closed client is not reopened: ask TessletManager for the name
// again) and takes it out of the manager's registry. A client whose last
// handle goes without close() is closed then.
//
// Threads. Every member may be called from any thread, from the library's
// callbacks too (close, sync and setAuthentication from a sync callback or
// an authentication failure callback do not wait for the calling thread's
// own work). Callbacks run on library threads, never on the caller's:
//   open(callback)       on a thread of the client's, one at a time in call
//                        order (a callback may call open(callback) again)
//   sync(callback)       on the request's thread; a few requests (four) run
//                        at once, each until its callback returned, and a
//                        later sync queues for a free one
//   error callback       on a short-lived thread of its own, per activation
//                        failure the service pushes
//   automatic sync and push callbacks: see AutoSyncOption and
//                        WebSocketPushOption
// An exception thrown by any of them is logged and goes no further. While a
// registration runs (up to the 10-second request time-out) the client's other
// locked operations wait for it; the getters, getDatatype and
// setErrorCallback never do. close() waits for a pending open (a refused
// registration's authentication failure callback included) and for the
// running sync requests (their callbacks included), never for an open
// callback. A function that a datatype's forEach runs holds that datatype:
// of the client it may call getDatatype (the classes' getInstance), getName,
// getWorkspaceKey, getState and getStateAsString only.
#pragma once

#include <tesslet/Authentication.h>
#include <tesslet/AutoSyncOption.h>
#include <tesslet/ClientResult.h>
#include <tesslet/ClientState.h>
#include <tesslet/Datatype.h>
#include <tesslet/DatatypeReplayer.h>
#include <tesslet/Export.h>
#include <tesslet/SyncResult.h>
#include <tesslet/WebSocketPushOption.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

namespace tesslet {

class TypeInfo;

using OpenCallback = std::function<void(ClientResult)>;
using SyncCallback = std::function<void(SyncResult)>;
using ClientErrorCallback = std::function<void(ClientResult)>;

class TESSLET_EXPORT TessletClient {
 public:
  class Impl;

  // Made by TessletManager over the client it built.
  explicit TessletClient(std::shared_ptr<Impl> impl);
  ~TessletClient();
  TessletClient(const TessletClient&) = delete;
  TessletClient& operator=(const TessletClient&) = delete;

  // Opens the client: a client that was never registered sends its
  // registration request on a thread of its own (a second open() while it
  // runs shares it, and a failed one is retried by the next open()); a
  // registered one becomes Online at once. The results: OK, the service's
  // refusal (INVALID_SYNC_AGENT, OWNER_NOT_MATCHED), DATABASE_ERROR,
  // NETWORK_ERROR, or CLIENT_CLOSED for a closed client.
  std::shared_future<ClientResult> open();
  // The same; the callback (may be empty) receives the result. A closed
  // client never calls it.
  void open(OpenCallback callback);
  ClientResult openAndWait();

  // One push-pull request for every datatype with news; false (no request,
  // no callback) unless the client is open and Online. Never waits: while
  // four requests are in flight the call queues, and its request is built
  // when one has finished (a sync from a sync callback takes over that
  // request's place). The callback (may be empty) receives OK, TIMEOUT,
  // SYNC_FAILED (also when close() comes first), UNAUTHORIZED or
  // APPLY_fAILED.
  bool sync(SyncCallback callback);
  // sync and wait for its result; SYNC_FAILED when sync refused.
  SyncResult syncAndWait();

  // Waits for an open under way, then ends the client for good: it goes
  // Offline, its push channel and automatic sync stop, running requests are
  // waited for, and its datatypes turn memory-only (later writes change
  // only the replica in memory). A second close() does nothing.
  void close();

  // Automatic sync runs while the option is enabled and the client is
  // registered and not closed. False when closed, or while the client is
  // not registered yet (the option then takes effect at registration).
  bool setAutoSync(const AutoSyncOption& option);
  // The push channel likewise.
  bool setWebSocketPushService(const WebSocketPushOption& option);
  // The callback that hears of activation failures pushed by the service.
  void setErrorCallback(ClientErrorCallback callback);

  // Replaces the authentication of later requests and of the push channel,
  // which reconnects with it. False for an empty handle or a closed client.
  bool setAuthentication(std::shared_ptr<Authentication> authentication);
  std::shared_ptr<Authentication> getAuthentication() const;
  bool isAnonymous() const;

  // The client's datatype of the key, made and stored when it has none.
  // Applications use the datatype classes' getInstance, which pass the type
  // number and type descriptor; errorCode receives INVALID_ARGUMENT for an
  // empty key, KEY_TOO_LONG for more than 255 bytes, TYPE_MISMATCH when the
  // key holds another kind, DATABASE_ERROR, or NOT_APPLICABLE once closed.
  std::shared_ptr<Datatype> getDatatype(const std::string& key, int type, const TypeInfo& typeInfo,
                                        Datatype::ErrorCode& errorCode);
  // A replayer over the stored datatype of the key (the classes'
  // getReplayer); none when it is not stored as that kind.
  std::shared_ptr<DatatypeReplayer> getDatatypeReplayer(const std::string& key, int type,
                                                        const TypeInfo& typeInfo);
  // Whether the datatype's key is one of this client's.
  bool contains(const std::shared_ptr<Datatype>& datatype) const;
  // Whether any datatype has something to send or to fetch; false unless
  // open and Online.
  bool hasUpdate();

  const std::string& getName() const;
  const std::string& getWorkspaceKey() const;
  ClientState getState() const;
  // "Online" or "Offline".
  std::string getStateAsString() const;
  // A multi-line text of the client and its datatypes.
  std::string toString() const;

  // The implementation (library-internal).
  Impl& getImpl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tesslet
