// The pause counter of the measurement thread with a real thread behind its
// stop and start actions.
#include "link/MeasurementPause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Deadline.h"
#include "core/Log.h"

namespace tarvio::test {
namespace {

using namespace std::chrono_literals;

// A stand-in for the measurement thread: it runs passes until asked to end;
// `lastPass` runs once when it is asked to end, `eachPass` on every pass.
class TWorker {
 public:
  // Gives the control three actions: stop, which ends and joins the worker; start, which clears
  // quit_, launches a new thread, counts the start and reports success; and a third that only sets
  // quit_ without waiting.
  explicit TWorker(link::TMeasurementControl& control) : control_(control) {
    control_.SetActions([this] { StopAndJoin(); },
                        [this] {
                          quit_ = false;
                          thread_ = std::thread([this] { Body(); });
                          ++starts;
                          return true;
                        },
                        [this] { quit_ = true; });
  }
  // Ends and joins any thread still running so it cannot outlive the members its body uses.
  ~TWorker() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::function<void()> eachPass, lastPass;
  std::atomic<int> starts = 0, passes = 0;
  std::atomic<bool> stoppedItself = false;

 private:
  // The control's stop action; called on the worker itself it only records the call, because a
  // thread that joins itself never returns.
  void StopAndJoin() {
    if (core::IsBackgroundThread()) {  // called on the worker itself
      stoppedItself = true;  // joining here would never return
      return;
    }
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Body() {
    // Marks the worker as the background thread so StopAndJoin can tell when it is called from the
    // worker.
    core::SetBackgroundThread(true);
    while (!quit_) {
      if (eachPass) eachPass();
      ++passes;
      std::this_thread::sleep_for(1ms);
    }
    if (lastPass) lastPass();  // a session re-initialised on the way out
  }

  link::TMeasurementControl& control_;
  std::thread thread_;
  std::atomic<bool> quit_ = false;
};

// The worker's last pass pauses and resumes on its own; if Pause held its lock while joining the
// worker, that inner Pause would wait forever, so the outer Pause runs under a deadline.
TEST(MeasurementControl, PauseDoesNotHoldItsLockWhileTheThreadEnds) {
  link::TMeasurementControl control;
  TWorker worker(control);
  std::atomic<int> levelInLastPass = -2;
  worker.lastPass = [&] {
    control.Pause();
    levelInLastPass = control.Level();
    control.Resume();
  };
  control.Start();
  ASSERT_EQ(control.Level(), 0);
  while (worker.passes < 2) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(FinishesWithin(5s, [&] { control.Pause(); })) << "deadlock: the pause joined under its lock";
  // The pause taken inside the last pass reads level 1, and after the outer pause returns the
  // level is 1 as well.
  EXPECT_EQ(levelInLastPass, 1);
  EXPECT_EQ(control.Level(), 1);
  worker.lastPass = nullptr;
  control.Resume();
  EXPECT_EQ(control.Level(), 0);
  // Two starts: one from Start, one when Resume brings the level back to 0.
  EXPECT_EQ(worker.starts, 2);
  ASSERT_TRUE(FinishesWithin(5s, [&] { control.Stop(false); }));
  // Stop leaves level -1; after Start the level is 0 and each Pause adds one.
  EXPECT_EQ(control.Level(), -1);
  EXPECT_FALSE(worker.stoppedItself);
}

// A Pause from the worker itself must not stop and join it: the level goes to 1 and back to 0
// while the same thread keeps running with a single start.
TEST(MeasurementControl, TheThreadPausingItselfKeepsRunning) {
  link::TMeasurementControl control;
  TWorker worker(control);
  std::atomic<int> paused = -2, resumed = -2;
  std::atomic<bool> once = false;
  worker.eachPass = [&] {
    // exchange lets only the first pass pause; later passes return at once.
    if (once.exchange(true)) return;
    control.Pause();
    paused = control.Level();
    control.Resume();
    resumed = control.Level();
  };
  control.Start();
  ASSERT_TRUE(FinishesWithin(5s, [&] {
    while (worker.passes < 3) std::this_thread::sleep_for(1ms);
  })) << "the thread stopped or hung while pausing itself";
  EXPECT_FALSE(worker.stoppedItself);
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(worker.starts, 1);
  ASSERT_TRUE(FinishesWithin(5s, [&] { control.Stop(false); }));
}

// The worker holds a pause of its own; a Pause from another thread must still wait until the
// worker has ended before it returns.
TEST(MeasurementControl, APauseWhileTheThreadHoldsItsOwnStillStopsIt) {
  link::TMeasurementControl control;
  TWorker worker(control);
  std::atomic<bool> inside = false, release = false;
  worker.eachPass = [&] {
    if (inside) return;
    control.Pause();  // level 1, held by the thread
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    control.Resume();
  };
  control.Start();
  while (!inside) std::this_thread::sleep_for(1ms);
  std::atomic<bool> paused = false;
  std::thread ui([&] {
    control.Pause();
    paused = true;
  });
  // 20 ms gives the ui thread time to return early, which the next check must not see.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(paused) << "the pause returned while the thread still ran";
  release = true;
  ASSERT_TRUE(FinishesWithin(5s, [&] { ui.join(); }));
  // After the worker releases its pause and the ui pause completes, only the ui pause remains,
  // level 1.
  EXPECT_EQ(control.Level(), 1);
  control.Resume();
  EXPECT_EQ(control.Level(), 0);
  // Resume from level 1 restarted the worker, so there are two starts.
  EXPECT_EQ(worker.starts, 2);
  control.Stop(false);
}

// A Stop called from the worker must end it without the worker joining itself; the owner's later
// Stop then joins the thread that has already ended.
TEST(MeasurementControl, TheThreadStoppingItselfEndsWithoutJoiningItself) {
  link::TMeasurementControl control;
  TWorker worker(control);
  std::atomic<bool> once = false;
  worker.eachPass = [&] {
    if (!once.exchange(true)) control.Stop(false);
  };
  control.Start();
  ASSERT_TRUE(FinishesWithin(5s, [&] {
    while (control.Level() != -1) std::this_thread::sleep_for(1ms);
    control.Stop(false);  // the owner joins the thread that ended itself
  }));
  // stoppedItself stays false, so the control never ran its stop action on the worker.
  EXPECT_FALSE(worker.stoppedItself);
  EXPECT_EQ(control.Level(), -1);
}

}  // namespace
}  // namespace tarvio::test
