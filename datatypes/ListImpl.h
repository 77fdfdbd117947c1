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
// Memory: nodes live in a pool of fixed-size chunks and name each other by
// 32-bit ids (0 the head, 1 the tail), the position tree's links are ids in
// an array beside the nodes, and the key index is an open-addressing hash
// table of ids. An element of a list of small values costs 56 bytes of node,
// 16 of links and 16 to 32 of index.
//
// Invariants (checkIntegrity tests them):
//  - the chain from head to tail holds every node of the pool once; nodes
//    never move while they live;
//  - the key index holds every node of the chain except the sentinels (the
//    head answers for the minimal key, so an anchor of that key is the
//    head), and no two nodes share a key: a received insertion whose
//    timestamp is already taken is a duplicate and is ignored, and local
//    writes that are not stored (memory-only, or no helper) take fresh
//    timestamps of their own;
//  - a timestamp is taken when the node (timestamp, 0) exists or the
//    timestamp is among the runs whose first node compaction freed
//    (headlessRuns_), so the index needs no range search;
//  - size counts the live nodes and contentSize sums their value sizes;
//  - the position tree mirrors the chain, so live positions are found in
//    O(log n) without walking tombstones.
// Nodes are freed only by compaction (which renumbers the pool), a snapshot
// restore and destruction, so no node id or pointer is kept across those.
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
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tesslet/Value.h>

#include "core/Timestamp.h"
#include "datatypes/HashKey.h"
#include "datatypes/ListPositionTree.h"
#include "engine/DatatypeImpl.h"

namespace tesslet {

class ListImpl : public DatatypeImpl {
 public:
  using Id = std::uint32_t;

  // One element of the chain, or a sentinel.
  //
  // Node meta bytes (a packed stream of its own; the node without its
  // value): Byte flags (1 alive, 2 offset not 0, 4 mtime not null; other
  // bits are written 0 and ignored when read), the key's timestamp, the key's
  // offset as an Int (flag 2 only), mtime as a Timestamp (flag 4 only).
  //
  // The fields are laid out by hand (key and mtime split into their parts)
  // so that a node takes 56 bytes; its position-tree links live in the
  // pool's array beside it (16 bytes more).
  struct Node {
    enum MetaFlags : std::int8_t { ALIVE = 1, HAS_OFFSET = 2, HAS_MTIME = 4 };

    HashKey key() const { return HashKey(Timestamp(keyEpochLamport, keyClient), keyOffset); }
    Timestamp keyTimestamp() const { return Timestamp(keyEpochLamport, keyClient); }
    void setKey(const HashKey& key);
    // The last removal or set; null when none.
    Timestamp mtime() const { return Timestamp(mtimeEpochLamport, mtimeClient); }
    void setMtime(const Timestamp& time);

    std::vector<char> getMetaBytes() const;
    // Reads meta bytes into this node's key, mtime and alive flag (the value
    // becomes void). Throws DecodingException on damaged bytes.
    void readMeta(const char* bytes, std::size_t size);
    // A node read from meta bytes. Throws DecodingException on damaged bytes.
    static std::unique_ptr<Node> constructByMetaBytes(const std::vector<char>& meta);

    Id prev = 0;
    Id next = 0;
    std::int32_t keyClient = INT32_MIN;
    std::int32_t keyOffset = 0;
    long long keyEpochLamport = INT64_MIN;
    long long mtimeEpochLamport = -1;
    std::int32_t mtimeClient = -1;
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
  static constexpr Id kHead = 0;
  static constexpr Id kTail = 1;
  static constexpr Id kMissing = UINT32_MAX;  // no such node
  // Chunk sizes: 16, 16, 32, ... 512 (each doubling what came before),
  // then 1024 each (72 KiB, below the size the allocator maps pages for
  // one by one); a small list stays small, a large one wastes little.
  static constexpr unsigned kFirstBits = 4;
  static constexpr unsigned kChunkBits = 10;
  static constexpr Id kChunkMask = (Id{1} << kChunkBits) - 1;
  static constexpr std::size_t kGrownChunks = kChunkBits - kFirstBits + 1;  // below 1024

  // The nodes and the key index over them. Nodes are handed out in order
  // from chunks that never move, so a node's address stays put while the
  // pool grows. Index slots hold a node id (0, the head's id, marks an empty
  // slot: the head is never entered) and its key's 32-bit hash, which also
  // places it, so probing and growing compare slots without touching nodes;
  // linear probing, at most 3/4 full.
  class Pool {
   public:
    Pool();  // the two sentinels, linked to each other
    Node& node(Id id) { return const_cast<Node&>(static_cast<const Pool&>(*this).node(id)); }
    const Node& node(Id id) const {
      if (id >> kChunkBits) return chunks_[kGrownChunks - 1 + (id >> kChunkBits)][id & kChunkMask];
      if (id < (Id{1} << kFirstBits)) return chunks_[0][id];
      const unsigned width = 32 - static_cast<unsigned>(__builtin_clz(id));
      return chunks_[width - kFirstBits][id - (Id{1} << (width - 1))];
    }
    // A fresh node at the end, its fields at their defaults.
    Id allocate();
    // Takes back the node allocate handed out last (it was never indexed).
    void releaseLast();
    Id used() const { return used_; }
    // Room for this many more nodes in the index and the links, so that a
    // restore does not grow them step by step.
    void reserve(std::size_t nodes);
    PositionLinks& links(Id id) { return links_[id]; }
    const PositionLinks& links(Id id) const { return links_[id]; }
    // The node under the key; the head for the minimal key; kMissing.
    Id find(long long epochLamport, std::int32_t client, std::int32_t offset) const;
    Id find(const HashKey& key) const {
      return find(key.getTimestamp().getEpochLamport(), key.getTimestamp().getClientNum(),
                  key.getOffset());
    }
    // Enters a node's key; false (nothing entered) when another node holds
    // it already.
    bool index(Id id);
    std::size_t indexed() const { return indexed_; }

   private:
    struct Slot {
      Id id;
      std::uint32_t hash;
    };
    std::uint32_t hashOf(long long epochLamport, std::int32_t client, std::int32_t offset) const {
      // splitmix64 over the fields folded into one word, with a seed of this
      // process's own: keys come from the network, and a fixed hash would
      // let someone send keys that all land in one run of slots. The low 3
      // bits of the Lamport counter are added after mixing, so a run of
      // consecutive insertions (the usual case: appends, a busy writer)
      // fills neighbouring slots, eight to a cache line, instead of touching
      // a cold line each.
      const auto bits = static_cast<std::uint64_t>(epochLamport);
      std::uint64_t z = ((bits >> 3) ^ seed_) ^
                        ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(client)) << 32 |
                          static_cast<std::uint32_t>(offset)) *
                         0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return static_cast<std::uint32_t>(z ^ (z >> 31)) + static_cast<std::uint32_t>(bits & 7);
    }
    static std::uint64_t processSeed();
    void grow();

    std::vector<std::unique_ptr<Node[]>> chunks_;
    Id used_ = 0;
    Id capacity_ = 0;
    std::vector<Slot> slots_;
    std::size_t indexed_ = 0;
    std::vector<PositionLinks> links_;  // by node id
    std::uint64_t seed_ = processSeed();
  };

  // What the position tree sees of the pool.
  struct PoolView {
    ListImpl* list;
    PositionLinks& links(Id id) { return list->pool_.links(id); }
    const PositionLinks& links(Id id) const { return list->pool_.links(id); }
    bool isLive(Id id) const { return list->pool_.node(id).alive; }
  };

  Node& node(Id id) { return pool_.node(id); }
  const Node& node(Id id) const { return pool_.node(id); }
  // Recomputes headlessRuns_ from the chain.
  void findHeadlessRuns();

  bool fits(long long added, Datatype::ErrorCode& code) const;
  // The timestamp an element written under `lock` takes: the stored
  // operation's, or a fresh one when the write was not stored.
  Timestamp keyTimestamp(const TaskLock& lock, const Timestamp& next);
  bool hasTimestamp(const Timestamp& timestamp) const;
  // The live node at a position; kMissing past the end.
  Id liveAt(std::uint64_t position) const;
  Id lastLiveOrHead() const;
  // The node after which an insertion with this timestamp, anchored at
  // anchor, goes: past every following node with a newer key timestamp.
  Id insertionPoint(Id anchor, const Timestamp& timestamp) const;
  // A fresh node entered in the index under key, not linked yet; kMissing
  // (nothing changed) when the key is taken.
  Id claim(const HashKey& key);
  // Links a claimed node after p as a live element holding value.
  void link(Id p, Id id, const Value& value);
  // The node under key, looked for first in the one linked last (a run of
  // appends names it every time); kMissing.
  Id findAnchor(const HashKey& key) const;
  // Both; kMissing (nothing changed, an error logged) when the key is taken.
  Id linkAfter(Id p, const HashKey& key, const Value& value);
  // Links values after p in order under the keys (timestamp, 0), (timestamp,
  // 1) and so on; a value whose key is taken is skipped.
  void linkRun(Id p, const Timestamp& timestamp, const std::list<Value>& values);
  void kill(Id id, const Timestamp& timestamp);
  // Removes every live element whose value `wanted` accepts, stored as one
  // operation; nothing is stored when there is none.
  template <typename Wanted>
  void removeLiveWhere(TaskLock& lock, Wanted wanted, Datatype::ErrorCode& code);
  void rebuildPositions();

  Pool pool_;
  std::uint64_t size_ = 0;
  // Timestamps of runs whose first node (offset 0) compaction freed while
  // later ones live on: taken all the same.
  std::set<std::pair<long long, std::int32_t>> headlessRuns_;  // (epochLamport, client)
  std::int64_t contentSize_ = 0;
  std::uint64_t nodeCount_ = 0;  // nodes between the sentinels
  Id lastLinked_ = kMissing;  // the node linked last: the usual next anchor
  PoolView poolView_{this};
  ListPositionTree<PoolView> positions_{poolView_};
  Timestamp lastUnstoredTimestamp_ = Timestamp::minTimestamp();
};

}  // namespace tesslet
