// Scripts run for a session, as the script shell runs them: the session's
// connection lent to the script on the shell's worker thread while the
// measurement thread rests, and the scripts the description database lists
// for the instrument with their parameters. Also run under ThreadSanitizer:
// the poller and the script's worker use the one connection in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "TempDir.h"
#include "app/common/ScriptRun.h"
#include "config/Qxdb.h"
#include "core/AppInfo.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"
#include "measure/MeasurementThread.h"
#include "measure/Session.h"
#include "script/statements/Statements.h"
#include "sim/Profile.h"
#include "sim/SimLine.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;
using namespace std::chrono_literals;

template <class F>
bool WaitFor(F pred, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class TSessionScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARVIO_APP_DIR", TARVIO_BUILD_DATA_DIR, 1);
    setenv("TARVIO_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("TARVIO_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    setenv("TARVIO_LOG_DIR", (dir_ / "log").c_str(), 1);
    ASSERT_TRUE(core::App().Initialize("Tarvio.lng", "Tarvio"));
    static bool registered = false;
    if (!registered) script::statements::RegisterAll(script::DefaultHost());
    registered = true;
    line_.AddInstrument(sim::ParseProfile("identification = QX SCRIPTED 0001\nproduct = 640100107\n"
                                          "wave 1X = constant 12.5 0 5 2\n",
                                          "t.prof"),
                        1);
    ASSERT_EQ(line_.Start({}), 0);
    TLinkParams params;
    params.port = line_.Path();
    params.address = 1;
    std::string error;
    auto link = ConnectInstrument(params, TSessionKind::Online, error);
    ASSERT_TRUE(link) << error;
    auto s = std::make_unique<TSession>(manager_);
    s->SetKind(TSessionKind::Online);
    s->SetLink(std::move(link));
    s->SetName("meter");
    s->Init("", false);
    session_ = manager_.Session(manager_.AddSession(std::move(s)));
  }
  void TearDown() override {
    link::Measurement().Stop(false);
    core::App().Finalize();
  }

  // Runs the file as the shell does: on a worker of its own, with what
  // the opening lends and gives.
  app::TRunReport RunOnWorker(const app::TShellOpening& opening, const std::string& file) {
    script::TRunContext context;
    const app::TScriptEnvironment environment(false);
    environment.Apply(context, opening.defaultPort);
    script::TRunner runner(context);
    if (opening.connection)
      context.params.push_back(script::statements::LendConnection(runner.Program().Objects(), *opening.connection, "QX"));
    for (const auto& p : opening.textParams) context.params.push_back(script::TValue::Str(p));
    app::TRunReport report;
    std::thread worker([&] { report = app::RunScriptFile(runner, file, false); });
    worker.join();
    return report;
  }

  TTempDir dir_;
  sim::TSimLine line_;
  TSessionManager manager_;
  TSession* session_ = nullptr;
};

// While the shell is open the poller rests; the script talks to the
// session's instrument through the lent connection, which DISCONNECT and
// CONNECTQX leave connected for the session (CONNECTQX gives the variable a
// connection of its own), and the measurement goes on once the shell is
// closed.
TEST_F(TSessionScripts, AScriptUsesTheSessionsConnectionWhileTheMeasurementRests) {
  TValueClient value(*session_, true, true, "1X");
  std::atomic<int> values{0};
  value.OnChange = [&](TValueClient& c) {
    if (c.GetValue().State == state::kValid) ++values;
  };
  TMeasureThread thread(manager_);
  link::Measurement().Start();
  ASSERT_TRUE(WaitFor([&] { return values > 3; }));

  const app::TShellOpening opening = app::ShellOpening(session_);
  ASSERT_EQ(opening.connection, session_->Link()->Comm());
  EXPECT_EQ(opening.defaultPort, line_.Path());
  EXPECT_EQ(opening.extraCaption, "device: " + session_->InstrumentId);
  const std::string file = dir_.Write(
      "read.qxs",
      "Parameters (pMeter)\n"
      "Body(Meter = pMeter\n"
      "  I = 0\n"
      "  While I < 5 Do (V = Meter.GetChannelValue(\"1X\"); INC(I))\n"
      "  Meter.Disconnect\n"  // the session's line is not the script's to close
      "  Meter.ConnectQX(DeviceAddress = 1)\n"  // a connection of the script's own, on the session's port
      "  W = Meter.GetChannelValue(\"1X\")\n"
      "  result = TOSTRING(V, \" \", W))\n");
  app::TRunReport report;
  {
    const link::TMeasurementPause pause;  // as the shell's opening takes it
    const int before = values;
    report = RunOnWorker(opening, file);
    EXPECT_EQ(values, before);  // nothing polled meanwhile
  }
  ASSERT_EQ(report.outcome, app::TRunOutcome::Finished) << report.error;
  EXPECT_EQ(script::DisplayText(report.result), "12.5 12.5");
  EXPECT_TRUE(session_->Link()->Comm()->HasPort());
  const int after = values;
  EXPECT_TRUE(WaitFor([&] { return values > after + 3; }));
}

// A listed script gets the connection and the texts of Param1, Param2 (a
// gap ends them); one that declares fewer parameters gets the first ones.
TEST_F(TSessionScripts, AListedScriptGetsTheConnectionAndItsParameters) {
  const std::string device = session_->InstrumentId.substr(0, config::kDeviceIdLength);
  dir_.Write("data/scripts/two.qxs", "Parameters (pQX, A)\nBody(QX = pQX; result = TOSTRING(A, \" \", QX.GetChannelValue(\"1X\")))\n");
  const std::string all = dir_.Write(
      "data/scripts/all.qxs", "Parameters (QX, A, B)\nBody(result = TOSTRING(A, \"|\", B))\n");
  {
    std::lock_guard lock(config::QxdbMutex());
    // The database of this test's data folder (the process keeps one).
    ASSERT_TRUE(config::Qxdb().Load(dir_.Write("data/QXDB.xml", "<QXDB></QXDB>\n")));
    ASSERT_TRUE(config::Qxdb().AddScriptReference({device}, "Two", "Dva", "Two of them", "scripts/two.qxs"));
    ASSERT_TRUE(config::Qxdb().AddScriptReference({device}, "All", "Vse", "All of them", all));
    // Param1, Param2, then a gap: Param4 is not given.
    pugi::xml_node scripts = config::Qxdb().FindDevice(session_->InstrumentId).Scripts;
    for (pugi::xml_node s : scripts.children()) {
      s.append_attribute("Param1").set_value("first");
      s.append_attribute("Param2").set_value("second");
      s.append_attribute("Param4").set_value("fourth");
    }
  }
  const auto listed = app::ListedScripts(session_->InstrumentId);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Two of them");
  EXPECT_EQ(listed[1].params, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(app::ShellOpening(*session_, "None"));

  const auto two = app::ShellOpening(*session_, "Two");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->options, app::shellopt::RunAtOnce | app::shellopt::CloseAtEnd);
  EXPECT_EQ(two->file, core::App().DataFolder + "scripts/two.qxs");  // a user's package: the data folder
  EXPECT_EQ(two->displayName, "Two of them");
  const link::TMeasurementPause pause;
  app::TRunReport report = RunOnWorker(*two, two->file);
  ASSERT_EQ(report.outcome, app::TRunOutcome::Finished) << report.error;
  EXPECT_EQ(script::DisplayText(report.result), "first 12.5");
  report = RunOnWorker(*app::ShellOpening(*session_, "All"), all);
  ASSERT_EQ(report.outcome, app::TRunOutcome::Finished) << report.error;
  EXPECT_EQ(script::DisplayText(report.result), "first|second");
}

}  // namespace
}  // namespace tarvio::test
