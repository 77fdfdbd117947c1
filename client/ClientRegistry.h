// The client manager's registry as the client itself reaches it: a closing
// client leaves it here, after it has released its own lock (the registry
// lock comes first in the lock order). TessletManager.cpp keeps the registry.
#pragma once

#include <tesslet/TessletClient.h>

#include <string>

namespace tesslet {

// Under the registry lock: erases the name when it is registered for this
// very client (nothing otherwise) and logs "Closed TessletClient". Safe from
// any thread, during process exit too.
void removeTessletClient(const std::string& clientName, const TessletClient::Impl* client);

}  // namespace tesslet
