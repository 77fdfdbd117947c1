// Unpacker: reads a packed field stream (see Packer) back field by field, in
// the order it was written. The input usually comes from the network or a
// database file, so every read checks what it finds:
//
//  - integer reads take integer objects and keep the low 8/16/32/64 bits
//    (two's complement), so a value written wider and read narrower keeps its
//    low bits;
//  - real reads take float objects, or integer objects converted;
//  - bool reads take only bools;
//  - string, byte-array and UUID reads take string or binary objects (a UUID
//    exactly 16 bytes long).
//
// Arrays, maps and extensions never occur in these formats and are refused
// before anything is allocated. A truncated object, bytes that are not
// MessagePack, or an object of the wrong kind throws DecodingException and
// leaves the read position at that object. Reads never touch bytes outside
// the input and allocate nothing but the payload they return.
//
// The reader works in place: built from a vector it reads that vector's
// bytes, which must then outlive it and stay unchanged (a moved-in vector
// is kept by the reader itself). One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Timestamp.h"
#include "core/UUID.h"

namespace tesslet {

namespace detail {
struct PackedField;  // one decoded object, defined with the reader
}

// Every failed read of a packed stream or byte-packed frame. Deliberately not
// one of the library's logging exceptions: hostile input must not flood the log.
class DecodingException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Unpacker {
 public:
  explicit Unpacker(const std::vector<char>& bytes);
  explicit Unpacker(std::vector<char>&& bytes);
  // Over size bytes at data, which must outlive the reader.
  Unpacker(const char* data, std::size_t size);
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  bool readBool();
  std::int8_t readByte();
  std::int16_t readShort();
  std::int32_t readInt();
  long long readLong();
  float readFloat();
  double readDouble();
  std::vector<char> readData();
  // readData without the copy: the payload's place in the input (valid as
  // long as the input is) and its length.
  const char* readDataInPlace(std::size_t& size);
  std::string readString();
  UUID readUuid();
  // readLong (epochLamport), then readInt (clientNum).
  Timestamp readTimestamp();

  // True while unread input bytes remain.
  bool hasMore() const { return offset_ < size_; }

 private:
  detail::PackedField next(std::size_t& end) const;
  std::uint64_t readInteger();
  const char* readPayload(std::uint32_t& size, const char* refusal);

  std::vector<char> owned_;  // the input when it was moved in
  const char* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace tesslet
