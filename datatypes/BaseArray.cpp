// BaseArray: the public handle, forwarding to ArrayImpl.
#include <tesslet/BaseArray.h>

#include <utility>

#include "datatypes/ArrayImpl.h"

namespace tesslet {

// Turns each call on an array handle into one call on the ArrayImpl that the constructor creates,
// so index checks, locking and result codes come from there.
bool BaseArray::isValidSize(std::uint64_t size) {
  return ArrayImpl::isValidSize(size);
}

// The base is built first, so getImpl() can hand the new object back for arrayImpl_. A size
// outside 1..1024 makes the ArrayImpl constructor throw IllegalArgumentException, and no handle
// comes to exist.
BaseArray::BaseArray(const std::string& key, std::int8_t valueType, std::uint64_t size)
    : Datatype(new ArrayImpl(key, this, valueType, size)),
      arrayImpl_(static_cast<ArrayImpl*>(getImpl())) {}

BaseArray::~BaseArray() = default;

std::uint64_t BaseArray::size() const {
  return arrayImpl_->size();
}

long long BaseArray::getContentSize() const {
  return arrayImpl_->getContentSize();
}

long long BaseArray::getAvailableSpace() const {
  return arrayImpl_->getAvailableSpace();
}

void BaseArray::set(int index, const Value& value, Datatype::ErrorCode& code) {
  arrayImpl_->set(index, value, code);
}

void BaseArray::set(int index, Value&& value, Datatype::ErrorCode& code) {
  arrayImpl_->set(index, std::move(value), code);
}

Value BaseArray::operator[](int index) const {
  return arrayImpl_->get(index);
}

Value BaseArray::get(int index) const {
  return arrayImpl_->get(index);
}

void BaseArray::forEach(const std::function<void(const Value&)>& fn) const {
  arrayImpl_->forEach(fn);
}

}  // namespace tesslet
