// Packer: every object form is written by hand into msgpack's simple buffer,
// since the library's own packer picks other forms for some values (whole
// reals as integers, 0xd9 string headers) and the stored and wire formats
// depend on these exact bytes.
#include "core/Packer.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace tesslet {

namespace {

constexpr std::size_t kInitialCapacity = 8192;

// Appends `tag` and then the low `width` bytes of `value`, big-endian.
void put(msgpack::sbuffer& buffer, unsigned char tag, std::uint64_t value, int width) {
  // Room for the tag and at most eight value bytes, so width must not exceed 8.
  char bytes[9];
  bytes[0] = static_cast<char>(tag);
  for (int i = 0; i < width; ++i) {
    // The highest of the wanted bytes goes first whatever the host's byte order: 300 with width 2
    // shifts by 8 for 0x01, then by 0 for 0x2C.
    bytes[1 + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
  }
  buffer.write(bytes, static_cast<std::size_t>(1 + width));
}

}  // namespace

Packer::Packer() : buffer_(kInitialCapacity) {}

void Packer::writeInteger(long long value) {
  // The conversion keeps the two's complement pattern, so the low bytes that put takes are already
  // the right encoding of a negative value: -200 becomes 0xd1 0xFF 0x38.
  const std::uint64_t bits = static_cast<std::uint64_t>(value);
  if (value >= 0) {
    // The ranges are tested from narrowest to widest, and the first that fits gives the smallest
    // form: 127 is one bare byte, 128 becomes 0xcc 0x80.
    if (value <= 0x7F) {
      const char byte = static_cast<char>(value);
      buffer_.write(&byte, 1);
    } else if (value <= 0xFF) {
      put(buffer_, 0xcc, bits, 1);
    } else if (value <= 0xFFFF) {
      put(buffer_, 0xcd, bits, 2);
    } else if (value <= 0xFFFFFFFFLL) {
      put(buffer_, 0xce, bits, 4);
    } else {
      put(buffer_, 0xcf, bits, 8);
    }
  } else {
    // From -32 to -1 the low byte is 0xE0 to 0xFF, which is itself the negative fixint, so no tag
    // is needed.
    if (value >= -32) {
      const char byte = static_cast<char>(value);
      buffer_.write(&byte, 1);
    } else if (value >= -128) {
      put(buffer_, 0xd0, bits, 1);
    } else if (value >= -32768) {
      put(buffer_, 0xd1, bits, 2);
    } else if (value >= std::numeric_limits<std::int32_t>::min()) {
      put(buffer_, 0xd2, bits, 4);
    } else {
      put(buffer_, 0xd3, bits, 8);
    }
  }
}

void Packer::writeStringHeader(std::size_t size) {
  if (size <= 31) {
    // A size up to 31 fits in the five low bits that 0xa0 leaves clear: 5 gives 0xa5. A size of 32
    // already takes the three-byte header 0xda 0x00 0x20.
    const char byte = static_cast<char>(0xa0 | size);
    buffer_.write(&byte, 1);
  } else if (size <= 0xFFFF) {
    put(buffer_, 0xda, size, 2);
  } else if (size <= 0xFFFFFFFFull) {
    put(buffer_, 0xdb, size, 4);
  } else {
    // Thrown before anything is appended, so the buffer still ends at the previous complete
    // object.
    throw std::length_error("packed string or byte array longer than 4,294,967,295 bytes");
  }
}

void Packer::writeBool(bool value) {
  const char byte = static_cast<char>(value ? 0xc3 : 0xc2);
  buffer_.write(&byte, 1);
}

void Packer::writeByte(std::int8_t value) {
  writeInteger(value);
}
void Packer::writeShort(std::int16_t value) {
  writeInteger(value);
}
void Packer::writeInt(std::int32_t value) {
  writeInteger(value);
}
void Packer::writeLong(long long value) {
  writeInteger(value);
}

void Packer::writeFloat(float value) {
  std::uint32_t bits;
  // Copies the bit pattern rather than converting the number; put then orders the bytes, so 1.0f
  // is written as 0xca 0x3F 0x80 0x00 0x00.
  std::memcpy(&bits, &value, sizeof bits);
  put(buffer_, 0xca, bits, 4);
}

void Packer::writeDouble(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  put(buffer_, 0xcb, bits, 8);
}

void Packer::writeData(const std::vector<char>& data) {
  writeStringHeader(data.size());
  buffer_.write(data.data(), data.size());
}

void Packer::writeString(const std::string& text) {
  writeStringHeader(text.size());
  buffer_.write(text.data(), text.size());
}

void Packer::writeUuid(const UUID& uuid) {
  // The second byte is the payload length, fixed at 16, so getBytes must return exactly that many
  // bytes or the objects after it would be misread.
  static constexpr char kHeader[] = {static_cast<char>(0xc4), 0x10};
  buffer_.write(kHeader, sizeof kHeader);
  const std::string bytes = uuid.getBytes();
  buffer_.write(bytes.data(), bytes.size());
}

void Packer::writeTimestamp(const Timestamp& timestamp) {
  // The stream has no field names, so a reader must take the two objects back in this same order.
  writeLong(timestamp.getEpochLamport());
  writeInt(timestamp.getClientNum());
}

std::vector<char> Packer::finish() const {
  // The buffer is not cleared: a later call returns these bytes again, followed by whatever was
  // written since.
  return std::vector<char>(buffer_.data(), buffer_.data() + buffer_.size());
}

}  // namespace tesslet
