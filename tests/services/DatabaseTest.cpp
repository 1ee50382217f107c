// The SQL client and the database statements over both backends: SQLite in
// a temporary folder and a PostgreSQL server started for this executable.
#include <gtest/gtest.h>

#include <memory>

#include "PgServer.h"
#include "TempDir.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "services/DbStatements.h"

using namespace tarvio;
using services::TDbError;
using services::TDbLogin;
using services::TDbSession;
using services::TDbValue;

namespace {

test::TPgServer& Server() {
  static test::TPgServer server(std::string(TARVIO_SERVICES_TEST_DIR) + "/pg_server.sh");
  return server;
}

// The procedures the tables below call, in each backend's own terms.
const char* const kPgSetup = R"(
SET client_min_messages = warning;
DROP TABLE IF EXISTS t; CREATE TABLE t (a text, b text);
INSERT INTO t VALUES ('a', 'b'), ('c', 'd');
CREATE OR REPLACE FUNCTION three(p1 text, p2 text, p3 text, OUT o1 text, OUT o2 text, OUT o3 text)
  LANGUAGE sql AS 'SELECT p1, p2, p3';
CREATE OR REPLACE FUNCTION add2(a integer, b integer) RETURNS integer LANGUAGE sql AS 'SELECT a + b';
CREATE OR REPLACE FUNCTION touch(a integer) RETURNS void LANGUAGE sql AS 'SELECT 1';
CREATE OR REPLACE FUNCTION stamps(OUT d date, OUT t time, OUT ts timestamp, OUT tz timestamptz) LANGUAGE sql AS
  $$SELECT date '2026-03-01', time '13:14:15.678', timestamp '2026-03-01 13:14:15', timestamptz '2026-07-01 10:00:00+00'$$;
CREATE OR REPLACE FUNCTION fails(a integer) RETURNS integer LANGUAGE sql AS 'SELECT 1 / a';
CREATE OR REPLACE PROCEDURE bump(INOUT n integer, by integer) LANGUAGE plpgsql AS $$BEGIN n := n + by; END$$;
)";

struct TSqliteProc {
  const char *name, *params, *sql;
};
const TSqliteProc kSqliteProcs[] = {
    {"three", "in p1, in p2, in p3, out o1, out o2, out o3", "SELECT ?1, ?2, ?3"},
    {"add2", "result r integer, in a integer, in b integer", "SELECT ?2 + ?3"},
    {"touch", "in a", "CREATE TABLE IF NOT EXISTS touched (a); INSERT INTO touched VALUES (?1)"},
    {"stamps", "out d date, out t time, out ts datetime, out tz datetime",
     "SELECT '2026-03-01', '13:14:15.678', '2026-03-01 13:14:15', '2026-07-01T10:00:00Z'"},
    {"fails", "result r, in a", "SELECT json(?2)"},
    {"bump", "inout n integer, in by integer", "SELECT ?1 + ?2"},
};

class DbBackends : public ::testing::TestWithParam<services::TDbBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == services::TDbBackend::Postgres) {
      auto& s = Server();
      ASSERT_FALSE(s.Failed()) << "the PostgreSQL server did not start";
      if (!s.Skip().empty()) GTEST_SKIP() << s.Skip();
      ASSERT_EQ(s.Psql(std::string(kPgSetup)), "");
      login_ = {"127.0.0.1:" + std::to_string(s.Port()), "postgres", "tarvio", "tarvio-secret", ""};
    } else {
      login_ = {"Core", "Core", "", "", dir_.Path()};
      for (const auto& p : kSqliteProcs)
        services::AddSqliteProcedure(services::SqlitePathOf(login_), {p.name, p.params, p.sql});
      TDbSession s;
      s.Connect(login_);
      s.Database()->Execute("DROP TABLE IF EXISTS t; CREATE TABLE t (a, b); INSERT INTO t VALUES ('a', 'b'), ('c', 'd')");
    }
    db_.Connect(login_);
  }

  // The statement's message, "" when it did not fail.
  template <class F>
  static std::string Message(F&& f) {
    try {
      f();
    } catch (const core::EQXError& e) {
      EXPECT_EQ(e.Level(), 2);
      EXPECT_EQ(e.ErrorCode(), -1);
      return e.what();
    } catch (const TDbError& e) {
      return std::string("client: ") + e.what();
    }
    return "";
  }

  test::TTempDir dir_;
  TDbLogin login_;
  TDbSession db_;
};

TDbValue S(const char* t) { return TDbValue::String(t); }

TEST_P(DbBackends, SelectJoinsFieldsAndRows) {
  EXPECT_EQ(db_.Select("SELECT a, b FROM t ORDER BY a"), "a;b\r\nc;d");
  EXPECT_EQ(db_.Select("SELECT a, b FROM t ORDER BY a", ",", "|"), "a,b|c,d");
  EXPECT_EQ(db_.Select("SELECT a, NULL, b FROM t WHERE a = 'c'"), "c;;d");
  EXPECT_EQ(db_.Select("SELECT a FROM t WHERE a = 'none'"), "");
  // One statement per query: a second is refused before the first runs.
  EXPECT_EQ(Message([&] { db_.Select("UPDATE t SET b = 'e' WHERE a = 'c'; SELECT b FROM t WHERE a = 'c'"); }),
            std::string("client: ") + services::kDbOneStatement);
  EXPECT_EQ(db_.Select("SELECT b FROM t WHERE a = 'c'; -- a comment after it is fine"), "d");
  EXPECT_EQ(db_.Select("UPDATE t SET b = b WHERE a = 'a'"), "");  // no fields
  EXPECT_EQ(Message([&] { db_.Select("  "); }), "Invalid value for attribute 'SQL'.");
  EXPECT_NE(Message([&] { db_.Select("SELECT * FROM missing_table"); }).find("missing_table"), std::string::npos);
}

TEST_P(DbBackends, ResultJoinsOutputsWithTheNullRule) {
  struct TCase {
    std::vector<TDbValue> args;
    std::string expected;
  };
  const TCase cases[] = {
      {{TDbValue::Null(), S("x"), S("y"), S("|")}, "|x|y"},
      {{S("x"), TDbValue::Null(), S("y"), S("|")}, "x||y"},
      {{S("x"), S("y"), TDbValue::Null(), S("|")}, "x|y|"},
      {{S("x"), S("y"), S("z"), S(", ")}, "x, y, z"},
      {{S("x"), S("y"), S("z")}, "x"},  // no separator: the first output
  };
  for (const auto& c : cases) EXPECT_EQ(db_.Result("three", c.args).AsText(), c.expected);
  EXPECT_TRUE(db_.Result("three", {TDbValue::Null(), S("y"), S("z")}).IsNull());
}

TEST_P(DbBackends, UpdateAndResultValues) {
  EXPECT_EQ(db_.Update("add2", {TDbValue::Integer(2), TDbValue::Integer(3)}), TDbValue::Integer(5));
  EXPECT_EQ(db_.Result("add2", {TDbValue::Integer(2), TDbValue::Integer(3)}), TDbValue::Integer(5));
  EXPECT_EQ(db_.Update("touch", {TDbValue::Integer(1)}).Kind, TDbValue::TKind::Unassigned);
  EXPECT_EQ(db_.Result("bump", {TDbValue::Integer(4), TDbValue::Integer(3)}).AsFloat(), 7);
  EXPECT_EQ(Message([&] { db_.Result("touch", {TDbValue::Integer(1)}); }),
            "No result returned from Stored Procedure 'touch'.");
}

TEST_P(DbBackends, DatesAreShownInLocalTime) {
  // TZ is Europe/Prague: 10:00 UTC on 1 July is 12:00 there.
  EXPECT_EQ(db_.Result("stamps", {S("|")}).AsText(),
            "2026-03-01|13:14:15|2026-03-01 13:14:15|2026-07-01 12:00:00");
  EXPECT_EQ(db_.Result("stamps", {}).AsText(), "2026-03-01");
}

TEST_P(DbBackends, StatementErrors) {
  const std::string fail = Message([&] { db_.Update("fails", {S("{")}); });
  EXPECT_EQ(fail.rfind("Error in execution of Stored Procedure.\r\nError message: ", 0), 0u) << fail;
  EXPECT_EQ(fail.substr(fail.size() - 5), ".\r\n\r\n");
  EXPECT_NE(Message([&] { db_.Update("no_such_procedure", {}); }).find("no_such_procedure"), std::string::npos);
  EXPECT_EQ(Message([&] { db_.Update("", {}); }), "Invalid value for attribute 'Stored Procedure name'.");
  EXPECT_EQ(Message([&] { db_.Result(" ", {}); }), "Invalid value for attribute 'Stored Function name'.");
  db_.Disconnect();
  EXPECT_EQ(Message([&] { db_.Update("add2", {}); }), "No database connection.");
  EXPECT_EQ(Message([&] { db_.Result("add2", {}); }), "No database connection.");
  EXPECT_EQ(Message([&] { db_.Select("SELECT 1"); }), "No database connection.");
  db_.Disconnect();  // twice: nothing happens
}

INSTANTIATE_TEST_SUITE_P(Both, DbBackends,
                         ::testing::Values(services::TDbBackend::Sqlite, services::TDbBackend::Postgres),
                         [](const auto& p) {
                           return p.param == services::TDbBackend::Sqlite ? "Sqlite" : "Postgres";
                         });

TEST(DbTypes, DateTextsFromTheServer) {
  struct TCase {
    services::TParamType type;
    const char *value, *shown;
  };
  using services::TParamType;
  const TCase cases[] = {
      {TParamType::DateTime, "2026-01-15 09:30:00.999+00", "2026-01-15 10:30:00"},  // winter: UTC+1
      {TParamType::DateTime, "2026-07-01T10:00:00-02:30", "2026-07-01 14:30:00"},
      {TParamType::Date, "2026-07-01 23:30:00+00", "2026-07-02"},  // the local day
      {TParamType::Time, "23:59:59.5+05", "23:59:59"},              // a time of day keeps its clock
      {TParamType::DateTime, "6026-07-01T18:00:00Z", "6026-07-01 18:00:00"},  // beyond the clock: as given
      {TParamType::DateTime, "2026-13-01 10:00:00", "2026-13-01 10:00:00"},   // no such month: the text
      {TParamType::Date, "tomorrow", "tomorrow"},
  };
  for (const auto& c : cases) {
    services::TDbParam p;
    p.Type = c.type;
    p.Value = S(c.value);
    EXPECT_EQ(services::DbParamText(p), c.shown) << c.value;
  }
}

TEST(DbTypes, DeclaredTypeNames) {
  using services::TParamType;
  const std::pair<const char*, TParamType> cases[] = {
      {"date", TParamType::Date},         {"time without time zone", TParamType::Time},
      {"timetz", TParamType::Time},       {"timestamp with time zone", TParamType::DateTime},
      {"timestamptz", TParamType::DateTime}, {"DATETIME", TParamType::DateTime},
      {"int4", TParamType::Integer},      {"bigint", TParamType::Integer},
      {"double precision", TParamType::Float}, {"numeric(10,2)", TParamType::Float},
      {"character varying", TParamType::Text}, {"interval", TParamType::Other},
      {"dateish", TParamType::Other},     {"", TParamType::Other},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(services::ParamTypeOf(name), type) << name;
}

TEST(DbSqlite, CoreOpensCoreSqliteInTheDataFolderAndProceduresAreChecked) {
  test::TTempDir dir;
  TDbSession db;
  db.Connect({"core", "", "", "", dir.Path()});
  db.Select("CREATE TABLE x (v)");
  EXPECT_TRUE(std::filesystem::exists(dir / "Core.sqlite"));
  const std::string path = dir / "Core.sqlite";
  for (const char* bad : {"in a b c d", "sideways a", "in a, , out b"})
    EXPECT_THROW(services::AddSqliteProcedure(path, {"p", bad, "SELECT 1"}), TDbError) << bad;
  EXPECT_THROW(services::AddSqliteProcedure(path, {"p", "in a", "SELEC 1"}), TDbError);
  services::AddSqliteProcedure(path, {"Echo", "in a, out b", "SELECT ?1"});
  services::AddSqliteProcedure(path, {"echo", "in a, out b", "SELECT ?1 || '!'"});  // replaces, any case
  ASSERT_EQ(services::ListSqliteProcedures(path).size(), 1u);
  EXPECT_EQ(db.Result("ECHO", {S("hi")}).AsText(), "hi!");
  EXPECT_TRUE(services::RemoveSqliteProcedure(path, "echo"));
  EXPECT_FALSE(services::RemoveSqliteProcedure(path, "echo"));
}

TEST(DbSqlite, ALookupInADatabaseWithoutProceduresWritesNothing) {
  test::TTempDir dir;
  TDbSession db;
  db.Connect({"sqlite", "plain.db", "", "", dir.Path()});
  EXPECT_THROW(db.Update("p", {}), core::EQXError);
  EXPECT_EQ(db.Select("SELECT count(*) FROM sqlite_master"), "0");
}

TEST(DbSqlite, AFailingProcedureChangesNothing) {
  test::TTempDir dir;
  const std::string path = dir / "Core.sqlite";
  services::AddSqliteProcedure(path, {"half", "in a", "INSERT INTO v VALUES (?1); SELECT json('{')"});
  TDbSession db;
  db.Connect({"Core", "Core", "", "", dir.Path()});
  db.Select("CREATE TABLE v (a)");
  EXPECT_THROW(db.Update("half", {TDbValue::Integer(1)}), core::EQXError);
  EXPECT_EQ(db.Select("SELECT count(*) FROM v"), "0");
}

class DbPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Server().Failed()) << "the PostgreSQL server did not start";
    if (!Server().Skip().empty()) GTEST_SKIP() << Server().Skip();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(Server().Port()); }
};

TEST_F(DbPostgres, ServerNamesAndTls) {
  auto& s = Server();
  const std::string logins[][4] = {
      {HostPort(), "postgres", "tarvio", "tarvio-secret"},
      {s.ConnInfo(), "", "", ""},
      {"postgresql://tarvio:tarvio-secret@127.0.0.1:" + std::to_string(s.Port()) + "/postgres", "", "", ""},
      {"host=127.0.0.1 port=" + std::to_string(s.Port()), "postgres", "tarvio", "tarvio-secret"},
      {s.ConnInfo(), "Core", "Core", ""},  // the statement's defaults do not override the string
      {s.SocketDir() + ":" + std::to_string(s.Port()), "postgres", "tarvio", ""},  // the socket trusts
  };
  for (const auto& l : logins) {
    TDbSession db;
    ASSERT_NO_THROW(db.Connect({l[0], l[1], l[2], l[3], ""})) << l[0];
    EXPECT_EQ(db.Select("SELECT current_user, current_database()"), "tarvio;postgres");
    if (l[0].rfind("/", 0) != 0) {
      EXPECT_EQ(db.Select("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "t") << "TLS offered, not used";
      EXPECT_NE(db.Database()->Describe().find("(TLS)"), std::string::npos);
    }
  }
}

TEST_F(DbPostgres, ErrorsCarryTheServersMessageAndNeverThePassword) {
  std::string logged;
  core::EventLog().SetSink([&](const std::string& line) { logged += line; });
  const std::string password = "wrong-secret-4711";
  const std::string attempts[] = {HostPort(), Server().ConnInfo() + "x",
                                  "postgresql://tarvio:" + password + "@127.0.0.1:" + std::to_string(Server().Port()) + "/postgres",
                                  "postgresql://tarvio:" + password + "%zz@127.0.0.1/postgres"};
  for (const auto& server : attempts) {
    TDbSession db;
    try {
      db.Connect({server, "postgres", "tarvio", password, ""});
      ADD_FAILURE() << "connected with a wrong password through " << server;
    } catch (const TDbError& e) {
      const std::string m = e.what();
      EXPECT_FALSE(m.empty());
      EXPECT_EQ(m.find(password), std::string::npos) << m;
      EXPECT_EQ(m.find("tarvio-secret"), std::string::npos) << m;
    }
    EXPECT_FALSE(db.Connected());
  }
  TDbSession db;
  try {
    db.Connect({HostPort(), "postgres", "tarvio", password, ""});
  } catch (const TDbError& e) {
    EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos) << e.what();
  }
  db.Connect({Server().ConnInfo(), "", "", "", ""});
  core::EventLog().SetSink(nullptr);
  EXPECT_NE(logged.find("Connected to the database"), std::string::npos);
  EXPECT_EQ(logged.find(password), std::string::npos) << logged;
  EXPECT_EQ(logged.find("tarvio-secret"), std::string::npos) << logged;
}

TEST_F(DbPostgres, ALostConnectionIsAnErrorOfTheStatementThenComesBack) {
  TDbSession db;
  db.Connect({HostPort(), "postgres", "tarvio", "tarvio-secret", ""});
  const std::string pid = db.Select("SELECT pg_backend_pid()");
  ASSERT_EQ(Server().Psql("SELECT pg_terminate_backend(" + pid + ")"), "t");
  std::string logged;
  core::EventLog().SetSink([&](const std::string& line) { logged += line; });
  EXPECT_THROW(db.Select("SELECT 1"), TDbError);
  EXPECT_EQ(db.Select("SELECT 2"), "2");  // connected again
  core::EventLog().SetSink(nullptr);
  // The lost connection is logged as a warning.
  EXPECT_NE(logged.find(";10000000;;Database connection lost; connecting again"), std::string::npos) << logged;
  ASSERT_TRUE(Server().Stop());
  EXPECT_THROW(db.Select("SELECT 3"), TDbError);
  EXPECT_THROW(db.Update("add2", {TDbValue::Integer(1)}), core::EQXError);
  ASSERT_TRUE(Server().Start());
  EXPECT_EQ(db.Select("SELECT 4"), "4");
}

TEST_F(DbPostgres, ParametersLearntFromTheCatalogue) {
  ASSERT_EQ(Server().Psql(
                "CREATE SCHEMA IF NOT EXISTS s; CREATE OR REPLACE FUNCTION s.\"Mixed\"(a text, INOUT b int, "
                "OUT c date) LANGUAGE sql AS 'SELECT b + 1, date ''2026-01-02''';"),
            "");
  TDbSession db;
  db.Connect({Server().ConnInfo(), "", "", "", ""});
  auto proc = db.Database()->Procedure("s.Mixed");
  ASSERT_EQ(proc->Params().size(), 2u + 1u);
  EXPECT_EQ(proc->Params()[0].Kind, services::TParamKind::Input);
  EXPECT_EQ(proc->Params()[1].Kind, services::TParamKind::InputOutput);
  EXPECT_EQ(proc->Params()[2].Kind, services::TParamKind::Output);
  EXPECT_EQ(proc->Params()[2].Type, services::TParamType::Date);
  EXPECT_EQ(db.Result("s.Mixed", {S("x"), TDbValue::Integer(41), S("/")}).AsText(), "42/2026-01-02");
}

}  // namespace
