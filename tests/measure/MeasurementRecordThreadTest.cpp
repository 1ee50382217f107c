// A measurement recording on the measurement thread (one poller per port)
// while the user-interface side starts, pauses and stops it under the
// pause counter. Also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeLink.h"
#include "TempDir.h"
#include "link/MeasurementPause.h"
#include "measure/Measurement.h"
#include "measure/MeasurementThread.h"

namespace {

using namespace tarvio::measure;
using namespace std::chrono_literals;
using tarvio::test::TFakeLink;
using tarvio::test::TTempDir;

TEST(MeasurementRecordThreadTest, RunsOnThePollersAndStopsCleanly) {
  TTempDir dir;
  TSessionManager sessions;
  std::vector<TSession*> online;
  for (const char* port : {"/dev/p1", "/dev/p2"}) {
    auto s = std::make_unique<TSession>(sessions);
    s->SetKind(TSessionKind::Online);
    auto link = std::make_unique<TFakeLink>(port);
    link->SetText("1X", "3.5");
    s->SetLink(std::move(link));
    s->SetName(port);
    s->Init("", false);
    online.push_back(s.get());
    sessions.AddSession(std::move(s));
  }
  TMsrEnvironment env;
  env.DataFolder = dir.Path() + "/";
  env.RecorderOptions.FlushInterval = 5ms;
  TMsrManager manager(env, &sessions);
  TMeasurement& m = manager.AddMeasurement(TMsrState::New);
  for (TSession* s : online) m.AddValue(*s, "1X", false, nullptr).SetReadInterval(0);

  TMeasureThread thread(sessions);
  thread.SetSessionHook([&](TSession& s) { manager.FlushDue(s); });
  tarvio::link::Measurement().Start();
  constexpr int kRuns = 8;
  for (int run = 0; run < kRuns; ++run) {
    {
      const tarvio::link::TMeasurementPause pause;
      ASSERT_TRUE(m.Start());
    }
    std::this_thread::sleep_for(20ms);
    const tarvio::link::TMeasurementPause pause;
    ASSERT_TRUE(run % 2 ? m.Stop() : m.Pause());
  }
  tarvio::link::Measurement().Stop(false);

  // Pauses keep the file, stops open a new one: kRuns / 2 files per value,
  // each run opened and closed by its marks.
  for (const auto& meter : m.Meters()) {
    int starts = 0, stops = 0, samples = 0;
    for (TValueRecord r = meter->Recorder().First(); r.Time != 0; r = meter->Recorder().Next()) {
      ++samples;
      starts += (r.State & state::kFirstMark) != 0;
      stops += (r.State & state::kLastMark) != 0;
      EXPECT_EQ(r.Value, 3.5f);
    }
    EXPECT_EQ(starts, 2) << "the last file: a paused run and its continuation";
    EXPECT_EQ(stops, 2);
    EXPECT_GE(samples, 4);
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files += e.path().extension() == ".msr";
  EXPECT_EQ(files, 2u * kRuns / 2);
}

}  // namespace
