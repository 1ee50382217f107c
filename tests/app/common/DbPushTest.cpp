// Recording files into the PostgreSQL sample store: a push cut off goes on
// where it stopped, and the feeder of a logging station sends a file while
// it grows, through a stop and start of the server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TempDir.h"
#include "app/common/DbPush.h"
#include "measure/Generator.h"
#include "measure/Recorder.h"
#include "services/PgServer.h"

using namespace tarvio;

namespace {

test::TPgServer& Server() {
  static test::TPgServer server(TARVIO_PG_SERVER_SCRIPT);
  return server;
}

class DbPush : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Server().Failed()) << "the PostgreSQL server did not start";
    if (!Server().Skip().empty()) GTEST_SKIP() << Server().Skip();
  }
  static std::vector<tarvio::measure::TValueRecord> Samples(int count, double start) {
    tarvio::measure::TGeneratorOptions o;
    o.Count = count;
    o.MinPeriodMs = o.MaxPeriodMs = 100;
    o.Start = start;
    o.Seed = 3;
    return tarvio::measure::GenerateSamples(o);
  }
  static tarvio::measure::TRecordingHeader Header() {
    tarvio::measure::TRecordingHeader h;
    h.SessionName = "line";
    h.Identity = "QX";
    h.ValueName = "1X";
    return h;
  }
  static std::string Rows(const std::string& station) {
    return Server().Psql("SELECT count(*), count(DISTINCT time) FROM tarvio_samples WHERE station = '" + station + "'");
  }
  test::TTempDir dir_;
};

TEST_F(DbPush, ACutPushGoesOnWhereItStopped) {
  const std::string path = dir_ / "a.msr";
  tarvio::measure::TRecorder recorder;
  ASSERT_TRUE(recorder.ImportSamples(Samples(5000, 46000.25), false, 0, path, Header()));
  recorder.Close();
  services::TSampleStore store(Server().ConnInfo());
  store.Connect();
  int batches = 0;
  auto r = app::PushRecording(store, "cut", path, [&] { return ++batches == 2; }, 1000);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Sent, 2000);
  EXPECT_EQ(Rows("cut"), "2000|2000");
  r = app::PushRecording(store, "cut", path, {}, 1000);
  EXPECT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Sent, 3000);
  EXPECT_EQ(r.Added, 3000);
  r = app::PushRecording(store, "cut", path, {}, 1000);
  EXPECT_EQ(r.Sent, 0);
  EXPECT_EQ(Rows("cut"), "5000|5000");
  EXPECT_EQ(Server().Psql("SELECT DISTINCT session || '/' || value_id FROM tarvio_samples WHERE station = 'cut'"),
            "line/1X");
}

TEST_F(DbPush, TheFeederSendsAGrowingFileThroughAServerStop) {
  const std::string path = dir_ / "grow.msr";
  const auto all = Samples(6000, 46001.25);
  tarvio::measure::TRecorder recorder;
  ASSERT_TRUE(recorder.ImportSamples(std::span(all).first(1000), false, 0, path, Header()));
  app::TDbFeeder feeder(Server().ConnInfo(), "feed", 50);
  feeder.Start({path});
  for (size_t at = 1000; at < all.size(); at += 500) {
    if (at == 3000) {
      ASSERT_TRUE(Server().Stop());
    }
    if (at == 4500) {
      ASSERT_TRUE(Server().Start());
    }
    ASSERT_TRUE(recorder.ImportSamples(std::span(all).subspan(at, 500), true, 0, path, Header()));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  recorder.Close();
  EXPECT_TRUE(feeder.Finish(20)) << feeder.Error();
  EXPECT_EQ(Rows("feed"), "6000|6000");
}

}  // namespace
