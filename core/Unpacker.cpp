// Unpacker: a hand-written reader for the few MessagePack forms the packed
// formats use, reading each object in place.
//
// next() decodes the one object at the read position into a PackedField
// without moving the position; a read that accepts the object's kind then
// moves past it. The decoding follows the MessagePack forms byte by byte:
//   00-7f, e0-ff fixint; c0 nil; c2/c3 bool; ca/cb float; cc-cf unsigned and
//   d0-d3 signed integers (big-endian); a0-bf, d9-db str; c4-c6 bin.
// Arrays and maps (80-9f, dc-df) are refused once their header is complete,
// extensions (c7-c9, d4-d8) once their payload is; c1 is never valid. Every
// length is checked against the bytes that remain before anything is read,
// so no read goes past the input, and nothing is allocated but the payload
// a read returns.
#include "core/Unpacker.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tesslet {

namespace detail {

struct PackedField {
  enum Kind { NONE, NIL, BOOLEAN, POSITIVE, NEGATIVE, FLOAT32, FLOAT64, STR, BIN };
  Kind kind = NONE;
  bool boolean = false;
  std::uint64_t integer = 0;  // POSITIVE as is, NEGATIVE as its two's-complement bits
  double real = 0;            // FLOAT32 widened exactly, FLOAT64
  const char* payload = nullptr;
  std::uint32_t size = 0;
};

}  // namespace detail

using detail::PackedField;

namespace {

// Big-endian unsigned integer of n bytes (1, 2, 4 or 8) at p.
std::uint64_t bigEndian(const char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// Double to float, rounding to nearest; out-of-range magnitudes go to the
// largest float or infinity as IEEE rounding would, without the undefined
// behaviour of a plain conversion.
float toFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax || value < -kMax) {
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // max + half an ulp
    const float magnitude = std::fabs(value) >= kRoundsToInfinity
                                ? std::numeric_limits<float>::infinity()
                                : std::numeric_limits<float>::max();
    return value < 0 ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}

}  // namespace

Unpacker::Unpacker(const std::vector<char>& bytes) : data_(bytes.data()), size_(bytes.size()) {}
Unpacker::Unpacker(std::vector<char>&& bytes)
    : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}
Unpacker::Unpacker(const char* data, std::size_t size) : data_(data), size_(size) {}

// Decodes the object at the read position into a PackedField and sets `end` past it;
// the position itself moves only when the caller accepts the object.
PackedField Unpacker::next(std::size_t& end) const {
  const std::size_t left = size_ - offset_;
  if (left == 0) throw DecodingException("truncated field");
  const char* p = data_ + offset_;
  const auto head = static_cast<unsigned char>(*p);
  PackedField field;
  std::size_t length = 1;  // of the whole object
  // `need` bytes of header after the first byte must be there.
  const auto require = [left](std::size_t need) {
    if (need > left - 1) throw DecodingException("truncated field");
  };
  const auto payload = [&](PackedField::Kind kind, std::size_t header, std::uint64_t size) {
    require(header);
    if (size > left - 1 - header) throw DecodingException("truncated field");
    field.kind = kind;
    field.payload = p + 1 + header;
    field.size = static_cast<std::uint32_t>(size);
    length = 1 + header + static_cast<std::size_t>(size);
  };
  if (head <= 0x7f) {
    field.kind = PackedField::POSITIVE;
    field.integer = head;
  } else if (head >= 0xe0) {
    field.kind = PackedField::NEGATIVE;
    field.integer = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(head)));
  } else if (head >= 0xa0 && head <= 0xbf) {
    payload(PackedField::STR, 0, head & 0x1f);
  } else if (head <= 0x9f) {
    throw DecodingException(head <= 0x8f ? "unexpected map" : "unexpected array");
  } else {
    switch (head) {
      case 0xc0:
        field.kind = PackedField::NIL;
        break;
      case 0xc2:
      case 0xc3:
        field.kind = PackedField::BOOLEAN;
        field.boolean = head == 0xc3;
        break;
      case 0xca: {
        require(4);
        const auto bits = static_cast<std::uint32_t>(bigEndian(p + 1, 4));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        field.kind = PackedField::FLOAT32;
        field.real = value;
        length = 5;
        break;
      }
      case 0xcb: {
        require(8);
        const std::uint64_t bits = bigEndian(p + 1, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        field.kind = PackedField::FLOAT64;
        field.real = value;
        length = 9;
        break;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        const std::size_t n = std::size_t{1} << (head - 0xcc);
        require(n);
        field.kind = PackedField::POSITIVE;
        field.integer = bigEndian(p + 1, n);
        length = 1 + n;
        break;
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const std::size_t n = std::size_t{1} << (head - 0xd0);
        require(n);
        // Sign-extend the n-byte value to 64 bits.
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        const std::uint64_t raw = bigEndian(p + 1, n) << shift;
        field.kind = PackedField::NEGATIVE;
        field.integer = static_cast<std::uint64_t>(static_cast<std::int64_t>(raw) >> shift);
        length = 1 + n;
        break;
      }
      case 0xd9:
        require(1);
        payload(PackedField::STR, 1, bigEndian(p + 1, 1));
        break;
      case 0xda:
        require(2);
        payload(PackedField::STR, 2, bigEndian(p + 1, 2));
        break;
      case 0xdb:
        require(4);
        payload(PackedField::STR, 4, bigEndian(p + 1, 4));
        break;
      case 0xc4:
        require(1);
        payload(PackedField::BIN, 1, bigEndian(p + 1, 1));
        break;
      case 0xc5:
        require(2);
        payload(PackedField::BIN, 2, bigEndian(p + 1, 2));
        break;
      case 0xc6:
        require(4);
        payload(PackedField::BIN, 4, bigEndian(p + 1, 4));
        break;
      case 0xdc:
        require(2);
        throw DecodingException("unexpected array");
      case 0xdd:
        require(4);
        throw DecodingException("unexpected array");
      case 0xde:
        require(2);
        throw DecodingException("unexpected map");
      case 0xdf:
        require(4);
        throw DecodingException("unexpected map");
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        // fixext: a type byte and 1, 2, 4, 8 or 16 bytes.
        require(1 + (std::size_t{1} << (head - 0xd4)));
        throw DecodingException("unexpected extension");
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        const std::size_t n = std::size_t{1} << (head - 0xc7);
        require(n);
        const std::uint64_t size = bigEndian(p + 1, n);
        if (size + 1 > left - 1 - n) throw DecodingException("truncated field");
        throw DecodingException("unexpected extension");
      }
      default:  // 0xc1
        throw DecodingException("invalid MessagePack");
    }
  }
  end = offset_ + length;
  return field;
}

std::uint64_t Unpacker::readInteger() {
  // One-byte integers (most counts, flags, type codes and small ints) are
  // read here; everything else takes the full decoder.
  if (offset_ < size_) {
    const auto head = static_cast<unsigned char>(data_[offset_]);
    if (head <= 0x7f) {
      ++offset_;
      return head;
    }
    if (head >= 0xe0) {
      ++offset_;
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(head)));
    }
    // Sized integers: 0xcc-0xcf unsigned, 0xd0-0xd3 signed, 1 to 8 bytes.
    if (head >= 0xcc && head <= 0xd3) {
      const std::size_t n = std::size_t{1} << ((head - 0xcc) & 3);
      if (size_ - offset_ > n) {
        std::uint64_t value = bigEndian(data_ + offset_ + 1, n);
        if (head >= 0xd0) {
          const unsigned shift = static_cast<unsigned>(64 - 8 * n);
          value = static_cast<std::uint64_t>(static_cast<std::int64_t>(value << shift) >> shift);
        }
        offset_ += 1 + n;
        return value;
      }
    }
  }
  std::size_t end;
  const PackedField field = next(end);
  if (field.kind != PackedField::POSITIVE && field.kind != PackedField::NEGATIVE) {
    throw DecodingException("expected an integer");
  }
  offset_ = end;
  return field.integer;
}

bool Unpacker::readBool() {
  std::size_t end;
  const PackedField field = next(end);
  if (field.kind != PackedField::BOOLEAN) throw DecodingException("expected a bool");
  offset_ = end;
  return field.boolean;
}

std::int8_t Unpacker::readByte() {
  return static_cast<std::int8_t>(readInteger());
}
std::int16_t Unpacker::readShort() {
  return static_cast<std::int16_t>(readInteger());
}
std::int32_t Unpacker::readInt() {
  return static_cast<std::int32_t>(readInteger());
}
long long Unpacker::readLong() {
  return static_cast<long long>(readInteger());
}

double Unpacker::readDouble() {
  std::size_t end;
  const PackedField field = next(end);
  double value;
  switch (field.kind) {
    case PackedField::FLOAT32:
    case PackedField::FLOAT64:
      value = field.real;
      break;
    case PackedField::POSITIVE:
      value = static_cast<double>(field.integer);
      break;
    case PackedField::NEGATIVE:
      value = static_cast<double>(static_cast<std::int64_t>(field.integer));
      break;
    default:
      throw DecodingException("expected a real");
  }
  offset_ = end;
  return value;
}

float Unpacker::readFloat() {
  std::size_t end;
  const PackedField field = next(end);
  float value;
  switch (field.kind) {
    case PackedField::FLOAT32:
    case PackedField::FLOAT64:
      value = toFloat(field.real);
      break;
    case PackedField::POSITIVE:
      value = static_cast<float>(field.integer);
      break;
    case PackedField::NEGATIVE:
      value = static_cast<float>(static_cast<std::int64_t>(field.integer));
      break;
    default:
      throw DecodingException("expected a real");
  }
  offset_ = end;
  return value;
}

const char* Unpacker::readPayload(std::uint32_t& size, const char* refusal) {
  // Strings and byte arrays with a length of up to 16 bits (keys, node
  // meta, operation records) are read here; longer ones and refusals take
  // the full decoder.
  const std::size_t left = size_ - offset_;
  if (left >= 3) {
    const auto head = static_cast<unsigned char>(data_[offset_]);
    std::size_t header = 0;
    std::size_t length = 0;
    if (head >= 0xa0 && head <= 0xbf) {
      header = 1;
      length = head & 0x1f;
    } else if (head == 0xc4 || head == 0xd9) {
      header = 2;
      length = static_cast<unsigned char>(data_[offset_ + 1]);
    } else if (head == 0xc5 || head == 0xda) {
      header = 3;
      length = static_cast<std::size_t>(bigEndian(data_ + offset_ + 1, 2));
    }
    if (header != 0 && length <= left - header) {
      const char* payload = data_ + offset_ + header;
      offset_ += header + length;
      size = static_cast<std::uint32_t>(length);
      return payload;
    }
  }
  std::size_t end;
  const PackedField field = next(end);
  if (field.kind != PackedField::STR && field.kind != PackedField::BIN) {
    throw DecodingException(refusal);
  }
  offset_ = end;
  size = field.size;
  return field.payload;
}

std::vector<char> Unpacker::readData() {
  std::uint32_t size;
  const char* payload = readPayload(size, "expected a string or byte array");
  return std::vector<char>(payload, payload + size);
}

const char* Unpacker::readDataInPlace(std::size_t& size) {
  std::uint32_t length;
  const char* payload = readPayload(length, "expected a string or byte array");
  size = length;
  return payload;
}

std::string Unpacker::readString() {
  std::uint32_t size;
  const char* payload = readPayload(size, "expected a string or byte array");
  return std::string(payload, size);
}

UUID Unpacker::readUuid() {
  std::size_t end;
  const PackedField field = next(end);
  if (field.kind != PackedField::STR && field.kind != PackedField::BIN) {
    throw DecodingException("expected a UUID");
  }
  if (field.size != 16) throw DecodingException("UUID is not 16 bytes long");
  offset_ = end;
  return UUID(field.payload);
}

Timestamp Unpacker::readTimestamp() {
  const long long epochLamport = readLong();
  const std::int32_t clientNum = readInt();
  return Timestamp(epochLamport, clientNum);
}

}  // namespace tesslet
