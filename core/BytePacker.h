// BytePacker and ByteUnpacker: raw big-endian fields in a byte vector, no
// headers. They carry only the 12-byte header of the protocol frame (16-bit
// version, 16-bit type, 32-bit client number, 32-bit body length) and its
// length-prefixed body.
//
//   writeByte/Short/Int/Long  1, 2, 4 or 8 bytes big-endian
//   writeData                 length as signed 32 bits big-endian, then the bytes
//   writeTimestamp            epochLamport (8 bytes), clientNum (4 bytes)
//
// ByteUnpacker reads the same fields in the same widths. Its input comes from
// the network: a read that runs past the end, or a data length that is
// negative or longer than what remains, throws DecodingException (declared in
// core/Unpacker.h) before anything is allocated.
//
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Timestamp.h"
#include "core/Unpacker.h"

namespace tesslet {

class BytePacker {
 public:
  void writeByte(std::int8_t value);
  void writeShort(std::int16_t value);
  void writeInt(std::int32_t value);
  void writeLong(long long value);
  // Throws std::length_error beyond 2,147,483,647 bytes, which the signed
  // length could not express.
  void writeData(const std::vector<char>& data);
  void writeTimestamp(const Timestamp& timestamp);

  // A copy of the bytes written so far.
  std::vector<char> finish() const { return bytes_; }

 private:
  void put(std::uint64_t value, int width);

  std::vector<char> bytes_;
};

class ByteUnpacker {
 public:
  explicit ByteUnpacker(const std::vector<char>& bytes) : bytes_(bytes) {}
  explicit ByteUnpacker(std::vector<char>&& bytes) : bytes_(std::move(bytes)) {}

  std::int8_t readByte();
  std::int16_t readShort();
  std::int32_t readInt();
  long long readLong();
  std::vector<char> readData();
  Timestamp readTimestamp();

 private:
  std::uint64_t take(int width);

  std::vector<char> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace tesslet
