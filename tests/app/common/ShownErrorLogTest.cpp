// A script's error that the command line or the script shell shows is in
// the event log as the program's global handler writes it: kind error,
// with the script bit for a run-time error of level 2.
#include <gtest/gtest.h>

#include "TempDir.h"
#include "app/common/ScriptRun.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "script/Host.h"
#include "script/statements/Statements.h"

namespace tarvio::test {
namespace {

// The kind field of the logged line holding text; "" when none does.
std::string KindOf(const std::string& logged, const std::string& text) {
  const size_t at = logged.find(text);
  if (at == std::string::npos) return {};
  const size_t start = logged.rfind("\r\n", at);
  const size_t from = logged.find(';', start == std::string::npos ? 0 : start) + 1;
  return logged.substr(from, 8);
}

TEST(ShownErrors, AreLoggedWithTheGlobalHandlersKinds) {
  script::statements::RegisterAll(script::DefaultHost());
  TTempDir dir;
  core::TScriptedUI ui;
  script::TRunContext context;
  context.dataFolder = dir.Path() + "/";
  context.ui = &ui;
  std::string logged;
  core::EventLog().SetSink([&](const std::string& line) { logged += line; });
  const struct {
    std::string script, shown, kind;
  } cases[] = {
      {"Body(DBCONNECT(); result = DBSELECT(\"SELECT * FROM no_such_table\"))", "no such table: no_such_table",
       "80080000"},
      {"Body(result = DBSELECT(\"SELECT 1\"))", "No database connection.", "80080000"},
      {"Body(x = )", "Syntax error", "80080000"},  // a compile error is a script error too
  };
  for (const auto& c : cases) {
    script::TRunner runner(context);
    const auto report = app::RunScriptFile(runner, dir.Write("s.qxs", c.script), false);
    EXPECT_NE(report.error.find(c.shown), std::string::npos) << report.error;
    EXPECT_EQ(KindOf(logged, c.shown), c.kind) << c.script << "\n" << logged;
  }
  core::EventLog().SetSink(nullptr);
}

}  // namespace
}  // namespace tarvio::test
