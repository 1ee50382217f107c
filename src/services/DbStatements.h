// What the script's database statements do, as plain functions over one
// connection: DBCONNECT, DBDISCONNECT, DBSELECT, DBUPDATE and DBRESULT.
// The statements only evaluate their arguments, call these and raise what
// they throw with the line suffix.
//
// Errors are core::EQXError with level 2 and code -1 carrying the
// statement's message, or the client's TDbError with its own message
// (connect and query).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/Database.h"

namespace tarvio::services {

inline constexpr const char* kDbDefaultColumnSeparator = ";";
inline constexpr const char* kDbDefaultRowSeparator = "\r\n";

// A parameter's value as DBRESULT shows it: dates in the short date format
// ("yyyy-mm-dd"), times in the long time format ("hh:nn:ss"), date-times
// with both, in local time (a time with a zone is moved into the local zone);
// any other type as its text.
std::string DbParamText(const TDbParam& p);

class TDbSession {
 public:
  TDbSession() = default;
  ~TDbSession();
  TDbSession(const TDbSession&) = delete;
  TDbSession& operator=(const TDbSession&) = delete;

  // Closes any connection first; on failure no database is kept and the
  // client's error propagates.
  void Connect(const TDbLogin& login);
  void Disconnect();
  bool Connected() const { return db_ != nullptr; }
  TDatabase* Database() { return db_.get(); }

  // The rows' fields joined with columnSep, the rows with rowSep; "" for a
  // result without fields.
  std::string Select(const std::string& sql, const std::string& columnSep = kDbDefaultColumnSeparator,
                     const std::string& rowSep = kDbDefaultRowSeparator);
  // The value as a literal of the connected database's SQL: a text (and
  // any value but a number) quoted, a number as its digits ("." decimal
  // separator), a null as NULL.
  std::string Quote(const TDbValue& value);
  // The input and input/output parameters take args in order while they
  // last; the value is the first parameter's when it is the result, else
  // Unassigned.
  TDbValue Update(const std::string& name, const std::vector<TDbValue>& args);
  // As Update; the first argument left over is the separator. With a
  // separator: the output values joined (see DbParamText and the null
  // rule); without: the result or the first output value.
  TDbValue Result(const std::string& name, const std::vector<TDbValue>& args);

 private:
  std::unique_ptr<TDbProcedure> Prepare(const std::string& name, const char* attribute);
  size_t Fill(TDbProcedure& proc, const std::vector<TDbValue>& args);
  void Run(TDbProcedure& proc);

  std::unique_ptr<TDatabase> db_;
};

}  // namespace tarvio::services
