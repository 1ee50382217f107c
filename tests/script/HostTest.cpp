/*
 * Exercises the script host: statement families registered by keyword, the object table that
 * closes script objects, and the runner's stop request and run context. RunIn loads and runs a
 * program text and turns a run-time error into its message without the line suffix, so each test
 * compares plain strings. TProbe counts its closes to show when the table frees objects.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "ScriptTestUtil.h"
#include "script/Host.h"

namespace tarvio::script {
namespace {

using test::Describe;

std::string RunIn(TQXProgram& p, const std::string& text) {
  try {
    p.LoadFromString(text);
    return Describe(p.Run());
  } catch (const core::EQXError& e) {
    return test::WithoutSuffix(e.what());
  }
}

// A family of one statement: SLEEP answers 7.
void Seven(TCall& call) { call.Result().SetInt(7); }
const TStatementReg kSeven[] = {{"GETCOMPUTERNAME", Seven}};

TEST(Host, FamiliesRegisterByKeywordAndTheRestIsRefused) {
  THost host;
  TQXProgram p;
  host.Use(p);
  // The value functions are part of every host; other rows wait for their family.
  EXPECT_EQ(RunIn(p, "Body(result = LEFTSTR(\"abc\", 2))"), "s:ab");
  EXPECT_EQ(RunIn(p, "Body(result = GETCOMPUTERNAME)"),
            "The statement 'GETCOMPUTERNAME' is not available in this version of Tarvio.");
  // Lookup ignores case: the lower-case keyword matches the upper-case row once registered.
  EXPECT_FALSE(host.IsRegistered("getcomputername"));
  host.Register(kSeven);
  EXPECT_TRUE(host.IsRegistered("getcomputername"));
  EXPECT_EQ(RunIn(p, "Body(result = GETCOMPUTERNAME)"), "i:7");
  const TStatementReg unknown[] = {{"NOSUCHWORD", Seven}};
  // A keyword the host has no row for makes Register throw.
  EXPECT_THROW(host.Register(unknown), std::invalid_argument);
}

struct TProbe : TScriptObject {
  TProbe(int& closed, bool fail) : closed_(closed), fail_(fail) {}
  EObjectKind Kind() const override { return EObjectKind::File; }
  void Close() override {
    ++closed_;
    if (fail_) throw std::runtime_error("cannot close");
  }
  int& closed_;
  bool fail_;
};

TEST(Host, ObjectTableClosesEveryObjectOnceAndReportsTheFirstError) {
  int closed = 0;
  TObjectTable t;
  const int32_t a = t.Add(std::make_unique<TProbe>(closed, true));
  const int32_t b = t.Add(std::make_unique<TProbe>(closed, false));
  EXPECT_GT(a, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(t.Find<TProbe>(b), nullptr);
  // Handle 0 finds nothing; the handles Add gave are positive.
  EXPECT_EQ(t.Find(0), nullptr);
  // Clear closes both objects although the first Close throws, rethrows that error and still
  // empties the table; a second Clear closes nothing more.
  EXPECT_THROW(t.Clear(), std::runtime_error);
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(t.Count(), 0u);
  t.Clear();
  EXPECT_EQ(closed, 2);
}

// Makes one probe object per call, in the program's table.
int gClosed = 0;
void MakeProbe(TCall& call) { call.Result().SetInt(call.Objects().Add(std::make_unique<TProbe>(gClosed, false))); }
const TStatementReg kProbe[] = {{"GETFILENAME", MakeProbe}};

TEST(Host, ObjectsAreFreedAtTheEndOfEveryRunAlsoAfterAnError) {
  THost host;
  host.Register(kProbe);
  TQXProgram p;
  host.Use(p);
  gClosed = 0;
  // The two probes' handles differ by 1, and both are closed when the run ends.
  EXPECT_EQ(RunIn(p, "Body(a = GETFILENAME; b = GETFILENAME; result = b - a)"), "i:1");
  EXPECT_EQ(gClosed, 2);
  EXPECT_EQ(p.Objects().Count(), 0u);
  // The division by zero ends the run, yet the probe made before it is still closed.
  EXPECT_EQ(RunIn(p, "Body(a = GETFILENAME; x = 1 / 0)").substr(0, 8), "Division");
  EXPECT_EQ(gClosed, 3);
}

TEST(Host, RunnerStopsOnRequestAndTheContextReachesStatements) {
  TRunContext context;
  context.params = {TValue::Int(5)};
  TRunner runner(context);
  // The loop never ends by itself; the stop from the other thread ends the run, leaving the result
  // undefined ("u:").
  runner.LoadText("Parameters(n)\nBody(result = n; While True Do (x = 1))");
  std::thread stopper([&runner] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    runner.RequestStop();
  });
  EXPECT_EQ(Describe(runner.Run()), "u:");
  stopper.join();
  EXPECT_TRUE(runner.StopRequested());
  EXPECT_EQ(&runner.Program().Context(), &context);
}

}  // namespace
}  // namespace tarvio::script
