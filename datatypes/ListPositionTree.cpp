// ListPositionTree: scapegoat insertion, live-rank selection and rebuilds.
//
// Balance rule (alpha = 2/3): after an insertion at depth d, when d exceeds
// log base 3/2 of the entry count, the lowest ancestor x whose distance to
// the new entry exceeds log base 3/2 of x's entry count is rebuilt perfectly
// balanced. That keeps every depth within the bound plus one and costs
// amortised O(log n) per insertion.
#include "datatypes/ListPositionTree.h"

#include <cmath>

namespace tesslet {

namespace {

std::uint32_t countOf(const ListPositionTree::Entry* entry) {
  return entry ? entry->count : 0;
}

std::uint32_t liveOf(const ListPositionTree::Entry* entry) {
  return entry ? entry->live : 0;
}

// floor(log base 3/2 of n) for n >= 1.
int depthBound(std::uint64_t n) {
  static const double kLogAlpha = std::log(1.5);
  return static_cast<int>(std::log(static_cast<double>(n)) / kLogAlpha);
}

}  // namespace

void ListPositionTree::refresh(Entry* entry) {
  entry->count = 1 + countOf(entry->left) + countOf(entry->right);
  entry->live = (entry->liveSelf ? 1 : 0) + liveOf(entry->left) + liveOf(entry->right);
}

void ListPositionTree::insertAfter(Entry* pred, Entry* entry, bool live) {
  entry->left = nullptr;
  entry->right = nullptr;
  entry->liveSelf = live;
  entry->count = 1;
  entry->live = live ? 1 : 0;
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

  int depth = 0;
  for (Entry* x = parent; x; x = x->parent) {
    ++x->count;
    x->live += entry->live;
    ++depth;
  }
  if (depth <= depthBound(root_->count)) return;

  // The scapegoat: the lowest ancestor whose subtree is too tall for its
  // entry count along this path (such an ancestor is weight-unbalanced too).
  int height = 0;
  for (Entry* x = parent; x; x = x->parent) {
    ++height;
    if (height > depthBound(x->count)) {
      rebuildSubtree(x);
      return;
    }
  }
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

ListPositionTree::Entry* ListPositionTree::build(Entry* const* entries, std::size_t n,
                                                 Entry* parent) {
  if (n == 0) return nullptr;
  const std::size_t mid = n / 2;
  Entry* entry = entries[mid];
  entry->parent = parent;
  entry->left = build(entries, mid, entry);
  entry->right = build(entries + mid + 1, n - mid - 1, entry);
  refresh(entry);
  return entry;
}

void ListPositionTree::rebuildSubtree(Entry* top) {
  Entry* parent = top->parent;
  const bool wasLeft = parent && parent->left == top;
  scratch_.clear();
  scratch_.reserve(top->count);
  // In-order walk by parent links; top's parent is never reached.
  Entry* x = top;
  while (x->left) x = x->left;
  for (;;) {
    scratch_.push_back(x);
    if (x->right) {
      x = x->right;
      while (x->left) x = x->left;
      continue;
    }
    while (x != top && x->parent->right == x) x = x->parent;
    if (x == top) break;
    x = x->parent;
  }
  Entry* subtree = build(scratch_.data(), scratch_.size(), parent);
  if (!parent) {
    root_ = subtree;
  } else if (wasLeft) {
    parent->left = subtree;
  } else {
    parent->right = subtree;
  }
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
      if (x->left && x->left->parent != x) return false;
      if (x->right && x->right->parent != x) return false;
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
  return seen.empty() || deepest <= depthBound(seen.size()) + 1;
}

}  // namespace tesslet
