// The database statements as scripts use them, on SQLite in a temporary
// folder and on a PostgreSQL server this executable starts (skipped, saying
// why, when the server binaries are missing).
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "ScriptTestUtil.h"
#include "TempDir.h"
#include "core/UserInterface.h"
#include "script/Host.h"
#include "services/Database.h"
#include "services/PgServer.h"

namespace tarvio::script {
namespace {

using services::TDbBackend;
using test::Describe;

tarvio::test::TPgServer& Server() {
  static tarvio::test::TPgServer server(std::string(TARVIO_SERVICES_TEST_DIR) + "/pg_server.sh");
  return server;
}

// The procedures the scripts call, in each backend's own terms; the table
// they use is made by the scripts.
const char* const kPgSetup = R"(
SET client_min_messages = warning;
SET check_function_bodies = off;
DROP TABLE IF EXISTS readings;
CREATE OR REPLACE PROCEDURE add_reading(n integer, v text) LANGUAGE sql AS 'INSERT INTO readings VALUES (n, v)';
CREATE OR REPLACE FUNCTION reading_count() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM readings';
CREATE OR REPLACE FUNCTION twice(a bigint) RETURNS bigint LANGUAGE sql AS 'SELECT a * 2';
CREATE OR REPLACE FUNCTION three(p1 text, p2 text, p3 text, OUT o1 text, OUT o2 text, OUT o3 text)
  LANGUAGE sql AS 'SELECT p1, p2, p3';
)";

const services::TSqliteProcedureDef kSqliteProcs[] = {
    {"add_reading", "in n integer, in v text", "INSERT INTO readings VALUES (?1, ?2)"},
    {"reading_count", "result r integer", "SELECT count(*) FROM readings"},
    {"twice", "result r integer, in a integer", "SELECT ?2 * 2"},
    {"three", "in p1, in p2, in p3, out o1, out o2, out o3", "SELECT ?1, ?2, ?3"},
};

class SqlStatements : public ::testing::TestWithParam<TDbBackend> {
 protected:
  void SetUp() override {
    context.dataFolder = dir.Path() + "/";
    context.ui = &ui;
    runner = std::make_unique<TRunner>(context);
    if (GetParam() == TDbBackend::Postgres) {
      auto& s = Server();
      ASSERT_FALSE(s.Failed()) << "the PostgreSQL server did not start";
      if (!s.Skip().empty()) GTEST_SKIP() << s.Skip();
      ASSERT_EQ(s.Psql(kPgSetup), "");
      connect = "DBCONNECT(\"127.0.0.1:" + std::to_string(s.Port()) + "\", \"postgres\", \"tarvio\", \"" +
                tarvio::test::TPgServer::kPassword + "\")\n";
    } else {
      const services::TDbLogin login{"Core", "Core", "", "", context.dataFolder};
      for (const auto& p : kSqliteProcs) services::AddSqliteProcedure(services::SqlitePathOf(login), p);
      connect = "DBCONNECT()\n";
    }
  }

  // The result of the script, or its error without the line suffix.
  std::string Run(const std::string& body) {
    try {
      runner->LoadText("Body(" + body + ")");
      return Describe(runner->Run());
    } catch (const core::EQXError& e) {
      return test::WithoutSuffix(e.what());
    }
  }

  tarvio::test::TTempDir dir;
  core::TScriptedUI ui;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
  std::string connect;  // DBCONNECT of the backend
};

TEST_P(SqlStatements, AScriptMakesATableFillsItAndReadsItBack) {
  EXPECT_EQ(Run(connect +
                "DBSELECT(\"CREATE TABLE readings (n integer, v text)\")\n"
                "I = 1\n"
                "While I <= 3 Do (\n"
                "  DBUPDATE(\"add_reading\", I, \"r\" + TOSTRING(I * 10))\n"
                "  INC(I))\n"
                "result = TOSTRING(DBSELECT(\"SELECT n, v FROM readings ORDER BY n\"), \" / \",\n"
                "  DBSELECT(\"SELECT n, v FROM readings ORDER BY n\", \"|\", \",\"), \" / \",\n"
                "  DBRESULT(\"reading_count\"))"),
            "s:1;r10\r\n2;r20\r\n3;r30 / 1,r10|2,r20|3,r30 / 3");
}

// Arguments reach the procedure in order, the separator is the value left
// over, and values come back in the script's kinds.
TEST_P(SqlStatements, ValuesInAndOut) {
  struct TCase {
    const char* call;
    const char* expected;
  };
  const TCase cases[] = {
      {"DBRESULT(\"three\", \"a\", \"b\", \"c\", \"|\")", "s:a|b|c"},
      {"DBRESULT(\"three\", \"a\", \"b\", \"c\")", "s:a"},
      {"DBRESULT(\"twice\", 21)", "i:42"},
      {"DBUPDATE(\"twice\", 21)", "i:42"},
      {"DBRESULT(\"twice\", TRUE)", "i:2"},
      {"DBRESULT(\"twice\", 2000000000)", "f:4000000000"},  // beyond the integer kind: a float
      {"DBSELECT(\"SELECT 'x' WHERE 1 = 0\")", "s:"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(connect + "result = " + c.call), c.expected) << c.call;
}

TEST_P(SqlStatements, Errors) {
  struct TCase {
    const char* body;
    const char* expected;
  };
  const TCase cases[] = {
      {"DBUPDATE(\"add_reading\", 1, \"x\")", "No database connection."},
      {"result = DBSELECT(\"SELECT 1\")", "No database connection."},
      {"result = DBRESULT(\"reading_count\")", "No database connection."},
      {"result = DBSELECT(\" \")", "Invalid value for attribute 'SQL'."},
      {"DBUPDATE(\"\")", "Invalid value for attribute 'Stored Procedure name'."},
      {"result = DBRESULT(\"\")", "Invalid value for attribute 'Stored Function name'."},
      {"DBDISCONNECT()\nDBDISCONNECT()\nresult = 1", "i:1"},  // none open: nothing happens
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.body), c.expected) << c.body;
  const std::string closed = Run(connect + "DBDISCONNECT()\nresult = DBSELECT(\"SELECT 1\")");
  EXPECT_EQ(closed, "No database connection.");
  const std::string missing = Run(connect + "result = DBSELECT(\"SELECT * FROM no_such_table\")");
  EXPECT_NE(missing.find("no_such_table"), std::string::npos) << missing;
  const std::string failing = Run(connect + "DBUPDATE(\"no_such_procedure\")");
  EXPECT_EQ(failing.rfind("Error in execution of Stored Procedure.\r\nError message: ", 0), 0u) << failing;
}

// The connection is an object of the program: the end of a run closes it,
// also the end an error gives, and a connect that fails keeps none.
TEST_P(SqlStatements, TheConnectionEndsWithTheRun) {
  const bool pg = GetParam() == TDbBackend::Postgres;
  const std::string pid = Run(connect + "result = DBSELECT(\"SELECT " + (pg ? "pg_backend_pid()" : "7") + "\")");
  EXPECT_EQ(runner->Program().Objects().Count(), 0u);
  if (pg) {  // the server sees the session end
    std::string left;
    for (int i = 0; i < 100 && left != "0"; ++i, usleep(20000))
      left = Server().Psql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid.substr(2));
    EXPECT_EQ(left, "0");
  }
  EXPECT_EQ(Run("result = DBSELECT(\"SELECT 8\")"), "No database connection.");
  const std::string bad = pg ? "DBCONNECT(\"127.0.0.1:1\", \"postgres\")"
                                                             : "DBCONNECT(\"sqlite\", \"/no/such/folder/x.sqlite\")";
  const std::string failed = Run(connect + bad);
  EXPECT_NE(failed.find(pg ? "127.0.0.1" : "/no/such/folder"), std::string::npos)
      << failed;  // the client's own message
  EXPECT_EQ(runner->Program().Objects().Count(), 0u);
  EXPECT_EQ(Run(connect + "result = DBSELECT(\"SELECT * FROM no_such_table\")").find("No database"), std::string::npos);
  EXPECT_EQ(runner->Program().Objects().Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Both, SqlStatements, ::testing::Values(TDbBackend::Sqlite, TDbBackend::Postgres),
                         [](const auto& p) { return p.param == TDbBackend::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace tarvio::script
