// CheckPoint: how far a datatype is synchronised with the service. lamport is
// the position, in the service's ordering of the datatype's operations, up to
// which this replica has received them; sequenceNum is the sequence number of
// this client's last operation of the datatype that the service took in.
//
// Bytes (a packed stream): Long lamport, Int sequenceNum. The sync unit writes
// the same two fields inline.
//
// A plain value: copy it freely; the engine object that holds it guards it.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "core/Loggerable.h"

namespace tesslet {

class CheckPoint : public Loggerable {
 public:
  // (0, INT32_MIN): nothing received, nothing of ours taken in.
  CheckPoint() = default;
  CheckPoint(long long lamport, int sequenceNum) : lamport_(lamport), sequenceNum_(sequenceNum) {}

  long long getLamport() const { return lamport_; }
  void setLamport(long long lamport) { lamport_ = lamport; }
  int getSequenceNum() const { return sequenceNum_; }
  void setSequenceNum(int sequenceNum) { sequenceNum_ = sequenceNum; }

  // Each field becomes the larger (signed) of its own and other's.
  void updateCheckPoint(const CheckPoint& other);

  // "[ Lamport : {}, Seq : {}({}) ]"; the third number is sequenceNum with its
  // top bit flipped, the count of sequence steps since INT32_MIN.
  std::string toString() const override;

  std::vector<char> pack() const;
  // Throws DecodingException (core/Unpacker.h) on truncated or wrong-kind bytes.
  static CheckPoint unpack(const std::vector<char>& bytes);

  bool operator==(const CheckPoint& other) const {
    return lamport_ == other.lamport_ && sequenceNum_ == other.sequenceNum_;
  }
  bool operator!=(const CheckPoint& other) const { return !(*this == other); }

 private:
  long long lamport_ = 0;
  int sequenceNum_ = INT_MIN;
};

}  // namespace tesslet
