// A session's configuration over a menu image: reading in pieces and whole
// by the one step, the change counter it keeps, and the menu lock between
// the background reader and the user-interface side (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "MenuExpect.h"
#include "MenuRig.h"
#include "config/ItemEdits.h"
#include "config/SessionConfig.h"
#include "config/Storing.h"
#include "core/Log.h"

namespace tarvio::test {
namespace {

using config::TMenuLock;

// Storing straight into the image.
class TImageStoreLink : public config::TStoreLink {
 public:
  explicit TImageStoreLink(sim::TImageMemory& m) : m_(m) {}
  bool WriteWorkByte(uint16_t address, uint8_t value) override { return m_.WriteByteE(address, value); }
  void ResyncWork(uint16_t address) override { m_.ReadByteE(address); }
  bool SendCommand(const std::string&, std::string& reply) override { return reply = "!", true; }
  bool SetFastSave(bool) override { return true; }
  uint8_t Address() const override { return 1; }
  uint32_t Rate() const override { return 9600; }
  bool FollowAddress(uint8_t) override { return true; }
  bool FollowRate(uint32_t) override { return true; }

 private:
  sim::TImageMemory& m_;
};

struct TConfigRig {
  sim::TMenuImage Image;
  sim::TImageMemory Memory;
  TImageStoreLink Store{Memory};
  config::TSessionConfig Config;
  explicit TConfigRig(const std::string& file) : Image(sim::LoadMenuDecl(MenuFile(file))), Memory(Image) {
    Config.AttachMemory(Memory, &Store);
    Config.Reader()->Base().SetPauseMs(0);
  }
};

// Runs f on a thread marked as the measurement thread.
template <class F>
void OnMeasurementThread(F f) {
  std::thread t([&] {
    core::SetBackgroundThread(true);
    f();
  });
  t.join();
}

TEST(MenuLock, TheMeasurementThreadNeverWaitsAndHandsOverToAWaiter) {
  TMenuLock lock;
  bool got = false;
  ASSERT_TRUE(lock.Lock());  // this thread: the user-interface side
  OnMeasurementThread([&] { got = lock.Lock(); });
  EXPECT_FALSE(got);  // refused at once while another thread holds it
  lock.Unlock();
  EXPECT_EQ(lock.State(), TMenuLock::kFree);

  // The measurement thread holds it; the user-interface side waits for its
  // step to end and is handed the lock (3 -> 4 -> 2).
  std::atomic<bool> held{false}, release{false};
  std::thread background([&] {
    core::SetBackgroundThread(true);
    held = lock.Lock();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.Unlock();
  });
  while (!held) std::this_thread::yield();
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    lock.Lock();
    taken = true;
  });
  while (lock.State() != TMenuLock::kWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(taken);
  release = true;
  waiter.join();
  background.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(lock.State(), TMenuLock::kForeground);
  OnMeasurementThread([&] { got = lock.Lock(); });
  EXPECT_FALSE(got);
  lock.Unlock();
}

// A view's walk holds the lock and calls an edit that holds it too: the
// holds nest on the thread holding it, and only the last release frees it.
TEST(MenuLock, TheHolderTakesItAgainAndTheLastReleaseFreesIt) {
  TMenuLock lock;
  bool got = true;
  ASSERT_TRUE(lock.Lock());
  ASSERT_TRUE(lock.Lock());
  lock.Unlock();
  OnMeasurementThread([&] { got = lock.Lock(); });
  EXPECT_FALSE(got);
  EXPECT_EQ(lock.State(), TMenuLock::kForeground);
  // Another thread still waits for it.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    lock.Lock();
    taken = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);
  lock.Unlock();
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(lock.State(), TMenuLock::kFree);
}

TEST(MenuLock, TwoThreadsBesidesTheMeasurementThreadTakeTurns) {
  TMenuLock lock;
  int inside = 0, overlaps = 0;  // plain ints: ThreadSanitizer sees a lock that lets both in
  auto work = [&] {
    for (int i = 0; i < 20; ++i) {
      lock.Lock();
      if (++inside != 1) ++overlaps;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --inside;
      lock.Unlock();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(overlaps, 0);
}

TEST(SessionConfig, ReadingInPiecesGivesTheMenuTheWholeReadGives) {
  for (const char* file : {"uni-process-indicator.menu", "thermometer-gen1.menu"}) {
    SCOPED_TRACE(file);
    TConfigRig pieces(file), whole(file);
    EXPECT_FALSE(pieces.Config.HasMenu());
    EXPECT_FALSE(pieces.Config.ReadStep());  // nothing before the instrument was asked
    ASSERT_TRUE(pieces.Config.StartReading());
    ASSERT_TRUE(whole.Config.StartReading());
    EXPECT_TRUE(pieces.Config.HasMenu());

    int steps = 0, idle = 0;
    OnMeasurementThread([&] {
      // One item or initialization step per call; a pass over the menu
      // ends with NextToRead back at 0, after which steps find nothing.
      while (idle < 3 && steps < 5000) {
        if (pieces.Config.ReadStep()) ++steps, idle = 0;
        else ++idle;
      }
    });
    EXPECT_TRUE(pieces.Config.MenuComplete());
    EXPECT_GT(steps, pieces.Config.Items().MaxIndex());  // not all at once
    ExpectMenuAsDeclared(pieces.Image.Decl(), pieces.Config.Items(), pieces.Image);

    EXPECT_EQ(whole.Config.ReadWholeMenu(), config::TMenuRead::Complete);
    EXPECT_TRUE(whole.Config.MenuComplete());
    ExpectMenuAsDeclared(whole.Image.Decl(), whole.Config.Items(), whole.Image);
  }
}

TEST(SessionConfig, AWholeReadStopsWhenAskedAndAnInstrumentWithoutMenuHasNone) {
  TConfigRig rig("uni-process-indicator.menu");
  ASSERT_TRUE(rig.Config.StartReading());
  int calls = 0;
  EXPECT_EQ(rig.Config.ReadWholeMenu([&](int, int) { return ++calls < 3; }), config::TMenuRead::Stopped);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(rig.Config.MenuComplete());
  EXPECT_EQ(rig.Config.MenuLock().State(), TMenuLock::kFree);  // released on the way out

  TConfigRig none("uni-process-indicator.menu");
  none.Memory.RefusedQueries = {0x02, 0x10};  // no menu base
  std::string error;
  EXPECT_FALSE(none.Config.StartReading(&error));
  EXPECT_NE(error.find("no configuration menu"), std::string::npos) << error;
  EXPECT_FALSE(none.Config.HasMenu());
  EXPECT_EQ(none.Config.ReadWholeMenu(), config::TMenuRead::NoMenu);
  EXPECT_FALSE(none.Config.ReadStep());
}

// The change counter remembered once is what later checks compare with:
// the configuration keeps it for as long as the instrument stays attached.
TEST(SessionConfig, ChangesOnTheInstrumentsKeysMakeTheValuesStale) {
  TConfigRig rig("uni-process-indicator.menu");
  rig.Image.Params[0x86] = 7;
  ASSERT_TRUE(rig.Config.StartReading());
  ASSERT_EQ(rig.Config.ReadWholeMenu(), config::TMenuRead::Complete);
  auto completeItems = [&] {
    int n = 0;
    for (size_t i = 1; i < rig.Config.Items().Count(); ++i)
      if (auto* x = rig.Config.Items().Get(static_cast<int>(i)); x && (x->State & 3) == 3) ++n;
    return n;
  };
  const int complete = completeItems();
  ASSERT_GT(complete, 0);
  rig.Config.RememberChangeCounter();
  rig.Config.CheckInstrumentChanges();
  EXPECT_EQ(completeItems(), complete);  // same counter: nothing to read again
  rig.Image.Params[0x86] = 8;            // a setting changed on the instrument
  rig.Config.CheckInstrumentChanges();
  EXPECT_EQ(completeItems(), 0);
  ASSERT_EQ(rig.Config.ReadWholeMenu(), config::TMenuRead::Complete);
  rig.Config.CheckInstrumentChanges();  // the new counter was remembered
  EXPECT_EQ(completeItems(), complete);
}

TEST(SessionConfig, TheServiceMenuOptionMakesEveryItemAccessible) {
  TConfigRig rig("uni-process-indicator.menu");
  ASSERT_TRUE(rig.Config.StartReading());
  ASSERT_EQ(rig.Config.ReadWholeMenu(), config::TMenuRead::Complete);
  auto& items = rig.Config.Items();
  config::TMItem* refused = nullptr;
  for (size_t i = 1; i < items.Count() && !refused; ++i)
    if (auto* x = items.Get(static_cast<int>(i)); x && !x->IsGroup() && !items.IsAccessible(*x, false, false))
      refused = x;
  ASSERT_NE(refused, nullptr) << "the menu has no item the instrument keeps from the PC";
  rig.Config.SetMenuOptions(config::menu_option::Service);
  EXPECT_TRUE(items.IsAccessible(*refused, false, false));
}

// The measurement thread reads the menu a piece per pass while the
// user-interface side takes the lock and walks the model.
TEST(SessionConfig, BackgroundReadingUnderTheMenuLock) {
  TConfigRig rig("uni-process-indicator.menu");
  ASSERT_TRUE(rig.Config.StartReading());
  std::atomic<bool> stop{false};
  std::atomic<int> steps{0};
  std::thread background([&] {
    core::SetBackgroundThread(true);
    while (!stop) {
      if (rig.Config.ReadStep()) ++steps;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  size_t seen = 0;
  for (int round = 0; round < 200 && !(rig.Config.MenuComplete() && seen > 0); ++round) {
    config::TMenuLockHold hold(rig.Config.MenuLock());
    const auto& items = rig.Config.Items();
    seen = 0;
    for (size_t i = 0; i < items.Count(); ++i)
      if (const auto* x = items.Get(static_cast<int>(i)); x && !x->Name.empty()) ++seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Item 0 lies outside the chain: the second pass reads it.
  auto done = [&] {
    const config::TMenuLockHold hold(rig.Config.MenuLock());
    const config::TMItem* zero = rig.Config.Items().Get(0);
    return rig.Config.MenuComplete() && zero && (zero->State & 3) == 3;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop = true;
  background.join();
  EXPECT_GT(steps, 0);
  EXPECT_TRUE(rig.Config.MenuComplete());
  const config::TMenuLockHold hold(rig.Config.MenuLock());
  ExpectMenuAsDeclared(rig.Image.Decl(), rig.Config.Items(), rig.Image);
}

// The one store sequence: the menu access before the passes, the progress
// of the passes, the access after them, in that order; a stop from the
// progress ends the run as stopped and the access is still renewed.
class TRecordingAccess : public config::IStoreAccess {
 public:
  void BeforeStore() override { Order += "B"; }
  bool AfterStore() override { return Order += "A", StillOpen; }
  std::string Order;
  bool StillOpen = true;
};

// Two values the item takes: its own text set's first characters, or the
// ends of its range.
std::string TextOf(const config::TMItem& item, int which) {
  const config::TTextData& d = item.Text();
  const char first = d.MinChar < d.MaxChar ? d.MinChar : 'A';
  return std::string(1, static_cast<char>(first + which));
}
float NumberOf(const config::TMItem& item, int which) {
  const config::TNumberData& n = item.Number();
  return config::ShownFromInstrument(n.ScaleMode, which ? n.MaxValue : n.MinValue);
}

config::TMItem* FirstFunction(config::TMItemList& items, bool (config::TMItem::*kind)() const) {
  for (size_t i = 1; i < items.Count(); ++i)
    if (auto* x = items.Get(static_cast<int>(i));
        x && !x->IsGroup() && (x->*kind)() && (x->Rights & config::item_rights::Hcf) &&
        (!x->IsNumber() || (!x->Number().Packed() && x->Number().MinValue < x->Number().MaxValue)))
      return x;
  return nullptr;
}

TEST(SessionConfig, OneStoreSequenceWithProgressAndStopAsArguments) {
  TConfigRig rig("uni-process-indicator.menu");
  ASSERT_TRUE(rig.Config.StartReading());
  ASSERT_EQ(rig.Config.ReadWholeMenu(), config::TMenuRead::Complete);
  rig.Config.SetMenuOptions(config::menu_option::Service);
  config::TItemEdits edits(rig.Config);
  config::TMItem* text = FirstFunction(rig.Config.Items(), &config::TMItem::IsText);
  config::TMItem* number = FirstFunction(rig.Config.Items(), &config::TMItem::IsNumber);
  ASSERT_TRUE(text && number);
  ASSERT_TRUE(edits.SetText(text->Index, TextOf(*text, 1)));
  ASSERT_TRUE(edits.SetNumber(number->Index, NumberOf(*number, number->Number().Value == NumberOf(*number, 0))));

  TRecordingAccess access;
  access.StillOpen = false;
  int calls = 0;
  config::TStoreRun run = rig.Config.Store(nullptr, nullptr,
                                           [&](config::TStorePass, int) {
                                             access.Order += "p";
                                             return ++calls < 2;
                                           },
                                           &access);
  EXPECT_FALSE(run.ok);
  EXPECT_TRUE(run.stopped);
  EXPECT_FALSE(run.failure.empty());
  EXPECT_FALSE(run.stillOpen);
  EXPECT_EQ(access.Order, "BppA");
  EXPECT_TRUE(rig.Config.Items().AnyChanged());

  // The next run has no progress of the last one left: it stores everything.
  access = TRecordingAccess();
  run = rig.Config.Store(nullptr, nullptr, {}, &access);
  EXPECT_TRUE(run.ok) << run.failure;
  EXPECT_TRUE(run.stillOpen);
  EXPECT_EQ(access.Order, "BA");
  EXPECT_FALSE(rig.Config.Items().AnyChanged());

  config::TSessionConfig none;
  run = none.Store(nullptr, nullptr);
  EXPECT_FALSE(run.ok);
  EXPECT_NE(run.failure, "");
}

// An editor of the setup view changes a stale item through the edits while
// the measurement thread's read step reads stale values again: both take
// turns under the menu lock (ThreadSanitizer reports an overlap), and the
// value the user set is not read over by the background.
TEST(SessionConfig, AnEditOfAStaleItemBesideTheBackgroundRead) {
  TConfigRig rig("uni-process-indicator.menu");
  ASSERT_TRUE(rig.Config.StartReading());
  ASSERT_EQ(rig.Config.ReadWholeMenu(), config::TMenuRead::Complete);
  config::TItemEdits edits(rig.Config);
  int16_t text = config::kNone, number = config::kNone;
  std::string texts[2];
  float numbers[2];
  {
    const auto hold = edits.Hold();
    const config::TMItem* t = FirstFunction(edits.Items(), &config::TMItem::IsText);
    const config::TMItem* n = FirstFunction(edits.Items(), &config::TMItem::IsNumber);
    text = t->Index, number = n->Index;
    for (int i = 0; i < 2; ++i) texts[i] = TextOf(*t, i), numbers[i] = NumberOf(*n, i);
    ASSERT_NE(numbers[0], numbers[1]);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> steps{0}, idle{0};
  std::thread background([&] {
    core::SetBackgroundThread(true);
    while (!stop) {
      if (rig.Config.ReadStep()) ++steps;
      else ++idle, std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::string lastText;
  float lastNumber = 0;
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    lastText = texts[round % 2];
    lastNumber = numbers[round % 2];
    // Every value stale (as after storing), and the edits made on the stale
    // items, the edits holding the lock a second time inside this hold.
    const auto hold = edits.Hold();
    auto& items = edits.Items();
    for (size_t i = 1; i < items.Count(); ++i)
      if (auto* x = items.Get(static_cast<int>(i)); x && (x->State & 3) == 3)
        x->State = (x->State & ~3u) | config::item_state::DescRead;
    ASSERT_TRUE(edits.SetText(text, lastText));
    ASSERT_TRUE(edits.SetNumber(number, lastNumber));
  }
  // Two whole sweeps that found nothing to read: the background is done.
  const int before = idle;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (idle < before + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  background.join();
  EXPECT_GT(steps, 0);
  const auto hold = edits.Hold();
  EXPECT_EQ(edits.Item(text)->Text().Text, lastText);
  // A value the item's rules refuse is not taken, whoever proposes it.
  EXPECT_EQ(edits.SetText(text, "\x01").Refusal, config::TRefusal::BadCharacter);
  EXPECT_EQ(edits.Item(text)->Text().Text, lastText);
  EXPECT_EQ(edits.Item(number)->Number().Value, lastNumber);
  EXPECT_TRUE(edits.Item(text)->IsChanged() && edits.Item(number)->IsChanged());
}

}  // namespace
}  // namespace tarvio::test
