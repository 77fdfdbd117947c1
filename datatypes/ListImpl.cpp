// ListImpl: the list replica (node pool, key index, chain, position tree),
// its local writes through the engine's write path, received operations,
// snapshot bytes, compaction and text form; and the registrars of the five
// list operations.
#include "datatypes/ListImpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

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

// Constructing these objects during static initialization performs the registration; they hold
// nothing that later code in this file reads.
const OperationRegisterer<OperationListAdd> listAddRegisterer;
const OperationRegisterer<OperationListRemove> listRemoveRegisterer;
const OperationRegisterer<OperationListSet> listSetRegisterer;
const OperationRegisterer<OperationListAdds> listAddsRegisterer;
const OperationRegisterer<OperationListRemoves> listRemovesRegisterer;

// The timestamp right after t (Lamport counter + 1 within the epoch).
Timestamp following(const Timestamp& t) {
  // The Lamport counter sits in the low bits, so adding 1 to the whole number advances it. The sum
  // is done unsigned because signed overflow is undefined.
  const auto bits = static_cast<std::uint64_t>(t.getEpochLamport()) + 1;
  return Timestamp(static_cast<long long>(bits), t.getClientNum());
}

// An older last change: a null mtime counts as older than every time.
bool olderThan(const Timestamp& mtime, const Timestamp& timestamp) {
  // Equal times do not count as older, so a set that arrives twice changes nothing the second
  // time.
  return mtime.isNull() || mtime.compareTo(timestamp) < 0;
}

}  // namespace

// ---- Node -------------------------------------------------------------------------

// An element's memory is mostly its node: keep the layout from growing.
static_assert(sizeof(ListImpl::Node) <= 56, "a list node grew past 56 bytes");

void ListImpl::Node::setKey(const HashKey& key) {
  keyEpochLamport = key.getTimestamp().getEpochLamport();
  keyClient = key.getTimestamp().getClientNum();
  keyOffset = key.getOffset();
}

void ListImpl::Node::setMtime(const Timestamp& time) {
  mtimeEpochLamport = time.getEpochLamport();
  mtimeClient = time.getClientNum();
}

// Packs the flags first, because they tell readMeta which optional fields follow the key's
// timestamp. A live node with offset 0 and a null mtime takes only the flags and one timestamp.
// The value is not part of these bytes; doPackSnapshot writes it separately.
std::vector<char> ListImpl::Node::getMetaBytes() const {
  std::int8_t flags = 0;
  if (alive) flags |= ALIVE;
  if (keyOffset != 0) flags |= HAS_OFFSET;
  if (!mtime().isNull()) flags |= HAS_MTIME;
  Packer packer;
  packer.writeByte(flags);
  packer.writeTimestamp(keyTimestamp());
  if (flags & HAS_OFFSET) packer.writeInt(keyOffset);
  if (flags & HAS_MTIME) packer.writeTimestamp(mtime());
  return packer.finish();
}

// Reads the fields in the order getMetaBytes writes them; an absent offset becomes 0 and an absent
// mtime becomes null. The node is changed only after all bytes have been decoded and checked. Its
// value is reset, so for a live node the caller must decode the value next.
void ListImpl::Node::readMeta(const char* bytes, std::size_t size) {
  Unpacker unpacker(bytes, size);
  const std::int8_t flags = unpacker.readByte();
  const Timestamp timestamp = unpacker.readTimestamp();
  const std::int32_t offset = (flags & HAS_OFFSET) ? unpacker.readInt() : 0;
  const Timestamp removed =
      (flags & HAS_MTIME) ? unpacker.readTimestamp() : Timestamp::nullTimestamp();
  if (unpacker.hasMore()) throw DecodingException("list node meta has bytes after its fields");
  setKey(HashKey(timestamp, offset));
  setMtime(removed);
  alive = (flags & ALIVE) != 0;
  value = Value();
}

std::unique_ptr<ListImpl::Node> ListImpl::Node::constructByMetaBytes(
    const std::vector<char>& meta) {
  auto node = std::make_unique<Node>();
  node->readMeta(meta.data(), meta.size());
  return node;
}

// ---- Pool and key index ---------------------------------------------------------------

ListImpl::Pool::Pool() : slots_(16, Slot{kHead, 0}) {
  // The head and the tail must be the first two allocations, so that their ids equal kHead and
  // kTail. Neither is entered in the key index. An id of kHead marks a free slot there, which
  // works because the head itself is not stored in a slot.
  const Id head = allocate();
  const Id tail = allocate();
  node(head).next = tail;
  node(tail).prev = head;
}

// Hands out the next id and adds a chunk when the current ones are full. With a first chunk of F
// nodes the capacity goes F, 2F, 4F and so on, until chunks reach their full size and stay at it.
// Chunks are not moved when another is added, so a Node reference stays valid across later
// allocations.
ListImpl::Id ListImpl::Pool::allocate() {
  if (used_ == capacity_) {
    Id size = Id{1} << kFirstBits;
    if (used_ >= size) size = used_ < (Id{1} << kChunkBits) ? used_ : (Id{1} << kChunkBits);
    // Ids are 32-bit and kMissing is never handed out.
    if (used_ > kMissing - size) throw std::length_error("list node pool is full");
    chunks_.push_back(std::make_unique<Node[]>(size));
    capacity_ += size;
  }
  // links_ runs parallel to the nodes, one entry per id, so releaseLast has to shrink it as well.
  links_.emplace_back();
  return used_++;
}

// Undoes only the newest allocate(), and only while that node is not in the key index, since no
// slot is cleared here. The node is reset so that the next allocation of this id starts from a
// default one.
void ListImpl::Pool::releaseLast() {
  --used_;
  node(used_) = Node();
  links_.pop_back();
}

// Prepares the key index for this many more nodes, keeping it at most half full. With 16 slots and
// nothing indexed, 9 nodes need 18 and the table grows to 32. Node chunks are still allocated on
// demand.
void ListImpl::Pool::reserve(std::size_t nodes) {
  links_.reserve(links_.size() + nodes);
  while ((indexed_ + nodes) * 2 > slots_.size()) grow();
}

std::uint64_t ListImpl::Pool::processSeed() {
  // Drawn once, on first use, and then fixed for the life of the process; the function-local
  // static makes that first use thread-safe.
  static const std::uint64_t seed = std::random_device()() * 0x9e3779b97f4a7c15ull + 1;
  return seed;
}

ListImpl::Id ListImpl::Pool::find(long long epochLamport, std::int32_t client,
                                  std::int32_t offset) const {
  // The minimal key means the head, which has no slot. This is how an insertion at the front finds
  // its anchor.
  if (epochLamport == INT64_MIN && client == INT32_MIN && offset == 0) return kHead;
  const std::uint32_t hash = hashOf(epochLamport, client, offset);
  const std::size_t mask = slots_.size() - 1;
  // Linear probing from the hash's home slot. A free slot proves that the key is absent, because
  // slots are not freed one by one; the table stays at most half full, so the loop meets one. The
  // stored hash is compared first to avoid reading nodes that cannot match.
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.id == kHead) return kMissing;
    if (slot.hash != hash) continue;
    const Node& n = node(slot.id);
    if (n.keyEpochLamport == epochLamport && n.keyClient == client && n.keyOffset == offset) {
      return slot.id;
    }
  }
}

// Doubles the table, which keeps its size a power of two as the masks require. Slots are placed
// again by their stored hash alone; no keys are compared, since those already in the table are
// distinct.
void ListImpl::Pool::grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{kHead, 0});
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.id == kHead) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].id != kHead) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

// Enters the node under the key it already carries, so setKey or readMeta must come first. Returns
// false, with no slot taken, for the head's key or a key that another node holds.
bool ListImpl::Pool::index(Id id) {
  const Node& n = node(id);
  if (n.keyEpochLamport == INT64_MIN && n.keyClient == INT32_MIN && n.keyOffset == 0) {
    return false;  // the head's key
  }
  // Growing comes before probing because it moves the slots. With 8 of 16 slots in use, a ninth
  // key would need 18, so the table goes to 32 first.
  if ((indexed_ + 1) * 2 > slots_.size()) grow();
  const std::uint32_t hash = hashOf(n.keyEpochLamport, n.keyClient, n.keyOffset);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  for (; slots_[at].id != kHead; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.hash != hash) continue;
    const Node& other = node(slot.id);
    if (other.keyEpochLamport == n.keyEpochLamport && other.keyClient == n.keyClient &&
        other.keyOffset == n.keyOffset) {
      return false;
    }
  }
  slots_[at] = Slot{id, hash};
  ++indexed_;
  return true;
}

// ---- Construction -------------------------------------------------------------------

ListImpl::ListImpl(const std::string& key, Datatype* publicHandle)
    : DatatypeImpl(key, publicHandle) {}

ListImpl::~ListImpl() = default;

// Collects the timestamps of runs that have lost their element with offset 0 but still hold later
// ones. hasTimestamp looks up offset 0 only, so without this record a run whose first element was
// compacted away would be accepted a second time. It must run after each replacement of the pool,
// once the new chain is complete.
void ListImpl::findHeadlessRuns() {
  headlessRuns_.clear();
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    const Node& n = node(id);
    if (n.keyOffset != 0 && pool_.find(n.keyEpochLamport, n.keyClient, 0) == kMissing) {
      headlessRuns_.emplace(n.keyEpochLamport, n.keyClient);
    }
  }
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
  // This can go below zero: the size limit is checked for local insertions, while received ones
  // and snapshots are applied without it.
  return static_cast<std::int64_t>(Config::getMaxDatatypeSize()) - contentSize_;
}

// Turns a zero-based position among live nodes into an id; tombstones are not counted. The tree's
// "none" is the head's id, so it is translated to kMissing to keep callers from mistaking it for a
// node.
ListImpl::Id ListImpl::liveAt(std::uint64_t position) const {
  const Id id = positions_.select(position);
  return id == ListPositionTree<PoolView>::kNone ? kMissing : id;
}

ListImpl::Id ListImpl::lastLiveOrHead() const {
  // With no live node the anchor is the head, even if tombstones remain in the chain.
  if (size_ == 0) return kHead;
  // Usually the last node itself: a short walk back beats a descent.
  Id id = node(kTail).prev;
  // Gives up after eight nodes, so a long tail of tombstones costs a few steps before the position
  // tree takes over.
  for (int steps = 0; steps < 8 && id != kHead; ++steps, id = node(id).prev) {
    if (node(id).alive) return id;
  }
  return liveAt(size_ - 1);
}

Value ListImpl::front() const {
  Lock lock(mutex_);
  const Id id = size_ ? liveAt(0) : kMissing;
  return id != kMissing ? node(id).value : Value();
}

Value ListImpl::back() const {
  Lock lock(mutex_);
  const Id id = size_ ? liveAt(size_ - 1) : kMissing;
  return id != kMissing ? node(id).value : Value();
}

Value ListImpl::get(int index) const {
  Lock lock(mutex_);
  // An index outside the live elements is logged and answered with a default Value, not an
  // exception.
  if (index < 0 || static_cast<std::uint64_t>(index) >= size_) {
    Log::warn("[{}] {} does not have item at {}, size of List is {}", getClientNum(), getKey(),
              index, size_);
    return Value();
  }
  const Id id = liveAt(static_cast<std::uint64_t>(index));
  return id != kMissing ? node(id).value : Value();
}

void ListImpl::forEach(const std::function<void(const Value&)>& fn) const {
  // The function may write to this datatype: the gate comes first.
  ChangeLock lock(*this);
  if (!fn) return;
  // Nodes are not freed or renumbered by anything fn can do here, so the
  // ids stay valid even when fn writes to this list.
  std::vector<Id> live;
  // The ids are collected before the first call, so elements that fn inserts are not visited. One
  // that fn removes is still passed, because a removed node keeps its value.
  live.reserve(size_);
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    if (node(id).alive) live.push_back(id);
  }
  for (const Id id : live) fn(node(id).value);
}

bool ListImpl::contains(const Value& value) const {
  Lock lock(mutex_);
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    if (node(id).alive && node(id).value == value) return true;
  }
  return false;
}

bool ListImpl::containsAll(const std::list<Value>& values) const {
  // Duplicates collapse in the set, so two equal values are satisfied by one live element. An
  // empty request gives true.
  std::set<Value, Value::Comparator> missing(values.begin(), values.end());
  Lock lock(mutex_);
  for (Id id = node(kHead).next; id != kTail && !missing.empty(); id = node(id).next) {
    if (node(id).alive) missing.erase(node(id).value);
  }
  return missing.empty();
}

std::vector<Value> ListImpl::getValues() const {
  Lock lock(mutex_);
  std::vector<Value> values;
  values.reserve(size_);
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    if (node(id).alive) values.push_back(node(id).value);
  }
  return values;
}

bool ListImpl::equals(const ListImpl& other) const {
  if (&other == this) return true;
  // Copying the other list first means this function does not hold both locks at once; otherwise
  // a.equals(b) and b.equals(a) on two threads could block each other.
  const std::vector<Value> theirs = other.getValues();  // under their lock only
  Lock lock(mutex_);
  // Equal counts also keep the iterator in range, since the loop advances it once for each live
  // node.
  if (theirs.size() != size_) return false;
  auto it = theirs.begin();
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    const Node& n = node(id);
    if (!n.alive) continue;
    if (n.value.getType() != it->getType()) return false;
    // The types already match here, so two nulls count as equal without comparing values.
    if (!n.value.isNull() && n.value != *it) return false;
    ++it;
  }
  return true;
}

// ---- Replica changes ----------------------------------------------------------------

bool ListImpl::hasTimestamp(const Timestamp& timestamp) const {
  const long long epochLamport = timestamp.getEpochLamport();
  const std::int32_t client = timestamp.getClientNum();
  // Offset 0 stands for the whole run, as a run's elements share one timestamp. Runs that no
  // longer have that element are found in headlessRuns_.
  if (pool_.find(epochLamport, client, 0) != kMissing) return true;
  return !headlessRuns_.empty() && headlessRuns_.count({epochLamport, client}) > 0;
}

// Allocates a node and reserves its key, but does not put it in the chain. index() reads the key
// from the node, hence the order. If the key is taken the node is given back, so a refusal leaves
// no unused id behind.
ListImpl::Id ListImpl::claim(const HashKey& key) {
  const Id id = pool_.allocate();
  node(id).setKey(key);
  if (pool_.index(id)) return id;
  pool_.releaseLast();
  return kMissing;
}

// Puts a claimed node into the chain right after p and counts it as live. p may be the head or a
// tombstone. The old successor is read from before.next, so that field is overwritten last.
void ListImpl::link(Id p, Id id, const Value& value) {
  Node& linked = node(id);
  linked.alive = true;
  linked.value = value;
  Node& before = node(p);
  linked.prev = p;
  linked.next = before.next;
  node(before.next).prev = id;
  before.next = id;
  // The head's id is the tree's "none": after the head means at the front.
  positions_.insertAfter(p, id);
  lastLinked_ = id;
  ++nodeCount_;
  ++size_;
  contentSize_ += linked.value.size();
}

// Tries the most recently linked node before the index, which saves a lookup when insertions
// arrive one behind the other. The full key is compared, so a wrong guess only falls through to
// find().
ListImpl::Id ListImpl::findAnchor(const HashKey& key) const {
  if (lastLinked_ != kMissing) {
    const Node& last = node(lastLinked_);
    if (last.keyEpochLamport == key.getTimestamp().getEpochLamport() &&
        last.keyClient == key.getTimestamp().getClientNum() && last.keyOffset == key.getOffset()) {
      return lastLinked_;
    }
  }
  return pool_.find(key);
}

ListImpl::Id ListImpl::linkAfter(Id p, const HashKey& key, const Value& value) {
  const Id id = claim(key);
  if (id == kMissing) {
    // Callers rule this out (received duplicates are refused first, unstored
    // writes take fresh timestamps); never link a second node under a key.
    Log::error("[{}] {} cannot link element {}: its key is taken", getClientNum(), getKey(),
               key.toString());
    return kMissing;
  }
  link(p, id, value);
  return id;
}

// Links the values as one run: a, b, c at timestamp T become (T, 0), (T, 1), (T, 2), each behind
// the one before. The caller must have made sure that T is not in use.
void ListImpl::linkRun(Id p, const Timestamp& timestamp, const std::list<Value>& values) {
  std::int32_t offset = 0;
  for (const Value& value : values) {
    const Id linked = linkAfter(p, HashKey(timestamp, offset++), value);
    if (linked != kMissing) p = linked;
  }
}

// Turns a live node into a tombstone. It stays in the chain and the index because later operations
// may still name it as anchor or target. Call it only for a live node, or size_ and contentSize_
// are reduced twice.
void ListImpl::kill(Id id, const Timestamp& timestamp) {
  Node& n = node(id);
  // Set without comparing, even over a later set. With a set at time 5 and a removal at 4, either
  // order of arrival then leaves the mtime at 4.
  n.setMtime(timestamp);
  n.alive = false;
  positions_.liveChanged(id, false);
  --size_;
  // The value is kept in the node; popFront and popBack return it after this call.
  contentSize_ -= n.value.size();
}

// Passes every following node that is newer than the timestamp, so concurrent insertions at one
// anchor end up newest first on each replica. With nodes 9, 7 and 4 after the anchor, an insertion
// at 6 passes 9 and 7 and lands before 4.
ListImpl::Id ListImpl::insertionPoint(Id anchor, const Timestamp& timestamp) const {
  // The tail's minimal key ends the walk; tombstones are passed like live
  // nodes and offsets are not compared. Timestamp order is epochLamport as
  // a signed number (epoch in the signed top bits, Lamport counter below),
  // then the client number: compared here on the node's fields.
  const long long epochLamport = timestamp.getEpochLamport();
  const std::int32_t client = timestamp.getClientNum();
  Id p = anchor;
  for (;;) {
    const Node& next = node(node(p).next);
    const bool older = epochLamport < next.keyEpochLamport ||
                       (epochLamport == next.keyEpochLamport && client < next.keyClient);
    if (!older) return p;
    p = node(p).next;
  }
}

// ---- Local writes -------------------------------------------------------------------

bool ListImpl::fits(long long added, Datatype::ErrorCode& code) const {
  // Filling the limit exactly is allowed: with a limit of 100 and 90 in use, 10 more fit and 11 do
  // not. code is written only on refusal.
  if (contentSize_ + added > static_cast<long long>(Config::getMaxDatatypeSize())) {
    code = Datatype::DATATYPE_SIZE_EXCEEDED;
    return false;
  }
  return true;
}

// Picks the timestamp for the new element's key; call it after store() has returned OK. If an
// unstored write used counter 5 and next is 5 again, the candidate becomes 6, or 7 if 6 is already
// in the list.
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
  // An index equal to the size is valid and appends.
  if (index < 0 || static_cast<std::uint64_t>(index) > size_) {
    code = Datatype::INVALID_ARGUMENT;
    return;
  }
  // The anchor is the live element before the position: index 2 anchors at live element 1. The new
  // node goes directly behind it, ahead of any tombstones there.
  const Id anchor = index == 0 ? kHead : liveAt(static_cast<std::uint64_t>(index) - 1);
  const Timestamp next = getNextTimestamp();
  code = store<OperationListAdd>(lock, node(anchor).key(), value, next);
  // The operation is stored before the replica changes, so a failed store leaves the list
  // untouched.
  if (code != Datatype::OK) return;
  // Linked without insertionPoint, which gives the same place as long as the new timestamp is
  // later than that of the node behind the anchor.
  linkAfter(anchor, HashKey(keyTimestamp(lock, next)), value);
}

void ListImpl::pushFront(const Value& value, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (!fits(value.size(), code)) return;
  const Timestamp next = getNextTimestamp();
  // A default HashKey names the head, so other replicas resolve this anchor to the front of their
  // chain.
  code = store<OperationListAdd>(lock, HashKey(), value, next);
  if (code != Datatype::OK) return;
  const Timestamp timestamp = keyTimestamp(lock, next);
  Log::trace("[{}] {} pushFront ({}/{}). size({}), CP({})", getClientNum(), getKey(),
             timestamp.getEpochLamport(), timestamp.getClientNum(), pool_.indexed() + 1,
             getCheckPoint());
  linkAfter(kHead, HashKey(timestamp), value);
}

void ListImpl::pushBack(const Value& value, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  if (!fits(value.size(), code)) return;
  // The last live node is the anchor, so tombstones at the end of the chain come to stand behind
  // the new element.
  const Id anchor = lastLiveOrHead();
  const Timestamp next = getNextTimestamp();
  const HashKey anchorKey = node(anchor).key();
  code = store<OperationListAdd>(lock, anchorKey, value, next);
  if (code != Datatype::OK) return;
  const Timestamp timestamp = keyTimestamp(lock, next);
  if (logger::isAllowed(logger::kTrace)) {
    Log::trace("[{}] {} pushBack ({}/{}) -> ({}/{}). size({}), CP({})", getClientNum(), getKey(),
               anchorKey.getTimestamp().getEpochLamport(),
               anchorKey.getTimestamp().getClientNum(), timestamp.getEpochLamport(),
               timestamp.getClientNum(), pool_.indexed() + 1, getCheckPoint());
  }
  linkAfter(anchor, HashKey(timestamp), value);
}

void ListImpl::pushAll(const std::list<Value>& values, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  const Id anchor = lastLiveOrHead();
  long long added = 0;
  // The sum is checked as a whole, so either all values are added or none.
  for (const Value& value : values) added += value.size();
  if (!fits(added, code)) return;
  const Timestamp next = getNextTimestamp();
  code = store<OperationListAdds>(lock, node(anchor).key(), values, next);
  // An empty list of values still goes through store(), but links nothing.
  if (code != Datatype::OK || values.empty()) return;
  linkRun(anchor, keyTimestamp(lock, next), values);
}

Value ListImpl::popFront(Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  const Id target = size_ ? liveAt(0) : kMissing;
  // An empty list stores nothing and leaves code as the caller set it.
  if (target == kMissing) return Value();
  const Timestamp timestamp = getNextTimestamp();
  code = store<OperationListRemove>(lock, node(target).key(), timestamp);
  if (code != Datatype::OK) return Value();
  Log::trace("[{}] {} popFront ({}/{}). size({})", getClientNum(), getKey(),
             timestamp.getEpochLamport(), timestamp.getClientNum(), pool_.indexed() + 1);
  kill(target, timestamp);
  return node(target).value;
}

Value ListImpl::popBack(Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  const Id target = size_ ? liveAt(size_ - 1) : kMissing;
  // As in popFront, an empty list returns a default Value and does not write code.
  if (target == kMissing) return Value();
  const Timestamp timestamp = getNextTimestamp();
  code = store<OperationListRemove>(lock, node(target).key(), timestamp);
  if (code != Datatype::OK) return Value();
  Log::debug("[{}] {} popBack ({}/{}). size({})", getClientNum(), getKey(),
             timestamp.getEpochLamport(), timestamp.getClientNum(), pool_.indexed() + 1);
  kill(target, timestamp);
  return node(target).value;
}

// Removes all matching live elements with one operation and one timestamp. Targets are gathered
// first and killed only after the store succeeds, so a failure removes none of them. With no match
// nothing is stored and code is left alone.
template <typename Wanted>
void ListImpl::removeLiveWhere(TaskLock& lock, Wanted wanted, Datatype::ErrorCode& code) {
  std::vector<Id> targets;
  std::list<HashKey> keys;
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    const Node& n = node(id);
    if (n.alive && wanted(n.value)) {
      targets.push_back(id);
      keys.push_back(n.key());
    }
  }
  if (targets.empty()) return;
  const Timestamp timestamp = getNextTimestamp();
  code = store<OperationListRemoves>(lock, std::move(keys), timestamp);
  if (code != Datatype::OK) return;
  for (const Id target : targets) kill(target, timestamp);
}

void ListImpl::popAll(const std::list<Value>& values, Datatype::ErrorCode& code) {
  // Every live element equal to a listed value goes, not one per entry: popAll with a on a, b, a
  // leaves b.
  const std::set<Value, Value::Comparator> wanted(values.begin(), values.end());
  TaskLock lock(*this);
  removeLiveWhere(
      lock, [&wanted](const Value& value) { return wanted.count(value) > 0; }, code);
}

void ListImpl::clear(Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  // Clearing leaves tombstones, so the node count does not fall until a compaction drops them.
  removeLiveWhere(
      lock, [](const Value&) { return true; }, code);
}

// ---- Received operations ------------------------------------------------------------

bool ListImpl::addRemote(const HashKey& anchor, const Timestamp& timestamp, const Value& value) {
  Lock lock(mutex_);
  // The anchor may be a tombstone; only one missing from the index, such as a node already
  // compacted away, is refused.
  const Id at = findAnchor(anchor);
  if (at == kMissing) {
    Log::warn("[{}] {} ignores an insertion {} anchored at unknown element {}", getClientNum(),
              getKey(), HashKey(timestamp).toString(), anchor.toString());
    return false;
  }
  // The element's own key is claimed at once: taken means a duplicate.
  const bool headless =
      !headlessRuns_.empty() &&
      headlessRuns_.count({timestamp.getEpochLamport(), timestamp.getClientNum()}) > 0;
  // A headless run must be tested separately, because claim() would find offset 0 free and accept
  // the duplicate.
  const Id id = headless ? kMissing : claim(HashKey(timestamp));
  if (id == kMissing) {
    Log::warn("[{}] {} ignores an insertion whose key {} is already taken", getClientNum(),
              getKey(), HashKey(timestamp).toString());
    return false;
  }
  const Id p = insertionPoint(at, timestamp);
  link(p, id, value);
  if (logger::isAllowed(logger::kTrace)) {
    Log::trace("[{}] {} addRemote ({}/{}) -> ({}/{}). size({})", getClientNum(), getKey(),
               node(p).keyEpochLamport, node(p).keyClient, timestamp.getEpochLamport(),
               timestamp.getClientNum(), pool_.indexed() + 1);
  }
  return true;
}

bool ListImpl::addRemote(const HashKey& anchor, const Timestamp& timestamp,
                         const std::list<Value>& values) {
  Lock lock(mutex_);
  const Id at = findAnchor(anchor);
  if (at == kMissing) {
    Log::warn("[{}] {} ignores {} insertions {} anchored at unknown element {}", getClientNum(),
              getKey(), values.size(), HashKey(timestamp).toString(), anchor.toString());
    return false;
  }
  if (values.empty()) return false;
  // One test covers the whole run, so linkRun can then link its elements without meeting a taken
  // key.
  if (hasTimestamp(timestamp)) {
    Log::warn("[{}] {} ignores insertions whose key {} is already taken", getClientNum(), getKey(),
              HashKey(timestamp).toString());
    return false;
  }
  // The place is searched once, for the first element; the rest follow it directly and keep the
  // run together.
  linkRun(insertionPoint(at, timestamp), timestamp, values);
  return true;
}

bool ListImpl::removeRemoteImpl(const HashKey& target, const Timestamp& timestamp) {
  // removeRemote calls this with the lock already held, so the mutex has to be recursive.
  Lock lock(mutex_);
  const Id id = pool_.find(target);
  // The minimal key finds the head, which is not an element and must not be killed.
  if (id == kMissing || id == kHead) {
    Log::debug("[{}] {} ignores a removal of unknown element {}", getClientNum(), getKey(),
               target.toString());
    return false;
  }
  Node& n = node(id);
  if (n.alive) {
    kill(id, timestamp);
    return true;
  }
  // A repeated or concurrent removal leaves the later removal time.
  if (olderThan(n.mtime(), timestamp)) n.setMtime(timestamp);
  return false;
}

std::size_t ListImpl::removeRemote(const std::list<HashKey>& targets, const Timestamp& timestamp) {
  Lock lock(mutex_);
  const bool tracing = logger::isAllowed(logger::kTrace);
  std::size_t removed = 0;
  std::string text;
  for (const HashKey& target : targets) {
    // Only elements that were live until now are counted; repeated removals and unknown targets
    // are skipped.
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
  const Id id = pool_.find(target);
  if (id == kMissing || id == kHead) {
    Log::debug("[{}] {} ignores a set of unknown element {}", getClientNum(), getKey(),
               target.toString());
    return false;
  }
  Node& n = node(id);
  // The latest set wins, and a removed element is not revived: after a set at 5, one at 3 is
  // ignored.
  if (!n.alive || !olderThan(n.mtime(), timestamp)) return false;
  // Has to come before the assignment, while the old value's size can still be read.
  contentSize_ += value.size() - n.value.size();
  n.value = value;
  n.setMtime(timestamp);
  return true;
}

// ---- Snapshot -----------------------------------------------------------------------

std::vector<char> ListImpl::doPackSnapshot() const {
  Lock lock(mutex_);
  Packer packer;
  packer.writeInt(static_cast<std::int32_t>(size_));
  packer.writeInt(static_cast<std::int32_t>(nodeCount_));
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    const Node& n = node(id);
    packer.writeData(n.getMetaBytes());
    if (n.alive) n.value.encode(packer);
  }
  return packer.finish();
}

void ListImpl::setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam*, bool) {
  // Decode everything into a pool of its own first: damaged bytes leave the
  // replica as it was.
  Unpacker unpacker(snapshot);
  const std::int32_t writtenLive = unpacker.readInt();
  const std::int32_t count = unpacker.readInt();
  Pool fresh;
  // The written count is not trusted: a node takes at least 4 bytes.
  if (count > 0) fresh.reserve(std::min<std::size_t>(count, snapshot.size() / 4));
  std::uint64_t live = 0;
  std::int64_t content = 0;
  Id last = kHead;
  for (std::int32_t i = 0; i < count; ++i) {
    std::size_t size = 0;
    // The meta bytes are read where they lie in the snapshot, without a copy.
    const char* meta = unpacker.readDataInPlace(size);
    const Id id = fresh.allocate();
    Node& n = fresh.node(id);
    // readMeta supplies both the alive flag tested next and the key that index() needs below.
    n.readMeta(meta, size);
    if (n.alive) {
      n.value = Value::decode(unpacker);
      ++live;
      content += n.value.size();
    }
    // The head answers for the minimal key, so that key counts as taken too.
    if (!fresh.index(id)) throw DecodingException("list snapshot holds one element key twice");
    n.prev = last;
    fresh.node(last).next = id;
    last = id;
  }
  if (unpacker.hasMore()) throw DecodingException("list snapshot has bytes after its last node");
  fresh.node(last).next = kTail;
  fresh.node(kTail).prev = last;

  Lock lock(mutex_);
  // A disagreement is only logged; the count of nodes actually decoded is the one used.
  if (writtenLive != static_cast<std::int32_t>(live)) {
    Log::warn("[{}] {} restores a snapshot whose live count {} disagrees with its {} live nodes",
              getClientNum(), getKey(), writtenLive, live);
  }
  positions_.clear();
  pool_ = std::move(fresh);
  // Ids of the old pool mean nothing in the new one, so the remembered node is dropped.
  lastLinked_ = kMissing;
  // The head and the tail are allocated in the pool but are not list nodes.
  nodeCount_ = pool_.used() - 2;
  size_ = live;
  contentSize_ = content;
  findHeadlessRuns();
  rebuildPositions();
}

void ListImpl::rebuildPositions() {
  std::vector<Id> entries;
  entries.reserve(nodeCount_);
  // Tombstones go into the tree as well, because an insertion may be placed right behind one.
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) entries.push_back(id);
  positions_.rebuild(entries);
}

// ---- Compaction and text ------------------------------------------------------------

void ListImpl::performCompaction(short epoch, BaseUpdateParam*) {
  Lock lock(mutex_);
  Log::debug("{} performs compaction", getKey());
  std::vector<Id> kept;
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    const Node& n = node(id);
    const Timestamp removed = n.mtime();
    if (!n.alive && (removed.isNull() || removed.getEpoch() <= epoch)) continue;
    kept.push_back(id);
  }
  // Nothing to drop: the pool and its ids stay as they are.
  if (kept.size() == nodeCount_) return;
  // The survivors move to a fresh pool in chain order, renumbered.
  Pool fresh;
  fresh.reserve(kept.size());
  Id last = kHead;
  for (const Id id : kept) {
    const Id moved = fresh.allocate();
    Node& n = fresh.node(moved);
    // The move also brings the old neighbours' ids along. prev is replaced at once, next when the
    // following survivor is linked or the chain is closed.
    n = std::move(node(id));
    n.prev = last;
    fresh.node(last).next = moved;
    fresh.index(moved);
    last = moved;
  }
  fresh.node(last).next = kTail;
  fresh.node(kTail).prev = last;
  pool_ = std::move(fresh);
  lastLinked_ = kMissing;
  // size_ and contentSize_ need no update, as only dead nodes were dropped.
  nodeCount_ = kept.size();
  // Dropping a run's first element is what makes it headless, so the record is rebuilt here.
  findHeadlessRuns();
  rebuildPositions();
}

std::string ListImpl::doToString(const char* indent, bool verbose) const {
  Lock lock(mutex_);
  std::string text = fmt::format("Size : {}", size_);
  if (!verbose) return text;
  // A null indent is treated as an empty one.
  const char* in = indent ? indent : "";
  text += fmt::format("\n{}Entries : [", in);
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) {
    if (node(id).alive) text += fmt::format("{}\t[{}]\n", in, node(id).value.toString());
  }
  text += fmt::format("{}]", in);
  return text;
}

// ---- Inspection ---------------------------------------------------------------------

std::size_t ListImpl::getIndexSize() const {
  Lock lock(mutex_);
  return pool_.indexed() + 1;  // the head answers for the minimal key
}

std::uint64_t ListImpl::getNodeCount() const {
  Lock lock(mutex_);
  return nodeCount_;
}

// Lists the keys in chain order, tombstones included, so replicas can be compared beyond their
// visible values.
std::vector<HashKey> ListImpl::getKeys() const {
  Lock lock(mutex_);
  std::vector<HashKey> keys;
  for (Id id = node(kHead).next; id != kTail; id = node(id).next) keys.push_back(node(id).key());
  return keys;
}

bool ListImpl::inspect(const HashKey& key, Timestamp& mtime, bool& alive) const {
  Lock lock(mutex_);
  const Id id = pool_.find(key);
  // For an unknown key mtime and alive are left untouched. The minimal key is known and reports
  // the head.
  if (id == kMissing) return false;
  mtime = node(id).mtime();
  alive = node(id).alive;
  return true;
}

// Walks the chain and checks it against the index, the counters and the position tree. It changes
// nothing and returns false at the first mismatch.
bool ListImpl::checkIntegrity() const {
  Lock lock(mutex_);
  const Node& head = node(kHead);
  const Node& tail = node(kTail);
  if (head.prev != kHead || tail.next != kHead || head.alive || tail.alive) return false;
  std::vector<Id> chain;
  std::uint64_t live = 0;
  std::int64_t content = 0;
  Id prev = kHead;
  for (Id id = head.next; id != kTail; prev = id, id = node(id).next) {
    // The bounds are tested before the node is read, and the length test ends the walk if the
    // chain loops.
    if (id <= kTail || id >= pool_.used() || chain.size() > nodeCount_) return false;
    const Node& n = node(id);
    // Each node must point back to its predecessor and be the one the index returns for its key.
    if (n.prev != prev || pool_.find(n.key()) != id) return false;
    if (n.alive) {
      ++live;
      content += n.value.size();
    }
    chain.push_back(id);
  }
  if (tail.prev != prev) return false;
  // The pool must hold the chain plus head and tail and nothing else, so a node that was claimed
  // but not linked shows up here.
  return chain.size() == nodeCount_ && pool_.used() == nodeCount_ + 2 &&
         pool_.indexed() == nodeCount_ && live == size_ && content == contentSize_ &&
         positions_.check(chain);
}

}  // namespace tesslet
