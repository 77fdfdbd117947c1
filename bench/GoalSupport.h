// GoalSupport: what the goal benchmarks share — a wall-clock timer that keeps
// the best of a few runs, a heap-allocation counter, the process's resident
// memory, and one line per goal that prints the measured ratio beside the
// goal it is held against.
//
// The counter replaces the global operator new / delete, so this header is
// included by exactly one source file of each benchmark program (every
// bench/*.cpp is a program of its own). Counting is one relaxed atomic add
// per allocation, on every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

namespace tesslet_bench {

inline std::atomic<long long>& allocationCount() {
  static std::atomic<long long> count{0};
  return count;
}

inline long long allocations() {
  return allocationCount().load(std::memory_order_relaxed);
}

// Seconds taken by the best of `runs` calls of body (setup is not timed).
template <typename Setup, typename Body>
double bestOf(int runs, Setup setup, Body body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto state = setup();
    const auto start = std::chrono::steady_clock::now();
    body(state);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

// Ends the program (status 2) when a benchmark's own step failed: a
// figure measured over refused writes would be meaningless.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark step failed: %s\n", what);
  std::exit(2);
}

// Resident set size of this process in bytes (Linux: /proc/self/statm).
inline long long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  long long resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// Counts the goals that held and missed; the program's exit status says
// whether all held.
struct GoalBoard {
  int held = 0;
  int missed = 0;

  // A ratio that must not exceed limit.
  void atMost(const std::string& what, double ratio, double limit, const std::string& against) {
    report(what, ratio, ratio <= limit, "<= " + format(limit), against);
  }
  // A ratio that must reach limit.
  void atLeast(const std::string& what, double ratio, double limit, const std::string& against) {
    report(what, ratio, ratio >= limit, ">= " + format(limit), against);
  }
  // A figure reported without a goal.
  static void note(const std::string& what, const std::string& figure) {
    std::printf("  %-58s %s\n", what.c_str(), figure.c_str());
  }
  int exitCode() const { return missed == 0 ? 0 : 1; }

  static std::string format(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
  }

 private:
  void report(const std::string& what, double ratio, bool ok, const std::string& goal,
              const std::string& against) {
    ++(ok ? held : missed);
    std::printf("  %-58s %8.2fx  goal %-8s %-6s (vs %s)\n", what.c_str(), ratio, goal.c_str(),
                ok ? "held" : "MISSED", against.c_str());
    std::fflush(stdout);
  }
};

}  // namespace tesslet_bench

void* operator new(std::size_t size) {
  tesslet_bench::allocationCount().fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  tesslet_bench::allocationCount().fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
