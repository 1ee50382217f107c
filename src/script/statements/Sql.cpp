// The database statements: DBCONNECT, DBDISCONNECT, DBSELECT, DBUPDATE,
// DBRESULT, and our DBQUOTE (a value as an SQL literal). The connection is
// the program's one database object in its object table, so it is closed
// by DBDISCONNECT, by a new DBCONNECT, when the program is cleared and
// when a run ends. What the statements do with the connection is the SQL
// client's session (services/DbStatements.h); here the arguments are
// evaluated and its errors raised as the script's.
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "core/Errors.h"
#include "script/statements/Statements.h"
#include "services/DbStatements.h"

namespace tarvio::script::statements {

namespace {

using services::TDbValue;

class TDbObject : public TScriptObject {
 public:
  EObjectKind Kind() const override { return EObjectKind::Database; }
  void Close() override { session_.Disconnect(); }
  services::TDbSession& Session() { return session_; }
  int32_t handle = 0;

 private:
  services::TDbSession session_;
};

TDbObject* Connection(TCall& call) {
  return static_cast<TDbObject*>(call.Objects().FindKind(EObjectKind::Database));
}

void Disconnect(TCall& call) {
  if (TDbObject* db = Connection(call)) call.Objects().Release(db->handle);
}

// Runs one use of the client; its errors become the script's (with the
// line suffix), the client's own message kept.
template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const core::EQXError& e) {
    TCall::Fail(e.what());
  } catch (const services::TDbError& e) {
    TCall::Fail(e.what());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    TCall::Fail(e.what());
  }
}

// The session of the connection; none gives the session of a scratch
// object, which answers "No database connection." like every statement.
services::TDbSession& SessionOf(TCall& call) {
  static thread_local services::TDbSession none;
  TDbObject* db = Connection(call);
  return db ? db->Session() : none;
}

TDbValue ToDb(const TValue& v) {
  switch (v.Kind()) {
    case QXVT_UNASSIGNED: return TDbValue::Null();
    case QXVT_INTEGER: return TDbValue::Integer(v.AsInt());
    case QXVT_FLOAT: return TDbValue::Real(v.AsFloat());
    case QXVT_BOOLEAN: return TDbValue::Integer(v.AsBool() ? 1 : 0);
    default: return TDbValue::String(DisplayText(v));
  }
}

TValue FromDb(const TDbValue& v) {
  switch (v.Kind) {
    case TDbValue::TKind::Integer:
      if (v.Int >= std::numeric_limits<int32_t>::min() && v.Int <= std::numeric_limits<int32_t>::max())
        return TValue::Int(int32_t(v.Int));
      return TValue::Float(double(v.Int));
    case TDbValue::TKind::Float: return TValue::Float(v.Float);
    case TDbValue::TKind::Text: return TValue::Str(v.Text);
    default: return TValue();
  }
}

void DbConnect(TCall& call) {
  services::TDbLogin login;
  login.ServerName = call.Str(0, "ServerName", "Core");
  login.Application = call.Str(1, "Application", "Core");
  login.LoginName = call.Str(2, "UserName", "Core");
  login.Password = call.Str(3, "Password", "");
  login.DataFolder = call.Context().DataFolder();
  Disconnect(call);
  auto db = std::make_unique<TDbObject>();
  Guarded([&] { db->Session().Connect(login); });
  TDbObject& ref = *db;
  ref.handle = call.Objects().Add(std::move(db));
}

void DbDisconnect(TCall& call) {
  Guarded([&] { Disconnect(call); });
}

void DbSelect(TCall& call) {
  const std::string sql = call.Str(0, "SQL", "");
  const std::string rowSep = call.Str(1, "RowSeparator", services::kDbDefaultRowSeparator);
  const std::string columnSep = call.Str(2, "ColumnSeparator", services::kDbDefaultColumnSeparator);
  std::string out;
  Guarded([&] { out = SessionOf(call).Select(sql, columnSep, rowSep); });
  call.Result() = TValue::Str(std::move(out));
}

// The procedure's name and the values after it (an empty slot: "").
std::vector<TDbValue> Values(TCall& call) {
  std::vector<TDbValue> out;
  for (size_t slot = 1; slot < call.ArgCount(); ++slot)
    out.push_back(call.HasArg(slot) ? ToDb(call.Any(slot)) : TDbValue::String(""));
  return out;
}

void DbUpdate(TCall& call) {
  const std::string name = call.Str(0, "Stored Procedure name", "");
  const auto args = Values(call);
  TDbValue v;
  Guarded([&] { v = SessionOf(call).Update(name, args); });
  call.Result() = FromDb(v);
}

void DbResult(TCall& call) {
  const std::string name = call.Str(0, "Stored Function name", "");
  const auto args = Values(call);
  TDbValue v;
  Guarded([&] { v = SessionOf(call).Result(name, args); });
  call.Result() = FromDb(v);
}

// A value as a literal of the connected database's SQL, for the rare text
// that DBSELECT must carry (DBUPDATE and DBRESULT bind their values).
void DbQuote(TCall& call) {
  const TValue v = call.Any(0);
  std::string out;
  Guarded([&] { out = SessionOf(call).Quote(ToDb(v)); });
  call.Result() = TValue::Str(std::move(out));
}

const TStatementReg kRows[] = {
    {"DBCONNECT", DbConnect}, {"DBDISCONNECT", DbDisconnect}, {"DBSELECT", DbSelect},
    {"DBUPDATE", DbUpdate},   {"DBRESULT", DbResult},         {"DBQUOTE", DbQuote},
};

}  // namespace

void RegisterSql(THost& host) { host.Register(kRows); }

}  // namespace tarvio::script::statements
