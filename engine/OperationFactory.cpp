// The operation factory's table.
#include "engine/OperationFactory.h"

namespace tesslet {

// Keeps creators in an ordered map, with a 256-slot array of pointers into it for numbers that fit
// a signed byte. Registration fills both; findCreator uses the array where it can.
OperationFactory& OperationFactory::getInstance() {
  static OperationFactory factory;
  return factory;
}

void OperationFactory::add(int typeNum, Creator creator) {
  if (!creator) return;
  // emplace leaves an existing entry alone, so a duplicate number changes neither map nor array.
  const auto entered = creators_.emplace(typeNum, std::move(creator));
  // Map nodes stay put, so the table may point into them.
  if (entered.second && typeNum >= -128 && typeNum <= 127) {
    // -128 lands in slot 0, 5 in slot 133, 127 in slot 255.
    byByte_[static_cast<std::size_t>(typeNum + 128)] = &entered.first->second;
  }
}

OperationFactory::Creator OperationFactory::find(int typeNum) const {
  const auto it = creators_.find(typeNum);
  return it == creators_.end() ? Creator() : it->second;
}

const OperationFactory::Creator* OperationFactory::findCreator(int typeNum) const {
  // An unfilled slot is null, which already means not registered.
  if (typeNum >= -128 && typeNum <= 127) return byByte_[static_cast<std::size_t>(typeNum + 128)];
  const auto it = creators_.find(typeNum);
  return it == creators_.end() ? nullptr : &it->second;
}

std::vector<int> OperationFactory::typeNums() const {
  std::vector<int> numbers;
  for (const auto& entry : creators_) numbers.push_back(entry.first);
  return numbers;
}

}  // namespace tesslet
