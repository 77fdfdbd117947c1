// ManagerSession: a client's file, record and loaded datatype manager.
#include "ManagerSession.h"

#include <gtest/gtest.h>

#include "storage/StorageManager.h"

namespace tesslet_test {

using namespace tesslet;

ManagerSession::ManagerSession(const std::string& name, const std::string& password, int num,
                               const UUID& owner) {
  StorageErrorCode error;
  clients = storage::getClientStorage(name, password, error);
  EXPECT_EQ(error, StorageErrorCode{});
  // Without client storage the constructor stops here and manager stays null, so a test must check
  // it before use.
  if (!clients) return;
  datatypes = storage::getDatatypeStorage(name, password, error);
  int code = kDbOk;
  client = clients->loadClient("client", code);
  // A record found in the file wins: num and owner are used only when a new client is made, so a
  // restart keeps the stored identity.
  if (!client) {
    client = std::make_unique<Client>(Client::createNew("client"));
    client->setNum(num);
    client->setOwner(owner);
    client->setId(clients->insertClient(*client, code));
    EXPECT_EQ(code, kDbDone);
  }
  manager = std::make_shared<CountingManager>(datatypes, *client, false);
  loaded = manager->init();
}

ManagerSession::~ManagerSession() {
  // The check covers a constructor that returned early without making a manager.
  if (manager) manager->close();
}

}  // namespace tesslet_test
