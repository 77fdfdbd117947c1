// ClientState: whether a client is connected to the sync service as far as
// the library knows. A client is Offline when it is loaded and becomes
// Online when it is opened (registered) or the service activates it over the
// push channel; closing it sets it Offline for good. The numbers are stored
// in the client's database row.
#pragma once

namespace tesslet {

enum class ClientState : int { Online = 0, Offline = 1 };

}  // namespace tesslet
