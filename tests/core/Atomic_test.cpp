// util::Atomic: readers get copies while a writer replaces the value, and
// the replaced value is destroyed after the slot's mutex is released (its
// destructor may use the slot).
#include "core/Atomic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tesslet::util {
namespace {

TEST(AtomicTest, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  Atomic<std::shared_ptr<const std::string>> slot;
  EXPECT_FALSE(slot.get());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto copy = slot.get();
        if (copy) {
          EXPECT_EQ(copy->size(), 8u);
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) slot.set(std::make_shared<const std::string>(8, 'a' + i % 26));
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(*slot.get(), std::string(8, 'a' + 1999 % 26));
}

// The replaced handle's last owner is the slot; its destructor reads the
// slot, which would deadlock if it ran under the mutex.
struct ReadsSlotWhenDestroyed {
  ReadsSlotWhenDestroyed(Atomic<std::shared_ptr<ReadsSlotWhenDestroyed>>* s, bool* saw)
      : slot(s), sawReplacement(saw) {}
  ~ReadsSlotWhenDestroyed() { *sawReplacement = slot->get() != nullptr; }
  Atomic<std::shared_ptr<ReadsSlotWhenDestroyed>>* slot;
  bool* sawReplacement;
};

TEST(AtomicTest, TheReplacedValueIsDestroyedOutsideTheLock) {
  Atomic<std::shared_ptr<ReadsSlotWhenDestroyed>> slot;
  bool sawReplacement = false;
  slot.set(std::make_shared<ReadsSlotWhenDestroyed>(&slot, &sawReplacement));
  bool unused = false;
  slot.set(std::make_shared<ReadsSlotWhenDestroyed>(&slot, &unused));
  EXPECT_TRUE(sawReplacement);
  unused = true;
  slot.set(nullptr);
  EXPECT_FALSE(unused);  // replaced by nothing: the destructor saw an empty slot
}

}  // namespace
}  // namespace tesslet::util
