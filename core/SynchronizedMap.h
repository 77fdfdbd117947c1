// util::SynchronizedMap<K, V>: an ordered map behind its own mutex, for a
// table that several threads add to, sweep and copy, such as a push-pull
// component's requests in flight.
//
// Every operation holds the mutex for its own run only. The predicate of
// eraseIf runs under it, so it must be quick and must not reach back into
// the map; values() hands back copies that the caller uses without it.
// Values are copied out, never referenced, so V should be cheap to copy (a
// handle). Safe from any thread; not copyable.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tesslet::util {

template <typename K, typename V>
class SynchronizedMap {
 public:
  SynchronizedMap() = default;
  SynchronizedMap(const SynchronizedMap&) = delete;
  SynchronizedMap& operator=(const SynchronizedMap&) = delete;

  // Enters the value under the key; an entry already there is replaced.
  // Returns the number of entries afterwards.
  std::size_t insert(const K& key, V value) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[key] = std::move(value);
    return entries_.size();
  }

  // Removes every entry whose value the predicate accepts; how many went.
  template <typename Predicate>
  std::size_t eraseIf(Predicate accepts) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (accepts(it->second)) {
        it = entries_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  // Copies of the values, in key order.
  std::vector<V> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<V> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.second);
    return out;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;  // the table's lock; guards entries_
  std::map<K, V> entries_;
};

}  // namespace tesslet::util
