// Wire: frame and body codec of the test sync service over msgpack-cxx.
#include "Wire.h"

#include <msgpack.hpp>

#include <climits>
#include <cstdint>
#include <exception>

namespace tesslet_sync_service {

namespace {

// The caller must make sure that at + width stays within bytes. The cast to unsigned char keeps
// bytes from 0x80 up from sign-extending over the higher bits. Example: 0x01 0x2D gives (1 << 8) |
// 45 = 301.
std::uint32_t bigEndian(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

void putBigEndian(std::string& out, std::uint32_t value, int width) {
  // Emits the highest byte first: 1101 is 0x044D, so width 2 writes 0x04 and then 0x4D.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The next object of a body, or none when the bytes end or are not MessagePack.
std::optional<msgpack::object_handle> next(const std::string& body, std::size_t& offset) {
  if (offset >= body.size()) return std::nullopt;
  try {
    // unpack moves offset past the object it read, so repeated calls with the same offset walk
    // through the body. The handle owns the object's storage and must outlive any use of it.
    return msgpack::unpack(body.data(), body.size(), offset);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes both binary and string objects, and copies the bytes so the result does not depend on the
// handle's lifetime.
std::optional<std::string> bytesOf(const msgpack::object& object) {
  if (object.type == msgpack::type::BIN)
    return std::string(object.via.bin.ptr, object.via.bin.size);
  if (object.type == msgpack::type::STR)
    return std::string(object.via.str.ptr, object.via.str.size);
  return std::nullopt;
}

std::optional<std::int64_t> integerOf(const std::optional<msgpack::object_handle>& handle) {
  if (!handle) return std::nullopt;
  const msgpack::object& object = handle->get();
  if (object.type == msgpack::type::POSITIVE_INTEGER) {
    // Larger unsigned values have no std::int64_t equivalent and would turn negative in the cast,
    // so they count as unreadable.
    if (object.via.u64 > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(object.via.u64);
  }
  if (object.type == msgpack::type::NEGATIVE_INTEGER) return object.via.i64;
  return std::nullopt;
}

void packUnits(msgpack::packer<msgpack::sbuffer>& packer, const std::vector<UnitBytes>& units) {
  // The count is a plain integer followed by the units, not a MessagePack array header;
  // readPushPullBody() relies on this layout.
  packer.pack_int32(static_cast<std::int32_t>(units.size()));
  for (const UnitBytes& unit : units) {
    packer.pack_str(static_cast<std::uint32_t>(unit.size()));
    packer.pack_str_body(unit.data(), static_cast<std::uint32_t>(unit.size()));
  }
}

}  // namespace

std::optional<Frame> readFrame(const std::string& bytes, std::string& why) {
  // Checked first: the fixed offsets read below need all 12 bytes, and the subtraction of 12 from
  // the unsigned size would wrap on a shorter input.
  if (bytes.size() < 12) {
    why = "frame shorter than its 12-byte header";
    return std::nullopt;
  }
  Frame frame;
  frame.version = static_cast<std::int16_t>(bigEndian(bytes, 0, 2));
  frame.type = static_cast<std::int16_t>(bigEndian(bytes, 2, 2));
  frame.clientNum = static_cast<std::int32_t>(bigEndian(bytes, 4, 4));
  const auto length = static_cast<std::int32_t>(bigEndian(bytes, 8, 4));
  // The sign is tested before the cast, which would turn a negative length into a huge one. The
  // match is exact: a 20-byte input must state length 8, so both missing and surplus bytes are
  // refused.
  if (length < 0 || static_cast<std::size_t>(length) != bytes.size() - 12) {
    why = "body length " + std::to_string(length) + " does not match the " +
          std::to_string(bytes.size() - 12) + " bytes after the header";
    return std::nullopt;
  }
  frame.body = bytes.substr(12);
  return frame;
}

// The version written is fixed at 1. Example: type 1102, client 7 and a one-byte body give 00 01,
// 04 4E, 00 00 00 07, 00 00 00 01 and the body, 13 bytes in all.
std::string writeFrame(std::int16_t type, std::int32_t clientNum, const std::string& body) {
  std::string out;
  putBigEndian(out, 1, 2);
  putBigEndian(out, static_cast<std::uint16_t>(type), 2);
  putBigEndian(out, static_cast<std::uint32_t>(clientNum), 4);
  putBigEndian(out, static_cast<std::uint32_t>(body.size()), 4);
  return out + body;
}

// The three objects carry no names, so their order is the format: UUID, sync type, system
// information. Each next() continues where the previous one ended, so the reads cannot be
// reordered.
std::optional<CreateRequestBody> readCreateRequest(const std::string& body, std::string& why) {
  std::size_t offset = 0;
  CreateRequestBody request;
  const auto uuid = next(body, offset);
  const auto uuidBytes = uuid ? bytesOf(uuid->get()) : std::nullopt;
  if (!uuidBytes || uuidBytes->size() != 16) {
    why = "client UUID is not 16 bytes";
    return std::nullopt;
  }
  request.clientUuid = *uuidBytes;
  const auto syncType = next(body, offset);
  if (!syncType || (syncType->get().type != msgpack::type::POSITIVE_INTEGER &&
                    syncType->get().type != msgpack::type::NEGATIVE_INTEGER)) {
    why = "sync type is not an integer";
    return std::nullopt;
  }
  request.syncType = syncType->get().as<std::int64_t>();
  const auto info = next(body, offset);
  if (!info || info->get().type != msgpack::type::STR) {
    why = "system information is not a string";
    return std::nullopt;
  }
  // Dereferenced without a check because the type was just found to be STR, for which bytesOf()
  // returns a value.
  request.systemInfo = *bytesOf(info->get());
  return request;
}

std::string writeCreateReply(std::int8_t result, std::int64_t creationTime,
                             const std::string& userUuid) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_int8(result);
  packer.pack_int64(creationTime);
  // The size goes into the header and the raw bytes follow, so both calls must be given the same
  // length.
  packer.pack_bin(static_cast<std::uint32_t>(userUuid.size()));
  packer.pack_bin_body(userUuid.data(), static_cast<std::uint32_t>(userUuid.size()));
  return std::string(buffer.data(), buffer.size());
}

std::string writeActivateReply(std::int8_t result) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_int8(result);
  return std::string(buffer.data(), buffer.size());
}

// Reads id, count, then units. Example: 05 02 A1 78 A1 79 gives id 5 and two units, "x" and "y";
// the count 2 passes because the body has 6 bytes.
std::optional<PushPullBody> readPushPullBody(const std::string& body, std::string& why) {
  std::size_t offset = 0;
  PushPullBody out;
  const auto id = integerOf(next(body, offset));
  // The range is tested on the 64-bit value, before the narrowing cast could silently change it.
  if (!id || *id < INT32_MIN || *id > INT32_MAX) {
    why = "push-pull id is not a 32-bit integer";
    return std::nullopt;
  }
  out.pushPullId = static_cast<std::int32_t>(*id);
  const auto count = integerOf(next(body, offset));
  // Every unit takes at least one byte of the body.
  if (!count || *count < 0 || static_cast<std::uint64_t>(*count) > body.size()) {
    why = "unit count is not an integer between 0 and the body size";
    return std::nullopt;
  }
  // A count of 0 leaves the list empty and succeeds. A body that ends early fails at the first
  // absent unit, numbered from 0, and the units read so far are dropped.
  for (std::int64_t i = 0; i < *count; ++i) {
    const auto unit = next(body, offset);
    const auto bytes = unit ? bytesOf(unit->get()) : std::nullopt;
    if (!bytes) {
      why = "unit " + std::to_string(i) + " is not a byte string";
      return std::nullopt;
    }
    out.units.emplace_back(bytes->begin(), bytes->end());
  }
  return out;
}

std::string writePushPullBody(std::int32_t pushPullId, const std::vector<UnitBytes>& units) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_int32(pushPullId);
  packUnits(packer, units);
  return std::string(buffer.data(), buffer.size());
}

// Same layout as a push-pull body without the leading id, so readPushPullBody() would take the
// count for the id.
std::string writeServerPushBody(const std::vector<UnitBytes>& units) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packUnits(packer, units);
  return std::string(buffer.data(), buffer.size());
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps c >> 4 within 0 to 15, a valid index: 0xAF becomes 'a' and
  // then 'f'.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() != 32) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    // Tested before stoi, which would accept a sign or leading space, such as "+5", and throws on
    // text without digits. After this test a pair such as "7f" converts to 127.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  return out;
}

}  // namespace tesslet_sync_service
