/*
 * Exercises the notification bus, where handlers are added either through an RAII subscription
 * object or through Subscribe with a token. Broadcast hands each event variant to every live
 * handler in the order the handlers were added. The tests check that ordering. They check that a
 * handler that throws is reported through the event log's sink while the others still run. They
 * check that Unsubscribe blocks until a handler running on another thread has returned, but does
 * not block when called from inside a handler on the broadcasting thread.
 */
#include "core/Notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Deadline.h"
#include "core/Log.h"

namespace tarvio::test {
namespace {

using namespace std::chrono_literals;
using core::TEvent;
using core::TNotificationBus;
namespace Event = core::Event;

TEST(NotificationBus, DeliversTypedEventsInSubscriptionOrder) {
  TNotificationBus bus;
  std::vector<std::pair<int, TEvent>> got;
  core::TSubscription first(bus, [&](const TEvent& e) { got.emplace_back(1, e); });
  core::TSubscription second(bus, [&](const TEvent& e) { got.emplace_back(2, e); });
  const std::vector<TEvent> events = {
      Event::ConnectionStatusChanged{"/dev/ttyS0:01", 2},
      Event::SessionChanged{5, Event::TSessionChange::MenuReloadDone},
      Event::MenuProgress{5, 120, 7},
      Event::DefaultsRestored{5},
      Event::ReadProgress{512, 4096},
  };
  for (const auto& event : events) bus.Broadcast(event);
  // Each of the five events reaches both subscribers, so ten entries are expected.
  ASSERT_EQ(got.size(), 2 * events.size());
  // Entries alternate between the subscribers: an even index is the first, an odd one the second,
  // and i / 2 names the event, so got[3] is the second handler's copy of events[1].
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, i % 2 ? 2 : 1);
    EXPECT_EQ(got[i].second.index(), events[i / 2].index());
  }
  // got[2], got[4] and got[8] are the first handler's copies of events 1, 2 and 4.
  const auto& status = std::get<Event::ConnectionStatusChanged>(got[0].second);
  EXPECT_EQ(status.connection, "/dev/ttyS0:01");
  EXPECT_EQ(status.status, 2);
  EXPECT_EQ(std::get<Event::SessionChanged>(got[2].second).what, Event::TSessionChange::MenuReloadDone);
  EXPECT_EQ(std::get<Event::MenuProgress>(got[4].second).nextToRead, 7);
  EXPECT_EQ(std::get<Event::ReadProgress>(got[8].second).total, 4096);
}

TEST(NotificationBus, AHandlerThatThrowsDoesNotStopTheBroadcast) {
  TNotificationBus bus;
  std::vector<std::string> lines;
  // The sink captures every event log line, which makes the handler failures countable.
  core::EventLog().SetSink([&](const std::string& line) { lines.push_back(line); });
  int later = 0;
  core::TSubscription a(bus, [](const TEvent&) { throw std::runtime_error("window gone"); });
  core::TSubscription b(bus, [](const TEvent&) { throw 42; });
  core::TSubscription c(bus, [&](const TEvent&) { ++later; });
  bus.Broadcast(Event::DefaultsRestored{1});
  bus.Broadcast(Event::DefaultsRestored{2});
  // The sink is cleared before the vector it writes to goes out of scope.
  core::EventLog().SetSink(nullptr);
  EXPECT_EQ(later, 2);
  // Two throwing handlers over two broadcasts give four lines; only the first line, which carries
  // the runtime_error's text, is checked word for word.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("A notification handler failed: window gone"), std::string::npos);
}

TEST(NotificationBus, UnsubscribeWaitsForARunOnAnotherThread) {
  TNotificationBus bus;
  std::atomic<bool> entered = false, release = false, handlerDone = false, doneAtReturn = false;
  const auto token = bus.Subscribe([&](const TEvent&) {
    entered = true;
    // The handler stays busy until released (at most about five seconds) and then 20 ms more, so
    // the Unsubscribe on the other thread starts while it is still running.
    for (int i = 0; i < 5000 && !release; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    handlerDone = true;
  });
  std::thread sender([&] { bus.Broadcast(Event::DefaultsRestored{1}); });
  while (!entered) std::this_thread::sleep_for(1ms);
  std::thread unsubscriber([&] {
    bus.Unsubscribe(token);
    // Records whether the handler had finished at the moment Unsubscribe returned.
    doneAtReturn = handlerDone.load();
  });
  // Gives the unsubscriber time to block inside Unsubscribe before the handler is let go.
  std::this_thread::sleep_for(30ms);
  release = true;
  sender.join();
  unsubscriber.join();
  EXPECT_TRUE(doneAtReturn) << "Unsubscribe returned while the handler still ran";
  int calls = 0;
  // The bus still takes and runs a new subscriber after a wait on another thread.
  bus.Subscribe([&](const TEvent&) { ++calls; });
  bus.Broadcast(Event::DefaultsRestored{2});
  EXPECT_EQ(calls, 1);
}

TEST(NotificationBus, UnsubscribeFromInsideAHandlerDoesNotWaitForItself) {
  TNotificationBus bus;
  int first = 0, second = 0;
  // Both tokens are captured by reference, so the handler reads b as assigned by the later
  // Subscribe, not the zero it held when the handler was created.
  TNotificationBus::Token a = 0, b = 0;
  // The first handler removes itself and the second one: the second is then
  // not run by this broadcast, and neither call waits for this thread.
  a = bus.Subscribe([&](const TEvent&) {
    ++first;
    bus.Unsubscribe(a);
    bus.Unsubscribe(b);
  });
  b = bus.Subscribe([&](const TEvent&) { ++second; });
  // A five-second ceiling turns a self-wait inside Unsubscribe into a test failure instead of a
  // hung run.
  ASSERT_TRUE(FinishesWithin(5s, [&] { bus.Broadcast(Event::DefaultsRestored{1}); })) << "deadlock";
  // No subscriber is left, so neither counter moves.
  bus.Broadcast(Event::DefaultsRestored{2});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(NotificationBus, BroadcastsFromManyThreadsWhileSubscribersComeAndGo) {
  TNotificationBus bus;
  std::atomic<int> seen = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&] {
      while (!stop) bus.Broadcast(Event::ReadProgress{1, 2});
    });
  for (int i = 0; i < 200; ++i) {
    // The counter lives on this stack frame: a run after Unsubscribe would
    // touch a dead object (ASan reports it).
    auto local = std::make_unique<std::atomic<int>>(0);
    // The handler holds a raw pointer to a counter that is freed at the end of each iteration.
    const auto token = bus.Subscribe([&, p = local.get()](const TEvent&) {
      ++*p;
      ++seen;
    });
    std::this_thread::sleep_for(100us);
    bus.Unsubscribe(token);
    // A snapshot taken right after Unsubscribe; any growth during the next 100 µs means a handler
    // ran after the call returned.
    const int after = local->load();
    std::this_thread::sleep_for(100us);
    if (local->load() != after) {
      ADD_FAILURE() << "a handler ran after Unsubscribe returned";
      break;
    }
  }
  stop = true;
  for (auto& t : senders) t.join();
  // At least one of the 200 short-lived subscribers was reached by a broadcast.
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace tarvio::test
