// BaseList: the public list handle, forwarding to ListImpl; and the
// registration of the nine typed lists with the datatype factory.
#include <tesslet/BaseList.h>
#include <tesslet/JsonElement.h>
#include <tesslet/List.h>
#include <tesslet/Time.h>

#include <utility>
#include <vector>

#include "datatypes/ListImpl.h"
#include "engine/DatatypeFactory.h"

namespace tesslet {

namespace {

// Enrols List with the datatype factory as this constant is initialised; the constant itself is
// not read here, only its initialiser matters. Each ValueVariant ties a type number to a C++ type,
// so 5 goes with std::string and 9 with plain Value, and the pairs must stay matched. The rest of
// the code passes each call on a list handle to the ListImpl made in the constructor, and
// operations that change the list give their outcome in code.
const DatatypeRegisterer listRegisterer = DatatypeFactory::registerDatatype<
    List, ValueVariant<9, Value>, ValueVariant<1, bool>, ValueVariant<2, int>,
    ValueVariant<3, long long>, ValueVariant<4, double>, ValueVariant<5, std::string>,
    ValueVariant<6, std::vector<char>>, ValueVariant<7, Time>, ValueVariant<8, JsonObject>>(
    DatatypeType::LIST);

}  // namespace

// The ListImpl is created before the base and receives this as a bare address: neither the base
// nor the handle's own members are built at that moment. listImpl_ is then the same object under
// its own type.
BaseList::BaseList(const std::string& key)
    : Datatype(new ListImpl(key, this)), listImpl_(static_cast<ListImpl*>(getImpl())) {}

BaseList::~BaseList() = default;

bool BaseList::empty() const {
  return listImpl_->empty();
}

std::uint64_t BaseList::size() const {
  return listImpl_->size();
}

std::int64_t BaseList::getContentSize() const {
  return listImpl_->getContentSize();
}

std::int64_t BaseList::getAvailableSpace() const {
  return listImpl_->getAvailableSpace();
}

Value BaseList::front() const {
  return listImpl_->front();
}

Value BaseList::back() const {
  return listImpl_->back();
}

Value BaseList::get(int index) const {
  return listImpl_->get(index);
}

void BaseList::forEach(std::function<void(const Value&)> fn) const {
  listImpl_->forEach(fn);
}

bool BaseList::contains(const Value& value) const {
  return listImpl_->contains(value);
}

bool BaseList::containsAll(const std::list<Value>& values) const {
  return listImpl_->containsAll(values);
}

// Private access is per class, so other.listImpl_ can be reached here and the two impls are
// compared directly.
bool BaseList::equals(const BaseList& other) const {
  return listImpl_->equals(*other.listImpl_);
}

void BaseList::insert(int index, const Value& value, Datatype::ErrorCode& code) {
  listImpl_->insert(index, value, code);
}

void BaseList::pushFront(const Value& value, Datatype::ErrorCode& code) {
  listImpl_->pushFront(value, code);
}

void BaseList::pushBack(const Value& value, Datatype::ErrorCode& code) {
  listImpl_->pushBack(value, code);
}

void BaseList::pushAll(const std::list<Value>& values, Datatype::ErrorCode& code) {
  listImpl_->pushAll(values, code);
}

Value BaseList::popFront(Datatype::ErrorCode& code) {
  return listImpl_->popFront(code);
}

Value BaseList::popBack(Datatype::ErrorCode& code) {
  return listImpl_->popBack(code);
}

void BaseList::popAll(const std::list<Value>& values, Datatype::ErrorCode& code) {
  listImpl_->popAll(values, code);
}

void BaseList::clear(Datatype::ErrorCode& code) {
  listImpl_->clear(code);
}

}  // namespace tesslet
