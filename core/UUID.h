// UUID: the random 128-bit identity of clients, users and datatypes.
//
// Two signed 64-bit halves. The 16-byte form, used by getBytes(), the text
// form, the byte constructor, packed streams and the database, is msb least
// significant byte first (bytes 0-7), then lsb the same way (bytes 8-15).
// Random identifiers are version 4: byte 6 is 0x4X and byte 8 is 0x8X..0xBX.
//
// A plain value: copy it freely; no shared state, usable from any thread.
#pragma once

#include <string>

namespace tesslet {

class UUID {
 public:
  // A new random identifier, drawn from the system random device opened for
  // this call alone. Throws std::system_error if the device cannot be opened
  // or read.
  UUID();
  // Copies 16 bytes in byte-form order; `bytes` must point at 16 readable bytes.
  explicit UUID(const char* bytes);
  constexpr UUID(long long msb, long long lsb) : msb_(msb), lsb_(lsb) {}

  long long getMsb() const { return msb_; }
  long long getLsb() const { return lsb_; }

  // The 16 bytes in byte-form order.
  std::string getBytes() const;
  // 32 lowercase hex digits, bytes 0 to 15, no dashes.
  std::string toString() const;

  // One process-wide constant empty UUID (both halves 0).
  static const UUID& getEmptyUuid();
  static UUID createEmptyUuid() { return UUID(0, 0); }

  bool operator==(const UUID& other) const { return msb_ == other.msb_ && lsb_ == other.lsb_; }
  bool operator!=(const UUID& other) const { return !(*this == other); }
  // Signed msb, then signed lsb: the key order of every UUID-keyed map.
  bool operator<(const UUID& other) const {
    return msb_ != other.msb_ ? msb_ < other.msb_ : lsb_ < other.lsb_;
  }

 private:
  long long msb_;
  long long lsb_;
};

}  // namespace tesslet
