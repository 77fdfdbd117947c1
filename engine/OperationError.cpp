// OperationError: body bytes and registration.
#include "engine/OperationError.h"

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {
// Carries the code as one Int in each direction; the factory entry made here lets create be found
// by type number.
const OperationRegisterer<OperationError> registerer;
}

std::vector<char> OperationError::doPack() const {
  Packer packer;
  packer.writeInt(code_);
  return packer.finish();
}

std::shared_ptr<OperationError> OperationError::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  // Bytes left after the Int are not checked.
  return std::make_shared<OperationError>(unpacker.readInt());
}

}  // namespace tesslet
