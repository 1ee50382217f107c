// What every fuzz target shares: a private set of folders, a bound on the
// memory one input may take, and the check that a parser's failure is one
// of the clear errors it promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace tarvio::fuzz {

// Points the program's folders (data, logs, settings, measurements) at a
// fresh temporary folder and the shipped files at the build tree's data
// folder; returns the temporary folder. Call from LLVMFuzzerInitialize.
std::string PrepareFolders();
// The temporary folder of PrepareFolders.
const std::string& WorkFolder();

// While a budget is set, allocations beyond it throw std::bad_alloc, as
// they would on a machine whose memory runs out: the code under test must
// turn that into a clear error (or the target reports it as a fault).
// A stray bad_alloc out of a parser is caught by the target only where
// the program itself catches it.
class TMemoryBudget {
 public:
  explicit TMemoryBudget(size_t bytes);
  ~TMemoryBudget();
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;
};

inline constexpr size_t kDefaultBudget = size_t(256) << 20;

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace tarvio::fuzz

namespace tarvio::fuzz {

// Calls stop once, from a watcher thread, when an input runs longer than
// the given time (a script that sleeps or loops within one statement).
class TStopAfter {
 public:
  template <class F>
  TStopAfter(int ms, F&& stop) {
    Arm(ms, std::function<void()>(std::forward<F>(stop)));
  }
  ~TStopAfter();
  TStopAfter(const TStopAfter&) = delete;
  TStopAfter& operator=(const TStopAfter&) = delete;

 private:
  static void Arm(int ms, std::function<void()> stop);
};

}  // namespace tarvio::fuzz
