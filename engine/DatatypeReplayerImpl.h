// DatatypeReplayerImpl: the replayer the datatype manager builds over a
// datatype loaded from storage (no helper, never registered with the
// manager) and its stored operations, in stored order. Each next() takes
// the first remaining operation off the list and replays it on the
// datatype under the datatype's lock (DatatypeImpl::replay), so a replay
// changes the copy in memory only.
//
// The replayer shares the datatype's handle with whoever next() gave it
// to. Its own list is guarded by a mutex taken before the datatype's lock,
// so calls from several threads replay each operation once, in order.
#pragma once

#include <tesslet/DatatypeReplayer.h>

#include <memory>
#include <mutex>

#include "engine/Operation.h"

namespace tesslet {

class DatatypeImpl;

class DatatypeReplayerImpl : public DatatypeReplayer {
 public:
  // datatype: a non-empty handle that no manager holds.
  DatatypeReplayerImpl(std::shared_ptr<Datatype> datatype, OperationList operations);
  ~DatatypeReplayerImpl() override;

  bool hasNext() override;
  std::shared_ptr<Datatype> next() override;

 private:
  std::mutex mutex_;  // guards operations_
  std::shared_ptr<Datatype> datatype_;
  DatatypeImpl* impl_;        // datatype_'s engine object
  OperationList operations_;  // not yet replayed, in stored order
};

}  // namespace tesslet
