// ListPositionTree: live-rank selection against a plain vector model under
// random insertions and live flips, the insertion patterns that unbalance a
// naive tree (always at the end, always at the front, always in the same
// place), and full rebuilds.
#include "datatypes/ListPositionTree.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace tesslet {
namespace {

using Entry = ListPositionTree::Entry;

class Model {
 public:
  // pos: the index in the sequence after which to insert; -1 for the front.
  void insertAfter(long pos, bool live) {
    entries_.emplace_back();
    Entry* entry = &entries_.back();
    tree_.insertAfter(pos < 0 ? nullptr : order_[static_cast<std::size_t>(pos)], entry, live);
    order_.insert(order_.begin() + (pos + 1), entry);
    live_.insert(live_.begin() + (pos + 1), live);
  }
  void setLive(std::size_t pos, bool live) {
    tree_.setLive(order_[pos], live);
    live_[pos] = live;
  }
  // Every live rank selects the right entry, one past the end selects none,
  // and the tree's shape checks out.
  void verify() const {
    std::vector<const Entry*> liveEntries;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (live_[i]) liveEntries.push_back(order_[i]);
    }
    ASSERT_EQ(tree_.liveCount(), liveEntries.size());
    ASSERT_EQ(tree_.size(), order_.size());
    for (std::size_t k = 0; k < liveEntries.size(); ++k) ASSERT_EQ(tree_.select(k), liveEntries[k]);
    ASSERT_EQ(tree_.select(liveEntries.size()), nullptr);
    ASSERT_TRUE(tree_.check(std::vector<const Entry*>(order_.begin(), order_.end())));
  }
  void rebuild() { tree_.rebuild(order_, live_); }
  std::size_t size() const { return order_.size(); }

 private:
  std::deque<Entry> entries_;  // stable addresses
  std::vector<Entry*> order_;
  std::vector<bool> live_;
  ListPositionTree tree_;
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
  }
}

TEST(ListPositionTree, EmptyAndRebuiltFromNothing) {
  ListPositionTree tree;
  EXPECT_EQ(tree.select(0), nullptr);
  EXPECT_TRUE(tree.check({}));
  tree.rebuild({}, {});
  EXPECT_EQ(tree.size(), 0u);
  Entry only;
  tree.insertAfter(nullptr, &only, false);
  EXPECT_EQ(tree.select(0), nullptr);
  tree.setLive(&only, true);
  EXPECT_EQ(tree.select(0), &only);
}

}  // namespace
}  // namespace tesslet
