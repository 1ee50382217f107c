// The PostgreSQL backend through libpq. The server is a host, host:port or a
// libpq connection string (key=value pairs or a postgresql:// URI); the
// application is the database, the login name and password the role's.
// TLS is used whenever the server offers it (sslmode "prefer" unless the
// connection string says otherwise).
#include <libpq-fe.h>

#include <cstring>

#include "core/Log.h"
#include "core/Text.h"
#include "services/DbBackends.h"
#include "services/PgZone.h"

namespace tarvio::services::detail {

namespace {

struct TResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultDeleter>;

bool IsConnectionString(const std::string& s) {
  return s.find('=') != std::string::npos || s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal ("::1",
// "fe80::1%eth0": more than one ':' and no brackets is an address, not a
// port). A socket folder ("/run/postgresql") is a host as it stands.
void SplitServer(const std::string& server, std::string& host, std::string& port) {
  host = server;
  port.clear();
  if (!server.empty() && server.front() == '[') {
    const size_t close = server.find(']');
    if (close == std::string::npos) return;
    const std::string rest = server.substr(close + 1);
    if (rest.empty() || (rest.front() == ':' && AllDigits(rest.substr(1)))) {
      host = server.substr(1, close - 1);
      if (!rest.empty()) port = rest.substr(1);
    }
    return;
  }
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos || server.find(':') != colon) return;
  if (AllDigits(server.substr(colon + 1))) {
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
}

// libpq's messages end with a line feed and sometimes quote what they could
// not read, which may be part of a password: the quoted part is left out.
std::string CleanMessage(const char* text, bool dropQuoted = false) {
  std::string m = text ? text : "";
  if (dropQuoted) {
    const size_t q = m.find('"');
    if (q != std::string::npos) m = m.substr(0, q);
  }
  return core::Trimmed(m);
}

std::string QuoteIdent(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

TParamKind KindOfMode(char mode) {
  switch (mode) {
    case 'o':
    case 't': return TParamKind::Output;
    case 'b': return TParamKind::InputOutput;
    default: return TParamKind::Input;  // 'i' and 'v' (variadic)
  }
}

TDbValue ValueOf(const PGresult* r, int row, int col, TParamType type) {
  if (PQgetisnull(r, row, col)) return TDbValue::Null();
  const char* t = PQgetvalue(r, row, col);
  char* end = nullptr;
  switch (type) {
    case TParamType::Integer: {
      const long long v = std::strtoll(t, &end, 10);
      if (end && *end == 0) return TDbValue::Integer(v);
      break;
    }
    case TParamType::Float: {
      const double v = std::strtod(t, &end);
      if (end && *end == 0) return TDbValue::Real(v);
      break;
    }
    case TParamType::Boolean: return TDbValue::Integer(t[0] == 't' ? 1 : 0);
    default: break;
  }
  return TDbValue::String(t);
}

// Connecting gives up after 10 s; a server that stops answering ends a
// statement within about half a minute (keepalives, TCP user time-out).
void AddTimeouts(std::vector<std::pair<std::string, std::string>>& kv) {
  kv.emplace_back("connect_timeout", "10");
  kv.emplace_back("keepalives_idle", "10");
  kv.emplace_back("keepalives_interval", "5");
  kv.emplace_back("keepalives_count", "3");
  kv.emplace_back("tcp_user_timeout", "30000");
}

class TPgQuery : public TDbQuery {
 public:
  explicit TPgQuery(TResult r) : r_(std::move(r)) {
    fields_ = PQnfields(r_.get());
    rows_ = PQntuples(r_.get());
  }
  int FieldCount() const override { return fields_; }
  bool Eof() const override { return row_ >= rows_; }
  std::string_view FieldText(int i) const override {
    if (Eof() || i < 0 || i >= fields_) return {};
    return std::string_view(PQgetvalue(r_.get(), row_, i), size_t(PQgetlength(r_.get(), row_, i)));
  }
  void Next() override {
    if (row_ < rows_) ++row_;
  }

 private:
  TResult r_;
  int fields_ = 0, rows_ = 0, row_ = 0;
};

class TPgDb : public TDatabase {
 public:
  explicit TPgDb(const TDbLogin& login) : login_(login) {}
  ~TPgDb() override { Disconnect(); }
  TDbBackend Backend() const override { return TDbBackend::Postgres; }

  void Connect() override {
    Disconnect();
    std::vector<std::pair<std::string, std::string>> kv;
    const std::string server = core::Trimmed(login_.ServerName);
    // A connection string's own database, role and password win over the
    // statement's (whose defaults are "Core"); a host takes them all.
    bool hasDb = false, hasUser = false, hasPassword = false;
    if (IsConnectionString(server)) {
      char* error = nullptr;
      PQconninfoOption* opts = PQconninfoParse(server.c_str(), &error);
      if (!opts) {
        const std::string m = CleanMessage(error, true);
        PQfreemem(error);
        throw TDbError("The server name is not a PostgreSQL connection string: " + m);
      }
      for (auto* o = opts; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        hasDb = hasDb || std::strcmp(o->keyword, "dbname") == 0;
        hasUser = hasUser || std::strcmp(o->keyword, "user") == 0;
        hasPassword = hasPassword || std::strcmp(o->keyword, "password") == 0;
      }
      PQconninfoFree(opts);
      AddTimeouts(kv);                    // the string's own, when it has them, win
      kv.emplace_back("dbname", server);  // expanded: its keys, then the ones below
    } else {
      std::string host, port;
      SplitServer(server, host, port);
      kv.emplace_back("host", host);
      if (!port.empty()) kv.emplace_back("port", port);
      kv.emplace_back("sslmode", "prefer");
      AddTimeouts(kv);
    }
    if (!hasDb && !core::Trimmed(login_.Application).empty())
      kv.emplace_back("dbname", core::Trimmed(login_.Application));
    if (!hasUser && !login_.LoginName.empty()) kv.emplace_back("user", login_.LoginName);
    if (!hasPassword && !login_.Password.empty()) kv.emplace_back("password", login_.Password);
    kv.emplace_back("application_name", "tarvio");
    kv.emplace_back("client_encoding", "UTF8");
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : kv) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* c = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!c) throw TDbError("Out of memory connecting to the database");
    if (PQstatus(c) != CONNECTION_OK) {
      const std::string m = Scrub(CleanMessage(PQerrorMessage(c)));
      PQfinish(c);
      throw TDbError(m);
    }
    conn_ = c;
    // Notices (a procedure's RAISE NOTICE) go to the log, not the terminal.
    PQsetNoticeProcessor(
        c, [](void*, const char* m) { core::Log("Database: " + CleanMessage(m), core::LogKind::Verbose); }, nullptr);
    Setup();
  }

  void Disconnect() override {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }
  bool Connected() const override { return conn_ != nullptr; }

  // The extended protocol takes one statement: the server refuses a text of
  // several before any of them runs.
  std::unique_ptr<TDbQuery> Open(const std::string& sql) override {
    return std::make_unique<TPgQuery>(Run(sql.c_str(), {}, true));
  }

  std::string QuoteLiteral(const std::string& text) const override {
    if (!conn_) throw TDbError("Not connected to the database");
    if (text.find('\0') != std::string::npos) throw TDbError("A text with a NUL character cannot be an SQL literal");
    char* quoted = PQescapeLiteral(conn_, text.data(), text.size());
    if (!quoted) throw TDbError("The text cannot be an SQL literal: " + CleanMessage(PQerrorMessage(conn_)));
    std::string out = quoted;
    PQfreemem(quoted);
    return out;
  }
  void Execute(const std::string& sql) override { Run(sql.c_str(), {}); }

  std::unique_ptr<TDbProcedure> Procedure(const std::string& name) override;

  std::string Describe() const override {
    if (conn_)
      return std::string("PostgreSQL ") + PQuser(conn_) + "@" + PQhost(conn_) + ":" + PQport(conn_) + "/" +
             PQdb(conn_) + (PQsslInUse(conn_) ? " (TLS)" : "");
    return "PostgreSQL server " + Redacted();
  }

  // A statement with text parameters (null pointers are NULL); an error
  // with the server's message. A connection found lost is tried again once
  // before the statement.
  // oneStatement sends the statement by the extended protocol even without
  // parameters.
  TResult Run(const char* sql, const std::vector<const char*>& params, bool oneStatement = false) {
    if (!conn_) throw TDbError("Not connected to the database");
    if (PQstatus(conn_) != CONNECTION_OK) {
      core::Log("Database connection lost; connecting again to " + Describe(), core::LogKind::Warning);
      PQreset(conn_);
      if (PQstatus(conn_) != CONNECTION_OK)
        throw TDbError("The connection to the database is lost: " + Scrub(CleanMessage(PQerrorMessage(conn_))));
      Setup();
    }
    TResult r(params.empty() && !oneStatement
                  ? PQexec(conn_, sql)
                  : PQexecParams(conn_, sql, int(params.size()), nullptr, params.empty() ? nullptr : params.data(),
                                 nullptr, nullptr, 0));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) return r;
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (oneStatement && state && std::strcmp(state, "42601") == 0 &&
        std::strstr(PQresultErrorMessage(r.get()), "multiple commands"))
      throw TDbError(kDbOneStatement);
    std::string m = CleanMessage(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
    if (m.empty()) m = CleanMessage(PQerrorMessage(conn_));
    if (PQstatus(conn_) != CONNECTION_OK && m.find("connection") == std::string::npos)
      m += " (the connection to the database is lost)";
    throw TDbError(m);
  }

 private:
  // Dates and times come as ISO text whatever the server's default.
  void Setup() {
    TResult r(PQexec(conn_, "SET DateStyle = ISO"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      throw TDbError(CleanMessage(PQerrorMessage(conn_)));
    // Local times the statements write into timestamptz mean the
    // computer's wall time, not the server's.
    if (const std::string why = SetSessionTimeZone(conn_); !why.empty()) throw TDbError(why);
  }
  // A message never repeats the password.
  std::string Scrub(std::string m) const {
    const std::string& pw = login_.Password;
    if (pw.size() >= 3)
      for (size_t at; (at = m.find(pw)) != std::string::npos;) m.replace(at, pw.size(), "***");
    return m;
  }
  // The server name without its password, for the log.
  std::string Redacted() const {
    const std::string server = core::Trimmed(login_.ServerName);
    if (!IsConnectionString(server)) return server;
    PQconninfoOption* opts = PQconninfoParse(server.c_str(), nullptr);
    if (!opts) return "(a connection string)";
    std::string out;
    for (auto* o = opts; o->keyword; ++o)
      if (o->val && *o->val && std::strcmp(o->keyword, "password") != 0)
        out += std::string(out.empty() ? "" : " ") + o->keyword + "=" + o->val;
    PQconninfoFree(opts);
    return out;
  }

  TDbLogin login_;
  PGconn* conn_ = nullptr;
};

class TPgProc : public TDbProcedure {
 public:
  TPgProc(TPgDb& db, std::string schema, std::string bare, bool isProcedure)
      : db_(db), schema_(std::move(schema)), bare_(std::move(bare)), isProcedure_(isProcedure) {
    name_ = schema_ + "." + bare_;
  }

  void Execute() override {
    std::string sql = isProcedure_ ? "CALL " : "SELECT * FROM ";
    sql += QuoteIdent(schema_) + "." + QuoteIdent(bare_) + "(";
    std::vector<std::string> texts;
    std::vector<bool> nulls;
    // Inputs up to the last one given; a procedure's outputs are NULL
    // placeholders, and so are its inputs left without a value before them.
    size_t last = 0;
    for (size_t i = 0; i < params_.size(); ++i) {
      const auto& p = params_[i];
      const bool given = p.Value.Kind != TDbValue::TKind::Unassigned;
      if ((p.Kind != TParamKind::Result && given) || (isProcedure_ && p.Kind == TParamKind::Output)) last = i + 1;
    }
    bool first = true;
    for (size_t i = 0; i < last; ++i) {
      const auto& p = params_[i];
      if (p.Kind == TParamKind::Result) continue;
      if (!isProcedure_ && p.Kind == TParamKind::Output) continue;
      if (!first) sql += ", ";
      first = false;
      const bool input = p.Kind == TParamKind::Input || p.Kind == TParamKind::InputOutput;
      if (input && !p.Value.IsNull()) {
        texts.push_back(p.Value.AsText());
        nulls.push_back(false);
      } else {
        texts.emplace_back();
        nulls.push_back(true);
      }
      sql += "$" + std::to_string(texts.size()) + "::" + p.TypeName;
    }
    sql += ")";
    std::vector<const char*> values;
    for (size_t i = 0; i < texts.size(); ++i) values.push_back(nulls[i] ? nullptr : texts[i].c_str());
    TResult r = db_.Run(sql.c_str(), values);
    const bool row = PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0;
    int col = 0;
    for (auto& p : params_) {
      if (p.Kind == TParamKind::Input) continue;
      p.Value = row && col < PQnfields(r.get()) ? ValueOf(r.get(), 0, col, p.Type) : TDbValue::Null();
      ++col;
    }
  }

 private:
  TPgDb& db_;
  std::string schema_, bare_;
  bool isProcedure_;
};

std::unique_ptr<TDbProcedure> TPgDb::Procedure(const std::string& name) {
  std::string schema, bare;
  SplitQualifiedName(name, schema, bare);
  // An unquoted name in SQL is folded to lower case: the exact name first.
  TResult found = Run(
      "SELECT p.oid::text, p.prokind::text, format_type(p.prorettype, NULL), n.nspname, p.proname "
      "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "WHERE (p.proname = $2 OR p.proname = lower($2)) AND CASE WHEN $1 = '' THEN pg_function_is_visible(p.oid) "
      "ELSE (n.nspname = $1 OR n.nspname = lower($1)) END "
      "ORDER BY (p.proname = $2) DESC, p.oid",
      {schema.c_str(), bare.c_str()});
  const int n = PQntuples(found.get());
  if (n == 0) throw TDbError("Stored procedure '" + core::Trimmed(name) + "' does not exist");
  int same = 0;
  for (int i = 0; i < n; ++i)
    if (std::strcmp(PQgetvalue(found.get(), i, 4), PQgetvalue(found.get(), 0, 4)) == 0 &&
        std::strcmp(PQgetvalue(found.get(), i, 3), PQgetvalue(found.get(), 0, 3)) == 0)
      ++same;
  if (same > 1)
    throw TDbError("Stored procedure '" + core::Trimmed(name) + "' is ambiguous: " + std::to_string(same) +
                   " have that name");
  const std::string oid = PQgetvalue(found.get(), 0, 0);
  const bool isProcedure = PQgetvalue(found.get(), 0, 1)[0] == 'p';
  const std::string returns = PQgetvalue(found.get(), 0, 2);
  auto proc = std::make_unique<TPgProc>(*this, PQgetvalue(found.get(), 0, 3), PQgetvalue(found.get(), 0, 4),
                                        isProcedure);
  TResult args = Run(
      "SELECT coalesce(p.proargmodes[a.i]::text, 'i'), coalesce(p.proargnames[a.i], ''), format_type(a.t, NULL) "
      "FROM pg_proc p, unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) WITH ORDINALITY AS a(t, i) "
      "WHERE p.oid = $1::oid ORDER BY a.i",
      {oid.c_str()});
  auto& params = proc->Params();
  bool outputs = false;
  for (int i = 0; i < PQntuples(args.get()); ++i) {
    TDbParam p;
    p.Kind = KindOfMode(PQgetvalue(args.get(), i, 0)[0]);
    p.Name = PQgetvalue(args.get(), i, 1);
    p.TypeName = PQgetvalue(args.get(), i, 2);
    p.Type = ParamTypeOf(p.TypeName);
    outputs = outputs || p.Kind != TParamKind::Input;
    params.push_back(std::move(p));
  }
  // A function's return value is its result parameter, ahead of the others,
  // unless it returns its output parameters or nothing.
  if (!isProcedure && !outputs && returns != "void") {
    TDbParam r;
    r.Kind = TParamKind::Result;
    r.TypeName = returns;
    r.Type = ParamTypeOf(returns);
    params.insert(params.begin(), std::move(r));
  }
  return proc;
}

}  // namespace

std::unique_ptr<TDatabase> MakePostgres(const TDbLogin& login) { return std::make_unique<TPgDb>(login); }

}  // namespace tarvio::services::detail
