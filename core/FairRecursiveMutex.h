// FairRecursiveMutex: the datatype lock. A recursive mutex that serves
// threads in the order they asked for it (a ticket lock), so that a thread
// which releases it and asks again at once — a writer streaming stored
// writes, each held across its database round trip — queues behind the
// threads already waiting instead of taking it back before they wake.
//
// lock() draws a ticket and owns the mutex once its ticket is served; the
// last unlock() of the owner serves the next ticket. Re-entry by the owner
// takes no ticket. Waiting first yields a few times (a turn usually comes
// within one hand-off), then sleeps on a condition variable that unlock()
// signals only when someone sleeps. try_lock succeeds only when the mutex
// is free and nobody is queued.
//
// releaseAll() and reacquire() let the owner step out for a while whatever
// its depth (a write that leaves the datatype lock during database I/O) and
// come back with the same depth, queueing like any other thread.
//
// Meets the Lockable requirements (std::lock_guard, std::unique_lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tesslet::util {

class FairRecursiveMutex {
 public:
  FairRecursiveMutex() = default;
  FairRecursiveMutex(const FairRecursiveMutex&) = delete;
  FairRecursiveMutex& operator=(const FairRecursiveMutex&) = delete;

  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    const std::uint64_t ticket = next_.fetch_add(1);
    if (serving_.load() != ticket) waitForTurn(ticket);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }

  bool try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    std::uint64_t ticket = serving_.load();
    if (!next_.compare_exchange_strong(ticket, ticket + 1)) return false;  // held or queued
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

  void unlock() {
    if (--depth_ > 0) return;
    handOver();
  }

  // True when the calling thread owns the mutex.
  bool heldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // The owner lets go of every level it holds; the depth to reacquire with.
  int releaseAll() {
    const int depth = depth_;
    depth_ = 0;
    handOver();
    return depth;
  }

  // Takes the mutex back (in turn) with the depth releaseAll gave.
  void reacquire(int depth) {
    lock();
    depth_ = depth;
  }

 private:
  void handOver() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    serving_.fetch_add(1);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> guard(sleep_);
      turn_.notify_all();
    }
  }

  void waitForTurn(std::uint64_t ticket) {
    for (int i = 0; i < 64; ++i) {
      std::this_thread::yield();
      if (serving_.load() == ticket) return;
    }
    std::unique_lock<std::mutex> guard(sleep_);
    ++sleepers_;
    turn_.wait(guard, [&] { return serving_.load() == ticket; });
    --sleepers_;
  }

  std::atomic<std::uint64_t> next_{0};     // the next ticket drawn
  std::atomic<std::uint64_t> serving_{0};  // the ticket that owns the mutex
  std::atomic<int> sleepers_{0};           // threads asleep on turn_
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // the owner's lock count; touched by the owner only
  std::mutex sleep_;
  std::condition_variable turn_;
};

}  // namespace tesslet::util
