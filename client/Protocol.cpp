// Protocol: writing and reading the frame, each kind's body, and the mapping
// of the two client replies to ClientResult.
//
// unpack reads the 12-byte header with the byte unpacker (which refuses a
// short one), checks the body length against the bytes present, and hands
// the body to the kind's reader in place: nothing of the frame is copied but
// the fields themselves. The readers go through the packed-stream reader,
// which refuses anything that is not the expected object. Sync units keep
// their operation bytes undecoded, as a share of the frame's owner.
#include "client/Protocol.h"

#include <tesslet/TessletException.h>

#include <algorithm>
#include <stdexcept>

#include "core/BytePacker.h"
#include "core/ConfigImpl.h"
#include "core/Logger.h"
#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

// Converts messages between objects and framed bytes, in both directions. When sending, pack
// obtains the body from the kind's doPack and puts the version, type, client number and body
// length in front of it. When receiving, unpack picks the class by the type number, reads the
// body's fields and passes them to that class's constructor. The two directions share no
// description of the layout, so a kind's doPack and its case in unpack must list the same fields
// in the same order. The two client replies keep the raw result byte and translate it only when
// getResult is called.
TESSLET_LOGGER_NAME(Protocol, "Protocol");

// A constant, so that a message packed during another file's static
// initialisation still carries the right version.
const std::int16_t Protocol::VERSION = static_cast<std::int16_t>(ConfigImpl::kProtocolVersion);

Protocol::~Protocol() = default;

// The body is built first because its length belongs in the header. The fields take 2 + 2 + 4 + 4
// bytes, so a 10-byte body gives a 22-byte frame.
std::vector<char> Protocol::pack() const {
  const std::vector<char> body = doPack();
  // The length field is a signed 32-bit number; a larger size would not survive the cast below,
  // and the reader would see a wrong or negative length.
  if (body.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw std::length_error("message body too long for its frame");
  }
  BytePacker header;
  header.writeShort(VERSION);
  header.writeShort(type_);
  header.writeInt(clientNum_);
  header.writeInt(static_cast<std::int32_t>(body.size()));
  std::vector<char> frame = header.finish();
  frame.reserve(frame.size() + body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  Logger<Protocol>::trace("[{}] encoded {}. body size/total size({}/{})", clientNum_, getName(),
                          body.size(), frame.size());
  return frame;
}

namespace {

// The frame header: version, type, client number, body length.
constexpr std::size_t kHeaderSize = 12;

// The fewest bytes one sync unit takes in a body: a one-byte Data header
// around flags, UUID (18 bytes), type, epoch, check point and an empty
// operation Data, each at least one byte.
constexpr std::size_t kMinUnitSize = 25;
// Units reserved ahead; a larger count grows as its units are read, so a
// count that claims much costs nothing until its units are there.
constexpr std::size_t kUnitsReservedAhead = 1024;

// The units of a push-pull or server-push body, after their count. A count
// beyond what the body could hold is refused before anything is read.
std::vector<OperationQueuePack> readUnits(Unpacker& in, std::size_t bodySize,
                                          const std::shared_ptr<const void>& owner) {
  const std::int32_t count = in.readInt();
  std::vector<OperationQueuePack> units;
  if (count <= 0) return units;
  if (static_cast<std::size_t>(count) > bodySize / kMinUnitSize) {
    throw DecodingException("sync unit count larger than the message body");
  }
  units.reserve(std::min(static_cast<std::size_t>(count), kUnitsReservedAhead));
  for (std::int32_t i = 0; i < count; ++i) {
    std::size_t size;
    const char* unit = in.readDataInPlace(size);
    units.push_back(OperationQueuePack::unpack(unit, size, owner));
  }
  return units;
}

void writeUnits(Packer& packer, const std::vector<OperationQueuePack>& units) {
  // The count goes first because readUnits needs it to know how many units follow.
  packer.writeInt(static_cast<std::int32_t>(units.size()));
  for (const OperationQueuePack& unit : units) packer.writeData(unit.pack());
}

}  // namespace

std::shared_ptr<Protocol> Protocol::unpack(const std::vector<char>& bytes) {
  return unpack(bytes.data(), bytes.size(), nullptr);
}

std::shared_ptr<Protocol> Protocol::unpack(const char* data, std::size_t size,
                                           const std::shared_ptr<const void>& owner) {
  ByteUnpacker header(std::vector<char>(data, data + std::min(size, kHeaderSize)));
  header.readShort();  // the version; every version reads alike
  const std::int16_t type = header.readShort();
  const std::int32_t clientNum = header.readInt();
  const std::int32_t length = header.readInt();
  if (length < 0 || static_cast<std::size_t>(length) > size - kHeaderSize) {
    throw DecodingException("invalid data length " + std::to_string(length));
  }
  const char* body = data + kHeaderSize;
  const auto bodySize = static_cast<std::size_t>(length);
  Unpacker in(body, bodySize);

  switch (type) {
    case ClientCreateRequest::TYPE: {
      const UUID clientUuid = in.readUuid();
      const std::int8_t syncType = in.readByte();
      std::string systemInfo = in.readString();
      return std::make_shared<ClientCreateRequest>(clientUuid, syncType, std::move(systemInfo));
    }
    case ClientCreateReply::TYPE: {
      const std::int8_t result = in.readByte();
      const long long creationTime = in.readLong();
      const UUID userUuid = in.readUuid();
      return std::make_shared<ClientCreateReply>(clientNum, result, creationTime, userUuid);
    }
    case ClientActivate::TYPE: {
      const UUID clientUuid = in.readUuid();
      const std::int8_t syncType = in.readByte();
      const UUID userUuid = in.readUuid();
      return std::make_shared<ClientActivate>(clientNum, clientUuid, syncType, userUuid);
    }
    case ClientActivateReply::TYPE:
      return std::make_shared<ClientActivateReply>(clientNum, in.readByte());
    case ClientDeactivate::TYPE:
      return std::make_shared<ClientDeactivate>(clientNum);
    case ClientPushPullRequest::TYPE:
    case ClientPushPullReply::TYPE: {
      const std::int32_t pushPullId = in.readInt();
      std::vector<OperationQueuePack> units = readUnits(in, bodySize, owner);
      if (type == ClientPushPullRequest::TYPE) {
        return std::make_shared<ClientPushPullRequest>(clientNum, pushPullId, std::move(units));
      }
      return std::make_shared<ClientPushPullReply>(clientNum, pushPullId, std::move(units));
    }
    case ServerPushOnly::TYPE:
      return std::make_shared<ServerPushOnly>(clientNum, readUnits(in, bodySize, owner));
    default:
      throw UnknownProtocol();
  }
}

// Takes no client number: the frame always carries UNREGISTERED_CLIENT_NUM.
ClientCreateRequest::ClientCreateRequest(const UUID& clientUuid, std::int8_t syncType,
                                         std::string systemInfo)
    : Protocol(TYPE, UNREGISTERED_CLIENT_NUM),
      clientUuid_(clientUuid),
      syncType_(syncType),
      systemInfo_(std::move(systemInfo)) {}

std::vector<char> ClientCreateRequest::doPack() const {
  Packer packer;
  packer.writeUuid(clientUuid_);
  packer.writeByte(syncType_);
  packer.writeString(systemInfo_);
  return packer.finish();
}

ClientCreateReply::ClientCreateReply(std::int32_t clientNum, std::int8_t result,
                                     long long creationTime, const UUID& userUuid)
    : Protocol(TYPE, clientNum),
      result_(result),
      creationTime_(creationTime),
      userUuid_(userUuid) {}

// Only 1 means success. Any value not listed, 0 included, becomes INVALID_SYNC_AGENT.
ClientResult ClientCreateReply::getResult() const {
  switch (result_) {
    case 1:
      return ClientResult::OK;
    case -102:
      return ClientResult::OWNER_NOT_MATCHED;
    default:
      return ClientResult::INVALID_SYNC_AGENT;
  }
}

std::vector<char> ClientCreateReply::doPack() const {
  Packer packer;
  packer.writeByte(result_);
  packer.writeLong(creationTime_);
  packer.writeUuid(userUuid_);
  return packer.finish();
}

ClientActivate::ClientActivate(std::int32_t clientNum, const UUID& clientUuid, std::int8_t syncType,
                               const UUID& userUuid)
    : Protocol(TYPE, clientNum),
      clientUuid_(clientUuid),
      syncType_(syncType),
      userUuid_(userUuid) {}

std::vector<char> ClientActivate::doPack() const {
  Packer packer;
  packer.writeUuid(clientUuid_);
  packer.writeByte(syncType_);
  packer.writeUuid(userUuid_);
  return packer.finish();
}

ClientActivateReply::ClientActivateReply(std::int32_t clientNum, std::int8_t result)
    : Protocol(TYPE, clientNum), result_(result) {}

// The default is the reverse of ClientCreateReply's: values not listed, such as 0 or 1, count as
// OK. A further failure code therefore needs a case of its own here.
ClientResult ClientActivateReply::getResult() const {
  switch (result_) {
    case -1:
      return ClientResult::INVALID_SYNC_AGENT;
    case -2:
      return ClientResult::INVALID_CLIENT_UUID;
    case -3:
      return ClientResult::CLIENT_NUMBER_AND_UUID_DO_NOT_MATCH;
    case -4:
      return ClientResult::OWNER_NOT_MATCHED;
    default:
      return ClientResult::OK;
  }
}

std::vector<char> ClientActivateReply::doPack() const {
  Packer packer;
  packer.writeByte(result_);
  return packer.finish();
}

// The id precedes the units, as the shared push-pull case in unpack expects.
std::vector<char> PushPullMessage::doPack() const {
  Packer packer;
  packer.writeInt(pushPullId_);
  writeUnits(packer, packs_);
  return packer.finish();
}

// No id is written here, so the body starts directly with the unit count.
std::vector<char> ServerPushOnly::doPack() const {
  Packer packer;
  writeUnits(packer, packs_);
  return packer.finish();
}

}  // namespace tesslet
