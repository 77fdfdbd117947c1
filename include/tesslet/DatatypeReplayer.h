// DatatypeReplayer: steps through a stored datatype's history. It holds a
// copy of the datatype as it was stored and the operations stored for it,
// and replays them on the copy one at a time, so that an application can
// watch how the datatype came to be.
//
// The copy lives in memory only: it is not one of the client's datatypes,
// nothing done to it is stored or synchronised, and it stays usable after
// the client is gone. Obtained from the client (the datatype classes'
// getReplayer); the datatype handles that next returns are the same copy
// each time. Safe from any thread.
#pragma once

#include <tesslet/Export.h>

#include <memory>

namespace tesslet {

class Datatype;

class TESSLET_EXPORT DatatypeReplayer {
 public:
  // Whether an operation is left to replay.
  virtual bool hasNext() = 0;
  // Replays the next operation on the copy and returns the copy. Throws
  // std::out_of_range ("Replayer has no more operation to apply") when
  // none is left.
  virtual std::shared_ptr<Datatype> next() = 0;
  virtual ~DatatypeReplayer();

 protected:
  DatatypeReplayer() = default;
  DatatypeReplayer(const DatatypeReplayer&) = delete;
  DatatypeReplayer& operator=(const DatatypeReplayer&) = delete;
};

}  // namespace tesslet
