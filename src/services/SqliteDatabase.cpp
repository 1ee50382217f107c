// The SQLite backend: a file opened in-process. Named procedures are rows
// of the table tarvio_procedures (name, parameter list, SQL).
#include <sqlite3.h>

#include <cstring>

#include "core/Log.h"
#include "core/Text.h"
#include "services/DbBackends.h"

namespace tarvio::services::detail {

// COLLATE NOCASE on the key makes names match whatever their letter case, both in lookup and in
// INSERT OR REPLACE. Within this code only TProcedureFile creates the table.
constexpr const char* kProcedureTable =
    "CREATE TABLE IF NOT EXISTS tarvio_procedures ("
    "name TEXT PRIMARY KEY COLLATE NOCASE, params TEXT NOT NULL, body TEXT NOT NULL)";

// Lets a unique_ptr own a statement, so every throw finalizes it.
struct TStmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using TStmt = std::unique_ptr<sqlite3_stmt, TStmtDeleter>;

namespace {

// A null or empty text counts as only space.
bool OnlySpace(const char* p) {
  for (; p && *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Only blanks, ";" and comments ("-- ..." to the line's end, "/* ... */",
// an open one to the end of the text) from p on.
bool OnlyCommentsLeft(const char* p) {
  while (p && *p) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      // An unclosed comment runs to the end of the text, so nothing after it counts.
      p = end ? end + 2 : p + std::strlen(p);
    } else {
      return false;
    }
  }
  return true;
}

// Text and blobs both come back as strings of their bytes; column_bytes is read after column_text
// so the length matches the text form.
TDbValue ColumnValue(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return TDbValue::Integer(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: return TDbValue::Real(sqlite3_column_double(s, i));
    case SQLITE_NULL: return TDbValue::Null();
    default: {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return TDbValue::String(t ? std::string(t, size_t(sqlite3_column_bytes(s, i))) : std::string());
    }
  }
}

class TSqliteQuery : public TDbQuery {
 public:
  // stmt has taken its first step, which gave firstStep.
  TSqliteQuery(sqlite3* db, TStmt stmt, int firstStep) : db_(db), stmt_(std::move(stmt)) {
    if (!stmt_) return;  // nothing ran: no fields, no rows
    fields_ = sqlite3_column_count(stmt_.get());
    eof_ = firstStep != SQLITE_ROW;
  }
  int FieldCount() const override { return fields_; }
  bool Eof() const override { return eof_; }
  // The view points into SQLite's row buffer and holds only until Next steps or the query is
  // destroyed.
  std::string_view FieldText(int i) const override {
    if (eof_ || i < 0 || i >= fields_) return {};
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
    return t ? std::string_view(t, size_t(sqlite3_column_bytes(stmt_.get(), i))) : std::string_view();
  }
  // After an error eof_ is already set, so a later Next does nothing.
  void Next() override {
    if (eof_) return;
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return;
    eof_ = true;
    if (rc != SQLITE_DONE) throw TDbError(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  TStmt stmt_;
  int fields_ = 0;
  bool eof_ = true;
};

class TSqliteProc : public TDbProcedure {
 public:
  TSqliteProc(sqlite3* db, std::string name, std::vector<TDbParam> params, std::string body)
      : db_(db), body_(std::move(body)) {
    name_ = std::move(name);
    params_ = std::move(params);
  }

  // The body's statements run in order inside a savepoint, so an error undoes all of them while
  // any outer transaction stays open. Output and result parameters take the columns of the first
  // row of the last statement that returned any rows.
  void Execute() override {
    Exec("SAVEPOINT tarvio_procedure");
    try {
      std::vector<TDbValue> row;
      bool gotRow = false;
      const char* tail = body_.c_str();
      while (!OnlySpace(tail)) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, tail, -1, &raw, &tail) != SQLITE_OK) throw TDbError(sqlite3_errmsg(db_));
        if (!raw) break;  // a comment or an empty statement
        TStmt s(raw);
        Bind(s.get());
        bool first = true;
        // Every row is stepped through so each statement runs to its end; only the first row's
        // columns are kept.
        for (int rc; (rc = sqlite3_step(s.get())) != SQLITE_DONE;) {
          if (rc != SQLITE_ROW) throw TDbError(sqlite3_errmsg(db_));
          if (first) {
            row.clear();
            for (int i = 0; i < sqlite3_column_count(s.get()); ++i) row.push_back(ColumnValue(s.get(), i));
            gotRow = true;
            first = false;
          }
        }
      }
      // next counts only non-input parameters: the first output or result gets column 0, the next
      // column 1, and any beyond the row's width become NULL.
      size_t next = 0;
      for (auto& p : params_) {
        if (p.Kind == TParamKind::Input) continue;
        p.Value = gotRow && next < row.size() ? row[next] : TDbValue::Null();
        ++next;
      }
      Exec("RELEASE tarvio_procedure");
    } catch (...) {
      // Its result is not checked, so the original error is the one thrown.
      sqlite3_exec(db_, "ROLLBACK TO tarvio_procedure; RELEASE tarvio_procedure", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw TDbError(sqlite3_errmsg(db_));
  }
  // ?k takes the k-th declared parameter's value (null for outputs).
  void Bind(sqlite3_stmt* s) {
    // Placeholders beyond the declared parameter count stay unbound, which SQLite reads as NULL.
    const int n = std::min<int>(sqlite3_bind_parameter_count(s), int(params_.size()));
    for (int k = 1; k <= n; ++k) {
      const auto& p = params_[size_t(k - 1)];
      const TDbValue& v = p.Value;
      int rc = SQLITE_OK;
      if (p.Kind == TParamKind::Output || p.Kind == TParamKind::Result || v.IsNull())
        rc = sqlite3_bind_null(s, k);
      else if (v.Kind == TDbValue::TKind::Integer)
        rc = sqlite3_bind_int64(s, k, v.Int);
      else if (v.Kind == TDbValue::TKind::Float)
        rc = sqlite3_bind_double(s, k, v.Float);
      else
        rc = sqlite3_bind_text(s, k, v.Text.data(), int(v.Text.size()), SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) throw TDbError(sqlite3_errmsg(sqlite3_db_handle(s)));
    }
  }

  sqlite3* db_;
  std::string body_;
};

class TSqliteDb : public TDatabase {
 public:
  explicit TSqliteDb(std::string path) : path_(std::move(path)) {}
  ~TSqliteDb() override { Disconnect(); }
  TDbBackend Backend() const override { return TDbBackend::Sqlite; }

  // Opening creates the file when it is missing; the busy timeout makes a locked database wait up
  // to 5 seconds before failing with SQLITE_BUSY.
  void Connect() override {
    Disconnect();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      // A failed open may still return a handle, which carries the message and must be closed.
      const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close(db);
      throw TDbError(path_ + ": " + message);
    }
    sqlite3_busy_timeout(db, 5000);
    db_ = db;
  }
  void Disconnect() override {
    // close_v2 waits for any statement still open to be finalized before the handle is really
    // closed.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  bool Connected() const override { return db_ != nullptr; }

  std::unique_ptr<TDbQuery> Open(const std::string& sql) override {
    Need();
    // One statement: what follows it may only be comments, so a value
    // pasted into the text cannot add a statement; nothing runs otherwise.
    const char* tail = sql.c_str();
    TStmt stmt;
    // Leading comments and empty statements are skipped until one statement compiles; a tail that
    // did not move ends the loop so it cannot spin.
    while (!stmt && !OnlyCommentsLeft(tail)) {
      sqlite3_stmt* raw = nullptr;
      const char* from = tail;
      if (sqlite3_prepare_v2(db_, from, -1, &raw, &tail) != SQLITE_OK) throw TDbError(sqlite3_errmsg(db_));
      stmt.reset(raw);  // null for an empty statement (a lone ";")
      if (!stmt && tail == from) break;
    }
    // Anything after the first statement other than comments and ";" refuses the call before any
    // statement runs.
    if (!OnlyCommentsLeft(tail)) throw TDbError(kDbOneStatement);
    if (!stmt) return std::make_unique<TSqliteQuery>(db_, TStmt(), SQLITE_DONE);
    // The first step runs here, so errors come from Open, and TSqliteQuery starts on that row.
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw TDbError(sqlite3_errmsg(db_));
    return std::make_unique<TSqliteQuery>(db_, std::move(stmt), rc);
  }

  // Doubles each single quote: it's becomes 'it''s'. A NUL is refused because SQLite would stop
  // reading the statement text there.
  std::string QuoteLiteral(const std::string& text) const override {
    if (text.find('\0') != std::string::npos) throw TDbError("A text with a NUL character cannot be an SQL literal");
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }

  // Unlike Open, this runs every statement of the text; the error text SQLite allocates is copied
  // and then freed.
  void Execute(const std::string& sql) override {
    Need();
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw TDbError(message);
    }
  }

  std::unique_ptr<TDbProcedure> Procedure(const std::string& name) override {
    Need();
    // Names are trimmed before lookup, and with NOCASE the match ignores letter case.
    const std::string bare = core::Trimmed(name);
    // Looking a procedure up writes nothing: a database without the table
    // has no procedures.
    sqlite3_stmt* raw = nullptr;
    // Preparing fails when the table is missing; that message is matched to give the clearer
    // error.
    if (sqlite3_prepare_v2(db_, "SELECT name, params, body FROM tarvio_procedures WHERE name = ?1", -1, &raw,
                           nullptr) != SQLITE_OK) {
      if (std::strstr(sqlite3_errmsg(db_), "no such table"))
        throw TDbError("Stored procedure '" + bare + "' does not exist in " + path_ + " (it has no procedures)");
      throw TDbError(sqlite3_errmsg(db_));
    }
    TStmt s(raw);
    sqlite3_bind_text(s.get(), 1, bare.data(), int(bare.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) throw TDbError("Stored procedure '" + bare + "' does not exist in " + path_);
    if (rc != SQLITE_ROW) throw TDbError(sqlite3_errmsg(db_));
    // A NULL column reads as an empty string.
    const auto text = [&](int i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i));
      return std::string(t ? t : "");
    };
    return std::make_unique<TSqliteProc>(db_, text(0), ParseProcedureParams(text(1)), text(2));
  }

  std::string Describe() const override { return "SQLite " + path_; }

 private:
  void Need() const {
    if (!db_) throw TDbError("The database " + path_ + " is not open");
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace

// Only constructs; the file is not opened until Connect.
std::unique_ptr<TDatabase> MakeSqlite(const std::string& path) { return std::make_unique<TSqliteDb>(path); }

}  // namespace tarvio::services::detail

namespace tarvio::services {

namespace {

// The procedure table of a file opened for the management commands.
struct TProcedureFile {
  // Opens or creates the file and makes the procedure table if missing, so listing or removing on
  // a new file works and leaves an empty table behind.
  explicit TProcedureFile(const std::string& file) : path(file) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      const std::string message = db ? sqlite3_errmsg(db) : "cannot open";
      sqlite3_close(db);
      db = nullptr;
      throw TDbError(path + ": " + message);
    }
    sqlite3_busy_timeout(db, 5000);
    Exec(detail::kProcedureTable);
  }
  ~TProcedureFile() { sqlite3_close_v2(db); }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw TDbError(path + ": " + sqlite3_errmsg(db));
  }
  detail::TStmt Prepare(const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) throw TDbError(path + ": " + sqlite3_errmsg(db));
    return detail::TStmt(raw);
  }
  void Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw TDbError(path + ": " + sqlite3_errmsg(db));
  }
  std::string path;
  sqlite3* db = nullptr;
};

void BindText(sqlite3_stmt* s, int i, const std::string& t) {
  sqlite3_bind_text(s, i, t.data(), int(t.size()), SQLITE_TRANSIENT);
}

}  // namespace

void AddSqliteProcedure(const std::string& path, const TSqliteProcedureDef& def) {
  const std::string name = core::Trimmed(def.Name);
  if (name.empty()) throw TDbError("A procedure needs a name");
  ParseProcedureParams(def.Params);  // a bad list is refused before it is stored
  {
    // The SQL must at least compile (tables it names may come later).
    sqlite3* probe = nullptr;
    // The SQL is compiled against an empty in-memory database, where every table is missing, so
    // "no such" errors (table, column, function) are let through and any other error refuses the
    // definition. Only the first statement of the body is compiled.
    sqlite3_open_v2(":memory:", &probe, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(probe, def.Sql.c_str(), -1, &raw, nullptr);
    const std::string message = sqlite3_errmsg(probe);
    sqlite3_finalize(raw);
    sqlite3_close(probe);
    if (rc != SQLITE_OK && message.find("no such") == std::string::npos)
      throw TDbError("The procedure's SQL does not compile: " + message);
  }
  TProcedureFile f(path);
  // A name already stored, in any letter case, is replaced together with its parameters and body.
  auto s = f.Prepare("INSERT OR REPLACE INTO tarvio_procedures (name, params, body) VALUES (?1, ?2, ?3)");
  BindText(s.get(), 1, name);
  BindText(s.get(), 2, def.Params);
  BindText(s.get(), 3, def.Sql);
  f.Step(s.get());
}

std::vector<TSqliteProcedureDef> ListSqliteProcedures(const std::string& path) {
  TProcedureFile f(path);
  auto s = f.Prepare("SELECT name, params, body FROM tarvio_procedures ORDER BY name");
  std::vector<TSqliteProcedureDef> out;
  // Rows arrive in name order; stepping stops at the first result that is not a row.
  for (int rc; (rc = sqlite3_step(s.get())) == SQLITE_ROW;) {
    const auto text = [&](int i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i));
      return std::string(t ? t : "");
    };
    out.push_back({text(0), text(1), text(2)});
  }
  return out;
}

bool RemoveSqliteProcedure(const std::string& path, const std::string& name) {
  TProcedureFile f(path);
  auto s = f.Prepare("DELETE FROM tarvio_procedures WHERE name = ?1");
  BindText(s.get(), 1, core::Trimmed(name));
  f.Step(s.get());
  // sqlite3_changes counts the rows deleted by the last statement on this handle, so false means
  // no procedure had that name.
  return sqlite3_changes(f.db) > 0;
}

}  // namespace tarvio::services
