// Raw big-endian fields for the protocol frame header.
#include "core/BytePacker.h"

#include <limits>
#include <stdexcept>

namespace tesslet {

// Integers leave through put and come back through take, most significant byte first; the typed
// integer functions around them just choose a width and convert the sign. The packer appends to
// one vector, while the unpacker walks its own copy with offset_, which never passes the end.
// Fields carry no tags, so a reader must ask for them in the order and widths in which they were
// written.
void BytePacker::put(std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

void BytePacker::writeByte(std::int8_t value) {
  // A negative value sign-extends to 64 bits and put keeps the low byte, so -2 goes out as FE.
  put(static_cast<std::uint64_t>(value), 1);
}
void BytePacker::writeShort(std::int16_t value) {
  put(static_cast<std::uint64_t>(value), 2);
}
void BytePacker::writeInt(std::int32_t value) {
  put(static_cast<std::uint64_t>(value), 4);
}
void BytePacker::writeLong(long long value) {
  put(static_cast<std::uint64_t>(value), 8);
}

void BytePacker::writeData(const std::vector<char>& data) {
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("byte-packed data longer than 2,147,483,647 bytes");
  }
  writeInt(static_cast<std::int32_t>(data.size()));
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void BytePacker::writeTimestamp(const Timestamp& timestamp) {
  writeLong(timestamp.getEpochLamport());
  writeInt(timestamp.getClientNum());
}

std::uint64_t ByteUnpacker::take(int width) {
  // Since offset_ never exceeds the size, the subtraction cannot wrap. A failed read leaves
  // offset_ unmoved.
  if (bytes_.size() - offset_ < static_cast<std::size_t>(width)) {
    throw DecodingException("truncated field");
  }
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    // Without the unsigned char step, a byte such as 0xFF could sign-extend and overwrite the
    // bytes already shifted in.
    value =
        (value << 8) | static_cast<unsigned char>(bytes_[offset_ + static_cast<std::size_t>(i)]);
  }
  offset_ += static_cast<std::size_t>(width);
  return value;
}

std::int8_t ByteUnpacker::readByte() {
  return static_cast<std::int8_t>(take(1));
}
std::int16_t ByteUnpacker::readShort() {
  return static_cast<std::int16_t>(take(2));
}
std::int32_t ByteUnpacker::readInt() {
  return static_cast<std::int32_t>(take(4));
}
long long ByteUnpacker::readLong() {
  return static_cast<long long>(take(8));
}

std::vector<char> ByteUnpacker::readData() {
  const std::size_t start = offset_;
  const std::int32_t length = readInt();
  if (length < 0 || static_cast<std::size_t>(length) > bytes_.size() - offset_) {
    // Steps back over the length, so a refused field consumes nothing.
    offset_ = start;
    throw DecodingException("invalid data length " + std::to_string(length));
  }
  const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset_);
  std::vector<char> data(begin, begin + length);
  offset_ += static_cast<std::size_t>(length);
  return data;
}

Timestamp ByteUnpacker::readTimestamp() {
  // Two separate statements fix the read order; as constructor arguments the two reads could run
  // in either order.
  const long long epochLamport = readLong();
  const std::int32_t clientNum = readInt();
  return Timestamp(epochLamport, clientNum);
}

}  // namespace tesslet
