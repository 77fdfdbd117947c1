// DatatypeConfig: merging and the two byte forms. As for ACL, the entry count
// read from outside only bounds the read loop.
#include "engine/DatatypeConfig.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/Packer.h"
#include "core/Unpacker.h"

namespace tesslet {

namespace {

// The count travels as a signed 32-bit Int. A larger size is refused because a wrapped, negative
// count would be read back as no entries.
std::int32_t countOf(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("too many configuration entries");
  }
  return static_cast<std::int32_t>(size);
}

}  // namespace

// The map yields its keys in order, so equal configurations give equal bytes.
void DatatypeConfig::pack(Packer& packer) const {
  packer.writeInt(countOf(entries_.size()));
  for (const auto& [key, entry] : entries_) {
    packer.writeString(key);
    packer.writeString(entry.first);
    packer.writeTimestamp(entry.second);
  }
}

// Nothing in the layout announces the missing timestamps; the bytes have to go to
// createWithoutTimestamp, not create.
void DatatypeConfig::packWithoutTimestamp(Packer& packer) const {
  packer.writeInt(countOf(entries_.size()));
  for (const auto& [key, entry] : entries_) {
    packer.writeString(key);
    packer.writeString(entry.first);
  }
}

// With a count of 3 but two entries present, the third key read throws and the partial result is
// discarded.
DatatypeConfig DatatypeConfig::create(Unpacker& unpacker) {
  DatatypeConfig config;
  const std::int32_t count = unpacker.readInt();  // none when negative
  for (std::int32_t i = 0; i < count; ++i) {
    std::string key = unpacker.readString();
    std::string value = unpacker.readString();
    const Timestamp timestamp = unpacker.readTimestamp();
    config.entries_.emplace(std::move(key), Entry(std::move(value), timestamp));
  }
  return config;
}

DatatypeConfig DatatypeConfig::createWithoutTimestamp(Unpacker& unpacker) {
  DatatypeConfig config;
  const std::int32_t count = unpacker.readInt();  // none when negative
  for (std::int32_t i = 0; i < count; ++i) {
    std::string key = unpacker.readString();
    std::string value = unpacker.readString();
    // The minimal timestamp lets a later insertOrUpdate with a real time replace the value.
    config.entries_.emplace(std::move(key), Entry(std::move(value), Timestamp::minTimestamp()));
  }
  return config;
}

// Overwrites without comparing, so even a newer time is replaced.
void DatatypeConfig::updateTimestamp(const Timestamp& timestamp) {
  for (auto& entry : entries_) entry.second.second = timestamp;
}

bool DatatypeConfig::insertOrUpdate(const std::string& key, const std::string& value,
                                    const Timestamp& timestamp) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(key, Entry(value, timestamp));
    return true;
  }
  // A tie keeps the stored value, so applying the same change twice has no further effect.
  if (timestamp.compareTo(it->second.second) <= 0) return false;
  it->second = Entry(value, timestamp);
  return true;
}

// The pointer refers into the map; a later insertOrUpdate of the key changes the entry it shows.
const DatatypeConfig::Entry* DatatypeConfig::find(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace tesslet
