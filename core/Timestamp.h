// Timestamp: the logical time of one change to a datatype element. Its order
// decides every last-writer-wins conflict, so it must be identical on every
// replica.
//
// epochLamport holds the epoch in its top 16 bits (signed) and the Lamport
// counter in its low 48 bits (unsigned); clientNum is the number of the client
// that made the change. Order: epoch, then Lamport counter, then client number.
//
// A plain value: copy it freely; no shared state.
#pragma once

#include <cstdint>

namespace tesslet {

class Timestamp {
 public:
  constexpr Timestamp(long long epochLamport, int clientNum)
      : epochLamport_(epochLamport), clientNum_(clientNum) {}

  // Both fields -1: "no time yet" (e.g. a list element never removed).
  static constexpr Timestamp nullTimestamp() { return Timestamp(-1, -1); }
  // Epoch -32768, Lamport 0, client INT32_MIN: older than every other
  // timestamp, the time of entries no change has touched.
  static constexpr Timestamp minTimestamp() { return Timestamp(INT64_MIN, INT32_MIN); }

  long long getEpochLamport() const { return epochLamport_; }
  int getClientNum() const { return clientNum_; }
  short getEpoch() const {
    return static_cast<short>(static_cast<std::uint64_t>(epochLamport_) >> 48);
  }
  bool isNull() const { return epochLamport_ == -1 && clientNum_ == -1; }

  // Sign gives the order; magnitude the deciding field: 3 epoch, 2 Lamport
  // counter, 1 client number, 0 equal.
  int compareTo(const Timestamp& other) const;

  bool operator==(const Timestamp& other) const { return compareTo(other) == 0; }
  bool operator!=(const Timestamp& other) const { return compareTo(other) != 0; }

 private:
  long long epochLamport_;
  int clientNum_;
};

}  // namespace tesslet
