// Packer: writes the packed field stream, a plain sequence of MessagePack
// objects, one per field, with no surrounding array or count. Every message
// body, operation record, sync unit, snapshot and value is made of it, and
// the readers rely on the exact object forms:
//
//   integers  the smallest form for the value, whatever the write width:
//             fixint, 0xcc/cd/ce/cf for non-negative, 0xd0/d1/d2/d3 for
//             negative values
//   reals     always 0xca (float) or 0xcb (double), even for whole numbers
//   strings   and byte arrays alike: 0xa0|n (n <= 31), 0xda (n <= 65,535),
//             0xdb; never 0xd9 and never a binary object
//   UUIDs     0xc4 0x10 and the 16 bytes in byte-form order
//
// The buffer starts at 8,192 bytes and doubles as needed. One thread at a
// time; not copyable.
#pragma once

#include <msgpack/sbuffer.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Timestamp.h"
#include "core/UUID.h"

namespace tesslet {

class Packer {
 public:
  Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  void writeBool(bool value);
  void writeByte(std::int8_t value);
  void writeShort(std::int16_t value);
  void writeInt(std::int32_t value);
  void writeLong(long long value);
  void writeFloat(float value);
  void writeDouble(double value);
  // Throw std::length_error beyond 4,294,967,295 bytes (no header holds more).
  void writeData(const std::vector<char>& data);
  void writeString(const std::string& text);
  void writeUuid(const UUID& uuid);
  // Two objects: epochLamport as writeLong, clientNum as writeInt.
  void writeTimestamp(const Timestamp& timestamp);

  // A copy of everything written so far; writing may go on afterwards.
  std::vector<char> finish() const;

 private:
  void writeInteger(long long value);
  void writeStringHeader(std::size_t size);

  msgpack::sbuffer buffer_;
};

}  // namespace tesslet
