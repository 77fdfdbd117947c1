// ListImpl: the list replica (chain, key index, position tree), its local
// writes through the engine's write path, received operations, snapshot
// bytes, compaction and text form; and the registrars of the five list
// operations.
#include "datatypes/ListImpl.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include <tesslet/Config.h>

#include "core/Logger.h"
#include "core/Packer.h"
#include "core/Unpacker.h"
#include "datatypes/OperationListAdd.h"
#include "datatypes/OperationListAdds.h"
#include "datatypes/OperationListRemove.h"
#include "datatypes/OperationListRemoves.h"
#include "datatypes/OperationListSet.h"
#include "engine/DatatypeFactory.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {

using Log = Logger<DatatypeImpl>;
using Lock = std::lock_guard<DatatypeImpl::Mutex>;

const OperationRegisterer<OperationListAdd> listAddRegisterer;
const OperationRegisterer<OperationListRemove> listRemoveRegisterer;
const OperationRegisterer<OperationListSet> listSetRegisterer;
const OperationRegisterer<OperationListAdds> listAddsRegisterer;
const OperationRegisterer<OperationListRemoves> listRemovesRegisterer;

// The timestamp right after t (Lamport counter + 1 within the epoch).
Timestamp following(const Timestamp& t) {
  const auto bits = static_cast<std::uint64_t>(t.getEpochLamport()) + 1;
  return Timestamp(static_cast<long long>(bits), t.getClientNum());
}

// An older last change: a null mtime counts as older than every time.
bool olderThan(const Timestamp& mtime, const Timestamp& timestamp) {
  return mtime.isNull() || mtime.compareTo(timestamp) < 0;
}

}  // namespace

// ---- Node -------------------------------------------------------------------------

std::vector<char> ListImpl::Node::getMetaBytes() const {
  std::int8_t flags = 0;
  if (alive) flags |= ALIVE;
  if (key.getOffset() != 0) flags |= HAS_OFFSET;
  if (!mtime.isNull()) flags |= HAS_MTIME;
  Packer packer;
  packer.writeByte(flags);
  packer.writeTimestamp(key.getTimestamp());
  if (flags & HAS_OFFSET) packer.writeInt(key.getOffset());
  if (flags & HAS_MTIME) packer.writeTimestamp(mtime);
  return packer.finish();
}

std::unique_ptr<ListImpl::Node> ListImpl::Node::constructByMetaBytes(const std::vector<char>& meta,
                                                                     Node* prev, Node* next) {
  Unpacker unpacker(meta);
  const std::int8_t flags = unpacker.readByte();
  const Timestamp timestamp = unpacker.readTimestamp();
  const std::int32_t offset = (flags & HAS_OFFSET) ? unpacker.readInt() : 0;
  auto node = std::make_unique<Node>();
  node->key = HashKey(timestamp, offset);
  if (flags & HAS_MTIME) node->mtime = unpacker.readTimestamp();
  if (unpacker.hasMore()) throw DecodingException("list node meta has bytes after its fields");
  node->alive = (flags & ALIVE) != 0;
  node->prev = prev;
  node->next = next;
  return node;
}

// ---- Construction -------------------------------------------------------------------

ListImpl::ListImpl(const std::string& key, Datatype* publicHandle)
    : DatatypeImpl(key, publicHandle) {
  head_.next = &tail_;
  tail_.prev = &head_;
  index_.emplace(head_.key, &head_);
}

ListImpl::~ListImpl() {
  freeNodes();
}

void ListImpl::freeNodes() {
  Node* node = head_.next;
  while (node != &tail_) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  head_.next = &tail_;
  tail_.prev = &head_;
  index_.clear();
  index_.emplace(head_.key, &head_);
  positions_.clear();
  nodeCount_ = 0;
  size_ = 0;
  contentSize_ = 0;
}

int ListImpl::getTypeNum() const {
  return DatatypeType::LIST;
}

std::string ListImpl::getTypeAsString() const {
  return "List" + getTypeInfo().toString();
}

// ---- Reads --------------------------------------------------------------------------

bool ListImpl::empty() const {
  Lock lock(mutex_);
  return size_ == 0;
}

std::uint64_t ListImpl::size() const {
  Lock lock(mutex_);
  return size_;
}

std::int64_t ListImpl::getContentSize() const {
  Lock lock(mutex_);
  return contentSize_;
}

std::int64_t ListImpl::getAvailableSpace() const {
  Lock lock(mutex_);
  return static_cast<std::int64_t>(Config::getMaxDatatypeSize()) - contentSize_;
}

ListImpl::Node* ListImpl::liveAt(std::uint64_t position) const {
  return static_cast<Node*>(positions_.select(position));
}

ListImpl::Node* ListImpl::lastLiveOrHead() const {
  if (size_ == 0) return const_cast<Node*>(&head_);
  // Usually the last node itself: a short walk back beats a descent.
  Node* node = tail_.prev;
  for (int steps = 0; steps < 8 && node != &head_; ++steps, node = node->prev) {
    if (node->alive) return node;
  }
  return liveAt(size_ - 1);
}

Value ListImpl::front() const {
  Lock lock(mutex_);
  Node* node = size_ ? liveAt(0) : nullptr;
  return node ? node->value : Value();
}

Value ListImpl::back() const {
  Lock lock(mutex_);
  Node* node = size_ ? liveAt(size_ - 1) : nullptr;
  return node ? node->value : Value();
}

Value ListImpl::get(int index) const {
  Lock lock(mutex_);
  if (index < 0 || static_cast<std::uint64_t>(index) >= size_) {
    Log::warn("[{}] {} does not have item at {}, size of List is {}", getClientNum(), getKey(),
              index, size_);
    return Value();
  }
  Node* node = liveAt(static_cast<std::uint64_t>(index));
  return node ? node->value : Value();
}

void ListImpl::forEach(const std::function<void(const Value&)>& fn) const {
  // The function may write to this datatype: the gate comes first.
  ChangeLock lock(*this);
  if (!fn) return;
  // Nodes are not freed by anything fn can do here, so the pointers stay
  // valid even when fn writes to this list.
  std::vector<const Node*> live;
  live.reserve(size_);
  for (const Node* node = head_.next; node != &tail_; node = node->next) {
    if (node->alive) live.push_back(node);
  }
  for (const Node* node : live) fn(node->value);
}

bool ListImpl::contains(const Value& value) const {
  Lock lock(mutex_);
  for (const Node* node = head_.next; node != &tail_; node = node->next) {
    if (node->alive && node->value == value) return true;
  }
  return false;
}

bool ListImpl::containsAll(const std::list<Value>& values) const {
  std::set<Value, Value::Comparator> missing(values.begin(), values.end());
  Lock lock(mutex_);
  for (const Node* node = head_.next; node != &tail_ && !missing.empty(); node = node->next) {
    if (node->alive) missing.erase(node->value);
  }
  return missing.empty();
}

std::vector<Value> ListImpl::getValues() const {
  Lock lock(mutex_);
  std::vector<Value> values;
  values.reserve(size_);
  for (const Node* node = head_.next; node != &tail_; node = node->next) {
    if (node->alive) values.push_back(node->value);
  }
  return values;
}

bool ListImpl::equals(const ListImpl& other) const {
  if (&other == this) return true;
  const std::vector<Value> theirs = other.getValues();  // under their lock only
  Lock lock(mutex_);
  if (theirs.size() != size_) return false;
  auto it = theirs.begin();
  for (const Node* node = head_.next; node != &tail_; node = node->next) {
    if (!node->alive) continue;
    if (node->value.getType() != it->getType()) return false;
    if (!node->value.isNull() && node->value != *it) return false;
    ++it;
  }
  return true;
}

// ---- Replica changes ----------------------------------------------------------------

bool ListImpl::hasTimestamp(const Timestamp& timestamp) const {
  auto it = index_.lower_bound(HashKey(timestamp, INT32_MIN));
  return it != index_.end() && it->first.getTimestamp().compareTo(timestamp) == 0;
}

ListImpl::Node* ListImpl::linkAfter(Node* p, const HashKey& key, const Value& value) {
  auto node = std::make_unique<Node>(key, value);
  // New keys mostly come after every other (appends, fresh timestamps), so
  // the end is the hint.
  const std::size_t before = index_.size();
  index_.emplace_hint(index_.end(), key, node.get());
  if (index_.size() == before) {
    // Callers rule this out (received duplicates are refused first, unstored
    // writes take fresh timestamps); never link a second node under a key.
    Log::error("[{}] {} cannot link element {}: its key is taken", getClientNum(), getKey(),
               key.toString());
    return nullptr;
  }
  Node* linked = node.release();
  linked->prev = p;
  linked->next = p->next;
  p->next->prev = linked;
  p->next = linked;
  positions_.insertAfter(p == &head_ ? nullptr : p, linked, true);
  ++nodeCount_;
  ++size_;
  contentSize_ += linked->value.size();
  return linked;
}

void ListImpl::linkRun(Node* p, const Timestamp& timestamp, const std::list<Value>& values) {
  std::int32_t offset = 0;
  for (const Value& value : values) {
    Node* linked = linkAfter(p, HashKey(timestamp, offset++), value);
    if (linked) p = linked;
  }
}

ListImpl::Node* ListImpl::pushImpl(Node* anchor, const Value& value, const Timestamp& timestamp) {
  return linkAfter(anchor, HashKey(timestamp), value);
}

void ListImpl::kill(Node* node, const Timestamp& timestamp) {
  node->mtime = timestamp;
  node->alive = false;
  positions_.setLive(node, false);
  --size_;
  contentSize_ -= node->value.size();
}

ListImpl::Node* ListImpl::insertionPoint(Node* anchor, const Timestamp& timestamp) const {
  // The tail's minimal key ends the walk; tombstones are passed like live
  // nodes and offsets are not compared.
  Node* p = anchor;
  while (timestamp.compareTo(p->next->key.getTimestamp()) < 0) p = p->next;
  return p;
}

// ---- Local writes -------------------------------------------------------------------

bool ListImpl::fits(long long added, Datatype::ErrorCode& code) const {
  if (contentSize_ + added > static_cast<long long>(Config::getMaxDatatypeSize())) {
    code = Datatype::DATATYPE_SIZE_EXCEEDED;
    return false;
  }
  return true;
}

Timestamp ListImpl::keyTimestamp(const TaskLock& lock, const Timestamp& next) {
  if (lock.isStored()) return next;
  // Not stored: the operation id did not advance, so `next` may already
  // name an element of an earlier unstored write. Take a fresh one.
  Timestamp candidate = next;
  if (lastUnstoredTimestamp_.compareTo(candidate) >= 0) {
    candidate = following(lastUnstoredTimestamp_);
  }
  while (hasTimestamp(candidate)) candidate = following(candidate);
  lastUnstoredTimestamp_ = candidate;
  return candidate;
}

void ListImpl::insert(int index, const Value& value, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (!fits(value.size(), code)) return;
  if (index < 0 || static_cast<std::uint64_t>(index) > size_) {
    code = Datatype::INVALID_ARGUMENT;
    return;
  }
  Node* anchor = index == 0 ? &head_ : liveAt(static_cast<std::uint64_t>(index) - 1);
  const Timestamp next = getNextTimestamp();
  code = store<OperationListAdd>(lock, anchor->key, value, next);
  if (code != Datatype::OK) return;
  pushImpl(anchor, value, keyTimestamp(lock, next));
}

void ListImpl::pushFront(const Value& value, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (!fits(value.size(), code)) return;
  const Timestamp next = getNextTimestamp();
  code = store<OperationListAdd>(lock, head_.key, value, next);
  if (code != Datatype::OK) return;
  const Timestamp timestamp = keyTimestamp(lock, next);
  Log::trace("[{}] {} pushFront ({}/{}). size({}), CP({})", getClientNum(), getKey(),
             timestamp.getEpochLamport(), timestamp.getClientNum(), index_.size(), getCheckPoint());
  pushImpl(&head_, value, timestamp);
}

void ListImpl::pushBack(const Value& value, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (!fits(value.size(), code)) return;
  Node* anchor = lastLiveOrHead();
  const Timestamp next = getNextTimestamp();
  code = store<OperationListAdd>(lock, anchor->key, value, next);
  if (code != Datatype::OK) return;
  const Timestamp timestamp = keyTimestamp(lock, next);
  if (logger::isAllowed(logger::kTrace)) {
    Log::trace("[{}] {} pushBack ({}/{}) -> ({}/{}). size({}), CP({})", getClientNum(), getKey(),
               anchor->key.getTimestamp().getEpochLamport(),
               anchor->key.getTimestamp().getClientNum(), timestamp.getEpochLamport(),
               timestamp.getClientNum(), index_.size(), getCheckPoint());
  }
  pushImpl(anchor, value, timestamp);
}

void ListImpl::pushAll(const std::list<Value>& values, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  Node* anchor = lastLiveOrHead();
  long long added = 0;
  for (const Value& value : values) added += value.size();
  if (!fits(added, code)) return;
  const Timestamp next = getNextTimestamp();
  code = store<OperationListAdds>(lock, anchor->key, values, next);
  if (code != Datatype::OK || values.empty()) return;
  linkRun(anchor, keyTimestamp(lock, next), values);
}

Value ListImpl::popFront(Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  Node* target = size_ ? liveAt(0) : nullptr;
  if (!target) return Value();
  const Timestamp timestamp = getNextTimestamp();
  code = store<OperationListRemove>(lock, target->key, timestamp);
  if (code != Datatype::OK) return Value();
  Log::trace("[{}] {} popFront ({}/{}). size({})", getClientNum(), getKey(),
             timestamp.getEpochLamport(), timestamp.getClientNum(), index_.size());
  kill(target, timestamp);
  return target->value;
}

Value ListImpl::popBack(Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  Node* target = size_ ? liveAt(size_ - 1) : nullptr;
  if (!target) return Value();
  const Timestamp timestamp = getNextTimestamp();
  code = store<OperationListRemove>(lock, target->key, timestamp);
  if (code != Datatype::OK) return Value();
  Log::debug("[{}] {} popBack ({}/{}). size({})", getClientNum(), getKey(),
             timestamp.getEpochLamport(), timestamp.getClientNum(), index_.size());
  kill(target, timestamp);
  return target->value;
}

void ListImpl::removeTargets(const std::vector<Node*>& targets, const Timestamp& timestamp) {
  for (Node* target : targets) kill(target, timestamp);
}

template <typename Wanted>
void ListImpl::removeLiveWhere(TaskLock& lock, Wanted wanted, Datatype::ErrorCode& code) {
  std::vector<Node*> targets;
  std::list<HashKey> keys;
  for (Node* node = head_.next; node != &tail_; node = node->next) {
    if (node->alive && wanted(node->value)) {
      targets.push_back(node);
      keys.push_back(node->key);
    }
  }
  if (targets.empty()) return;
  const Timestamp timestamp = getNextTimestamp();
  code = store<OperationListRemoves>(lock, std::move(keys), timestamp);
  if (code == Datatype::OK) removeTargets(targets, timestamp);
}

void ListImpl::popAll(const std::list<Value>& values, Datatype::ErrorCode& code) {
  const std::set<Value, Value::Comparator> wanted(values.begin(), values.end());
  TaskLock lock(*this);
  removeLiveWhere(
      lock, [&wanted](const Value& value) { return wanted.count(value) > 0; }, code);
}

void ListImpl::clear(Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  removeLiveWhere(
      lock, [](const Value&) { return true; }, code);
}

// ---- Received operations ------------------------------------------------------------

bool ListImpl::addRemote(const HashKey& anchor, const Timestamp& timestamp, const Value& value) {
  Lock lock(mutex_);
  auto it = index_.find(anchor);
  if (it == index_.end()) {
    Log::warn("[{}] {} ignores an insertion {} anchored at unknown element {}", getClientNum(),
              getKey(), HashKey(timestamp).toString(), anchor.toString());
    return false;
  }
  if (hasTimestamp(timestamp)) {
    Log::warn("[{}] {} ignores an insertion whose key {} is already taken", getClientNum(),
              getKey(), HashKey(timestamp).toString());
    return false;
  }
  Node* p = insertionPoint(it->second, timestamp);
  Node* linked = linkAfter(p, HashKey(timestamp), value);
  if (linked && logger::isAllowed(logger::kTrace)) {
    Log::trace("[{}] {} addRemote ({}/{}) -> ({}/{}). size({})", getClientNum(), getKey(),
               p->key.getTimestamp().getEpochLamport(), p->key.getTimestamp().getClientNum(),
               timestamp.getEpochLamport(), timestamp.getClientNum(), index_.size());
  }
  return linked != nullptr;
}

bool ListImpl::addRemote(const HashKey& anchor, const Timestamp& timestamp,
                         const std::list<Value>& values) {
  Lock lock(mutex_);
  auto it = index_.find(anchor);
  if (it == index_.end()) {
    Log::warn("[{}] {} ignores {} insertions {} anchored at unknown element {}", getClientNum(),
              getKey(), values.size(), HashKey(timestamp).toString(), anchor.toString());
    return false;
  }
  if (values.empty()) return false;
  if (hasTimestamp(timestamp)) {
    Log::warn("[{}] {} ignores insertions whose key {} is already taken", getClientNum(), getKey(),
              HashKey(timestamp).toString());
    return false;
  }
  linkRun(insertionPoint(it->second, timestamp), timestamp, values);
  return true;
}

bool ListImpl::removeRemoteImpl(const HashKey& target, const Timestamp& timestamp) {
  Lock lock(mutex_);
  auto it = index_.find(target);
  if (it == index_.end() || it->second == &head_) {
    Log::debug("[{}] {} ignores a removal of unknown element {}", getClientNum(), getKey(),
               target.toString());
    return false;
  }
  Node* node = it->second;
  if (node->alive) {
    kill(node, timestamp);
    return true;
  }
  // A repeated or concurrent removal leaves the later removal time.
  if (olderThan(node->mtime, timestamp)) node->mtime = timestamp;
  return false;
}

std::size_t ListImpl::removeRemote(const std::list<HashKey>& targets, const Timestamp& timestamp) {
  Lock lock(mutex_);
  const bool tracing = logger::isAllowed(logger::kTrace);
  std::size_t removed = 0;
  std::string text;
  for (const HashKey& target : targets) {
    if (!removeRemoteImpl(target, timestamp)) continue;
    ++removed;
    if (!tracing) continue;
    text += fmt::format("({}/{}) ", target.getTimestamp().getEpochLamport(),
                        target.getTimestamp().getClientNum());
    if (removed % 100 == 0) text += fmt::format("\n[{}] ", getClientNum());
  }
  if (removed > 0 && tracing) {
    Log::trace("[{}] {} removed {} elements at CP({}). {}", getClientNum(), getKey(), removed,
               getCheckPoint(), text);
  }
  return removed;
}

bool ListImpl::setRemote(const HashKey& target, const Timestamp& timestamp, const Value& value) {
  Lock lock(mutex_);
  auto it = index_.find(target);
  if (it == index_.end() || it->second == &head_) {
    Log::debug("[{}] {} ignores a set of unknown element {}", getClientNum(), getKey(),
               target.toString());
    return false;
  }
  Node* node = it->second;
  if (!node->alive || !olderThan(node->mtime, timestamp)) return false;
  contentSize_ += value.size() - node->value.size();
  node->value = value;
  node->mtime = timestamp;
  return true;
}

// ---- Snapshot -----------------------------------------------------------------------

std::vector<char> ListImpl::doPackSnapshot() const {
  Lock lock(mutex_);
  Packer packer;
  packer.writeInt(static_cast<std::int32_t>(size_));
  packer.writeInt(static_cast<std::int32_t>(nodeCount_));
  for (const Node* node = head_.next; node != &tail_; node = node->next) {
    packer.writeData(node->getMetaBytes());
    if (node->alive) node->value.encode(packer);
  }
  return packer.finish();
}

void ListImpl::setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam*, bool) {
  // Decode everything first: damaged bytes leave the replica as it was.
  Unpacker unpacker(snapshot);
  const std::int32_t writtenLive = unpacker.readInt();
  const std::int32_t count = unpacker.readInt();
  std::vector<std::unique_ptr<Node>> nodes;
  std::map<HashKey, Node*> index;
  index.emplace(HashKey(), nullptr);  // the head's key
  std::uint64_t live = 0;
  std::int64_t content = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    std::unique_ptr<Node> node = Node::constructByMetaBytes(unpacker.readData(), nullptr, nullptr);
    if (node->alive) {
      node->value = Value::decode(unpacker);
      ++live;
      content += node->value.size();
    }
    if (!index.emplace(node->key, node.get()).second) {
      throw DecodingException("list snapshot holds one element key twice");
    }
    nodes.push_back(std::move(node));
  }
  if (unpacker.hasMore()) throw DecodingException("list snapshot has bytes after its last node");

  Lock lock(mutex_);
  if (writtenLive != static_cast<std::int32_t>(live)) {
    Log::warn("[{}] {} restores a snapshot whose live count {} disagrees with its {} live nodes",
              getClientNum(), getKey(), writtenLive, live);
  }
  freeNodes();
  index.erase(HashKey());
  index_.merge(index);
  Node* p = &head_;
  for (std::unique_ptr<Node>& owned : nodes) {
    Node* node = owned.release();
    node->prev = p;
    node->next = &tail_;
    p->next = node;
    tail_.prev = node;
    p = node;
  }
  nodeCount_ = nodes.size();
  size_ = live;
  contentSize_ = content;
  rebuildPositions();
}

void ListImpl::rebuildPositions() {
  std::vector<ListPositionTree::Entry*> entries;
  std::vector<bool> live;
  entries.reserve(nodeCount_);
  live.reserve(nodeCount_);
  for (Node* node = head_.next; node != &tail_; node = node->next) {
    entries.push_back(node);
    live.push_back(node->alive);
  }
  positions_.rebuild(entries, live);
}

// ---- Compaction and text ------------------------------------------------------------

void ListImpl::performCompaction(short epoch, BaseUpdateParam*) {
  Lock lock(mutex_);
  Log::debug("{} performs compaction", getKey());
  bool freed = false;
  Node* node = head_.next;
  while (node != &tail_) {
    Node* next = node->next;
    if (!node->alive && (node->mtime.isNull() || node->mtime.getEpoch() <= epoch)) {
      node->prev->next = next;
      next->prev = node->prev;
      auto it = index_.find(node->key);
      if (it != index_.end() && it->second == node) index_.erase(it);
      delete node;
      --nodeCount_;
      freed = true;
    }
    node = next;
  }
  if (freed) rebuildPositions();
}

std::string ListImpl::doToString(const char* indent, bool verbose) const {
  Lock lock(mutex_);
  std::string text = fmt::format("Size : {}", size_);
  if (!verbose) return text;
  const char* in = indent ? indent : "";
  text += fmt::format("\n{}Entries : [", in);
  for (const Node* node = head_.next; node != &tail_; node = node->next) {
    if (node->alive) text += fmt::format("{}\t[{}]\n", in, node->value.toString());
  }
  text += fmt::format("{}]", in);
  return text;
}

// ---- Inspection ---------------------------------------------------------------------

std::size_t ListImpl::getIndexSize() const {
  Lock lock(mutex_);
  return index_.size();
}

std::uint64_t ListImpl::getNodeCount() const {
  Lock lock(mutex_);
  return nodeCount_;
}

std::vector<HashKey> ListImpl::getKeys() const {
  Lock lock(mutex_);
  std::vector<HashKey> keys;
  for (const Node* node = head_.next; node != &tail_; node = node->next) keys.push_back(node->key);
  return keys;
}

bool ListImpl::inspect(const HashKey& key, Timestamp& mtime, bool& alive) const {
  Lock lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  mtime = it->second->mtime;
  alive = it->second->alive;
  return true;
}

bool ListImpl::checkIntegrity() const {
  Lock lock(mutex_);
  if (head_.prev || tail_.next || head_.alive || tail_.alive) return false;
  std::vector<const ListPositionTree::Entry*> chain;
  std::uint64_t live = 0;
  std::int64_t content = 0;
  const Node* prev = &head_;
  for (const Node* node = head_.next; node != &tail_; prev = node, node = node->next) {
    if (!node || node->prev != prev || chain.size() > nodeCount_) return false;
    auto it = index_.find(node->key);
    if (it == index_.end() || it->second != node) return false;
    if (node->alive != node->liveSelf) return false;
    if (node->alive) {
      ++live;
      content += node->value.size();
    }
    chain.push_back(node);
  }
  if (tail_.prev != prev) return false;
  auto head = index_.find(HashKey());
  if (head == index_.end() || head->second != &head_) return false;
  return chain.size() == nodeCount_ && index_.size() == nodeCount_ + 1 && live == size_ &&
         content == contentSize_ && positions_.check(chain);
}

}  // namespace tesslet
