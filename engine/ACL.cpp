// ACL: merging and the two byte forms. Entry counts come from outside, so
// they only bound the read loop; each entry must actually be in the input.
#include "engine/ACL.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

namespace {

std::int32_t countOf(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("too many access-control entries");
  }
  return static_cast<std::int32_t>(size);
}

}  // namespace

void ACL::pack(Packer& packer) const {
  packer.writeInt(countOf(entries_.size()));
  for (const auto& [user, entry] : entries_) {
    packer.writeUuid(user);
    entry.pack(packer);
  }
}

void ACL::packWithoutTimestamp(Packer& packer) const {
  packer.writeInt(countOf(entries_.size()));
  for (const auto& [user, entry] : entries_) {
    packer.writeUuid(user);
    packer.writeByte(static_cast<std::int8_t>(entry.getPermission()));
  }
}

ACL ACL::create(Unpacker& unpacker) {
  ACL acl;
  const std::int32_t count = unpacker.readInt();  // none when negative
  for (std::int32_t i = 0; i < count; ++i) {
    const UUID user = unpacker.readUuid();
    const ACE entry = ACE::create(unpacker);
    acl.entries_.emplace(user, entry);  // a repeated user keeps its first entry
  }
  return acl;
}

ACL ACL::createWithoutTimestamp(Unpacker& unpacker) {
  ACL acl;
  const std::int32_t count = unpacker.readInt();  // none when negative
  for (std::int32_t i = 0; i < count; ++i) {
    const UUID user = unpacker.readUuid();
    const auto permission = static_cast<Permission>(unpacker.readByte());
    acl.entries_.emplace(user, ACE(permission));
  }
  return acl;
}

void ACL::updateTimestamp(const Timestamp& timestamp) {
  for (auto& entry : entries_) entry.second.setTimestamp(timestamp);
}

bool ACL::insertOrUpdate(const UUID& user, const ACE& entry) {
  const auto [it, inserted] = entries_.emplace(user, entry);
  return inserted || it->second.update(entry);
}

const ACE* ACL::find(const UUID& user) const {
  const auto it = entries_.find(user);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace tesslet
