// The apply side of the engine's own operations (Create, Delete, Snapshot,
// property): what each does to a DatatypeImpl. They need the engine object,
// which is built on top of the operations; until it is, these bodies refuse
// to run rather than pretend to apply anything. The engine replaces them:
//
//   Create    snapshot not empty: impl->setSnapshot(snapshot, param, true);
//             then property bytes not empty: the property becomes
//             DatatypeProperty::create(property).
//   Delete    the state becomes DELETING, nothing else.
//   Snapshot  empty snapshot: nothing. Otherwise: id takes this lamport;
//             check point = (checkPointLamport, this sequenceNum);
//             setSnapshot(snapshot, param, true); property replaced from its
//             bytes; id takes this epoch; trace on the logger "Snapshot":
//             "[{}] {} applied snapshot(size : {}) : {}".
//   Property  impl->applyProperty(property).
#include <stdexcept>

#include "engine/OperationCreate.h"
#include "engine/OperationDelete.h"
#include "engine/OperationProperty.h"
#include "engine/OperationSnapshot.h"

namespace tesslet {

namespace {

[[noreturn]] void refuse(const char* name) {
  throw std::logic_error(std::string(name) + " operation cannot be applied: no datatype engine");
}

}  // namespace

bool OperationCreate::applyTo(DatatypeImpl*, BaseUpdateParam*) {
  refuse(NAME);
}

bool OperationDelete::applyTo(DatatypeImpl*, BaseUpdateParam*) {
  refuse(NAME);
}

bool OperationSnapshot::applyTo(DatatypeImpl*, BaseUpdateParam*) {
  if (snapshot_.empty()) return false;  // an empty snapshot changes nothing
  refuse(NAME);
}

bool OperationProperty::applyTo(DatatypeImpl*, BaseUpdateParam*) {
  refuse(NAME);
}

}  // namespace tesslet
