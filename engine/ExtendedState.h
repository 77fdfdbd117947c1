// ExtendedState: a datatype's lifecycle state as the engine and storage hold
// it. The numbers are stored (the state column of a datatype row) and written
// as the state byte of every operation record, so they never change. Values
// read back from bytes may be outside the table; nothing may assume they are
// one of the names.
#pragma once

#include <cstdint>

namespace tesslet {

enum class ExtendedState : std::int32_t {
  UNDEFINED = -1,             // made, nothing asked of the service yet
  ATTACHING = 0,              // attach asked, waiting for the service
  LOCALLY_STORED = 1,         // created and stored locally, not yet confirmed
  LOCAL_DELETING = 2,         // removed while still only locally stored
  KEY_CONFLICT = 3,           // the service holds another datatype under this key
  ATTACHING_OR_CREATING = 4,  // attach-or-create asked, waiting for the service
  ATTACHED = 11,              // synchronised with the service
  DETACHING = 12,             // detach asked
  DELETING = 13,              // remove asked on an attached datatype
  MEMORY_ONLY = 21,           // final: nothing is stored or synchronised any more
};

// The name as the enumerator is spelt; "Unknown Datatype State" for any other
// value. A static string.
const char* getStateAsString(ExtendedState state);

}  // namespace tesslet
