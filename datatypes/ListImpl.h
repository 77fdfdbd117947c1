// ListImpl: the engine object and in-memory replica of a list, an ordered
// sequence of Values that many clients insert into and remove from at once.
//
// Replica: a chain of nodes between two sentinels (head, tail). Every
// element is a node named by a HashKey (the inserting operation's timestamp
// and the element's offset in it). An insertion names the element it goes
// after (its anchor); a removal never unlinks a node but turns it into a
// tombstone with the removal's time, so that later insertions anchored to
// it still find it. Concurrent insertions after one anchor are ordered by
// timestamp, newest first: a received insertion skips the nodes after its
// anchor whose key timestamp is newer than its own. Replicas that apply the
// same operations therefore end in the same order, as long as each
// insertion arrives after its anchor and each removal after its target.
//
// Invariants (checkIntegrity tests them):
//  - the chain from head to tail holds every node once; nodes never move;
//  - the key index holds every node of the chain except the tail (the head
//    under the minimal key, so an anchor of that key is the head), and no
//    two nodes share a key: a received insertion whose timestamp is already
//    taken is a duplicate and is ignored, and local writes that are not
//    stored (memory-only, or no helper) take fresh timestamps of their own;
//  - size counts the live nodes and contentSize sums their value sizes;
//  - the position tree mirrors the chain, so live positions are found in
//    O(log n) without walking tombstones.
// Nodes are freed only by compaction, a snapshot restore and destruction,
// so no pointer to a node is kept across those.
//
// Snapshot bytes (stored snapshot, Create and Snapshot operations alike;
// one packed stream): Int live count, Int node count, then per node in
// chain order: Data node meta bytes (see Node), and the value bytes when the
// node is alive. A restore decodes everything before it replaces the
// replica, recounts the live elements from the alive flags, and refuses
// duplicate keys and bytes after the last node.
//
// Every function takes the datatype's recursive lock (received operations
// and restores already run under it). Received operations never trust their
// input: an anchor or target missing from the index changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tesslet/Value.h>

#include "core/Timestamp.h"
#include "datatypes/HashKey.h"
#include "datatypes/ListPositionTree.h"
#include "engine/DatatypeImpl.h"

namespace tesslet {

class ListImpl : public DatatypeImpl {
 public:
  // One element of the chain, or a sentinel.
  //
  // Node meta bytes (a packed stream of its own; the node without its
  // value): Byte flags (1 alive, 2 offset not 0, 4 mtime not null; other
  // bits are written 0 and ignored when read), the key's timestamp, the key's
  // offset as an Int (flag 2 only), mtime as a Timestamp (flag 4 only).
  class Node : public ListPositionTree::Entry {
   public:
    enum MetaFlags : std::int8_t { ALIVE = 1, HAS_OFFSET = 2, HAS_MTIME = 4 };

    Node() = default;
    Node(const HashKey& key, Value value) : key(key), alive(true), value(std::move(value)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    std::vector<char> getMetaBytes() const;
    // A node read from meta bytes, with a void value and the given
    // neighbours. Throws DecodingException on damaged bytes.
    static std::unique_ptr<Node> constructByMetaBytes(const std::vector<char>& meta, Node* prev,
                                                      Node* next);

    Node* prev = nullptr;
    Node* next = nullptr;
    HashKey key;
    Timestamp mtime = Timestamp::nullTimestamp();  // last removal or set
    bool alive = false;
    Value value;
  };

  ListImpl(const std::string& key, Datatype* publicHandle);
  ~ListImpl() override;

  int getTypeNum() const override;
  // "List" and the text of this list's TypeInfo, e.g. "List<int>".
  std::string getTypeAsString() const override;
  // Replaces the whole replica; throws DecodingException (or a value
  // decoding error) and leaves the replica unchanged on damaged bytes.
  void setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param,
                   bool fromService) override;
  // Frees every tombstone removed in an epoch up to `epoch`.
  void performCompaction(short epoch, BaseUpdateParam* param) override;
  std::vector<char> doPackSnapshot() const override;
  std::string doToString(const char* indent, bool verbose) const override;

  // ---- Reads (live elements only) ----
  bool empty() const;
  std::uint64_t size() const;
  std::int64_t getContentSize() const;
  // The configured maximum datatype size minus the content size.
  std::int64_t getAvailableSpace() const;
  // A void Value when there is no such element.
  Value front() const;
  Value back() const;
  Value get(int index) const;
  // Runs under the lock, which is recursive: fn may use this list. It sees
  // the elements that were live when forEach began.
  void forEach(const std::function<void(const Value&)>& fn) const;
  bool contains(const Value& value) const;
  bool containsAll(const std::list<Value>& values) const;
  // Same live values in the same order. Never holds both lists' locks.
  bool equals(const ListImpl& other) const;
  // A copy of the live values, first to last.
  std::vector<Value> getValues() const;

  // ---- Local writes: code gets the write path's result ----
  // An index outside 0..size() gives INVALID_ARGUMENT and stores nothing.
  void insert(int index, const Value& value, Datatype::ErrorCode& code);
  void pushFront(const Value& value, Datatype::ErrorCode& code);
  void pushBack(const Value& value, Datatype::ErrorCode& code);
  void pushAll(const std::list<Value>& values, Datatype::ErrorCode& code);
  // Without a live element these return a void Value, store nothing and
  // leave code as it was.
  Value popFront(Datatype::ErrorCode& code);
  Value popBack(Datatype::ErrorCode& code);
  void popAll(const std::list<Value>& values, Datatype::ErrorCode& code);
  void clear(Datatype::ErrorCode& code);

  // ---- Received operations (true when the replica changed) ----
  bool addRemote(const HashKey& anchor, const Timestamp& timestamp, const Value& value);
  bool addRemote(const HashKey& anchor, const Timestamp& timestamp, const std::list<Value>& values);
  bool removeRemoteImpl(const HashKey& target, const Timestamp& timestamp);
  // Logs the removed keys; the number removed.
  std::size_t removeRemote(const std::list<HashKey>& targets, const Timestamp& timestamp);
  bool setRemote(const HashKey& target, const Timestamp& timestamp, const Value& value);

  // ---- Inspection (tests, logs) ----
  std::size_t getIndexSize() const;
  std::uint64_t getNodeCount() const;
  // Keys of the nodes between the sentinels, tombstones included, in order.
  std::vector<HashKey> getKeys() const;
  // The node's mtime and alive flag; false when the key is not in the index.
  bool inspect(const HashKey& key, Timestamp& mtime, bool& alive) const;
  bool checkIntegrity() const;

 private:
  bool fits(long long added, Datatype::ErrorCode& code) const;
  // The timestamp an element written under `lock` takes: the stored
  // operation's, or a fresh one when the write was not stored.
  Timestamp keyTimestamp(const TaskLock& lock, const Timestamp& next);
  bool hasTimestamp(const Timestamp& timestamp) const;
  Node* liveAt(std::uint64_t position) const;
  Node* lastLiveOrHead() const;
  // The node after which an insertion with this timestamp, anchored at
  // anchor, goes: past every following node with a newer key timestamp.
  Node* insertionPoint(Node* anchor, const Timestamp& timestamp) const;
  Node* pushImpl(Node* anchor, const Value& value, const Timestamp& timestamp);
  // Links a new live node after p; null (nothing changed) when its key is
  // already taken.
  Node* linkAfter(Node* p, const HashKey& key, const Value& value);
  // Links values after p in order under the keys (timestamp, 0), (timestamp,
  // 1) and so on; a value whose key is taken is skipped.
  void linkRun(Node* p, const Timestamp& timestamp, const std::list<Value>& values);
  void kill(Node* node, const Timestamp& timestamp);
  void removeTargets(const std::vector<Node*>& targets, const Timestamp& timestamp);
  // Removes every live element whose value `wanted` accepts, stored as one
  // operation; nothing is stored when there is none.
  template <typename Wanted>
  void removeLiveWhere(TaskLock& lock, Wanted wanted, Datatype::ErrorCode& code);
  void freeNodes();
  void rebuildPositions();

  std::uint64_t size_ = 0;
  Node head_;
  Node tail_;
  std::map<HashKey, Node*> index_;
  std::int64_t contentSize_ = 0;
  std::uint64_t nodeCount_ = 0;  // nodes between the sentinels
  ListPositionTree positions_;
  Timestamp lastUnstoredTimestamp_ = Timestamp::minTimestamp();
};

}  // namespace tesslet
