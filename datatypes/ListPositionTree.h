// ListPositionTree: finds list elements by live position in logarithmic time.
//
// The list's chain is the truth about order; this tree mirrors it so that
// "the live element at position i" does not need a walk over the chain and
// its tombstones. It is a treap over the chain's entries: its in-order
// sequence is exactly the chain between the sentinels, priorities (a seeded
// hash of the entry's id, so they cost no memory) keep it balanced whatever the
// insertion pattern, and every entry keeps the number of live entries in its
// subtree. Insertion next to a known entry, switching an entry between live
// and tombstone, and selection by live rank take expected O(log n). Entries
// are never removed one by one: after compaction or a restore the owner
// rebuilds the whole tree from the chain in O(n).
//
// Entries are 32-bit ids into the owner's pool (0 is no entry: the list's
// head, which is never in the tree). The pool gives each id its links
// (`PositionLinks& links(Id)`) and its live flag (`bool isLive(Id) const`);
// the tree does not own them and has no lock: its owner's lock guards it.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tesslet {

// The links one list node carries for the tree.
struct PositionLinks {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t parent = 0;
  std::uint32_t live = 0;  // live entries in this subtree
};

template <typename Pool>
class ListPositionTree {
 public:
  using Id = std::uint32_t;
  static constexpr Id kNone = 0;

  explicit ListPositionTree(Pool& pool) : pool_(pool), seed_(processSeed()) {}
  ListPositionTree(const ListPositionTree&) = delete;
  ListPositionTree& operator=(const ListPositionTree&) = delete;

  // Enters entry directly after pred in the sequence (at the front when
  // pred is kNone), live as the pool says. pred must be in the tree; entry
  // must not be.
  void insertAfter(Id pred, Id entry) {
    PositionLinks& e = at(entry);
    e = PositionLinks{};
    e.live = pool_.isLive(entry) ? 1 : 0;
    if (root_ == kNone) {
      root_ = entry;
      return;
    }
    // The in-order successor slot of pred: its right child when free, else
    // the left end of its right subtree. With no pred, the left end of all.
    Id parent = pred == kNone ? root_ : at(pred).right;
    bool asLeft = true;
    if (pred != kNone && parent == kNone) {
      parent = pred;
      asLeft = false;
    } else {
      while (at(parent).left != kNone) parent = at(parent).left;
    }
    (asLeft ? at(parent).left : at(parent).right) = entry;
    e.parent = parent;
    if (e.live) {
      for (Id x = parent; x != kNone; x = at(x).parent) ++at(x).live;
    }
    while (e.parent != kNone && priorityOf(entry) > priorityOf(e.parent)) rotateUp(entry);
  }

  // Call after the pool's live flag of an entry in the tree became `live`.
  void liveChanged(Id entry, bool live) {
    for (Id x = entry; x != kNone; x = at(x).parent) {
      if (live) {
        ++at(x).live;
      } else {
        --at(x).live;
      }
    }
  }

  // The live entry at live rank k (0-based), or kNone when k >= liveCount().
  Id select(std::uint64_t k) const {
    if (k >= liveCount()) return kNone;
    Id x = root_;
    while (x != kNone) {
      const PositionLinks& links = at(x);
      const std::uint64_t left = liveOf(links.left);
      if (k < left) {
        x = links.left;
        continue;
      }
      k -= left;
      if (pool_.isLive(x)) {
        if (k == 0) return x;
        --k;
      }
      x = links.right;
    }
    return kNone;  // unreachable while the counts are consistent
  }

  // Forgets every entry and builds the treap of these, in this order (a
  // Cartesian tree by priority, made in one pass with a stack). An entry
  // leaves the stack only once its subtree is complete, so its live count
  // is taken then.
  void rebuild(const std::vector<Id>& inOrder) {
    root_ = kNone;
    std::vector<Id> spine;  // the right spine of the tree built so far
    spine.reserve(64);
    for (const Id id : inOrder) {
      at(id) = PositionLinks{};
      const std::uint32_t priority = priorityOf(id);
      Id lastPopped = kNone;
      while (!spine.empty() && priorityOf(spine.back()) < priority) {
        lastPopped = spine.back();
        spine.pop_back();
        refresh(lastPopped);
      }
      if (lastPopped != kNone) {
        at(id).left = lastPopped;
        at(lastPopped).parent = id;
      }
      if (!spine.empty()) {
        at(spine.back()).right = id;
        at(id).parent = spine.back();
      } else {
        root_ = id;
      }
      spine.push_back(id);
    }
    while (!spine.empty()) {
      refresh(spine.back());
      spine.pop_back();
    }
  }
  void clear() { root_ = kNone; }

  std::uint64_t liveCount() const { return liveOf(root_); }

  // For tests: true when the in-order sequence is exactly `expected`, every
  // count, priority and parent link is consistent, and the depth is within
  // a few times log2 of the size.
  bool check(const std::vector<Id>& expected) const {
    std::vector<Id> seen;
    std::vector<std::pair<Id, int>> stack;  // entry, depth
    Id x = root_;
    int depth = 0;
    int deepest = 0;
    if (root_ != kNone && at(root_).parent != kNone) return false;
    while (x != kNone || !stack.empty()) {
      while (x != kNone) {
        const PositionLinks& links = at(x);
        for (const Id child : {links.left, links.right}) {
          if (child != kNone && (at(child).parent != x || priorityOf(child) > priorityOf(x))) {
            return false;
          }
        }
        if (links.live != (pool_.isLive(x) ? 1u : 0u) + liveOf(links.left) + liveOf(links.right)) {
          return false;
        }
        stack.emplace_back(x, depth);
        x = links.left;
        ++depth;
      }
      const Id top = stack.back().first;
      depth = stack.back().second;
      stack.pop_back();
      if (depth > deepest) deepest = depth;
      seen.push_back(top);
      if (seen.size() > expected.size()) return false;
      x = at(top).right;
      ++depth;
    }
    if (seen != expected) return false;
    // A random treap's depth stays near 3 log2 n; anything far beyond means
    // the balancing is broken.
    return seen.empty() || deepest <= 4 * static_cast<int>(std::log2(seen.size())) + 8;
  }

  // splitmix64 of the id and a seed of this process's own: cheap, well
  // spread, and not something the sender of a run of insertions can aim at.
  std::uint32_t priorityOf(Id id) const {
    std::uint64_t z = (static_cast<std::uint64_t>(id) + seed_) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }

 private:
  PositionLinks& at(Id id) { return pool_.links(id); }
  const PositionLinks& at(Id id) const { return pool_.links(id); }
  std::uint32_t liveOf(Id id) const { return id == kNone ? 0 : at(id).live; }

  void refresh(Id id) {
    PositionLinks& links = at(id);
    links.live = (pool_.isLive(id) ? 1 : 0) + liveOf(links.left) + liveOf(links.right);
  }

  void rotateUp(Id x) {
    const Id p = at(x).parent;
    const Id g = at(p).parent;
    if (at(p).left == x) {
      at(p).left = at(x).right;
      if (at(x).right != kNone) at(at(x).right).parent = p;
      at(x).right = p;
    } else {
      at(p).right = at(x).left;
      if (at(x).left != kNone) at(at(x).left).parent = p;
      at(x).left = p;
    }
    at(p).parent = x;
    at(x).parent = g;
    if (g == kNone) {
      root_ = x;
    } else if (at(g).left == p) {
      at(g).left = x;
    } else {
      at(g).right = x;
    }
    refresh(p);
    refresh(x);
  }

  static std::uint64_t processSeed() {
    static const std::uint64_t seed = std::random_device()();
    return seed;
  }

  Pool& pool_;
  const std::uint64_t seed_;  // read once: priorities never change under a tree
  Id root_ = kNone;
};

}  // namespace tesslet
