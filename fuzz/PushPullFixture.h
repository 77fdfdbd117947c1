// What the push-pull reply target and its seeds agree on: the datatypes the
// target registers with a fresh manager for every input (one of each kind,
// with fixed keys and UUIDs so that units can name them), the states an
// input can give them, and the input's layout:
//
//   one byte per datatype, in slot order: its state (kStates[byte % size])
//   then units, each: 2-byte big-endian length, that many unit pack bytes
//
// A length past the end of the input takes what is left.
#pragma once

#include <cstdint>
#include <vector>

#include "core/UUID.h"
#include "engine/ExtendedState.h"
#include "engine/TypeInfo.h"

namespace tesslet_fuzz::pushpull {

struct Slot {
  const char* key;
  int type;
  tesslet::TypeInfo typeInfo;
  tesslet::UUID uuid;
};

inline const std::vector<Slot>& slots() {
  static const std::vector<Slot> all = {
      {"counter", 1, tesslet::TypeInfo(), tesslet::UUID(0x100, 1)},
      {"real", 2, tesslet::TypeInfo(), tesslet::UUID(0x100, 2)},
      {"variable", 3, tesslet::TypeInfo(std::int8_t{2}), tesslet::UUID(0x100, 3)},
      {"array", 4, tesslet::TypeInfo(std::int8_t{2}, std::uint64_t{4}), tesslet::UUID(0x100, 4)},
      {"map", 5, tesslet::TypeInfo(std::int8_t{5}, std::int8_t{2}), tesslet::UUID(0x100, 5)},
      {"list", 6, tesslet::TypeInfo(std::int8_t{5}), tesslet::UUID(0x100, 6)},
  };
  return all;
}

inline constexpr tesslet::ExtendedState kStates[] = {
    tesslet::ExtendedState::ATTACHED,       tesslet::ExtendedState::ATTACHING,
    tesslet::ExtendedState::LOCALLY_STORED, tesslet::ExtendedState::ATTACHING_OR_CREATING,
    tesslet::ExtendedState::DETACHING,      tesslet::ExtendedState::DELETING,
    tesslet::ExtendedState::LOCAL_DELETING, tesslet::ExtendedState::KEY_CONFLICT,
    tesslet::ExtendedState::UNDEFINED,
};

// The client the datatypes belong to.
inline constexpr int kClientNum = 1;

}  // namespace tesslet_fuzz::pushpull
