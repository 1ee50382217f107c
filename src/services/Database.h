// The SQL client that scripts use: one interface, two backends. SQLite is
// the embedded default (no server: ServerName "Core" or "sqlite"); every
// other ServerName is a PostgreSQL server reached through libpq.
//
// A database gives queries (rows of fields as text) and stored procedures
// (a parameter list learnt from the database: kind, type, null flag, value).
// Every failure is a TDbError carrying the database's own message; a lost
// connection is such an error, and the next call tries the connection once
// more. Passwords never reach the log or an error text.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::services {

class TDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the statements name a database.
struct TDbLogin {
  std::string ServerName;   // "Core" / "sqlite" / "" : SQLite; else a host, host:port ([v6]:port) or a libpq string
  std::string Application;  // SQLite: a file ("Core": Core.sqlite in the data folder); PostgreSQL: the database
  std::string LoginName;
  std::string Password;
  std::string DataFolder;   // where SQLite's relative file names lie
};

enum class TDbBackend { Sqlite, Postgres };
// Which backend a login reaches.
TDbBackend BackendOf(const TDbLogin& login);

// A value going to or coming from the database.
struct TDbValue {
  enum class TKind { Unassigned, Null, Integer, Float, Text };
  TKind Kind = TKind::Unassigned;
  std::int64_t Int = 0;
  double Float = 0;
  std::string Text;

  static TDbValue Null() { return {TKind::Null, 0, 0, {}}; }
  static TDbValue Integer(std::int64_t v) { return {TKind::Integer, v, double(v), {}}; }
  static TDbValue Real(double v) { return {TKind::Float, 0, v, {}}; }
  static TDbValue String(std::string v) { return {TKind::Text, 0, 0, std::move(v)}; }
  bool IsNull() const { return Kind == TKind::Null || Kind == TKind::Unassigned; }
  // Integers as digits, floats in their shortest exact form ("." decimal
  // separator), nulls as "".
  std::string AsText() const;
  // A number read from the text where needed; 0 when it is none.
  double AsFloat() const;
  bool operator==(const TDbValue&) const = default;
};

enum class TParamKind { Input, Output, InputOutput, Result };
enum class TParamType { Other, Integer, Float, Boolean, Text, Date, Time, DateTime };

struct TDbParam {
  std::string Name;
  TParamKind Kind = TParamKind::Input;
  TParamType Type = TParamType::Other;
  std::string TypeName;  // as the database names it
  TDbValue Value;        // Unassigned until set (an input without a value) or executed
  bool IsNull() const { return Value.IsNull(); }
};

// Rows of a query, read forward.
class TDbQuery {
 public:
  virtual ~TDbQuery() = default;
  virtual int FieldCount() const = 0;
  virtual bool Eof() const = 0;
  // The field of the current row as text ("" for null).
  virtual std::string_view FieldText(int index) const = 0;
  virtual void Next() = 0;
};

// A stored procedure with its parameters in declared order.
class TDbProcedure {
 public:
  virtual ~TDbProcedure() = default;
  const std::string& Name() const { return name_; }
  std::vector<TDbParam>& Params() { return params_; }
  const std::vector<TDbParam>& Params() const { return params_; }
  // Runs it with the input values set; output, input/output and result
  // parameters take what it gave.
  virtual void Execute() = 0;

 protected:
  std::string name_;
  std::vector<TDbParam> params_;
};

class TDatabase {
 public:
  virtual ~TDatabase() = default;
  virtual TDbBackend Backend() const = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;
  // Runs one SQL statement; the rows are read from the result. A text of
  // more than one statement (comments and a closing ";" aside) is refused
  // with kDbOneStatement before anything runs, so a value pasted into the
  // text cannot add a statement of its own.
  virtual std::unique_ptr<TDbQuery> Open(const std::string& sql) = 0;
  // Runs SQL that returns no rows (or whose rows are not wanted).
  virtual void Execute(const std::string& sql) = 0;
  // The text as a string literal of this database's SQL, quotes (and
  // PostgreSQL's backslashes) escaped; an error for a text no literal can
  // hold (a NUL character, bytes that are not UTF-8 on PostgreSQL).
  virtual std::string QuoteLiteral(const std::string& text) const = 0;
  // The procedure with its parameter list; an error when it does not exist.
  virtual std::unique_ptr<TDbProcedure> Procedure(const std::string& name) = 0;
  // What the log may say about the connection (no password).
  virtual std::string Describe() const = 0;
};

// The message of a query text that holds more than one statement.
inline constexpr const char* kDbOneStatement =
    "DBSELECT runs one SQL statement and this text holds more than one; run each with a DBSELECT of its own, "
    "or keep them in a stored procedure";

// The database of a login, not yet connected.
std::unique_ptr<TDatabase> MakeDatabase(const TDbLogin& login);

// SQLite keeps named procedures in a table of its own
// (tarvio_procedures: name, parameter list, SQL). The parameter list is
// "MODE [NAME [TYPE]], ..." with MODE in, out, inout or result; the SQL
// refers to the parameters as ?1, ?2, ... in declared order; the first row
// of the last statement that returns rows fills the output, input/output
// and result parameters in declared order.
struct TSqliteProcedureDef {
  std::string Name, Params, Sql;
};
// Parses a parameter list; throws TDbError naming the bad piece.
std::vector<TDbParam> ParseProcedureParams(const std::string& text);
// Adds or replaces a procedure in the SQLite file path (created when missing).
void AddSqliteProcedure(const std::string& path, const TSqliteProcedureDef& def);
std::vector<TSqliteProcedureDef> ListSqliteProcedures(const std::string& path);
// False when there was none of that name.
bool RemoveSqliteProcedure(const std::string& path, const std::string& name);
// The SQLite file a login opens.
std::string SqlitePathOf(const TDbLogin& login);

// The type of a declared type name (either backend's spelling).
TParamType ParamTypeOf(std::string_view typeName);

}  // namespace tarvio::services
