// Names of the datatype states, as log lines print them.
#include "engine/ExtendedState.h"

namespace tesslet {

// Gives each known state a fixed text by a switch without a default label, which lets compilers
// warn when a new enumerator has no case.
const char* getStateAsString(ExtendedState state) {
  switch (state) {
    case ExtendedState::UNDEFINED:
      return "UNDEFINED";
    case ExtendedState::ATTACHING:
      return "ATTACHING";
    case ExtendedState::LOCALLY_STORED:
      return "LOCALLY_STORED";
    case ExtendedState::LOCAL_DELETING:
      return "LOCAL_DELETING";
    case ExtendedState::KEY_CONFLICT:
      return "KEY_CONFLICT";
    case ExtendedState::ATTACHING_OR_CREATING:
      return "ATTACHING_OR_CREATING";
    case ExtendedState::ATTACHED:
      return "ATTACHED";
    case ExtendedState::DETACHING:
      return "DETACHING";
    case ExtendedState::DELETING:
      return "DELETING";
    case ExtendedState::MEMORY_ONLY:
      return "MEMORY_ONLY";
  }
  // A state cast from a record's byte, say 5, matches no case and arrives here, so it still
  // prints.
  return "Unknown Datatype State";
}

}  // namespace tesslet
