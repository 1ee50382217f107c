#include "link/MeasurementPause.h"

#include <string>

#include "core/Log.h"

namespace tarvio::link {

namespace {
// Log classes of the measurement thread's control.
constexpr uint32_t kLogStarting = 0x10000;
constexpr uint32_t kLogStopped = 0x10001;
constexpr uint32_t kLogStarted = 0x10002;
constexpr uint32_t kLogPaused = 0x10003;
constexpr uint32_t kLogContinues = 0x10004;

void LogLevel(int level, uint32_t kind) { core::Log("MT pause level: " + std::to_string(level), kind); }
}  // namespace

template <class F>
auto TMeasurementControl::RunAction(std::unique_lock<std::mutex>& lock, F&& action) {
  changing_ = true;
  lock.unlock();
  struct TRelock {
    std::unique_lock<std::mutex>& lock;
    bool& changing;
    std::condition_variable& changed;
    ~TRelock() {
      lock.lock();
      changing = false;
      changed.notify_all();
    }
  } relock{lock, changing_, changed_};
  return action();
}

void TMeasurementControl::SetActions(TStop stop, TStart start, TStop requestEnd) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !changing_; });
  stop_ = std::move(stop);
  start_ = std::move(start);
  requestEnd_ = std::move(requestEnd);
}

void TMeasurementControl::StartLocked(std::unique_lock<std::mutex>& lock) {
  core::Log("MT starting (checkpoint)", kLogStarting);
  if (core::IsBackgroundThread()) {
    // The thread resumes itself: it is running, so there is nothing to start.
    core::Log(level_ <= 0 ? "MT started" : "MT continues", level_ <= 0 ? kLogStarted : kLogContinues);
    level_ = 0;
    return;
  }
  auto start = start_;
  if (!start) return;
  // The new thread may pause itself before the action returns: its count
  // starts from the running level, and is not reset afterwards.
  const int before = level_;
  level_ = 0;
  if (!RunAction(lock, start)) {
    level_ = before;  // no thread was started, so nobody counted meanwhile
    return;
  }
  running_ = true;
  core::Log(before <= 0 ? "MT started" : "MT continues", before <= 0 ? kLogStarted : kLogContinues);
}

void TMeasurementControl::StopLocked(std::unique_lock<std::mutex>& lock, bool keepLevel) {
  if (!core::IsBackgroundThread()) {
    if (stop_) {
      auto stop = stop_;
      RunAction(lock, stop);
      running_ = false;
    }
  } else if (requestEnd_) {
    // The measurement thread cannot wait for its own end: it is asked to
    // end, and its owner joins it at the next stop. No other thread's action
    // is waited for, as a stop in progress may be waiting for this thread.
    auto requestEnd = requestEnd_;
    lock.unlock();
    requestEnd();
    lock.lock();
  }
  if (!keepLevel) {
    level_ = -1;
    core::Log("MT stopped", kLogStopped);
  }
}

void TMeasurementControl::Start() {
  std::unique_lock lock(mutex_);
  if (!core::IsBackgroundThread()) changed_.wait(lock, [&] { return !changing_; });
  StartLocked(lock);
}

void TMeasurementControl::Stop(bool keepLevel) {
  std::unique_lock lock(mutex_);
  if (!core::IsBackgroundThread()) changed_.wait(lock, [&] { return !changing_; });
  StopLocked(lock, keepLevel);
}

void TMeasurementControl::Pause() {
  std::unique_lock lock(mutex_);
  if (core::IsBackgroundThread()) {
    // The thread pausing itself (a session it re-initialises): count only.
    if (level_ < 0) return;
    LogLevel(++level_, kLogPaused);
    return;
  }
  changed_.wait(lock, [&] { return !changing_; });
  if (level_ < 0) return;
  // A level above 0 with the thread still running means the thread paused
  // itself: it must still be stopped before this thread talks to instruments.
  if (level_ == 0 || running_) StopLocked(lock, true);
  LogLevel(++level_, kLogPaused);
}

void TMeasurementControl::Resume() {
  std::unique_lock lock(mutex_);
  if (!core::IsBackgroundThread()) changed_.wait(lock, [&] { return !changing_; });
  if (level_ == 1) {
    StartLocked(lock);
  } else if (level_ > 1) {
    LogLevel(--level_, kLogContinues);
  }
}

int TMeasurementControl::Level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

bool TMeasurementControl::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

TMeasurementControl& Measurement() {
  static TMeasurementControl control;
  return control;
}

}  // namespace tarvio::link
