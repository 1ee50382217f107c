// Runs a piece of a test on its own thread and gives up after a time, so
// that a deadlock fails the test instead of hanging the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvio::test {

// True when f returned within the time. On a time-out the thread is left
// running (detached): the test fails, and the process ends with it.
inline bool FinishesWithin(std::chrono::milliseconds limit, std::function<void()> f) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread t([state, f = std::move(f)] {
    f();
    std::lock_guard lock(state->m);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->m);
  if (state->cv.wait_for(lock, limit, [&] { return state->done; })) {
    lock.unlock();
    t.join();
    return true;
  }
  t.detach();
  return false;
}

}  // namespace tarvio::test
