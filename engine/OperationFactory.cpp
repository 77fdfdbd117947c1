// The operation factory's table.
#include "engine/OperationFactory.h"

namespace tesslet {

OperationFactory& OperationFactory::getInstance() {
  static OperationFactory factory;
  return factory;
}

void OperationFactory::add(int typeNum, Creator creator) {
  if (!creator) return;
  creators_.emplace(typeNum, std::move(creator));
}

OperationFactory::Creator OperationFactory::find(int typeNum) const {
  const auto it = creators_.find(typeNum);
  return it == creators_.end() ? Creator() : it->second;
}

const OperationFactory::Creator* OperationFactory::findCreator(int typeNum) const {
  const auto it = creators_.find(typeNum);
  return it == creators_.end() ? nullptr : &it->second;
}

std::vector<int> OperationFactory::typeNums() const {
  std::vector<int> numbers;
  for (const auto& entry : creators_) numbers.push_back(entry.first);
  return numbers;
}

}  // namespace tesslet
