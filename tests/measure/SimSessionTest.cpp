// Sessions against simulated instruments over real pseudo-terminals: two
// instruments on one multi-drop line, an instrument that goes silent and
// comes back while another keeps being recorded, and the simulator's noisy
// waves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "TempDir.h"
#include "config/Qxdb.h"
#include "config/SessionConfig.h"
#include "core/AppInfo.h"
#include "link/MeasurementPause.h"
#include "measure/MeasurementThread.h"
#include "measure/Session.h"
#include "sim/Profile.h"
#include "sim/SimLine.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;
using namespace std::chrono_literals;

// Builds a profile with one wave named 1X from text. ParseProfile throws std::runtime_error on a
// bad wave definition, which NoiseParsingAndRange relies on for its invalid cases.
sim::TProfile Meter(const std::string& id, const std::string& wave) {
  return sim::ParseProfile("identification = " + id + "\nproduct = 640100107\nwave 1X = " + wave + "\n", "t.prof");
}

// Throws with the connection's error text instead of returning null, so a test that connects
// inside an expression stops at once. Each session is named path:address, so two sessions on one
// line get different names.
std::unique_ptr<TSession> Connect(TSessionManager& m, const std::string& path, uint8_t address) {
  TLinkParams params;
  params.port = path;
  params.address = address;
  std::string error;
  auto link = ConnectInstrument(params, TSessionKind::Online, error);
  if (!link) throw std::runtime_error(error);
  auto s = std::make_unique<TSession>(m);
  s->SetKind(TSessionKind::Online);
  s->SetLink(std::move(link));
  s->SetName(path + ":" + std::to_string(address));
  s->Init("", false);
  return s;
}

template <class F>
bool WaitFor(F pred, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(SimWaveTest, NoiseParsingAndRange) {
  const struct {
    const char* wave;
    bool ok;
    const char* unit;
    double noise;
  } cases[] = {
      {"sine 10 1 5 2 V noise 0.5", true, "V", 0.5},
      {"sine 10 1 5 2 noise 0.5", true, "", 0.5},
      {"sine 10 1 5 2 degC", true, "degC", 0},
      {"sine 10 1 5 2 V noise", false, "", 0},
      {"sine 10 1 5 2 V noise -1", false, "", 0},
      {"sine 10 1 5 2 V W", false, "", 0},
      {"sine 10 1 5 2 V noise 1 2", false, "", 0},
  };
  for (const auto& c : cases) {
    // Invalid definitions must throw, and the unit and noise checks are skipped for them.
    if (!c.ok) {
      EXPECT_THROW(Meter("X", c.wave), std::runtime_error) << c.wave;
      continue;
    }
    // at() throws if the parsed profile has no wave 1X, so a profile that parses without its wave
    // fails here.
    const auto w = Meter("X", c.wave).waves.at("1X");
    EXPECT_EQ(w.unit, c.unit) << c.wave;
    EXPECT_DOUBLE_EQ(w.noise, c.noise) << c.wave;
  }
  // Samples the noisy constant 2000 times, at 1 ms steps over two seconds. Every sample must stay
  // within the noise amplitude of 10, between 9.5 and 10.5.
  const auto w = Meter("X", "constant 10 0 5 2 noise 0.5").waves.at("1X");
  double lo = 1e9, hi = -1e9;
  for (int ms = 0; ms < 2000; ++ms) {
    const double v = w.At(ms / 1000.0);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    EXPECT_EQ(v, w.At(ms / 1000.0));  // a function of time alone
  }
  EXPECT_GE(lo, 9.5);
  EXPECT_LE(hi, 10.5);
  // A spread above the noise amplitude shows that the noise varies over time, not just a fixed
  // offset.
  EXPECT_GT(hi - lo, 0.5);  // it does move
}

struct TSimSessions : ::testing::Test {
  // Stops the global measurement even when an assertion ends a test early, so the next test starts
  // with measurement stopped.
  void TearDown() override { link::Measurement().Stop(false); }
};

TEST_F(TSimSessions, TwoInstrumentsOnOneMultiDropLine) {
  sim::TSimLine line;
  // Two instruments on the same simulated line, at addresses 3 and 4. Each session below connects
  // to the same path with its own address.
  line.AddInstrument(Meter("QX FIRST  0001", "constant 11 0 5 2"), 3);
  line.AddInstrument(Meter("QX SECOND 0002", "constant 22 0 5 2"), 4);
  ASSERT_EQ(line.Start({}), 0);
  TSessionManager m;
  TSession& a = *m.Session(m.AddSession(Connect(m, line.Path(), 3)));
  TSession& b = *m.Session(m.AddSession(Connect(m, line.Path(), 4)));
  EXPECT_EQ(a.InstrumentId.substr(0, 8), "QX FIRST");
  EXPECT_EQ(b.InstrumentId.substr(0, 9), "QX SECOND");
  TValueClient va(a, true, true, "1X"), vb(b, true, true, "1X");
  TMeasureThread thread(m);
  link::Measurement().Start();
  EXPECT_EQ(thread.PollerCount(), 1u);  // one line: one poller, in turn
  // Waits for more than 20 passes so that both sessions have been polled before the values are
  // read.
  ASSERT_TRUE(WaitFor([&] { return thread.Passes() > 20; }));
  link::Measurement().Stop(false);
  EXPECT_FLOAT_EQ(va.GetValue().Value, 11.0f);
  EXPECT_FLOAT_EQ(vb.GetValue().Value, 22.0f);
}

TEST_F(TSimSessions, ASilentInstrumentGivesErrorsAndIsPickedUpAgain) {
  sim::TSimLine lineA, lineB;
  // Each instrument gets its own line, so two pollers run (checked below). A fault on line A then
  // cannot hold up line B.
  lineA.AddInstrument(Meter("QX FIRST  0001", "constant 11 0 5 2"), 1);
  lineB.AddInstrument(Meter("QX SECOND 0002", "constant 22 0 5 2"), 1);
  ASSERT_EQ(lineA.Start({}), 0);
  ASSERT_EQ(lineB.Start({}), 0);
  TSessionManager m;
  TSession& a = *m.Session(m.AddSession(Connect(m, lineA.Path(), 1)));
  TSession& b = *m.Session(m.AddSession(Connect(m, lineB.Path(), 1)));
  TValueClient va(a, true, true, "1X"), vb(b, true, true, "1X");
  std::atomic<int> bValues{0};
  // Counts only valid values of B, so the count shows that B keeps being read while A fails.
  vb.OnChange = [&](TValueClient& c) {
    if (c.GetValue().State == state::kValid) ++bValues;
  };
  TMeasureThread thread(m);
  link::Measurement().Start();
  EXPECT_EQ(thread.PollerCount(), 2u);
  lineA.Faults().Add({sim::TFaultKind::Silence, 0, "", 0});  // unplugged
  ASSERT_TRUE(WaitFor([&] { return va.GetValue().State == state::kError; }));
  // Takes B's count only after A has turned to an error. The ten further values must therefore
  // arrive while A is silent.
  const int before = bValues;
  ASSERT_TRUE(WaitFor([&] { return bValues > before + 10; }));  // the other goes on
  EXPECT_EQ(va.GetValue().State, state::kError);
  // The session must recover by itself, without being reconnected, once the fault is gone.
  lineA.Faults().Clear();  // plugged in again
  ASSERT_TRUE(WaitFor([&] { return va.GetValue().State == state::kValid; }));
  EXPECT_FLOAT_EQ(va.GetValue().Value, 11.0f);
}

// The channel values come in one list that the link keeps for a while; the
// measurement thread drops it at every pass, so channel values move as the
// instrument's do.
TEST_F(TSimSessions, ChannelValuesAreFreshAtEveryPass) {
  sim::TSimLine line;
  line.AddInstrument(sim::ParseProfile("identification = QX LIST 0001\nproduct = 640100107\nitem 4X = 0001\n"
                                       "wave 1X = constant 1 0 5 2\nwave 1x = ramp 50 50 1 3\n",
                                       "list.prof"),
                     1);
  ASSERT_EQ(line.Start({}), 0);
  TSessionManager m;
  TSession& a = *m.Session(m.AddSession(Connect(m, line.Path(), 1)));
  // Reads the lowercase channel 1x, whose ramp wave changes over time, rather than the constant
  // 1X.
  TValueClient channel(a, true, true, "1x");
  std::mutex seenMutex;
  // OnChange runs on the measurement thread while the test thread later reads the set, hence the
  // mutex.
  std::set<float> seen;
  channel.OnChange = [&](TValueClient& c) {
    std::lock_guard lock(seenMutex);
    seen.insert(c.GetValue().Value);
  };
  TMeasureThread thread(m);
  link::Measurement().Start();
  // After 1.5 s of polling, more than five distinct values show that the list is not served from
  // the link's copy across passes.
  std::this_thread::sleep_for(1500ms);
  link::Measurement().Stop(false);
  EXPECT_GT(seen.size(), 5u);
}

sim::TProfile Shipped(const std::string& name) {
  // The profile path is built from TARVIO_SOURCE_DATA_DIR, so shipped profiles are read from the
  // source tree.
  return sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/" + name + ".prof");
}

// The measurement thread reads an online session's menu a piece per pass,
// between the value reads, while the user-interface side takes the menu
// lock and walks the model (also under ThreadSanitizer).
TEST_F(TSimSessions, TheMenuIsReadInTheBackgroundUnderTheMenuLock) {
  sim::TSimLine line;
  const auto profile = Shipped("uni");
  // The profile's own address is used both to place the instrument on the line and to connect to
  // it.
  line.AddInstrument(profile, profile.address);
  ASSERT_EQ(line.Start({}), 0);
  TSessionManager m;
  TSession& s = *m.Session(m.AddSession(Connect(m, line.Path(), profile.address)));
  EXPECT_TRUE(s.HasMenu());
  EXPECT_FALSE(s.Config().MenuComplete());  // nothing read yet
  TValueClient value(s, true, true, "1X");
  std::atomic<int> values{0};
  value.OnChange = [&](TValueClient& c) {
    if (c.GetValue().State == state::kValid) ++values;
  };
  TMeasureThread thread(m);
  link::Measurement().Start();
  size_t named = 0;
  // Each try takes the menu lock, counts the items that have a name and reports whether the menu
  // is complete. The long timeout allows for the menu being read a piece per pass.
  const bool complete = WaitFor(
      [&] {
        // Holding the lock while walking the items keeps the measurement thread from changing the
        // model during the walk.
        const tarvio::config::TMenuLockHold hold(s.Config().MenuLock());
        const auto& items = s.Config().Items();
        named = 0;
        for (size_t i = 0; i < items.Count(); ++i)
          if (const auto* x = items.Get(static_cast<int>(i)); x && !x->Name.empty()) ++named;
        return s.Config().MenuComplete();
      },
      60000);
  link::Measurement().Stop(false);
  ASSERT_TRUE(complete);
  // named comes from the last try, made when MenuComplete was already true. So every index up to
  // MaxIndex must hold a named item.
  EXPECT_EQ(static_cast<int>(named), s.Config().Items().MaxIndex());
  EXPECT_GT(values, 10);  // the values went on meanwhile
}

TEST_F(TSimSessions, ClearingTheInstrumentsErrorFindsItsFunction) {
  sim::TSimLine line;
  const auto profile = Shipped("uni");
  line.AddInstrument(profile, profile.address);
  // The plain meter has no menu and gives the negative case on the same line.
  line.AddInstrument(Meter("QX PLAIN  0001", "constant 1 0 5 2"), 7);
  ASSERT_EQ(line.Start({}), 0);
  TSessionManager m;
  TSession& uni = *m.Session(m.AddSession(Connect(m, line.Path(), profile.address)));
  TSession& plain = *m.Session(m.AddSession(Connect(m, line.Path(), 7)));
  // ClearErrorItem is -1 until a clear is attempted. A successful ClearInstrumentError returns 0
  // and records the index of the item it used.
  EXPECT_EQ(uni.ClearErrorItem, -1);
  EXPECT_EQ(uni.ClearInstrumentError(), 0);
  ASSERT_GE(uni.ClearErrorItem, 0);
  const auto* item = uni.Config().Items().Get(uni.ClearErrorItem);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->FunctionType(), 0x30);
  EXPECT_FALSE(plain.HasMenu());
  // A session without a menu fails with -1 and keeps no item.
  EXPECT_EQ(plain.ClearInstrumentError(), -1);  // no menu, no function
}

// Ending a session of a new instrument keeps its menu as the off-line menu
// of its device when the settings ask for it and the caller wants it.
TEST_F(TSimSessions, EndingASessionSavesTheMenuOfANewInstrumentWhenAsked) {
  TTempDir dir;
  // Loads an empty device database, under its global mutex, into the shared Qxdb that EndSession
  // writes to.
  const std::string file = dir.Write("QXDB.xml", "<QXDB></QXDB>");
  {
    std::lock_guard lock(tarvio::config::QxdbMutex());
    ASSERT_TRUE(tarvio::config::Qxdb().Load(file));
  }
  // OfflineMenu is added to the current flags. TRestore's destructor puts the old flags back even
  // when an ASSERT ends the test early.
  const uint32_t flags = core::App().Settings()->CommunicationFlags;
  core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags = flags | core::CommFlag::OfflineMenu; });
  struct TRestore {
    uint32_t flags;
    ~TRestore() {
      core::App().ChangeSettings([this](core::TSettings& s) { s.CommunicationFlags = flags; });
    }
  } restore{flags};
  sim::TSimLine line;
  const auto profile = Shipped("thermometer");
  line.AddInstrument(profile, profile.address);
  ASSERT_EQ(line.Start({}), 0);
  TSessionManager m;
  // Two sessions to the same instrument: one ended without saving, the other with saving.
  const int32_t kept = m.AddSession(Connect(m, line.Path(), profile.address));
  const int32_t ended = m.AddSession(Connect(m, line.Path(), profile.address));
  ASSERT_TRUE(m.Session(ended)->HasMenu());
  EXPECT_TRUE(m.EndSession(ended, false));  // not asked: nothing saved
  // No Menu element in the file shows that ending with false wrote nothing.
  EXPECT_EQ(ReadFile(file).find("<Menu"), std::string::npos);
  EXPECT_TRUE(m.EndSession(kept, true));
  const std::string saved = ReadFile(file);
  EXPECT_NE(saved.find("<Menu"), std::string::npos);
  // The menu must be stored under the device's identification. On failure the first 300 characters
  // of the file are printed.
  EXPECT_NE(saved.find(profile.identification.substr(0, 10)), std::string::npos) << saved.substr(0, 300);
}

}  // namespace
}  // namespace tarvio::test
