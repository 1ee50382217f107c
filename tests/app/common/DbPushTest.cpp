// Recording files into the PostgreSQL sample store: a push cut off goes on
// where it stopped, the feeder of a logging station sends a file while it
// grows, through a stop and start of the server, and every sample arrives
// exactly once whatever the clock did, whatever the file is called and
// whatever the recorder changes in place; the tables are made once, a
// station's role needs no more than SELECT, INSERT and UPDATE, and local
// times mean the computer's zone against a server that runs on UTC.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TempDir.h"
#include "app/common/DbPush.h"
#include "core/DayTime.h"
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
  static std::vector<measure::TValueRecord> Samples(int count, double start, int periodMs = 100) {
    measure::TGeneratorOptions o;
    o.Count = count;
    o.MinPeriodMs = o.MaxPeriodMs = periodMs;
    o.Start = start;
    o.Seed = 3;
    return measure::GenerateSamples(o);
  }
  // Recordings opened at different times have different identities.
  static measure::TRecordingHeader Header(double opened = 46000) {
    measure::TRecordingHeader h;
    h.OpenTime = opened;
    h.SessionName = "line";
    h.Identity = "QX";
    h.ValueName = "1X";
    return h;
  }
  std::string Record(const std::string& name, const std::vector<measure::TValueRecord>& samples,
                     double opened = 46000) {
    const std::string path = dir_ / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    measure::TRecorder recorder;
    EXPECT_TRUE(recorder.ImportSamples(samples, false, 0, path, Header(opened)));
    recorder.Close();
    return path;
  }
  static std::string Rows(const std::string& station, const std::string& db = "postgres") {
    return Server().Psql(
        "SELECT count(*), count(DISTINCT time) FROM tarvio_samples WHERE station = '" + station + "'", db);
  }
  // A database of its own, its tables made by the owner.
  static std::string FreshDb(const std::string& name, bool init = true) {
    Server().Psql("DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name);
    if (init) services::TSampleStore(Server().ConnInfo(name)).Init();
    return Server().ConnInfo(name);
  }
  static void ExpectSame(services::TSampleStore& store, const std::string& station, const std::string& path,
                         std::int64_t count) {
    std::vector<std::string> lines;
    const auto v = app::VerifyRecording(store, station, path, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(v.Same()) << v.Error << (lines.empty() ? "" : "\n" + lines.front());
    EXPECT_EQ(v.Read, count);
    EXPECT_EQ(v.Stored, count);
  }
  test::TTempDir dir_;
};

TEST_F(DbPush, ACutPushGoesOnWhereItStopped) {
  const std::string path = Record("a.msr", Samples(5000, 46000.25));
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
  EXPECT_EQ(r.Updated, 0);
  EXPECT_EQ(Rows("cut"), "5000|5000");
  EXPECT_EQ(Server().Psql("SELECT DISTINCT session || '/' || value_id FROM tarvio_samples WHERE station = 'cut'"),
            "line/1X");
}

TEST_F(DbPush, TheFeederSendsAGrowingFileThroughAServerStop) {
  const std::string path = dir_ / "grow.msr";
  const auto all = Samples(6000, 46001.25);
  measure::TRecorder recorder;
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

// The clock set back 30 minutes while the recording grew: its second part
// repeats wall times of the first. Pushed once under one name, then grown
// and pushed again, every sample is there, repeated times as rows of
// their own.
TEST_F(DbPush, ARecordingThatGrewAfterTheClockWasSetBackGoesInWhole) {
  const double ten = *core::ParseDayCount("2026-11-02 10:00");
  const double halfPastNine = *core::ParseDayCount("2026-11-02 09:30");
  const std::string a = Record("ra.msr", Samples(3600, ten, 1000));
  const std::string b = Record("rb.msr", Samples(3600, halfPastNine, 1000), 46001);
  const std::string clk = dir_ / "clk.msr";
  std::filesystem::copy_file(a, clk);
  services::TSampleStore store(Server().ConnInfo());
  store.Connect();
  auto r = app::PushRecording(store, "clock", clk);
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Added, 3600);
  {
    std::ofstream out(clk, std::ios::binary | std::ios::app);
    std::ifstream in(b, std::ios::binary);
    out << in.rdbuf();
  }
  r = app::PushRecording(store, "clock", clk);
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Read, 7200);
  EXPECT_EQ(r.Sent, 3600);
  EXPECT_EQ(r.Added, 3600);
  EXPECT_EQ(Server().Psql("SELECT count(*), count(DISTINCT round(extract(epoch FROM time))) FROM tarvio_samples "
                          "WHERE station = 'clock'"),
            "7200|5400");
  ExpectSame(store, "clock", clk, 7200);
  // The file order of the repeated half hour is the order of seq.
  EXPECT_EQ(Server().Psql("SELECT count(*) FROM (SELECT time, lag(time) OVER (ORDER BY seq) AS before "
                          "FROM tarvio_samples WHERE station = 'clock') t WHERE time < before"),
            "1");
}

// Two folders, one file name, two recordings: neither is taken for the other.
TEST_F(DbPush, FilesOfOneNameInTwoFoldersAreTwoRecordings) {
  const std::string a = Record("a/rec.msr", Samples(29, 46010.25), 46010);
  const std::string b = Record("b/rec.msr", Samples(29, 46010.5), 46010.4);
  services::TSampleStore store(Server().ConnInfo());
  store.Connect();
  for (const auto& path : {a, b}) {
    const auto r = app::PushRecording(store, "bench", path);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Sent, 29) << path;
    EXPECT_EQ(r.Added, 29) << path;
  }
  EXPECT_EQ(Rows("bench"), "58|58");
  ExpectSame(store, "bench", a, 29);
  ExpectSame(store, "bench", b, 29);
}

// First-and-last storage: the slot of the run in progress follows the run;
// what was sent of it is updated in place, never left as a row of its own.
TEST_F(DbPush, TheRecorderLastSlotIsUpdatedInPlace) {
  const std::string path = dir_ / "fl.msr";
  measure::TRecorder rec({measure::TStorageMode::FirstAndLast, std::chrono::milliseconds(0)});
  ASSERT_TRUE(rec.Open(path, Header(46020)));
  rec.RequestStart();
  services::TSampleStore store(Server().ConnInfo());
  store.Connect();
  double t = 46020.5;
  const auto sample = [&](float v) {
    measure::TValueRecord r;
    r.Time = (t += 1.0 / 86400);
    r.Value = v;
    r.State = measure::state::kValid;
    return r;
  };
  std::int64_t pushes = 0;
  // Runs of 1..4 equal values, a push after every sample.
  for (int run = 0; run < 30; ++run)
    for (int k = 0; k <= run % 4; ++k) {
      rec.Record(sample(float(run)));
      ASSERT_TRUE(rec.Flush());
      const auto r = app::PushRecording(store, "fl", path);
      ASSERT_TRUE(r.Ok) << r.Error;
      pushes += r.Updated;
    }
  EXPECT_GT(pushes, 0) << "the runs' last slots moved while they were sent";
  std::int64_t inFile = 0;
  for (auto s = rec.First(); s.Time != 0; s = rec.Next()) ++inFile;
  rec.Close();
  ExpectSame(store, "fl", path, inFile);
}

// A station's role with SELECT, INSERT and UPDATE only pushes into tables
// the owner made; where none are, it is told who must make them.
TEST_F(DbPush, AStationRoleNeedsNoMoreThanSelectInsertUpdate) {
  const std::string owner = FreshDb("least");
  Server().Psql("DROP ROLE IF EXISTS station7; CREATE ROLE station7 LOGIN PASSWORD 'st7-secret';"
                "GRANT USAGE ON SCHEMA public TO station7;"
                "GRANT SELECT ON tarvio_schema TO station7;"
                "GRANT SELECT, INSERT, UPDATE ON tarvio_samples, tarvio_pushed TO station7;",
                "least");
  const auto as = [](const std::string& db) {
    return "host=127.0.0.1 port=" + std::to_string(Server().Port()) + " dbname=" + db +
           " user=station7 password=st7-secret";
  };
  const std::string path = Record("s.msr", Samples(300, 46030.25));
  services::TSampleStore store(as("least"));
  ASSERT_NO_THROW(store.Connect());
  for (int i = 0; i < 2; ++i) {
    const auto r = app::PushRecording(store, "st7", path);
    ASSERT_TRUE(r.Ok) << r.Error;
  }
  EXPECT_EQ(Rows("st7", "least"), "300|300");
  ExpectSame(store, "st7", path, 300);

  FreshDb("bare", false);
  services::TSampleStore bare(as("bare"));
  try {
    bare.Connect();
    FAIL() << "connected to a database without tables";
  } catch (const services::TDbError& e) {
    EXPECT_NE(std::string(e.what()).find("tarvio db init"), std::string::npos) << e.what();
  }
}

// Tables of the earlier layout (keyed by time) are never written into:
// refused with the command that upgrades them, which keeps their rows aside.
TEST_F(DbPush, TablesOfTheEarlierLayoutAreRefusedUntilUpgraded) {
  const std::string conn = FreshDb("old", false);
  Server().Psql("CREATE TABLE tarvio_samples (station text NOT NULL, session text NOT NULL, value_id text NOT NULL,"
                " time timestamptz NOT NULL, value real, status smallint NOT NULL, state smallint NOT NULL,"
                " PRIMARY KEY (station, session, value_id, time));"
                "CREATE TABLE tarvio_pushed (station text NOT NULL, file text NOT NULL, session text NOT NULL,"
                " value_id text NOT NULL, up_to timestamptz NOT NULL, samples bigint NOT NULL,"
                " PRIMARY KEY (station, file));"
                "INSERT INTO tarvio_samples VALUES ('s', 'line', '1X', now(), 1, 0, 1);",
                "old");
  services::TSampleStore store(conn);
  try {
    store.Connect();
    FAIL() << "connected to tables of the earlier layout";
  } catch (const services::TDbError& e) {
    EXPECT_NE(std::string(e.what()).find("tarvio db init"), std::string::npos) << e.what();
  }
  EXPECT_NE(store.Init().find("tarvio_samples_v1"), std::string::npos);
  EXPECT_EQ(Server().Psql("SELECT count(*) FROM tarvio_samples_v1", "old"), "1");
  store.Connect();
  const auto r = app::PushRecording(store, "s", Record("o.msr", Samples(10, 46040.25)));
  EXPECT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Added, 10);
  EXPECT_NE(store.Init().find("in place"), std::string::npos);
}

// Against a server on UTC, a local time a script writes into timestamptz
// means the computer's wall time, and a push's rows read as text show it.
TEST_F(DbPush, LocalTimesMeanTheComputersZoneOnAServerOnUtc) {
  const std::string conn = FreshDb("zone");
  Server().Psql("ALTER DATABASE zone SET timezone = 'UTC'");
  services::TDbLogin login;
  login.ServerName = conn;
  auto db = services::MakeDatabase(login);
  db->Connect();
  db->Execute("CREATE TABLE t (at timestamptz)");
  db->Execute("INSERT INTO t VALUES ('2026-11-02 10:00:00')");
  const double ten = *core::ParseDayCount("2026-11-02 10:00");
  const auto moment = core::MomentOfDays(ten);
  ASSERT_TRUE(moment);
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(moment->time_since_epoch()).count();
  EXPECT_EQ(Server().Psql("SELECT extract(epoch FROM at)::bigint FROM t", "zone"), std::to_string(epoch));
  auto q = db->Open("SELECT to_char(at, 'YYYY-MM-DD HH24:MI') FROM t");
  EXPECT_EQ(q->FieldText(0), std::string_view("2026-11-02 10:00"));

  services::TSampleStore store(conn);
  store.Connect();
  ASSERT_TRUE(app::PushRecording(store, "tz", Record("z.msr", Samples(1, ten))).Ok);
  q = db->Open("SELECT to_char(time, 'YYYY-MM-DD HH24:MI') FROM tarvio_samples");
  EXPECT_EQ(q->FieldText(0), std::string_view("2026-11-02 10:00"));
}

// --verify names each kind of difference.
TEST_F(DbPush, VerifyNamesEveryDifference) {
  const std::string path = Record("v.msr", Samples(200, 46050.25));
  services::TSampleStore store(Server().ConnInfo());
  store.Connect();
  ASSERT_TRUE(app::PushRecording(store, "ver", path).Ok);
  ExpectSame(store, "ver", path, 200);
  Server().Psql("UPDATE tarvio_samples SET value = value + 1 WHERE station = 'ver' AND seq = 70;"
                "DELETE FROM tarvio_samples WHERE station = 'ver' AND seq = 100;"
                "INSERT INTO tarvio_samples SELECT station, recording, 999999, session, value_id, time, value,"
                " status, state FROM tarvio_samples WHERE station = 'ver' AND seq = 80;");
  std::vector<std::string> lines;
  const auto v = app::VerifyRecording(store, "ver", path, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(v.Ok) << v.Error;
  EXPECT_FALSE(v.Same());
  EXPECT_EQ(v.Missing, 1);
  EXPECT_EQ(v.Extra, 1);
  EXPECT_EQ(v.Differ, 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("sample 70 (block 1, slot 6): differs"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("sample 100 (block 1, slot 36): not in the database"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("sample 999999 (block 15624, slot 63): in the database, not in the file"),
            std::string::npos)
      << lines[2];
}

}  // namespace

namespace {

// The hour that repeats in autumn (Europe/Prague: 02:00 to 03:00 on
// 2026-10-25 twice): a wall time of it names its first pass, and both
// passes read back as that wall time.
TEST(SampleClocks, TheRepeatedHourNamesItsFirstPass) {
  const char* tz = std::getenv("TZ");
  if (!tz || std::string(tz) != "Europe/Prague") GTEST_SKIP() << "needs TZ=Europe/Prague";
  const double wall = *core::ParseDayCount("2026-10-25 02:30");
  constexpr std::int64_t kFirstPassUs = 1792888200LL * 1000000;  // 00:30 UTC
  services::TUtcClock utc;
  EXPECT_EQ(utc.UnixUs(wall), kFirstPassUs);
  services::TLocalClock local;
  for (const std::int64_t us : {kFirstPassUs, kFirstPassUs + std::int64_t(3600) * 1000000})
    EXPECT_EQ(core::FormatDayCount(local.Days(us)), "2026-10-25 02:30:00.000");
  // The hours beside it keep their one offset.
  EXPECT_EQ(utc.UnixUs(*core::ParseDayCount("2026-10-25 01:30")), kFirstPassUs - 3600LL * 1000000);
  EXPECT_EQ(utc.UnixUs(*core::ParseDayCount("2026-10-25 03:30")), kFirstPassUs + 2 * 3600LL * 1000000);
}

}  // namespace
