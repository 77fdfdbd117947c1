// Maps from an application's side, through the installed headers and the
// shared library only. Without a client a map keeps its changes in memory;
// the operations, result codes and reads are the same as for a
// synchronised one.
#include <tesslet/tesslet.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "failed: " << what << '\n';
    ++failures;
  }
}

}  // namespace

int main() {
  using namespace tesslet;

  // A typed map names what it keeps; keys and values are Values.
  auto scores = std::make_shared<Map<std::string, int>>("scores");
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  check(scores->put("ada", 3, code) == Datatype::OK && code == Datatype::OK, "put");
  check(scores->putAll({{"bob", 5}, {"cy", 8}}) == Datatype::OK, "putAll");
  check(scores->put("ada", 4) == Datatype::OK, "a second put replaces the value");

  std::shared_ptr<Value> ada = scores->get("ada");
  check(ada && static_cast<int>(*ada) == 4, "get");
  check(!scores->get("nobody"), "a missing key gives an empty handle");
  check(scores->containsValue(8) && !scores->containsValue("8"), "values compare by kind");

  check(scores->remove("bob") == Datatype::OK && !scores->containsKey("bob"), "remove");
  check(scores->remove("bob") == Datatype::OK, "removing a missing key is fine");
  check(scores->removeAll({"cy", "nobody"}) == Datatype::OK && scores->size() == 1, "removeAll");

  // A void value cannot be told from a removal, so it is refused.
  check(scores->put("void", Value()) == Datatype::INVALID_ARGUMENT, "void refused");

  // Live values count against the configured size; keys do not.
  const std::string tooBig(static_cast<std::size_t>(Config::getMaxDatatypeSize()) + 1, 'x');
  check(scores->put("big", tooBig) == Datatype::DATATYPE_SIZE_EXCEEDED, "size limit");
  check(scores->getContentSize() == 4, "content size counts the int");

  std::vector<std::string> walked;
  scores->forEach([&](const Value& key, const Value&) { walked.push_back(key); });
  check(walked == std::vector<std::string>{"ada"}, "forEach walks live keys in order");

  // Any map can be held as a BaseMap; other typed maps share its API.
  auto documents = std::make_shared<Map<int, JsonObject>>("documents");
  JsonObject doc;
  doc.insert("title", "hello");
  check(documents->put(1, doc) == Datatype::OK, "a JSON value");
  std::shared_ptr<BaseMap> asBase = documents;
  check(asBase->size() == 1 && asBase->getKey() == "documents", "held as BaseMap");

  // Update reports arrive after a sync through a client; the callback's
  // parameter lists each changed key with how it changed.
  scores->setUpdateCallback([](std::shared_ptr<MapUpdateParam> param) {
    for (const auto& [key, status] : param->getEntries()) {
      std::cout << key << (status == MapEntryStatus::REMOVED ? " removed\n" : " changed\n");
    }
  });

  std::cout << scores->toString() << '\n';
  if (failures == 0) std::cout << "map example: ok\n";
  return failures == 0 ? 0 : 1;
}
