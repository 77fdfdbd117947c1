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

namespace {

// The creators take their body as a vector. One per thread is reused for
// it, so that reading a record allocates nothing for bytes it drops; a
// creator that reads a record of its own gets a fresh vector instead.
struct BodyBuffer {
  std::vector<char> bytes;
  bool busy = false;
};
thread_local BodyBuffer bodyBuffer;

constexpr std::size_t kKeptBodyCapacity = 64 * 1024;  // a larger one is given back

std::shared_ptr<Operation> createFromBody(const OperationFactory::Creator& creator,
                                          const char* body, std::size_t size) {
  BodyBuffer& buffer = bodyBuffer;
  if (buffer.busy) return creator(std::vector<char>(body, body + size));
  struct Hold {
    BodyBuffer& buffer;
    ~Hold() {
      buffer.busy = false;
      if (buffer.bytes.capacity() > kKeptBodyCapacity) std::vector<char>().swap(buffer.bytes);
    }
  } hold{buffer};
  buffer.busy = true;
  buffer.bytes.assign(body, body + size);
  return creator(buffer.bytes);
}

}  // namespace

std::shared_ptr<Operation> Operation::createOperation(const std::vector<char>& record) {
  return createOperation(record.data(), record.size());
}

std::shared_ptr<Operation> Operation::createOperation(const char* record, std::size_t size) {
  Unpacker unpacker(record, size);
  const int typeNum = unpacker.readByte();
  const auto state = static_cast<ExtendedState>(unpacker.readByte());
  std::size_t idSize;
  const char* id = unpacker.readDataInPlace(idSize);
  std::size_t bodySize;
  const char* body = unpacker.readDataInPlace(bodySize);

  const OperationFactory::Creator* creator = OperationFactory::getInstance().findCreator(typeNum);
  if (!creator) throw UnreigsteredOperationException();
  std::shared_ptr<Operation> operation = createFromBody(*creator, body, bodySize);
  if (!operation) throw UnreigsteredOperationException();
  operation->setOperationId(OperationId::createOperationId(id, idSize));
  operation->setDatatypeState(state);
  return operation;
}

}  // namespace tesslet
