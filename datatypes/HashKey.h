// HashKey: the identity of a list element: the Timestamp of the operation
// that inserted it and the element's position inside that operation (0 for
// a single insertion, 0..n-1 for the n values of one multi-insertion).
// Keys never change once given, so received operations name their anchor
// and targets by key.
//
// Order (the list's key index): Timestamp::compareTo, then the offsets as
// signed integers.
//
// Bytes: a packed stream of its own: the timestamp (Long epochLamport, Int
// clientNum), then the offset as an Int only when it is not 0. The reader
// takes an offset only when bytes remain after the timestamp; anything
// after the offset is refused as damage.
//
// A plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Timestamp.h"

namespace tesslet {

class Unpacker;

class HashKey {
 public:
  // The key of the list's sentinels: the minimal timestamp, offset 0.
  HashKey() : timestamp_(Timestamp::minTimestamp()), offset_(0) {}
  explicit HashKey(const Timestamp& timestamp, std::int32_t offset = 0)
      : timestamp_(timestamp), offset_(offset) {}

  const Timestamp& getTimestamp() const { return timestamp_; }
  std::int32_t getOffset() const { return offset_; }

  // Negative, 0 or positive in the order above.
  int compareTo(const HashKey& other) const;
  bool operator<(const HashKey& other) const { return compareTo(other) < 0; }
  bool operator==(const HashKey& other) const {
    return offset_ == other.offset_ && timestamp_.compareTo(other.timestamp_) == 0;
  }
  bool operator!=(const HashKey& other) const { return !(*this == other); }

  std::vector<char> pack() const;
  // Throws DecodingException (core/Unpacker.h) on truncated, wrong-kind or
  // over-long bytes.
  static HashKey unpack(const std::vector<char>& bytes);
  static HashKey unpack(const char* bytes, std::size_t size);
  // The next Data field of unpacker, read as HashKey bytes where they lie.
  static HashKey readFrom(Unpacker& unpacker);

  // "(epochLamport/clientNum)" or "(epochLamport/clientNum:offset)".
  std::string toString() const;

 private:
  Timestamp timestamp_;
  std::int32_t offset_;
};

}  // namespace tesslet
