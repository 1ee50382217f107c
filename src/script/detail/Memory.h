// What the values of a running script hold in memory, and its way to see a
// stop request inside long built-ins.
//
// Arrays and texts charge the bytes they take to the meter of the run on
// their thread and give them back when freed. A run (or a compilation, whose
// constants may build values) installs its program's meter for its
// duration; outside a run nothing is counted. Allocation is where a long
// built-in spends its time (a CREATEARRAY that copies a nested array
// millions of times), so every charge also looks at the stop flag.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvio::script {
class TObjectTable;
}

namespace tarvio::script::detail {

struct TMemoryMeter {
  // Bytes charged since the run began. Written by the running thread only;
  // atomic so a host may read it from another thread. It may go below 0
  // when the run frees values made before it.
  std::atomic<int64_t> used{0};
  int64_t limit = INT64_MAX;               // bytes; a charge beyond it raises "Out of memory"
  const std::atomic<bool>* stop = nullptr;  // the program's stop flag; none while compiling
  // The run's objects, which name the object values shown as text; none
  // outside a run.
  const TObjectTable* objects = nullptr;
};

// Raised by a charge when the program was asked to stop: the run ends as a
// stopped run, without an error.
struct EStopped {};

// The meter of the run on this thread, or none.
extern thread_local constinit TMemoryMeter* tMeter;

// Adds bytes to the running script's total; raises "Out of memory" (after
// counting them, so the caller records what it holds) when the total
// passes the limit, and EStopped when a stop was requested.
void Charge(int64_t bytes);
// Raises "Out of memory" when bytes more would pass the limit; counts nothing.
void CheckRoom(int64_t bytes);
// Gives bytes back; never raises.
inline void Credit(int64_t bytes) {
  if (TMemoryMeter* m = tMeter) m->used.store(m->used.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
}
// Raises EStopped when the running script was asked to stop.
inline void PollStop() {
  if (TMemoryMeter* m = tMeter; m && m->stop && m->stop->load(std::memory_order_relaxed)) throw EStopped{};
}

// Installs a meter on this thread for the life of the scope (runs may nest:
// a host callback may evaluate another program).
class TMeterScope {
 public:
  explicit TMeterScope(TMemoryMeter* m) : previous_(tMeter) { tMeter = m; }
  ~TMeterScope() { tMeter = previous_; }
  TMeterScope(const TMeterScope&) = delete;
  TMeterScope& operator=(const TMeterScope&) = delete;

 private:
  TMemoryMeter* previous_;
};

}  // namespace tarvio::script::detail
