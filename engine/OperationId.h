// OperationId: the name of one operation of one datatype: the epoch it was
// made in, its Lamport counter, the number of the client that made it and
// that client's sequence number for the datatype.
//
// Every engine object keeps one current id; a local write takes the next one
// with operator++, which moves the Lamport counter and the sequence number in
// step, and a failed store takes it back with operator--. The logical
// Timestamp of a changed element is built from the id (toTimestamp), and the
// id's bytes travel inside every operation record:
//
//   Long  epoch (16 bits, as an unsigned pattern) << 48 | low 48 bits of lamport
//   Int   clientNum
//   Int   sequenceNum
//
// so a Timestamp and the first item of the bytes agree bit for bit. Lamport
// values are meaningful only from 0 to 2^48 - 1; the bytes keep 48 bits.
//
// A plain value: copy it freely; the engine object that holds it guards it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Loggerable.h"
#include "core/Timestamp.h"

namespace tesslet {

class OperationId : public Loggerable {
 public:
  // Epoch -32768, lamport 0, no client number and no sequence step yet.
  OperationId() = default;
  OperationId(short epoch, long long lamport, int clientNum, int sequenceNum)
      : epoch_(epoch), lamport_(lamport), clientNum_(clientNum), sequenceNum_(sequenceNum) {}

  short getEpoch() const { return epoch_; }
  void setEpoch(short epoch) { epoch_ = epoch; }
  long long getLamport() const { return lamport_; }
  void setLamport(long long lamport) { lamport_ = lamport; }
  int getClientNum() const { return clientNum_; }
  void setClientNum(int clientNum) { clientNum_ = clientNum; }
  int getSequenceNum() const { return sequenceNum_; }
  void setSequenceNum(int sequenceNum) { sequenceNum_ = sequenceNum; }

  // Lamport counter and sequence number move together, both by one. The
  // arithmetic wraps instead of overflowing on ids read from damaged input.
  OperationId& operator++();
  OperationId& operator--();

  // Takes a remote Lamport counter: the remote value when it is larger
  // (signed), otherwise the own value plus one.
  void syncLamport(long long remote);

  // The time of the change this id names: the epoch (as an unsigned 16-bit
  // pattern) over the low 48 bits of the Lamport counter, and the client
  // number. A default id gives the minimal timestamp.
  Timestamp toTimestamp() const;

  // "[ Epo : {}, Lam : {}, Cli : {}, Seq : {} ]"
  std::string toString() const override;

  std::vector<char> pack() const;
  // Throws DecodingException (core/Unpacker.h) on truncated or wrong-kind bytes.
  static OperationId createOperationId(const std::vector<char>& bytes);
  static OperationId createOperationId(const char* bytes, std::size_t size);

  bool operator==(const OperationId& other) const {
    return epoch_ == other.epoch_ && lamport_ == other.lamport_ && clientNum_ == other.clientNum_ &&
           sequenceNum_ == other.sequenceNum_;
  }
  bool operator!=(const OperationId& other) const { return !(*this == other); }

 private:
  short epoch_ = SHRT_MIN;
  long long lamport_ = 0;
  int clientNum_ = INT_MIN;
  int sequenceNum_ = INT_MIN;
};

}  // namespace tesslet
