// Wire: the test sync service's own reading and writing of the protocol
// frame and message bodies, written against msgpack-cxx directly and not
// against the library's packers, so that the service is an independent check
// of what the library puts on the wire.
//
// Frame: 2-byte version, 2-byte type, 4-byte client number, 4-byte body
// length, all big-endian, then the body. Bodies are plain sequences of
// MessagePack objects; UUIDs are 16-byte binary (or string) objects.
//
// Push-pull bodies are read and written here too; the sync units inside
// them are byte strings to this file (ServiceModel reads them).
//
// Everything here is a pure function; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesslet_sync_service {

struct Frame {
  std::int16_t version = 0;
  std::int16_t type = 0;
  std::int32_t clientNum = 0;
  std::string body;
};

// Message type numbers the service reads and writes.
inline constexpr std::int16_t kClientCreateRequest = 101;
inline constexpr std::int16_t kClientCreateReply = 1101;
inline constexpr std::int16_t kClientActivateReply = 1102;
inline constexpr std::int16_t kClientPushPullRequest = 301;
inline constexpr std::int16_t kClientPushPullReply = 1301;
inline constexpr std::int16_t kServerPushOnly = 401;

// The frame, or none with the reason in why: shorter than 12 bytes, a
// negative length, or a length that does not match the bytes that follow.
std::optional<Frame> readFrame(const std::string& bytes, std::string& why);
std::string writeFrame(std::int16_t type, std::int32_t clientNum, const std::string& body);

struct CreateRequestBody {
  std::string clientUuid;  // 16 bytes
  std::int64_t syncType = 0;
  std::string systemInfo;
};

// The body of a 101, or none with the reason in why.
std::optional<CreateRequestBody> readCreateRequest(const std::string& body, std::string& why);
// The body of a 1101: result, creation time, user UUID (16 bytes).
std::string writeCreateReply(std::int8_t result, std::int64_t creationTime,
                             const std::string& userUuid);
// The body of a 1102: result.
std::string writeActivateReply(std::int8_t result);

using UnitBytes = std::vector<char>;

struct PushPullBody {
  std::int32_t pushPullId = 0;
  std::vector<UnitBytes> units;  // each unit's packed bytes, in order
};

// The body of a 301 or 1301 (push-pull id, unit count, the units as byte
// strings), or none with the reason in why: a missing or non-integer id or
// count, a negative count or one larger than the body, a unit that is not
// a byte string.
std::optional<PushPullBody> readPushPullBody(const std::string& body, std::string& why);
std::string writePushPullBody(std::int32_t pushPullId, const std::vector<UnitBytes>& units);
// The body of a 401: unit count and the units.
std::string writeServerPushBody(const std::vector<UnitBytes>& units);

// 32 lowercase hex digits of 16 bytes, and back (none unless 32 hex digits).
std::string toHex(const std::string& bytes);
std::optional<std::string> fromHex(const std::string& hex);

}  // namespace tesslet_sync_service
