// Client and ClientId: a new record's values, the state text, copies, and
// the identity reference that other components read while the registration
// thread sets number and owner.
#include "storage/Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tesslet {
namespace {

TEST(ClientTest, NewRecordAndStateText) {
  const Client client = Client::createNew("alice");
  EXPECT_EQ(client.getName(), "alice");
  EXPECT_EQ(client.getNum(), ClientId::CLIENT_NUM_NOT_ASSIGNED);
  EXPECT_EQ(ClientId::CLIENT_NUM_NOT_ASSIGNED, -2147483647 - 1);
  EXPECT_EQ(client.getId(), ClientId::PRIMARY_KEY_NOT_ASSIGNED);
  EXPECT_EQ(client.getOwner(), UUID::getEmptyUuid());
  EXPECT_NE(client.getUuid(), Client::createNew("alice").getUuid());
  EXPECT_EQ(client.getCreationTime(), 0);
  EXPECT_EQ(client.getLastAccessTime(), 0);
  EXPECT_EQ(client.getState(), ClientState::Offline);

  for (int state : {0, 1, 2, -1}) {
    Client c = client;
    c.setState(static_cast<ClientState>(state));
    EXPECT_EQ(c.getStateAsString(), state == 0 ? "Online" : "Offline") << state;
  }
}

TEST(ClientTest, IdentityReferenceSeesRegistrationFromAnotherThread) {
  Client client = Client::createNew("alice");
  client.setId(3);
  const ClientId& id = client.getClientId();
  EXPECT_EQ(id.getId(), 3);  // the reference stands for the whole record

  const UUID owner;
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    while (id.getNum() != 12) std::this_thread::yield();
    // The owner is set before the number.
    seen = id.getOwner() == owner;
  });
  client.setOwner(owner);
  client.setNum(12);
  reader.join();
  EXPECT_TRUE(seen.load());

  const Client copy = client;
  EXPECT_EQ(copy.getNum(), 12);
  EXPECT_EQ(copy.getOwner(), owner);
  EXPECT_EQ(copy.getId(), 3);
  EXPECT_EQ(copy.getUuid(), client.getUuid());
}

}  // namespace
}  // namespace tesslet
