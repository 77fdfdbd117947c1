// ListPositionTree: finds list elements by live position in logarithmic time.
//
// The list's chain is the truth about order; this tree mirrors it so that
// "the live element at position i" does not need a walk over the chain and
// its tombstones. It is a treap over the chain's entries: its in-order
// sequence is exactly the chain between the sentinels, priorities (from a
// private pseudo-random sequence) keep it balanced whatever the insertion
// pattern, and every entry keeps the number of entries and of live entries
// in its subtree. Insertion next to a known entry, switching an entry
// between live and tombstone, and selection by live rank take expected
// O(log n). Entries are never removed one by one: after compaction or a
// restore the owner rebuilds the whole tree from the chain in O(n).
//
// The tree does not own its entries (the list does) and has no lock: its
// owner's lock guards it.
#pragma once

#include <cstdint>
#include <vector>

namespace tesslet {

class ListPositionTree {
 public:
  // The links one list node carries for the tree.
  struct Entry {
    Entry* left = nullptr;
    Entry* right = nullptr;
    Entry* parent = nullptr;
    std::uint32_t count = 0;     // entries in this subtree
    std::uint32_t live = 0;      // live entries in this subtree
    std::uint32_t priority = 0;  // not below any child's
    bool liveSelf = false;       // this entry counts as live
  };

  ListPositionTree() = default;
  ListPositionTree(const ListPositionTree&) = delete;
  ListPositionTree& operator=(const ListPositionTree&) = delete;

  // Enters entry directly after pred in the sequence (at the front when
  // pred is null). pred must be in the tree; entry must not be.
  void insertAfter(Entry* pred, Entry* entry, bool live);
  // Marks an entry of the tree live or not.
  void setLive(Entry* entry, bool live);
  // The live entry at live rank k (0-based), or null when k >= liveCount().
  Entry* select(std::uint64_t k) const;

  // Forgets every entry and builds a balanced tree of these, in this order,
  // with these live flags (same length).
  void rebuild(const std::vector<Entry*>& inOrder, const std::vector<bool>& live);
  void clear() { root_ = nullptr; }

  std::uint64_t size() const { return root_ ? root_->count : 0; }
  std::uint64_t liveCount() const { return root_ ? root_->live : 0; }

  // For tests: true when the in-order sequence is exactly `expected`, every
  // count, priority and parent link is consistent, and the depth is within
  // a few times log2 of the size.
  bool check(const std::vector<const Entry*>& expected) const;

 private:
  std::uint32_t nextPriority();
  Entry* build(Entry* const* entries, std::size_t n, Entry* parent);
  void rotateUp(Entry* entry);
  static void siftDown(Entry* entry);
  static void refresh(Entry* entry);

  Entry* root_ = nullptr;
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;  // priority sequence
};

}  // namespace tesslet
