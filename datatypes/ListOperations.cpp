// The five list operations: body bytes, sizes, readers and how each one
// applies to a ListImpl. Their registrars live with ListImpl.
//
// Bodies come from the network and from database files: every reader
// checks each field (DecodingException), and applying never trusts a key
// (ListImpl ignores anchors and targets it does not hold).
#include <fmt/format.h>

#include "core/Logger.h"
#include "core/Packer.h"
#include "core/Unpacker.h"
#include "datatypes/OperationListAdd.h"
#include "datatypes/OperationListAdds.h"
#include "datatypes/OperationListRemove.h"
#include "datatypes/OperationListRemoves.h"
#include "datatypes/OperationListSet.h"

namespace tesslet {

namespace {

using Log = Logger<DatatypeImpl>;

// Every body starts with (or holds) fixed fields worth this much: a key's
// bytes (16) and the timestamp (12).
constexpr std::uint64_t kKeyAndTimestampSize = 28;

// A size of zero or below counts as 0, because casting a negative long long to uint64_t would wrap
// to a huge number and swamp every sum built on it.
std::uint64_t sizeOf(const Value& value) {
  const long long size = value.size();
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

}  // namespace

// ---- OperationListAdd ------------------------------------------------------------

std::vector<char> OperationListAdd::doPack() const {
  // The body carries no field names, so create must read value, key and timestamp in exactly this
  // order; changing one side alone makes bodies already stored unreadable.
  Packer packer;
  value_.encode(packer);
  packer.writeData(key_.pack());
  packer.writeTimestamp(timestamp_);
  return packer.finish();
}

std::uint64_t OperationListAdd::doSize() const {
  // Computed from the fields without packing: a value whose size() is 5 gives 5 + 28 = 33.
  return sizeOf(value_) + kKeyAndTimestampSize;
}

std::shared_ptr<OperationListAdd> OperationListAdd::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  // Each field is read into its own local because C++ leaves the evaluation order of function
  // arguments open; reads placed inside the make_shared call could consume the stream out of
  // order.
  Value value = Value::decode(unpacker);
  const HashKey anchor = HashKey::readFrom(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  return std::make_shared<OperationListAdd>(anchor, std::move(value), timestamp);
}

bool OperationListAdd::applyTo(ListImpl* impl, BaseUpdateParam*) {
  // Here key_ is the anchor the new element goes after, while in the remove and set operations it
  // names the element to change.
  return impl->addRemote(key_, timestamp_, value_);
}

// ---- OperationListRemove -----------------------------------------------------------

std::vector<char> OperationListRemove::doPack() const {
  Packer packer;
  packer.writeData(key_.pack());
  packer.writeTimestamp(timestamp_);
  return packer.finish();
}

std::uint64_t OperationListRemove::doSize() const {
  return kKeyAndTimestampSize;
}

std::shared_ptr<OperationListRemove> OperationListRemove::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  const HashKey target = HashKey::readFrom(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  return std::make_shared<OperationListRemove>(target, timestamp);
}

bool OperationListRemove::applyTo(ListImpl* impl, BaseUpdateParam*) {
  // The removal runs before the trace, so the logged size already excludes the element. A removal
  // that changes nothing logs nothing and returns false.
  const bool removed = impl->removeRemoteImpl(key_, timestamp_);
  if (removed) {
    Log::trace("[{}] {} removeRemote ({}/{}). size({}), CP({})", impl->getClientNum(),
               impl->getKey(), key_.getTimestamp().getEpochLamport(),
               key_.getTimestamp().getClientNum(), impl->size(), impl->getCheckPoint());
  }
  return removed;
}

// ---- OperationListSet --------------------------------------------------------------

std::vector<char> OperationListSet::doPack() const {
  // Same layout as an add body, value first; only the operation's type tells whether the key is an
  // anchor or a target.
  Packer packer;
  value_.encode(packer);
  packer.writeData(key_.pack());
  packer.writeTimestamp(timestamp_);
  return packer.finish();
}

std::uint64_t OperationListSet::doSize() const {
  return sizeOf(value_) + kKeyAndTimestampSize;
}

std::shared_ptr<OperationListSet> OperationListSet::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  Value value = Value::decode(unpacker);
  const HashKey target = HashKey::readFrom(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  return std::make_shared<OperationListSet>(target, std::move(value), timestamp);
}

bool OperationListSet::applyTo(ListImpl* impl, BaseUpdateParam*) {
  return impl->setRemote(key_, timestamp_, value_);
}

// ---- OperationListAdds -------------------------------------------------------------

std::vector<char> OperationListAdds::doPack() const {
  Packer packer;
  // Key and timestamp come first because the values have no count in front of them and simply run
  // to the end of the body. Their order matters: under one timestamp T, three values take the keys
  // (T, 0), (T, 1) and (T, 2).
  packer.writeData(key_.pack());
  packer.writeTimestamp(timestamp_);
  for (const Value& value : values_) value.encode(packer);
  return packer.finish();
}

std::uint64_t OperationListAdds::doSize() const {
  // The key and timestamp are counted once for the whole run, so three values of size 4 give 28 +
  // 12 = 40.
  std::uint64_t size = kKeyAndTimestampSize;
  for (const Value& value : values_) size += sizeOf(value);
  return size;
}

std::shared_ptr<OperationListAdds> OperationListAdds::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  const HashKey anchor = HashKey::readFrom(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  // Stays empty when the body ends right after the timestamp.
  std::list<Value> values;
  while (unpacker.hasMore()) values.push_back(Value::decode(unpacker));
  return std::make_shared<OperationListAdds>(anchor, std::move(values), timestamp);
}

bool OperationListAdds::applyTo(ListImpl* impl, BaseUpdateParam*) {
  // values_ is a list, which selects the addRemote overload that inserts a whole run after one
  // anchor.
  return impl->addRemote(key_, timestamp_, values_);
}

// ---- OperationListRemoves ----------------------------------------------------------

std::vector<char> OperationListRemoves::doPack() const {
  Packer packer;
  // The single timestamp leads so that the keys, which have no count either, can fill the rest of
  // the body.
  packer.writeTimestamp(timestamp_);
  for (const HashKey& key : keys_) packer.writeData(key.pack());
  return packer.finish();
}

std::uint64_t OperationListRemoves::doSize() const {
  // Each key counts 16 and the shared timestamp 12: three keys give 60, and one key gives 28, the
  // same as a single remove.
  return 16 * static_cast<std::uint64_t>(keys_.size()) + 12;
}

std::shared_ptr<OperationListRemoves> OperationListRemoves::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  const Timestamp timestamp = unpacker.readTimestamp();
  std::list<HashKey> targets;
  while (unpacker.hasMore()) targets.push_back(HashKey::readFrom(unpacker));
  return std::make_shared<OperationListRemoves>(std::move(targets), timestamp);
}

bool OperationListRemoves::applyTo(ListImpl* impl, BaseUpdateParam*) {
  // The count becomes a changed flag: removing two of five targets still reports true, and only
  // zero removals report false.
  return impl->removeRemote(keys_, timestamp_) != 0;
}

}  // namespace tesslet
