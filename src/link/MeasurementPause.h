// The nesting pause counter of the measurement thread. Work that talks to
// an instrument from the user-interface thread pauses the thread so that
// only one thread uses a connection at a time. The thread itself lives with
// the sessions; it installs its stop and start actions here.
#pragma once

#include <functional>
#include <mutex>

namespace tarvio::link {

class TMeasurementControl {
 public:
  // stop ends the thread and waits for it; start starts it and returns false
  // when there is nothing to measure (the level is then left as it was).
  using TStop = std::function<void()>;
  using TStart = std::function<bool()>;

  void SetActions(TStop stop, TStart start);

  void Start();
  void Stop(bool keepLevel);
  void Pause();
  void Resume();
  // -1 stopped, 0 running, n > 0 paused n times.
  int Level() const;

 private:
  mutable std::recursive_mutex mutex_;
  int level_ = -1;
  TStop stop_;
  TStart start_;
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
