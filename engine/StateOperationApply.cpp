// The apply side of the engine's own operations (Create, Delete, Snapshot,
// property): what each does to a DatatypeImpl. The engine calls them under
// the datatype's lock (execute, replay).
//
//   Create    snapshot not empty: impl->setSnapshot(snapshot, param, true);
//             then property bytes not empty: the property becomes the one
//             they hold.
//   Delete    the state becomes DELETING, nothing else.
//   Snapshot  empty snapshot: nothing. Otherwise: id takes this lamport;
//             check point = (checkPointLamport, this sequenceNum);
//             setSnapshot(snapshot, param, true); property replaced from its
//             bytes; id takes this epoch; a trace line on the logger
//             "Snapshot".
//   Property  impl->applyProperty(property).
//
// Damaged snapshot or property bytes throw DecodingException; the engine
// decodes them on a scratch object before a reply changes anything.
#include <mutex>

#include "core/Logger.h"
#include "engine/DatatypeImpl.h"
#include "engine/OperationCreate.h"
#include "engine/OperationDelete.h"
#include "engine/OperationProperty.h"
#include "engine/OperationSnapshot.h"

namespace tesslet {

bool OperationCreate::applyTo(DatatypeImpl* impl, BaseUpdateParam* param) {
  std::lock_guard<DatatypeImpl::Mutex> lock(impl->getMutex());
  if (!snapshot_.empty()) impl->setSnapshot(snapshot_, param, true);
  if (!property_.empty()) impl->setAcl(property_);
  return true;
}

bool OperationDelete::applyTo(DatatypeImpl* impl, BaseUpdateParam*) {
  std::lock_guard<DatatypeImpl::Mutex> lock(impl->getMutex());
  impl->setState(ExtendedState::DELETING);
  return true;
}

bool OperationSnapshot::applyTo(DatatypeImpl* impl, BaseUpdateParam* param) {
  if (snapshot_.empty()) return false;  // an empty snapshot changes nothing
  std::lock_guard<DatatypeImpl::Mutex> lock(impl->getMutex());
  OperationId id = impl->getOpId();
  id.setLamport(getLamport());
  impl->setOpId(id);
  impl->setCheckPoint(CheckPoint(checkPointLamport_, getSequenceNum()));
  impl->setSnapshot(snapshot_, param, true);
  impl->setAcl(property_);
  id = impl->getOpId();
  id.setEpoch(getEpoch());
  impl->setOpId(id);
  logger::trace("Snapshot", "[{}] {} applied snapshot(size : {}) : {}", impl->getClientNum(),
                impl->getKey(), snapshot_.size(), impl->toString("", false));
  return true;
}

bool OperationProperty::applyTo(DatatypeImpl* impl, BaseUpdateParam*) {
  return impl->applyProperty(property_);
}

}  // namespace tesslet
