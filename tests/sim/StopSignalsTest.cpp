// The simulator's stop signals: taken synchronously, so none is lost
// between the main loop's check and its wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim/StopSignals.h"

namespace tarvio::test {
namespace {

using namespace std::chrono_literals;
using sim::TStopSignals;

// A signal that arrives while the loop is busy (here: before it waits at
// all) stays pending and ends the next wait at once; a check followed by
// pause() slept through it.
TEST(SimStopSignals, SignalBeforeTheWaitIsKept) {
  const TStopSignals stops;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_EQ(stops.Wait(10s), signal);
  }
}

TEST(SimStopSignals, WaitEndsWhenTheTimeIsUp) {
  const TStopSignals stops;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stops.Wait(50ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(stops.Wait(0ms), 0);
}

// Threads started under the guard inherit the blocked signals: a signal
// sent to the process while one runs goes to the waiter, not to the thread
// (where its default action would end the process).
TEST(SimStopSignals, ThreadsStartedLaterDoNotTakeTheSignal) {
  const TStopSignals stops;
  std::thread sender([] {
    std::this_thread::sleep_for(20ms);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(stops.Wait(10s), SIGTERM);
  sender.join();
}

}  // namespace
}  // namespace tarvio::test
