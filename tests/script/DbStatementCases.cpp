// The database statements against a value that tries to add SQL of its
// own, on SQLite and on a PostgreSQL server this executable starts: a
// joined text is refused as stacked statements before anything runs,
// DBUPDATE binds it, DBQUOTE makes it a literal. Also the server named by
// an IPv6 literal, bare and in brackets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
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

tarvio::test::TPgServer& Server() {
  static tarvio::test::TPgServer server(std::string(TARVIO_SERVICES_TEST_DIR) + "/pg_server.sh");
  return server;
}

const char* const kPgSetup = R"(
SET client_min_messages = warning;
DROP TABLE IF EXISTS keepme, notes;
CREATE TABLE keepme (k integer);
INSERT INTO keepme VALUES (7);
CREATE TABLE notes (v text);
CREATE OR REPLACE PROCEDURE add_note(v text) LANGUAGE sql AS 'INSERT INTO notes VALUES (v)';
)";

// The value a form might hand a script.
const char* const kEvil = "x'); DROP TABLE keepme; --";

class DbStatementCases : public ::testing::TestWithParam<TDbBackend> {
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
      services::AddSqliteProcedure(services::SqlitePathOf(login), {"add_note", "in v text", "INSERT INTO notes VALUES (?1)"});
      connect = "DBCONNECT()\n";
      ASSERT_EQ(Run(connect + "DBSELECT(\"CREATE TABLE keepme (k integer)\"); DBSELECT(\"INSERT INTO keepme VALUES (7)\");"
                              "DBSELECT(\"CREATE TABLE notes (v text)\"); result = 1"),
                "i:1");
    }
  }

  std::string Run(const std::string& body) { return test::RunBody(*runner, body); }

  tarvio::test::TTempDir dir;
  core::TScriptedUI ui;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
  std::string connect;
};

const std::string kOneStatement = std::string(services::kDbOneStatement);

TEST_P(DbStatementCases, AValueNeverBecomesAStatement) {
  const std::string evil = std::string("V = \"") + kEvil + "\"\n";
  const struct {
    std::string body, want;
  } cases[] = {
      // Joined into the text: refused as two statements, nothing runs.
      {"DBSELECT(\"INSERT INTO notes VALUES ('\" + V + \"')\")", kOneStatement},
      {"result = DBSELECT(\"SELECT 1; SELECT 2\")", kOneStatement},
      // One statement with a closing ";" or comments after it is one.
      {"result = DBSELECT(\"SELECT 1;\")", "s:1"},
      {"result = DBSELECT(\"SELECT 1; -- the count\")", "s:1"},
      {"result = DBSELECT(\"/* first */ SELECT 1 /* last */ ;\")", "s:1"},
      // Bound by DBUPDATE, or quoted by DBQUOTE: kept as the text it is.
      {"DBUPDATE(\"add_note\", V); result = DBSELECT(\"SELECT count(*) FROM notes WHERE v = \" + DBQUOTE(V))", "s:1"},
      {"DBSELECT(\"INSERT INTO notes VALUES (\" + DBQUOTE(V) + \")\"); result = DBSELECT(\"SELECT v FROM notes\")",
       std::string("s:") + kEvil + "\r\n" + kEvil},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(connect + evil + c.body), c.want) << c.body;
  EXPECT_EQ(Run(connect + "result = DBSELECT(\"SELECT k FROM keepme\")"), "s:7") << "the table was dropped";
}

TEST_P(DbStatementCases, QuotedValuesComeBackAsTheyWere) {
  const struct {
    const char* arg;     // DBQUOTE's argument as the script writes it
    const char* quoted;  // its value, where both backends agree
    const char* back;    // through SELECT
  } cases[] = {
      {"\"it's\"", "'it''s'", "s:it's"},
      {"\"back\\\\slash\"", nullptr, "s:back\\slash"},  // a backslash is no escape in either
      {"\"\"", "''", "s:"},
      {"\"caf\\xE9\"", nullptr, "s:caf\xC3\xA9"},
      {"42", "42", "s:42"},
      {"-2.5", "-2.5", "s:-2.5"},
      {"", "NULL", "s:"},  // unassigned
  };
  for (const auto& c : cases) {
    const std::string quote = std::string("DBQUOTE(") + c.arg + ")";
    if (c.quoted) {
      EXPECT_EQ(Run(connect + "result = " + quote), std::string("s:") + c.quoted) << c.arg;
    }
    EXPECT_EQ(Run(connect + "result = DBSELECT(\"SELECT \" + " + quote + ")"), c.back) << c.arg;
  }
  EXPECT_EQ(Run("result = DBQUOTE(\"x\")"), "No database connection.");
}

INSTANTIATE_TEST_SUITE_P(Backends, DbStatementCases, ::testing::Values(TDbBackend::Sqlite, TDbBackend::Postgres),
                         [](const auto& p) { return p.param == TDbBackend::Sqlite ? "Sqlite" : "Postgres"; });

// An IPv6 literal names the server bare (the port from PGPORT, libpq's
// default) and in brackets with a port.
TEST(DbServerNames, IPv6LiteralsBareAndInBrackets) {
  auto& s = Server();
  ASSERT_FALSE(s.Failed());
  if (!s.Skip().empty()) GTEST_SKIP() << s.Skip();
  {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(uint16_t(s.Port()));
    sa.sin6_addr = in6addr_loopback;
    const bool reached = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    if (!reached) GTEST_SKIP() << "the server does not listen on ::1 here";
  }
  tarvio::test::TTempDir dir;
  core::TScriptedUI ui;
  TRunContext context;
  context.dataFolder = dir.Path() + "/";
  context.ui = &ui;
  TRunner runner(context);
  const auto run = [&](const std::string& server) {
    try {
      runner.LoadText("Body(DBCONNECT(\"" + server + "\", \"postgres\", \"tarvio\", \"" +
                      tarvio::test::TPgServer::kPassword + "\"); result = DBSELECT(\"SELECT inet_server_addr()\"))");
      return test::Describe(runner.Run());
    } catch (const core::EQXError& e) {
      return test::WithoutSuffix(e.what());
    }
  };
  const std::string port = std::to_string(s.Port());
  EXPECT_EQ(run("[::1]:" + port), "s:::1");
  ::setenv("PGPORT", port.c_str(), 1);
  EXPECT_EQ(run("::1"), "s:::1");
  EXPECT_EQ(run("[::1]"), "s:::1");
  ::unsetenv("PGPORT");
}

}  // namespace
}  // namespace tarvio::script
