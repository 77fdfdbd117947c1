// The mapping from the engine's ExtendedState to the DatatypeState an
// application sees (Datatype::getState, state-change events).
#pragma once

#include <tesslet/DatatypeState.h>

#include "engine/ExtendedState.h"

namespace tesslet {

// LOCAL_DELETING and DETACHING read MEMORY_ONLY, DELETING reads ATTACHED,
// ATTACHING_OR_CREATING and every unknown value read ATTACHING.
DatatypeState toDatatypeState(ExtendedState state);

}  // namespace tesslet
