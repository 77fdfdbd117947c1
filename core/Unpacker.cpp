// Unpacker: each read runs msgpack's parser over the input from the current
// position with a visitor that records one scalar object. The visitor throws
// on arrays, maps and extensions as soon as their header is seen, before the
// parser reserves anything, and turns the parser's "insufficient bytes" and
// "parse error" reports into DecodingException. String and binary payloads
// are seen in place and copied only by the read that returns them.
#include "core/Unpacker.h"

#include <msgpack/unpack.hpp>

#include <cmath>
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

// msgpack parse visitor accepting exactly one scalar object.
class FieldVisitor {
 public:
  explicit FieldVisitor(PackedField& field) : field_(field) {}

  bool visit_nil() { return set(Kind::NIL); }
  bool visit_boolean(bool v) {
    field_.boolean = v;
    return set(Kind::BOOLEAN);
  }
  bool visit_positive_integer(std::uint64_t v) {
    field_.integer = v;
    return set(Kind::POSITIVE);
  }
  bool visit_negative_integer(std::int64_t v) {
    field_.integer = static_cast<std::uint64_t>(v);
    return set(Kind::NEGATIVE);
  }
  bool visit_float32(float v) {
    field_.real = v;
    return set(Kind::FLOAT32);
  }
  bool visit_float64(double v) {
    field_.real = v;
    return set(Kind::FLOAT64);
  }
  bool visit_str(const char* v, std::uint32_t size) { return setPayload(Kind::STR, v, size); }
  bool visit_bin(const char* v, std::uint32_t size) { return setPayload(Kind::BIN, v, size); }
  bool visit_ext(const char*, std::uint32_t) { throw DecodingException("unexpected extension"); }
  bool start_array(std::uint32_t) { throw DecodingException("unexpected array"); }
  bool start_map(std::uint32_t) { throw DecodingException("unexpected map"); }
  // Never reached: containers are refused at their header.
  bool start_array_item() { return false; }
  bool end_array_item() { return false; }
  bool end_array() { return false; }
  bool start_map_key() { return false; }
  bool end_map_key() { return false; }
  bool start_map_value() { return false; }
  bool end_map_value() { return false; }
  bool end_map() { return false; }

  void parse_error(std::size_t, std::size_t) { throw DecodingException("invalid MessagePack"); }
  void insufficient_bytes(std::size_t, std::size_t) { throw DecodingException("truncated field"); }
  bool referenced() const { return false; }
  void set_referenced(bool) {}
  void init() {}

 private:
  using Kind = PackedField::Kind;
  bool set(Kind kind) {
    field_.kind = kind;
    return true;
  }
  bool setPayload(Kind kind, const char* payload, std::uint32_t size) {
    field_.payload = payload;
    field_.size = size;
    return set(kind);
  }

  PackedField& field_;
};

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

Unpacker::Unpacker(const std::vector<char>& bytes) : data_(bytes) {}
Unpacker::Unpacker(std::vector<char>&& bytes) : data_(std::move(bytes)) {}

// Parses the object at the read position into a PackedField and sets `end` past it;
// the position itself moves only when the caller accepts the object.
PackedField Unpacker::next(std::size_t& end) const {
  PackedField field;
  FieldVisitor visitor(field);
  end = offset_;
  try {
    if (!msgpack::parse(data_.data(), data_.size(), end, visitor) ||
        field.kind == PackedField::NONE) {
      throw DecodingException("invalid MessagePack");
    }
  } catch (const msgpack::unpack_error& e) {
    throw DecodingException(e.what());
  }
  return field;
}

std::uint64_t Unpacker::readInteger() {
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

std::vector<char> Unpacker::readData() {
  std::size_t end;
  const PackedField field = next(end);
  if (field.kind != PackedField::STR && field.kind != PackedField::BIN) {
    throw DecodingException("expected a string or byte array");
  }
  std::vector<char> data(field.payload, field.payload + field.size);
  offset_ = end;
  return data;
}

std::string Unpacker::readString() {
  std::size_t end;
  const PackedField field = next(end);
  if (field.kind != PackedField::STR && field.kind != PackedField::BIN) {
    throw DecodingException("expected a string or byte array");
  }
  std::string text(field.payload, field.size);
  offset_ = end;
  return text;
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
