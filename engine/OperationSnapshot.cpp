// OperationSnapshot: body bytes and registration.
#include "engine/OperationSnapshot.h"

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {
const OperationRegisterer<OperationSnapshot> registerer;
}

// The three items carry no names, so their order is the format: create must read snapshot, Lamport
// and property in this same sequence, and a change here needs the same change there.
std::vector<char> OperationSnapshot::doPack() const {
  Packer packer;
  packer.writeData(snapshot_);
  packer.writeLong(checkPointLamport_);
  packer.writeData(property_);
  return packer.finish();
}

std::shared_ptr<OperationSnapshot> OperationSnapshot::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  std::vector<char> snapshot = unpacker.readData();
  // Each read is its own statement because C++ leaves the evaluation order of function arguments
  // unspecified.
  const long long checkPointLamport = unpacker.readLong();
  std::vector<char> property = unpacker.readData();
  return std::make_shared<OperationSnapshot>(std::move(snapshot), checkPointLamport,
                                             std::move(property));
}

}  // namespace tesslet
