/*
 * Carries out the script's database statements over the one connection a TDbSession owns, and
 * formats what comes back. Select joins a query's fields with separators, Quote turns a value into
 * a literal of the connected database, and Update and Result look up a stored procedure, fill its
 * inputs from the arguments in order, run it and pick or join its outputs. Date-like parameters
 * are rewritten by DbParamText through ParseStamp, which reads fixed-offset stamps and moves zoned
 * date-times into local time. Every statement except Connect needs a prior Connect; Disconnect or
 * a new Connect drops the database.
 */
#include "services/DbStatements.h"

#include <chrono>
#include <cmath>

#include "core/DayTime.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Text.h"

namespace tarvio::services {

namespace {

// Every statement error raised in this file goes through here, so all of them share level 2 and
// code -1.
[[noreturn]] void Fail(const std::string& message) { throw core::EQXError(message, 2, -1); }

std::string Attribute(const char* name) { return std::string("Invalid value for attribute '") + name + "'."; }

// Reads exactly n decimal digits starting at at, or gives -1 when the text is too short or any
// character is not a digit; callers test for a negative result. Example: Digits("ab12", 2, 2)
// gives 12, and Digits("ab12", 1, 2) gives -1.
int Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "yyyy-mm-dd", "hh:nn:ss[.f]", or both joined by " " or "T", each time with
// an optional zone ("Z", "+hh", "+hh:mm", "+hhmm"). A time with a zone is
// moved into local time; the fields of the result are local wall time.
struct TStamp {
  // Which halves the text held; DbParamText chooses among date, time and date-time output with
  // these.
  bool hasDate = false, hasTime = false;
  core::TDayTime t;
};

// Fields sit at fixed offsets, so each must be zero-padded. A fraction keeps at most three digits
// and is padded to milliseconds: ".5" gives 500 and ".1234" gives 123.
std::optional<TStamp> ParseStamp(std::string_view s) {
  TStamp out;
  size_t at = 0;
  // A date is recognised only by dashes at positions 4 and 7; shorter text goes straight to the
  // time test.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    out.t.Year = Digits(s, 0, 4);
    out.t.Month = Digits(s, 5, 2);
    out.t.Day = Digits(s, 8, 2);
    if (out.t.Year < 0 || out.t.Month < 0 || out.t.Day < 0) return std::nullopt;
    out.hasDate = true;
    at = 10;
    // One separator is skipped. Anything else after the date fails the time test and is then read
    // as a zone, which refuses it.
    if (at < s.size() && (s[at] == ' ' || s[at] == 'T')) ++at;
  }
  // at + 8 <= size guarantees that both colon positions exist before they are read.
  if (at + 8 <= s.size() && s[at + 2] == ':' && s[at + 5] == ':') {
    out.t.Hour = Digits(s, at, 2);
    out.t.Minute = Digits(s, at + 3, 2);
    out.t.Second = Digits(s, at + 6, 2);
    if (out.t.Hour < 0 || out.t.Minute < 0 || out.t.Second < 0) return std::nullopt;
    out.hasTime = true;
    at += 8;
    if (at < s.size() && s[at] == '.') {
      ++at;
      int ms = 0, n = 0;
      // n counts every digit, including the ignored ones, so the padding loop below only runs for
      // fractions shorter than three digits.
      for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n)
        if (n < 3) ms = ms * 10 + (s[at] - '0');
      for (; n < 3; ++n) ms *= 10;
      out.t.Millisecond = ms;
    }
  }
  // When nothing is recognised, DbParamText passes the text through unchanged.
  if (!out.hasDate && !out.hasTime) return std::nullopt;
  {
    // A time of day alone is checked on a day that exists.
    core::TDayTime check = out.t;
    // A time alone is validated on a fixed day that always exists, so an hour of 25 is refused
    // while any real wall-clock time passes.
    if (!out.hasDate) check.Year = 2000, check.Month = 1, check.Day = 1;
    if (!core::IsValidDayTime(check)) return std::nullopt;
  }
  // Without a zone, the fields are kept as written and nothing is converted.
  if (at == s.size()) return out;
  // The zone: only a date-time can be moved into local time.
  int sign = 0, hh = 0, mm = 0;
  // "Z" must be the last character; it means offset zero, because sign is set while hh and mm stay
  // 0.
  if (s[at] == 'Z' && at + 1 == s.size()) {
    sign = 1;
  } else if (s[at] == '+' || s[at] == '-') {
    sign = s[at] == '-' ? -1 : 1;
    hh = Digits(s, at + 1, 2);
    // Hours are required and minutes are optional, with or without a colon: "+02", "+02:30" and
    // "+0230" are all accepted.
    size_t rest = at + 3;
    if (rest < s.size() && s[rest] == ':') ++rest;
    if (rest < s.size()) {
      mm = Digits(s, rest, 2);
      rest += 2;
      if (rest < s.size() && s[rest] == ':') rest += 3;  // seconds of old zones
    }
    // Text left after the offset refuses the whole stamp. So does a missing digit, because Digits
    // then gives -1.
    if (hh < 0 || mm < 0 || rest < s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A zone on a time of day is checked, then dropped.
  if (!out.hasDate) return out;  // a time of day keeps its wall clock
  // A '+' offset subtracts. With +02:00 the day count drops by 120/1440 of a day, so a 12:00 wall
  // time is taken as 10:00 UTC; a '-' offset adds instead.
  const double utcDays = core::JoinDayCount(out.t) - sign * (hh * 60 + mm) / 1440.0;
  const double seconds = (utcDays - core::kUnixEpochDays) * core::kSecondsPerDay;
  // The system clock counts nanoseconds up to the year 2262: a moment
  // beyond keeps its own wall clock.
  if (std::fabs(seconds) > 9e9) return out;
  const auto moment = std::chrono::system_clock::time_point(
      std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
  // The moment is turned back into fields through the local day count, so the result reflects the
  // local offset in force at that moment.
  out.t = core::SplitDayCount(core::LocalDays(moment));
  return out;
}

// Zero-pads to at least two digits; the buffer leaves room for wider or negative values.
std::string Two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string DateText(const core::TDayTime& t) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", t.Year, t.Month, t.Day);
  return b;
}

// Milliseconds are not shown.
std::string TimeText(const core::TDayTime& t) { return Two(t.Hour) + ":" + Two(t.Minute) + ":" + Two(t.Second); }

bool IsDateType(TParamType t) {
  return t == TParamType::Date || t == TParamType::Time || t == TParamType::DateTime;
}

}  // namespace

// Only text values of a date, time or date-time type are rewritten; numbers and texts that
// ParseStamp refuses come back exactly as AsText gave them. A Date holding only a time keeps its
// text. A Time shows the time fields even when the text had only a date. A DateTime without a date
// shows just the time.
std::string DbParamText(const TDbParam& p) {
  if (p.IsNull()) return {};
  const std::string text = p.Value.AsText();
  if (!IsDateType(p.Type) || p.Value.Kind != TDbValue::TKind::Text) return text;
  // Trimming matters because ParseStamp reads fixed offsets, which a leading blank would shift.
  const auto s = ParseStamp(core::Trimmed(text));
  if (!s) return text;
  switch (p.Type) {
    case TParamType::Date: return s->hasDate ? DateText(s->t) : text;
    case TParamType::Time: return TimeText(s->t);
    default: return s->hasDate ? DateText(s->t) + " " + TimeText(s->t) : TimeText(s->t);
  }
}

// The destructor closes the connection, so the backend's Disconnect runs before the database
// object is destroyed.
TDbSession::~TDbSession() { Disconnect(); }

void TDbSession::Connect(const TDbLogin& login) {
  // The old connection is dropped first, so a failed reconnect leaves the session with no database
  // rather than the previous one.
  Disconnect();
  auto db = MakeDatabase(login);
  // Describe is logged, never the login itself.
  core::Log("Connecting to the database " + db->Describe());
  try {
    db->Connect();
  } catch (const TDbError& e) {
    core::Log(std::string("Database connection failed: ") + e.what(), core::LogKind::Error);
    throw;
  }
  core::Log("Connected to the database " + db->Describe());
  // db_ is set only after Connect succeeded, so Connected() never reports a database whose
  // connection failed.
  db_ = std::move(db);
}

void TDbSession::Disconnect() {
  if (!db_) return;
  db_->Disconnect();
  db_.reset();
}

std::string TDbSession::Select(const std::string& sql, const std::string& columnSep, const std::string& rowSep) {
  // Blank SQL is reported as a bad attribute before the connection is checked.
  if (core::Trimmed(sql).empty()) Fail(Attribute("SQL"));
  if (!db_) Fail("No database connection.");
  auto q = db_->Open(sql);
  const int fields = q->FieldCount();
  std::string out;
  // A statement without result columns gives "" even when it produced rows.
  if (fields == 0) return out;
  // Separators go only between rows and between fields. Example: rows a,b and c,d give
  // "a;b\r\nc;d" with the defaults, with no trailing separator.
  for (bool firstRow = true; !q->Eof(); q->Next(), firstRow = false) {
    if (!firstRow) out += rowSep;
    for (int i = 0; i < fields; ++i) {
      if (i) out += columnSep;
      out += q->FieldText(i);
    }
  }
  return out;
}

std::string TDbSession::Quote(const TDbValue& value) {
  if (!db_) Fail("No database connection.");
  switch (value.Kind) {
    case TDbValue::TKind::Integer: return value.AsText();
    case TDbValue::TKind::Float:
      // NaN is the only value unequal to itself. Non-finite floats have no numeric literal, so
      // they are sent as quoted text; Unassigned and Null both become NULL.
      if (std::isfinite(value.Float)) return value.AsText();
      return db_->QuoteLiteral(value.Float != value.Float ? "NaN" : value.Float > 0 ? "Infinity" : "-Infinity");
    case TDbValue::TKind::Text: return db_->QuoteLiteral(value.Text);
    default: return "NULL";
  }
}

// attribute names the script attribute in the blank-name error, so Update and Result each report
// their own. A lookup TDbError is rewrapped in the stored-procedure message.
std::unique_ptr<TDbProcedure> TDbSession::Prepare(const std::string& name, const char* attribute) {
  if (core::Trimmed(name).empty()) Fail(Attribute(attribute));
  if (!db_) Fail("No database connection.");
  try {
    return db_->Procedure(name);
  } catch (const TDbError& e) {
    // Fail never returns, so no return statement is needed after the catch.
    Fail(std::string("Error in execution of Stored Procedure.\r\nError message: ") + e.what() + ".\r\n\r\n");
  }
}

// Output and Result parameters are skipped, and extra arguments are left unused. The count
// returned tells Result where the separator is. Example: three inputs and four arguments give 3,
// and the fourth argument is the separator.
size_t TDbSession::Fill(TDbProcedure& proc, const std::vector<TDbValue>& args) {
  size_t next = 0;
  for (auto& p : proc.Params())
    if ((p.Kind == TParamKind::Input || p.Kind == TParamKind::InputOutput) && next < args.size())
      p.Value = args[next++];
  return next;
}

void TDbSession::Run(TDbProcedure& proc) {
  try {
    proc.Execute();
  } catch (const TDbError& e) {
    Fail(std::string("Error in execution of Stored Procedure.\r\nError message: ") + e.what() + ".\r\n\r\n");
  }
}

namespace {

// A parameter's value as the statements give it: dates as their text.
TDbValue Given(const TDbParam& p) {
  // Non-null date-typed values become their DbParamText, matching the format of DBRESULT's joined
  // text; nulls and other types are returned unchanged.
  if (!p.IsNull() && IsDateType(p.Type)) return TDbValue::String(DbParamText(p));
  return p.Value;
}

}  // namespace

TDbValue TDbSession::Update(const std::string& name, const std::vector<TDbValue>& args) {
  auto proc = Prepare(name, "Stored Procedure name");
  Fill(*proc, args);
  Run(*proc);
  const auto& params = proc->Params();
  // Otherwise a default TDbValue is returned, whose Kind is Unassigned.
  if (!params.empty() && params.front().Kind == TParamKind::Result) return Given(params.front());
  return {};
}

TDbValue TDbSession::Result(const std::string& name, const std::vector<TDbValue>& args) {
  auto proc = Prepare(name, "Stored Function name");
  const size_t used = Fill(*proc, args);
  // The separator is read before Run; an argument whose text is "" (a null included) means no
  // separator.
  const std::string separator = used < args.size() ? args[used].AsText() : std::string();
  Run(*proc);
  const auto& params = proc->Params();
  if (!separator.empty()) {
    std::string out;
    bool previousNull = false;
    for (const auto& p : params) {
      // Only pure inputs are skipped; Result, Output and InputOutput parameters all take part in
      // the join.
      if (p.Kind == TParamKind::Input) continue;
      // previousNull puts a separator after a leading null even though out is still empty.
      // Example: the values null, "x", null joined with "|" give "|x|".
      if (!out.empty() || previousNull) out += separator;
      if (!p.IsNull()) out += DbParamText(p);
      previousNull = p.IsNull();
    }
    return TDbValue::String(out);
  }
  const std::string none = "No result returned from Stored Procedure '" + name + "'.";
  if (params.empty()) Fail(none);
  // Without a separator, the result parameter is preferred, then the first Output or InputOutput
  // parameter; a procedure with neither fails.
  if (params.front().Kind == TParamKind::Result) return Given(params.front());
  for (const auto& p : params)
    if (p.Kind == TParamKind::Output || p.Kind == TParamKind::InputOutput) return Given(p);
  Fail(none);
}

}  // namespace tarvio::services
