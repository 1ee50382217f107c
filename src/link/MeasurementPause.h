// The nesting pause counter of the measurement thread. Work that talks to
// an instrument from the user-interface thread pauses the thread so that
// only one thread uses a connection at a time. The thread itself lives with
// the sessions; it installs its stop and start actions here.
//
// Lock rule: mutex_ guards level_, running_, changing_ and the actions. It
// is never held while an action runs: stopping joins the measurement thread,
// and that thread may itself pause and resume (a session it re-initialises
// pauses) before it ends. One action runs at a time (changing_); callers
// from other threads wait for it on changed_.
//
// The measurement thread (core::IsBackgroundThread) never stops, joins or
// starts itself: its pauses and resumes only count, as it is the one thread
// using the connections while it runs; its Stop asks it to end (the
// requestEnd action) without waiting, and the owner joins it later.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tarvio::link {

class TMeasurementControl {
 public:
  // stop ends the thread and waits for it; start starts it and returns false
  // when there is nothing to measure (the level is then left as it was);
  // requestEnd asks the thread to end and returns at once (it is what a
  // Stop on the thread itself runs).
  using TStop = std::function<void()>;
  using TStart = std::function<bool()>;

  void SetActions(TStop stop, TStart start, TStop requestEnd = nullptr);

  void Start();
  void Stop(bool keepLevel);
  void Pause();
  void Resume();
  // -1 stopped, 0 running, n > 0 paused n times. The level starts at 0:
  // a pause before the first start counts, and its resume starts the
  // thread when there is something to measure.
  int Level() const;
  // Whether the thread runs now (started and neither stopped nor paused
  // since): at level 0 before the first start it does not.
  bool Running() const;

 private:
  // Runs an action with the lock released; lock is held on entry and exit.
  template <class F>
  auto RunAction(std::unique_lock<std::mutex>& lock, F&& action);
  void StopLocked(std::unique_lock<std::mutex>& lock, bool keepLevel);
  void StartLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // an action ended
  int level_ = 0;
  bool running_ = false;   // the start action succeeded and no stop followed
  bool changing_ = false;  // an action runs on some thread
  TStop stop_;
  TStart start_;
  TStop requestEnd_;
};

TMeasurementControl& Measurement();

// Pauses the measurement thread for its lifetime.
class TMeasurementPause {
 public:
  TMeasurementPause() { Measurement().Pause(); }
  ~TMeasurementPause() { Measurement().Resume(); }
  TMeasurementPause(const TMeasurementPause&) = delete;
  TMeasurementPause& operator=(const TMeasurementPause&) = delete;
};

}  // namespace tarvio::link
