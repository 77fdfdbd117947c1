// DatatypeReplayerImpl: one stored operation replayed per next().
#include "engine/DatatypeReplayerImpl.h"

#include <tesslet/Datatype.h>

#include <stdexcept>

#include "engine/DatatypeImpl.h"

namespace tesslet {

// Moves one datatype forward through its stored operations, returning the same handle after each
// step, so earlier results change as well. mutex_ stays held during the replay.
DatatypeReplayer::~DatatypeReplayer() = default;

DatatypeReplayerImpl::DatatypeReplayerImpl(std::shared_ptr<Datatype> datatype,
                                           OperationList operations)
    : datatype_(std::move(datatype)),
      impl_(datatype_->getImpl()),
      operations_(std::move(operations)) {}

DatatypeReplayerImpl::~DatatypeReplayerImpl() = default;

bool DatatypeReplayerImpl::hasNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !operations_.empty();
}

std::shared_ptr<Datatype> DatatypeReplayerImpl::next() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (operations_.empty()) throw std::out_of_range("Replayer has no more operation to apply");
  // Taken off the list before the replay, so an operation whose replay throws is not tried again;
  // the next call continues with the one after it.
  const std::shared_ptr<Operation> operation = std::move(operations_.front());
  operations_.pop_front();
  impl_->replay(operation);
  return datatype_;
}

}  // namespace tesslet
