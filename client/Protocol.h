// Protocol: the framed messages exchanged with the sync service: the body of
// every HTTP request and reply, and the payload of every binary push-channel
// message.
//
// The frame, all fields big-endian (core/BytePacker.h):
//
//   offset 0   2 bytes  version (Protocol::VERSION, 1; ignored when read)
//          2   2 bytes  type number of the kind
//          4   4 bytes  client number of the sender (signed; INT32_MIN before
//                       the client is registered)
//          8   4 bytes  body length L (signed)
//         12   L bytes  body: the kind's packed stream (core/Packer.h)
//
// Kinds, with their type numbers and body fields in order:
//
//   101  ClientCreateRequest   Uuid clientUuid, Byte syncType, String systemInfo
//   1101 ClientCreateReply     Byte result, Long creationTime, Uuid userUuid
//   102  ClientActivate        Uuid clientUuid, Byte syncType, Uuid userUuid
//   1102 ClientActivateReply   Byte result
//   103  ClientDeactivate      no objects
//   301  ClientPushPullRequest Int pushPullId, Int n, n x Data (one sync unit each)
//   1301 ClientPushPullReply   the same fields as 301
//   401  ServerPushOnly        Int n, n x Data (one sync unit each)
//
// Frames come from the network, so unpack checks everything it reads: a frame
// shorter than its header, a negative body length or one beyond the bytes
// present, a unit count larger than the body could hold, or a body that does
// not read as its kind's fields throws DecodingException (or the sync unit's
// own exceptions) without touching bytes that are not there. An unknown type
// number throws UnknownProtocol. A ClientCreateRequest always decodes with
// client number INT32_MIN, a ClientDeactivate ignores its body, and bytes
// after the body are ignored.
//
// The sync units of a decoded frame keep their operations as bytes until the
// engine asks for them (engine/OperationQueuePack.h): operations that do not
// decode fail the unit that holds them when it is applied, not the frame.
//
// Messages are immutable once made and shared through std::shared_ptr; any
// number of threads may read one at once, except for the first ask for a
// received unit's operations, which only the thread applying it makes.
#pragma once

#include <tesslet/ClientResult.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/UUID.h"
#include "engine/OperationQueuePack.h"

namespace tesslet {

// The request paths, the last part of a request's address.
inline constexpr const char PATH_FOR_CLIENT_CREATE[] = "clients/create";
inline constexpr const char PATH_FOR_CLIENT_ACTIVATE[] = "clients/activate";
inline constexpr const char PATH_FOR_CLIENT_DEACTIVATE[] = "clients/inactivate";
inline constexpr const char PATH_FOR_PUSHPULL[] = "clients/pushpull";

class Protocol {
 public:
  // The protocol version written into every frame: 1.
  static const std::int16_t VERSION;
  // The client number of a client that is not registered yet.
  static constexpr std::int32_t UNREGISTERED_CLIENT_NUM = INT32_MIN;

  virtual ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // The kind's name, e.g. "ClientCreateRequest"; both give the same text.
  virtual const char* getProtocolName() const = 0;
  virtual const char* getName() const { return getProtocolName(); }

  std::int16_t getType() const { return type_; }
  std::int32_t getClientNum() const { return clientNum_; }

  // The frame with this message's body. Logs its sizes at trace level.
  std::vector<char> pack() const;
  // The request path; empty for the kinds the client never sends.
  std::string getPath() const { return doGetPath(); }

  // Reads one frame; see the top of this file for what it refuses. The
  // first form copies the units' operation bytes out of the frame; the
  // second reads size bytes at data in place, and its units keep a share of
  // owner, which must hold those bytes (none: they copy).
  static std::shared_ptr<Protocol> unpack(const std::vector<char>& bytes);
  static std::shared_ptr<Protocol> unpack(const char* data, std::size_t size,
                                          const std::shared_ptr<const void>& owner);

 protected:
  Protocol(std::int16_t type, std::int32_t clientNum) : type_(type), clientNum_(clientNum) {}

  virtual std::vector<char> doPack() const = 0;
  virtual std::string doGetPath() const = 0;

 private:
  std::int16_t type_;
  std::int32_t clientNum_;
};

// Registration request of a new client; always sent as unregistered.
class ClientCreateRequest : public Protocol {
 public:
  static constexpr std::int16_t TYPE = 101;
  // The sync type every client sends.
  static constexpr std::int8_t SYNC_TYPE = 2;

  ClientCreateRequest(const UUID& clientUuid, std::int8_t syncType, std::string systemInfo);

  const char* getProtocolName() const override { return "ClientCreateRequest"; }
  const UUID& getClientUuid() const { return clientUuid_; }
  std::int8_t getSyncType() const { return syncType_; }
  const std::string& getSystemInfo() const { return systemInfo_; }

 protected:
  std::vector<char> doPack() const override;
  std::string doGetPath() const override { return PATH_FOR_CLIENT_CREATE; }

 private:
  UUID clientUuid_;
  std::int8_t syncType_;
  std::string systemInfo_;  // the system information JSON text
};

// The service's answer to a registration. The frame's client number is the
// number the service assigned.
class ClientCreateReply : public Protocol {
 public:
  static constexpr std::int16_t TYPE = 1101;

  ClientCreateReply(std::int32_t clientNum, std::int8_t result, long long creationTime,
                    const UUID& userUuid);

  const char* getProtocolName() const override { return "ClientCreateReply"; }
  // 1 -> OK; -102 -> OWNER_NOT_MATCHED; anything else -> INVALID_SYNC_AGENT.
  ClientResult getResult() const;
  std::int8_t getResultCode() const { return result_; }
  long long getCreationTime() const { return creationTime_; }
  const UUID& getUserUuid() const { return userUuid_; }

 protected:
  std::vector<char> doPack() const override;
  std::string doGetPath() const override { return std::string(); }

 private:
  std::int8_t result_;
  long long creationTime_;
  UUID userUuid_;
};

class ClientActivate : public Protocol {
 public:
  static constexpr std::int16_t TYPE = 102;

  ClientActivate(std::int32_t clientNum, const UUID& clientUuid, std::int8_t syncType,
                 const UUID& userUuid);

  const char* getProtocolName() const override { return "ClientActivate"; }
  const UUID& getClientUuid() const { return clientUuid_; }
  std::int8_t getSyncType() const { return syncType_; }
  const UUID& getUserUuid() const { return userUuid_; }

 protected:
  std::vector<char> doPack() const override;
  std::string doGetPath() const override { return PATH_FOR_CLIENT_ACTIVATE; }

 private:
  UUID clientUuid_;
  std::int8_t syncType_;
  UUID userUuid_;
};

// Pushed by the service over the push channel.
class ClientActivateReply : public Protocol {
 public:
  static constexpr std::int16_t TYPE = 1102;

  ClientActivateReply(std::int32_t clientNum, std::int8_t result);

  const char* getProtocolName() const override { return "ClientActivateReply"; }
  // -1 -> INVALID_SYNC_AGENT; -2 -> INVALID_CLIENT_UUID; -3 ->
  // CLIENT_NUMBER_AND_UUID_DO_NOT_MATCH; -4 -> OWNER_NOT_MATCHED; anything
  // else -> OK.
  ClientResult getResult() const;
  std::int8_t getResultCode() const { return result_; }

 protected:
  std::vector<char> doPack() const override;
  std::string doGetPath() const override { return std::string(); }

 private:
  std::int8_t result_;
};

class ClientDeactivate : public Protocol {
 public:
  static constexpr std::int16_t TYPE = 103;

  explicit ClientDeactivate(std::int32_t clientNum) : Protocol(TYPE, clientNum) {}

  const char* getProtocolName() const override { return "ClientDeactivate"; }

 protected:
  std::vector<char> doPack() const override { return {}; }
  std::string doGetPath() const override { return PATH_FOR_CLIENT_DEACTIVATE; }
};

// The shared form of the push-pull request and reply.
class PushPullMessage : public Protocol {
 public:
  std::int32_t getPushPullId() const { return pushPullId_; }
  const std::vector<OperationQueuePack>& getOperationQueuePacks() const { return packs_; }

 protected:
  PushPullMessage(std::int16_t type, std::int32_t clientNum, std::int32_t pushPullId,
                  std::vector<OperationQueuePack> packs)
      : Protocol(type, clientNum), pushPullId_(pushPullId), packs_(std::move(packs)) {}

  std::vector<char> doPack() const override;

 private:
  std::int32_t pushPullId_;
  std::vector<OperationQueuePack> packs_;  // in request order
};

class ClientPushPullRequest : public PushPullMessage {
 public:
  static constexpr std::int16_t TYPE = 301;

  ClientPushPullRequest(std::int32_t clientNum, std::int32_t pushPullId,
                        std::vector<OperationQueuePack> packs)
      : PushPullMessage(TYPE, clientNum, pushPullId, std::move(packs)) {}

  const char* getProtocolName() const override { return "ClientPushPullRequest"; }

 protected:
  std::string doGetPath() const override { return PATH_FOR_PUSHPULL; }
};

class ClientPushPullReply : public PushPullMessage {
 public:
  static constexpr std::int16_t TYPE = 1301;

  ClientPushPullReply(std::int32_t clientNum, std::int32_t pushPullId,
                      std::vector<OperationQueuePack> packs)
      : PushPullMessage(TYPE, clientNum, pushPullId, std::move(packs)) {}

  const char* getProtocolName() const override { return "ClientPushPullReply"; }

 protected:
  std::string doGetPath() const override { return std::string(); }
};

// Pushed by the service: the datatypes that have news, with its check points.
class ServerPushOnly : public Protocol {
 public:
  static constexpr std::int16_t TYPE = 401;

  ServerPushOnly(std::int32_t clientNum, std::vector<OperationQueuePack> packs)
      : Protocol(TYPE, clientNum), packs_(std::move(packs)) {}

  const char* getProtocolName() const override { return "ServerPushOnly"; }
  const std::vector<OperationQueuePack>& getOperationQueuePacks() const { return packs_; }

 protected:
  std::vector<char> doPack() const override;
  std::string doGetPath() const override { return std::string(); }

 private:
  std::vector<OperationQueuePack> packs_;
};

}  // namespace tesslet
