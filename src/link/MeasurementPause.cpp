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
}  // namespace

void TMeasurementControl::SetActions(TStop stop, TStart start) {
  std::lock_guard lock(mutex_);
  stop_ = std::move(stop);
  start_ = std::move(start);
}

void TMeasurementControl::Start() {
  std::lock_guard lock(mutex_);
  core::Log("MT starting (checkpoint)", kLogStarting);
  if (!start_ || !start_()) return;
  core::Log(level_ <= 0 ? "MT started" : "MT continues", level_ <= 0 ? kLogStarted : kLogContinues);
  level_ = 0;
}

void TMeasurementControl::Stop(bool keepLevel) {
  std::lock_guard lock(mutex_);
  if (stop_) stop_();
  if (!keepLevel) {
    level_ = -1;
    core::Log("MT stopped", kLogStopped);
  }
}

void TMeasurementControl::Pause() {
  std::lock_guard lock(mutex_);
  if (level_ < 0) return;
  if (level_ == 0) Stop(true);
  ++level_;
  core::Log("MT pause level: " + std::to_string(level_), kLogPaused);
}

void TMeasurementControl::Resume() {
  std::lock_guard lock(mutex_);
  if (level_ == 1) {
    Start();
  } else if (level_ > 1) {
    --level_;
    core::Log("MT pause level: " + std::to_string(level_), kLogContinues);
  }
}

int TMeasurementControl::Level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

TMeasurementControl& Measurement() {
  static TMeasurementControl control;
  return control;
}

}  // namespace tarvio::link
