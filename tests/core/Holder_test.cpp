// util::Holder: the clean-up runs while the object still exists, and the
// object is destroyed right after it.
#include "core/Holder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tesslet::util {
namespace {

// Records its own destruction in the test's list; a null events marks a moved-from instance, which
// stays silent.
struct Tracked {
  std::vector<std::string>* events;
  ~Tracked() {
    if (events) events->push_back("destroyed");
  }
  Tracked(std::vector<std::string>* e) : events(e) {}
  // Without the reset, the temporary passed to Holder would also report "destroyed" and the
  // expected list would not match.
  Tracked(Tracked&& other) noexcept : events(other.events) { other.events = nullptr; }
};

TEST(HolderTest, CleanUpRunsBeforeTheObjectIsDestroyed) {
  std::vector<std::string> events;
  {
    // The clean-up is written before holder exists, so it reaches it through this pointer,
    // captured by reference and set afterwards.
    Holder<Tracked>* self = nullptr;
    Holder<Tracked> holder(Tracked(&events), [&] {
      events.push_back(self->get().events ? "clean-up saw the object" : "object gone");
    });
    self = &holder;
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"clean-up saw the object", "destroyed"}));
}

TEST(HolderTest, GivesAccessToTheHeldObject) {
  int cleanUps = 0;
  {
    Holder<std::map<std::string, int>> holder({}, [&] { ++cleanUps; });
    holder->emplace("a", 1);
    (*holder)["b"] = 2;
    EXPECT_EQ(holder.get().size(), 2u);
  }
  EXPECT_EQ(cleanUps, 1);
}

}  // namespace
}  // namespace tesslet::util
