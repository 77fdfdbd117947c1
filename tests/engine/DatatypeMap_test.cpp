// DatatypeMap: the rotating walk, insert-never-replaces, erase by key or by
// UUID, key and UUID moves, the text form, clear, and concurrent use while
// datatype locks are held.
#include "engine/DatatypeMap.h"

#include <gtest/gtest.h>
#include <tesslet/IntCounter.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/DatatypeImpl.h"

namespace tesslet {
namespace {

std::shared_ptr<Datatype> counter(const std::string& key, const UUID& uuid = UUID()) {
  std::shared_ptr<Datatype> datatype = IntCounter::newInstance(key, nullptr);
  datatype->getImpl()->setUuid(uuid);
  return datatype;
}

std::vector<std::string> keysOf(const DatatypeMap::ElementList& list) {
  std::vector<std::string> keys;
  for (const auto& element : list) keys.push_back(element->getKey());
  return keys;
}

class DatatypeMapTest : public ::testing::Test {
 protected:
  // Registers a..e; elements by key for building leftover lists.
  void fill() {
    for (const char* key : {"c", "a", "e", "b", "d"}) map.insert(counter(key));
  }
  DatatypeMap::ElementList elements(std::initializer_list<const char*> keys) {
    DatatypeMap::ElementList list;
    for (const char* key : keys) {
      DatatypeMapElement found = map.find(key);
      list.push_back(found ? found : DatatypeMapElement(counter(key)));
    }
    return list;
  }

  DatatypeMap map;
};

TEST_F(DatatypeMapTest, WalkStartsAtFirstLeftoverStillRegisteredAndWraps) {
  fill();
  struct Case {
    std::initializer_list<const char*> leftovers;
    std::vector<std::string> walk;
  };
  const std::vector<std::string> plain = {"a", "b", "c", "d", "e"};
  const Case cases[] = {
      {{"d", "b"}, {"d", "e", "a", "b", "c"}},
      {{"x"}, plain},                                // x is not registered
      {{"x", "c", "a"}, {"c", "d", "e", "a", "b"}},  // skips to the first registered one
      {{}, plain},
      {{"a"}, plain},
      {{"e"}, {"e", "a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keysOf(map.toList(elements(c.leftovers))), c.walk);
  }
  // The walk hands out the registered handles.
  EXPECT_EQ(map.toList({}).front().getDatatype(), map.find("a").getDatatype());
  DatatypeMap empty;
  EXPECT_TRUE(empty.toList(elements({"a"})).empty());
}

TEST_F(DatatypeMapTest, InsertNeverReplacesEitherIndex) {
  const UUID shared(1, 2);
  std::shared_ptr<Datatype> first = counter("k", shared);
  map.insert(first);
  map.insert(counter("k", UUID(3, 4)));  // same key
  map.insert(counter("other", shared));  // same UUID
  EXPECT_EQ(map.find("k").getDatatype(), first);
  EXPECT_EQ(map.find("", shared).getDatatype(), first);
  // The rejected datatype's UUID is not entered: it would lead to the
  // datatype kept under the key.
  EXPECT_FALSE(map.find("", UUID(3, 4)));
  EXPECT_TRUE(map.contains("other"));
  EXPECT_EQ(map.size(), 2u);
  map.insert(nullptr);
  EXPECT_EQ(map.size(), 2u);
}

TEST_F(DatatypeMapTest, EraseByKeyOrByUuid) {
  const UUID uuidA(1, 1), uuidB(2, 2);
  map.insert(counter("a", uuidA));
  map.insert(counter("b", uuidB));

  EXPECT_FALSE(map.erase("", UUID(9, 9)));  // unknown UUID: nothing changes
  EXPECT_EQ(map.size(), 2u);

  EXPECT_TRUE(map.erase("", uuidA));
  EXPECT_FALSE(map.find("a"));
  EXPECT_FALSE(map.find("", uuidA));

  // With a key the answer is true even when nothing was there; a UUID that
  // names another key keeps its entry.
  EXPECT_TRUE(map.erase("absent", uuidB));
  EXPECT_TRUE(map.find("", uuidB));
  // By handle only the datatype registered under its key goes.
  EXPECT_FALSE(map.erase(counter("b", uuidB)));
  EXPECT_TRUE(map.find("b"));
  EXPECT_FALSE(map.erase(std::shared_ptr<Datatype>()));
  EXPECT_TRUE(map.erase(map.find("b").getDatatype()));
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.find("", uuidB));
}

TEST_F(DatatypeMapTest, KeyAndUuidMoves) {
  const UUID local(1, 1), service(2, 2), taken(3, 3);
  std::shared_ptr<Datatype> datatype = counter("old", local);
  map.insert(datatype);
  map.insert(counter("z", taken));

  EXPECT_TRUE(map.updateKey("old", local, "new"));
  EXPECT_FALSE(map.find("old"));
  EXPECT_EQ(map.find("new").getDatatype(), datatype);
  EXPECT_EQ(map.find("", local).getDatatype(), datatype);
  EXPECT_FALSE(map.updateKey("old", local, "again"));
  // Onto a registered key (or its own): refused before anything changes, so
  // no UUID comes to name another datatype's key.
  for (const char* target : {"z", "new"}) {
    EXPECT_FALSE(map.updateKey("new", local, target));
    EXPECT_EQ(map.find("new").getDatatype(), datatype);
    EXPECT_EQ(map.find("", local).getDatatype(), datatype);
    EXPECT_EQ(map.find("", taken)->getKey(), "z");
  }
  EXPECT_EQ(map.find("new").getKey(), "new");

  EXPECT_TRUE(map.updateUuid(local, service));
  EXPECT_EQ(map.find("", service).getDatatype(), datatype);
  EXPECT_FALSE(map.find("", local));
  EXPECT_FALSE(map.updateUuid(local, service));  // old UUID no longer registered
  // A UUID registered for another key is not taken over.
  EXPECT_FALSE(map.updateUuid(service, taken));
  EXPECT_EQ(map.find("", taken)->getKey(), "z");
  EXPECT_EQ(map.find("", service).getDatatype(), datatype);
}

TEST_F(DatatypeMapTest, TextCopiesAndClear) {
  EXPECT_EQ(map.toString(""), "Datatypes(0) : [\n]");
  std::shared_ptr<Datatype> a = counter("a");
  map.insert(a);
  EXPECT_EQ(map.toString("  "),
            "Datatypes(1) : [\n  \t" + a->getImpl()->toString("\t\t", false) + "\n  ]");

  const auto copy = map.toMap();
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.at("a"), a);

  const UUID uuid = a->getImpl()->getUuid();
  map.clear();
  EXPECT_FALSE(map.find("a"));
  EXPECT_FALSE(map.find("", uuid));
  EXPECT_EQ(copy.at("a"), a);  // copies outlive the table
  EXPECT_EQ(map.find("a").getImpl(), nullptr);
}

// Threads that hold a datatype's lock use the map (as engines do when they
// ask for a sync) while others walk, print and change it: no deadlock, and
// every change lands.
TEST_F(DatatypeMapTest, ConcurrentUseUnderDatatypeLocks) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<Datatype>> held;
  for (int i = 0; i < kThreads; ++i) {
    held.push_back(counter("held" + std::to_string(i)));
    map.insert(held.back());
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      map.toList(map.toList({}));
      map.toString("");
      map.toMap();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<DatatypeImpl::Mutex> lock(held[t]->getImpl()->getMutex());
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::shared_ptr<Datatype> added = counter(key);
        map.insert(added);
        EXPECT_TRUE(map.contains(held[t]->getKey()));
        if (i % 2 == 0) {
          EXPECT_TRUE(map.erase(added));
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kThreads + kThreads * kRounds / 2));
}

}  // namespace
}  // namespace tesslet
