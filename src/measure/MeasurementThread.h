// The measurement thread: polls every session's value providers, checks
// idle connections, re-initialises sessions whose instrument was
// identified again and reads menus in the background.
//
// It runs as one poller thread per port: sessions on different ports are
// polled side by side, sessions sharing a port take their turns on one
// poller. A computed session joins the poller of the port its values come
// from, or gets a poller of its own when they come from several ports.
// Together the pollers are "the measurement thread": each sets the
// measurement-thread flag, and the pause counter's stop action returns only
// when every poller has ended.
//
// Threads and locks
// - The poller list (pollers_) is changed only by the pause counter's stop
//   and start actions, one at a time (TMeasurementControl runs one action at
//   a time); pollers never touch it. pollersMutex_ guards the list for
//   readers of the pass counts; it is never held while joining.
// - Each poller owns its session list and its pass count (atomic, read by
//   tests and benches).
// - quit_ (atomic) asks every poller to end; wakeMutex_ and wake_ cut their
//   sleeps short so a pause returns at once.
// - messageMutex_ guards shown_, the messages already shown (one warning of
//   a kind per connection), and keeps their boxes one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measure/Session.h"

namespace tarvio::measure {

class TMeasureThread {
 public:
  // Installs the stop and start actions of the pause counter; the thread
  // itself starts with link::Measurement().Start().
  explicit TMeasureThread(TSessionManager& manager);
  // Stops the pollers and removes the actions.
  ~TMeasureThread();
  TMeasureThread(const TMeasureThread&) = delete;
  TMeasureThread& operator=(const TMeasureThread&) = delete;

  // Called on the poller after each session's turn in a pass (a recorder
  // flushing what is due). Set only while the thread is stopped.
  using TSessionHook = std::function<void(TSession&)>;
  void SetSessionHook(TSessionHook hook) { sessionHook_ = std::move(hook); }

  // Passes made by all pollers since the start.
  uint64_t Passes() const;
  // Pollers running (0 when stopped or paused).
  size_t PollerCount() const { return pollerCount_; }

 private:
  struct TPoller {
    std::vector<TSession*> sessions;
    std::set<const TSession*> owned;
    std::thread thread;
    std::atomic<uint64_t> passes{0};
  };

  bool Start();
  void Stop();
  void RequestEnd();
  void Body(TPoller& poller);
  // One session's work in a pass; true when it did real work.
  bool PollSession(TSession& session);
  // How long an idle pass may sleep: 10 ms, or longer up to the earliest
  // read or connection check that falls due (at most kMaxIdleSleepMs).
  static uint32_t IdleSleepMs(const std::vector<TSession*>& sessions);
  // Sleeps until the time or until the pollers are asked to end.
  void SleepUntil(std::chrono::steady_clock::time_point t);
  void ReportError(TSession& session, const std::exception& e);

  TSessionManager& manager_;
  TSessionHook sessionHook_;
  mutable std::mutex pollersMutex_;
  std::vector<std::unique_ptr<TPoller>> pollers_;
  std::atomic<size_t> pollerCount_{0};
  std::atomic<uint64_t> endedPasses_{0};
  std::atomic<bool> quit_{false};
  std::mutex wakeMutex_;  // with wake_: ends the pollers' sleeps at once
  std::condition_variable wake_;
  std::mutex messageMutex_;
  std::set<std::pair<const void*, uint32_t>> shown_;
};

}  // namespace tarvio::measure
