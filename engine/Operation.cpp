// Operation: the record form and its reader through the factory.
#include "engine/Operation.h"

#include <fmt/format.h>
#include <tesslet/TessletException.h>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "engine/OperationFactory.h"

namespace tesslet {

std::string Operation::toString() const {
  return fmt::format("Name({}), Type({}), LocalLamport({}), {}", getName(), getTypeNum(),
                     localLamport_, id_.toString());
}

bool Operation::doIsApplicable(ExtendedState state) const {
  return state == ExtendedState::LOCALLY_STORED || state == ExtendedState::ATTACHED ||
         state == ExtendedState::MEMORY_ONLY;
}

std::vector<char> Operation::pack() const {
  Packer packer;
  packer.writeByte(static_cast<std::int8_t>(getTypeNum()));
  packer.writeByte(static_cast<std::int8_t>(datatypeState_));
  packer.writeData(id_.pack());
  packer.writeData(doPack());
  return packer.finish();
}

std::shared_ptr<Operation> Operation::createOperation(const std::vector<char>& record) {
  Unpacker unpacker(record);
  const int typeNum = unpacker.readByte();
  const auto state = static_cast<ExtendedState>(unpacker.readByte());
  const std::vector<char> id = unpacker.readData();
  const std::vector<char> body = unpacker.readData();

  const OperationFactory::Creator creator = OperationFactory::getInstance().find(typeNum);
  if (!creator) throw UnreigsteredOperationException();
  std::shared_ptr<Operation> operation = creator(body);
  if (!operation) throw UnreigsteredOperationException();
  operation->setOperationId(OperationId::createOperationId(id));
  operation->setDatatypeState(state);
  return operation;
}

}  // namespace tesslet
