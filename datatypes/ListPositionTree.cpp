// ListPositionTree: treap insertion by rotation, live-rank selection and
// balanced rebuilds.
//
// Invariants: in-order = the chain; a parent's priority is not below its
// children's; count and live of every entry sum its subtree. Insertion
// links the new entry at the in-order successor slot of its predecessor
// (a leaf position), adds it to the counts up to the root, then rotates it
// up while its priority beats its parent's (each rotation recomputes the two
// entries it moves; the subtree above keeps its set of entries). A rebuild
// makes the perfectly balanced shape and then restores the heap order by
// moving priority values down, which leaves the shape alone.
#include "datatypes/ListPositionTree.h"

#include <cmath>
#include <utility>

namespace tesslet {

namespace {

std::uint32_t countOf(const ListPositionTree::Entry* entry) {
  return entry ? entry->count : 0;
}

std::uint32_t liveOf(const ListPositionTree::Entry* entry) {
  return entry ? entry->live : 0;
}

}  // namespace

std::uint32_t ListPositionTree::nextPriority() {
  // splitmix64: cheap, well spread, and the same on every run.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

void ListPositionTree::refresh(Entry* entry) {
  entry->count = 1 + countOf(entry->left) + countOf(entry->right);
  entry->live = (entry->liveSelf ? 1 : 0) + liveOf(entry->left) + liveOf(entry->right);
}

void ListPositionTree::rotateUp(Entry* x) {
  Entry* p = x->parent;
  Entry* g = p->parent;
  if (p->left == x) {
    p->left = x->right;
    if (x->right) x->right->parent = p;
    x->right = p;
  } else {
    p->right = x->left;
    if (x->left) x->left->parent = p;
    x->left = p;
  }
  p->parent = x;
  x->parent = g;
  if (!g) {
    root_ = x;
  } else if (g->left == p) {
    g->left = x;
  } else {
    g->right = x;
  }
  refresh(p);
  refresh(x);
}

void ListPositionTree::insertAfter(Entry* pred, Entry* entry, bool live) {
  entry->left = nullptr;
  entry->right = nullptr;
  entry->liveSelf = live;
  entry->count = 1;
  entry->live = live ? 1 : 0;
  entry->priority = nextPriority();
  if (!root_) {
    entry->parent = nullptr;
    root_ = entry;
    return;
  }

  // The in-order successor slot of pred: its right child when free, else
  // the left end of its right subtree. With no pred, the left end of all.
  Entry* parent = pred ? pred->right : root_;
  bool asLeft = true;
  if (pred && !parent) {
    parent = pred;
    asLeft = false;
  } else {
    while (parent->left) parent = parent->left;
  }
  (asLeft ? parent->left : parent->right) = entry;
  entry->parent = parent;
  for (Entry* x = parent; x; x = x->parent) {
    ++x->count;
    x->live += entry->live;
  }
  while (entry->parent && entry->priority > entry->parent->priority) rotateUp(entry);
}

void ListPositionTree::setLive(Entry* entry, bool live) {
  if (entry->liveSelf == live) return;
  entry->liveSelf = live;
  for (Entry* x = entry; x; x = x->parent) {
    if (live) {
      ++x->live;
    } else {
      --x->live;
    }
  }
}

ListPositionTree::Entry* ListPositionTree::select(std::uint64_t k) const {
  if (k >= liveCount()) return nullptr;
  Entry* x = root_;
  while (x) {
    const std::uint64_t left = liveOf(x->left);
    if (k < left) {
      x = x->left;
      continue;
    }
    k -= left;
    if (x->liveSelf) {
      if (k == 0) return x;
      --k;
    }
    x = x->right;
  }
  return nullptr;  // unreachable while the counts are consistent
}

void ListPositionTree::siftDown(Entry* entry) {
  for (;;) {
    Entry* larger = entry->left;
    if (entry->right && (!larger || entry->right->priority > larger->priority)) {
      larger = entry->right;
    }
    if (!larger || larger->priority <= entry->priority) return;
    std::swap(larger->priority, entry->priority);
    entry = larger;
  }
}

ListPositionTree::Entry* ListPositionTree::build(Entry* const* entries, std::size_t n,
                                                 Entry* parent) {
  if (n == 0) return nullptr;
  const std::size_t mid = n / 2;
  Entry* entry = entries[mid];
  entry->parent = parent;
  entry->priority = nextPriority();
  entry->left = build(entries, mid, entry);
  entry->right = build(entries + mid + 1, n - mid - 1, entry);
  refresh(entry);
  siftDown(entry);  // both subtrees are heaps already
  return entry;
}

void ListPositionTree::rebuild(const std::vector<Entry*>& inOrder, const std::vector<bool>& live) {
  for (std::size_t i = 0; i < inOrder.size(); ++i) inOrder[i]->liveSelf = live[i];
  root_ = build(inOrder.data(), inOrder.size(), nullptr);
}

bool ListPositionTree::check(const std::vector<const Entry*>& expected) const {
  std::vector<const Entry*> seen;
  std::vector<std::pair<const Entry*, int>> stack;  // entry, depth
  const Entry* x = root_;
  int depth = 0;
  int deepest = 0;
  if (root_ && root_->parent) return false;
  while (x || !stack.empty()) {
    while (x) {
      for (const Entry* child : {x->left, x->right}) {
        if (child && (child->parent != x || child->priority > x->priority)) return false;
      }
      if (x->count != 1 + countOf(x->left) + countOf(x->right)) return false;
      if (x->live != (x->liveSelf ? 1u : 0u) + liveOf(x->left) + liveOf(x->right)) return false;
      stack.emplace_back(x, depth);
      x = x->left;
      ++depth;
    }
    const Entry* top = stack.back().first;
    depth = stack.back().second;
    stack.pop_back();
    if (depth > deepest) deepest = depth;
    seen.push_back(top);
    x = top->right;
    ++depth;
  }
  if (seen != expected) return false;
  // A random treap's depth stays near 3 log2 n; anything far beyond means
  // the balancing is broken.
  return seen.empty() || deepest <= 4 * static_cast<int>(std::log2(seen.size())) + 8;
}

}  // namespace tesslet
