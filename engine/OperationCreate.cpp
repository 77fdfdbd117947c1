// OperationCreate: body bytes and registration.
#include "engine/OperationCreate.h"

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {
// Stores the two byte vectors as consecutive Data items and rebuilds the operation from them,
// through the factory entry made here.
const OperationRegisterer<OperationCreate> registerer;
}

std::vector<char> OperationCreate::doPack() const {
  Packer packer;
  packer.writeData(snapshot_);
  packer.writeData(property_);
  return packer.finish();
}

std::shared_ptr<OperationCreate> OperationCreate::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  // Read in doPack's order: both items are Data, so a swap would silently exchange them.
  std::vector<char> snapshot = unpacker.readData();
  std::vector<char> property = unpacker.readData();
  return std::make_shared<OperationCreate>(std::move(snapshot), std::move(property));
}

}  // namespace tesslet
