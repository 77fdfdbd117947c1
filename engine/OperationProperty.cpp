// OperationProperty: body bytes and registration.
#include "engine/OperationProperty.h"

#include "engine/OperationFactory.h"

namespace tesslet {

namespace {
// Leaves the body format to DatatypeProperty, which packs delta and timestamp together; create
// gets both back from one call.
const OperationRegisterer<OperationProperty> registerer;
}

std::vector<char> OperationProperty::doPack() const {
  return property_.packWithUniqueTimestamp(timestamp_);
}

std::shared_ptr<OperationProperty> OperationProperty::create(const std::vector<char>& body) {
  // Only a starting value: the next call receives it to hand back the timestamp.
  Timestamp timestamp = Timestamp::minTimestamp();
  DatatypeProperty property = DatatypeProperty::createWithUniqueTimestamp(body, timestamp);
  return std::make_shared<OperationProperty>(property, timestamp);
}

}  // namespace tesslet
