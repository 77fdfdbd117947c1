// DatatypeProperty: permission checks, merging, accounted size and the two
// byte forms (see the header for their layout).
#include "engine/DatatypeProperty.h"

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

namespace {

// Answers what a user may do with a datatype, merges changes into that answer and carries it as
// bytes. Local setters and apply go through the same update calls of the entries, so a received
// change is weighed by its timestamp just like a local one. Both writers put the public entry,
// user list, second list and config in one fixed order, and the readers take them back in that
// order; a change to one side needs the same change on the other.
constexpr std::int8_t kPublicUnset = 0;
constexpr std::int8_t kPublicSet = 1;

// The marker goes first so that the reader knows whether an entry follows; an unset entry is the
// marker alone.
void packPublicAccess(Packer& packer, const ACE& entry) {
  if (entry.isUnset()) {
    packer.writeByte(kPublicUnset);
  } else {
    packer.writeByte(kPublicSet);
    entry.pack(packer);
  }
}

// Only a 1 announces an entry; any other byte leaves the unset default.
ACE readPublicAccess(Unpacker& unpacker) {
  if (unpacker.readByte() != kPublicSet) return ACE();
  return ACE::create(unpacker);
}

// No entry for the user means only that this list grants nothing; hasPermission then goes on to
// the next source.
bool grants(const ACL& acl, const UUID& user, Permission required) {
  const ACE* entry = acl.find(user);
  return entry != nullptr && checkPermission(entry->getPermission(), required);
}

bool mergeAcl(ACL& into, const ACL& from) {
  bool changed = false;
  // The |= form calls insertOrUpdate for every entry. A short-circuiting || would stop merging
  // after the first change.
  for (const auto& [user, entry] : from) changed |= into.insertOrUpdate(user, entry);
  return changed;
}

}  // namespace

DatatypeProperty::DatatypeProperty() : owner_() {}

// The sources only add rights: a user list entry too weak for the request does not keep the second
// list from granting it.
bool DatatypeProperty::hasPermission(const UUID& user, Permission required) const {
  if (user == owner_) return true;
  if (checkPermission(publicAccess_.getPermission(), required) || required == Permission::NONE) {
    return true;
  }
  return grants(userAcl_, user, required) || grants(secondAcl_, user, required);
}

void DatatypeProperty::setPublicAccess(Permission permission, const Timestamp& timestamp) {
  publicAccess_.update(ACE(permission, timestamp));
}

bool DatatypeProperty::updateAcl(const UUID& user, Permission permission,
                                 const Timestamp& timestamp) {
  return userAcl_.insertOrUpdate(user, ACE(permission, timestamp));
}

bool DatatypeProperty::updateConfig(const std::string& key, const std::string& value,
                                    const Timestamp& timestamp) {
  return config_.insertOrUpdate(key, value, timestamp);
}

// Each part is merged even when an earlier one has already changed. owner_ is left alone.
bool DatatypeProperty::apply(const DatatypeProperty& other) {
  bool changed = publicAccess_.update(other.publicAccess_);
  changed |= mergeAcl(userAcl_, other.userAcl_);
  changed |= mergeAcl(secondAcl_, other.secondAcl_);
  for (const auto& [key, entry] : other.config_) {
    changed |= config_.insertOrUpdate(key, entry.first, entry.second);
  }
  return changed;
}

std::vector<char> DatatypeProperty::pack() const {
  Packer packer;
  packer.writeUuid(owner_);
  packPublicAccess(packer, publicAccess_);
  userAcl_.pack(packer);
  secondAcl_.pack(packer);
  config_.pack(packer);
  return packer.finish();
}

DatatypeProperty DatatypeProperty::create(const std::vector<char>& bytes) {
  Unpacker unpacker(bytes);
  DatatypeProperty property(unpacker.readUuid());
  // Separate statements fix the order of the reads. As arguments of one call they could be
  // evaluated in another order and take each other's bytes.
  property.publicAccess_ = readPublicAccess(unpacker);
  property.userAcl_ = ACL::create(unpacker);
  property.secondAcl_ = ACL::create(unpacker);
  property.config_ = DatatypeConfig::create(unpacker);
  return property;
}

std::vector<char> DatatypeProperty::packWithUniqueTimestamp(const Timestamp& timestamp) const {
  Packer inner;
  // The owner is left out of this form. The public entry still goes in with its own timestamp,
  // which the reader replaces.
  packPublicAccess(inner, publicAccess_);
  userAcl_.packWithoutTimestamp(inner);
  secondAcl_.packWithoutTimestamp(inner);
  config_.packWithoutTimestamp(inner);

  Packer packer;
  // The entries are wrapped as one Data field, so the reader can split them off and find the
  // shared timestamp behind them.
  packer.writeData(inner.finish());
  packer.writeTimestamp(timestamp);
  return packer.finish();
}

DatatypeProperty DatatypeProperty::createWithUniqueTimestamp(const std::vector<char>& bytes) {
  // Only a place for the result; the other overload overwrites it and the value is dropped here.
  Timestamp timestamp = Timestamp::minTimestamp();
  return createWithUniqueTimestamp(bytes, timestamp);
}

DatatypeProperty DatatypeProperty::createWithUniqueTimestamp(const std::vector<char>& bytes,
                                                             Timestamp& timestamp) {
  Unpacker outer(bytes);
  Unpacker inner(outer.readData());
  const Timestamp stamp = outer.readTimestamp();

  DatatypeProperty property;  // random owner: owners are never merged
  property.publicAccess_ = readPublicAccess(inner);
  // An unset entry is not stamped, so it stays the plain default instead of looking like a change
  // made at that time.
  if (!property.publicAccess_.isUnset()) property.publicAccess_.setTimestamp(stamp);
  property.userAcl_ = ACL::createWithoutTimestamp(inner);
  property.secondAcl_ = ACL::createWithoutTimestamp(inner);
  property.config_ = DatatypeConfig::createWithoutTimestamp(inner);
  property.userAcl_.updateTimestamp(stamp);
  property.secondAcl_.updateTimestamp(stamp);
  property.config_.updateTimestamp(stamp);
  // Assigned only after all the reads have succeeded, so the caller's timestamp is unchanged when
  // decoding throws.
  timestamp = stamp;
  return property;
}

std::uint64_t DatatypeProperty::size() const {
  // Two user entries, one second-list entry and the setting "color" = "red" give 33 + 33 x 3 =
  // 132, plus 5 + 3 + 12, so 152.
  std::uint64_t total = 33 + 33 * (static_cast<std::uint64_t>(userAcl_.size()) + secondAcl_.size());
  for (const auto& [key, entry] : config_) total += key.size() + entry.first.size() + 12;
  return total;
}

// Since settings are not compared, equality cannot show whether apply changed one; its return
// value can.
bool DatatypeProperty::operator==(const DatatypeProperty& other) const {
  return owner_ == other.owner_ && publicAccess_ == other.publicAccess_ &&
         userAcl_ == other.userAcl_ && secondAcl_ == other.secondAcl_;
}

}  // namespace tesslet
