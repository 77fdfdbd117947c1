// ListPositionTree: live-rank selection against a plain vector model under
// random insertions and live flips, the insertion patterns that unbalance a
// naive tree (always at the end, always at the front, always in the same
// place), and full rebuilds.
#include "datatypes/ListPositionTree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tesslet {
namespace {

// Entries are ids into a vector; id 0 is "none", as the list's head is.
struct VectorPool {
  std::vector<PositionLinks> links_{1};
  std::vector<char> live_{0};
  PositionLinks& links(std::uint32_t id) { return links_[id]; }
  const PositionLinks& links(std::uint32_t id) const { return links_[id]; }
  bool isLive(std::uint32_t id) const { return live_[id] != 0; }
  std::uint32_t add(bool live) {
    links_.emplace_back();
    live_.push_back(live ? 1 : 0);
    return static_cast<std::uint32_t>(links_.size() - 1);
  }
};

using Tree = ListPositionTree<VectorPool>;
using Id = Tree::Id;

class Model {
 public:
  // pos: the index in the sequence after which to insert; -1 for the front.
  void insertAfter(long pos, bool live) {
    const Id entry = pool_.add(live);
    tree_.insertAfter(pos < 0 ? Tree::kNone : order_[static_cast<std::size_t>(pos)], entry);
    order_.insert(order_.begin() + (pos + 1), entry);
  }
  void setLive(std::size_t pos, bool live) {
    const Id entry = order_[pos];
    if (pool_.isLive(entry) == live) return;
    pool_.live_[entry] = live ? 1 : 0;
    tree_.liveChanged(entry, live);
  }
  // Every live rank selects the right entry, one past the end selects none,
  // and the tree's shape checks out.
  void verify() const {
    std::vector<Id> liveEntries;
    for (const Id id : order_) {
      if (pool_.isLive(id)) liveEntries.push_back(id);
    }
    ASSERT_EQ(tree_.liveCount(), liveEntries.size());
    for (std::size_t k = 0; k < liveEntries.size(); ++k) ASSERT_EQ(tree_.select(k), liveEntries[k]);
    ASSERT_EQ(tree_.select(liveEntries.size()), Tree::kNone);
    ASSERT_TRUE(tree_.check(order_));
  }
  void rebuild() { tree_.rebuild(order_); }
  std::size_t size() const { return order_.size(); }

 private:
  VectorPool pool_;
  std::vector<Id> order_;
  Tree tree_{pool_};
};

TEST(ListPositionTree, RandomInsertionsAndFlipsMatchAModel) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    Model model;
    for (int step = 0; step < 400; ++step) {
      const unsigned roll = random() % 10;
      if (roll < 7 || model.size() == 0) {
        const long pos = static_cast<long>(random() % (model.size() + 1)) - 1;
        model.insertAfter(pos, random() % 4 != 0);
      } else if (roll < 9) {
        model.setLive(random() % model.size(), random() % 2 == 0);
      } else {
        model.rebuild();
      }
      if (step % 50 == 49) model.verify();
    }
    model.verify();
  }
}

TEST(ListPositionTree, SkewedInsertionPatternsStayBalanced) {
  struct Pattern {
    const char* name;
    long (*position)(std::size_t size);
  };
  const Pattern patterns[] = {
      {"AtTheEnd", [](std::size_t size) { return static_cast<long>(size) - 1; }},
      {"AtTheFront", [](std::size_t) { return -1L; }},
      {"AfterTheFirst", [](std::size_t size) { return size ? 0L : -1L; }},
      {"InTheMiddle", [](std::size_t size) { return static_cast<long>(size / 2) - 1; }},
  };
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    Model model;
    for (int i = 0; i < 5000; ++i) model.insertAfter(pattern.position(model.size()), i % 3 != 0);
    model.verify();  // includes the depth bound
    model.rebuild();
    model.verify();
  }
}

TEST(ListPositionTree, EmptyAndRebuiltFromNothing) {
  VectorPool pool;
  Tree tree(pool);
  EXPECT_EQ(tree.select(0), Tree::kNone);
  EXPECT_TRUE(tree.check({}));
  tree.rebuild({});
  EXPECT_EQ(tree.liveCount(), 0u);
  const Id only = pool.add(false);
  tree.insertAfter(Tree::kNone, only);
  EXPECT_EQ(tree.select(0), Tree::kNone);
  pool.live_[only] = 1;
  tree.liveChanged(only, true);
  EXPECT_EQ(tree.select(0), only);
  EXPECT_TRUE(tree.check({only}));
}

}  // namespace
}  // namespace tesslet
