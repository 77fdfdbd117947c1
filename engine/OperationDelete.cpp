// OperationDelete: registration (it has no body).
#include "engine/OperationDelete.h"

#include "engine/OperationFactory.h"

namespace tesslet {

namespace {
const OperationRegisterer<OperationDelete> registerer;
}

std::shared_ptr<OperationDelete> OperationDelete::create(const std::vector<char>&) {
  return std::make_shared<OperationDelete>();
}

}  // namespace tesslet
