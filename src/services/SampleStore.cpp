#include "services/SampleStore.h"

#include <libpq-fe.h>

#include <cmath>
#include <cstring>

#include "core/DayTime.h"
#include "core/Log.h"
#include "core/Text.h"

namespace tarvio::services {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS tarvio_samples ("
    " station text NOT NULL, session text NOT NULL, value_id text NOT NULL, time timestamptz NOT NULL,"
    " value real, status smallint NOT NULL, state smallint NOT NULL,"
    " PRIMARY KEY (station, session, value_id, time));"
    "CREATE TABLE IF NOT EXISTS tarvio_pushed ("
    " station text NOT NULL, file text NOT NULL, session text NOT NULL, value_id text NOT NULL,"
    " up_to timestamptz NOT NULL, samples bigint NOT NULL, PRIMARY KEY (station, file));";

// Microseconds from 2000-01-01 UTC, PostgreSQL's own clock.
constexpr std::int64_t kPgEpochUnixUs = 946684800LL * 1000000;

struct TResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultDeleter>;

std::string Clean(const char* m) { return core::Trimmed(m ? m : ""); }

bool HasValue(float v) { return !std::isnan(v) && v > -1e15f; }

// The system clock counts nanoseconds up to the year 2262; times beyond
// (damaged data) keep their own wall clock.
constexpr std::int64_t kClockLimitUs = 9000000000LL * 1000000;

double LocalFromUnixUs(std::int64_t us) {
  if (us > kClockLimitUs || us < -kClockLimitUs) return core::kUnixEpochDays + double(us) / 86400e6;
  return core::LocalDays(std::chrono::system_clock::time_point(std::chrono::microseconds(us)));
}

// The binary COPY stream of samples.
class TCopyBuffer {
 public:
  TCopyBuffer() {
    static const char header[] = "PGCOPY\n\377\r\n";
    data_.append(header, 11);
    U32(0);
    U32(0);
  }
  void Row(const TSeries& s, std::int64_t pgUs, const TStoredSample& x) {
    U16(7);
    Text(s.Station);
    Text(s.Session);
    Text(s.ValueId);
    U32(8);
    U64(static_cast<std::uint64_t>(pgUs));
    if (HasValue(x.Value)) {
      U32(4);
      std::uint32_t bits;
      std::memcpy(&bits, &x.Value, 4);
      U32(bits);
    } else {
      U32(0xFFFFFFFF);
    }
    U32(2);
    U16(x.Status);
    U32(2);
    U16(x.State);
  }
  void End() { U16(0xFFFF); }
  const std::string& Data() const { return data_; }

 private:
  void U16(std::uint16_t v) {
    const char b[2] = {char(v >> 8), char(v)};
    data_.append(b, 2);
  }
  void U32(std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    data_.append(b, 4);
  }
  void U64(std::uint64_t v) {
    U32(std::uint32_t(v >> 32));
    U32(std::uint32_t(v));
  }
  void Text(const std::string& t) {
    U32(std::uint32_t(t.size()));
    data_ += t;
  }
  std::string data_;
};

}  // namespace

struct TSampleStore::TImpl {
  std::string conninfo;
  PGconn* conn = nullptr;

  void Need() {
    if (!conn) throw TDbError("Not connected to the database");
    if (PQstatus(conn) != CONNECTION_OK) throw TDbError("The connection to the database is lost");
  }
  TResult Exec(const char* sql, const std::vector<const char*>& params = {}) {
    Need();
    TResult r(params.empty() ? PQexec(conn, sql)
                             : PQexecParams(conn, sql, int(params.size()), nullptr, params.data(), nullptr, nullptr,
                                            0));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN) return r;
    std::string m = Clean(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn));
    if (m.empty()) m = Clean(PQerrorMessage(conn));
    throw TDbError(m);
  }
  std::string SqlState(const PGresult* r) {
    const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
  }
  // Copies the stream into table; the result of the copy (not thrown).
  TResult Copy(const std::string& table, const std::string& data) {
    const std::string sql =
        "COPY " + table + " (station, session, value_id, time, value, status, state) FROM STDIN (FORMAT binary)";
    Exec(sql.c_str());
    if (PQputCopyData(conn, data.data(), int(data.size())) != 1 || PQputCopyEnd(conn, nullptr) != 1)
      throw TDbError(Clean(PQerrorMessage(conn)));
    TResult last;
    for (PGresult* r; (r = PQgetResult(conn));) last.reset(r);
    return last;
  }
  void Rollback() {
    if (conn && PQstatus(conn) == CONNECTION_OK) PQclear(PQexec(conn, "ROLLBACK"));
  }
};

bool CheckConnInfo(const std::string& conninfo, std::string* error) {
  char* e = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &e);
  if (opts) {
    PQconninfoFree(opts);
    return true;
  }
  std::string m = Clean(e);
  PQfreemem(e);
  if (const size_t q = m.find('"'); q != std::string::npos) m = core::Trimmed(m.substr(0, q));
  if (error) *error = "Not a PostgreSQL connection string: " + m;
  return false;
}

TSampleStore::TSampleStore(std::string conninfo) : impl_(std::make_unique<TImpl>()) {
  impl_->conninfo = std::move(conninfo);
}

TSampleStore::~TSampleStore() { Disconnect(); }

void TSampleStore::Connect() {
  Disconnect();
  std::string why;
  if (!CheckConnInfo(impl_->conninfo, &why)) throw TDbError(why);
  // A server that stops answering (a network cut rather than a refusal)
  // ends a statement within about half a minute instead of never: the
  // feeder's last pass and the end of a run wait no longer. The string's
  // own settings, given after them, win.
  const char* keys[] = {"application_name", "connect_timeout", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {"tarvio", "10", "10", "5", "3", "30000", impl_->conninfo.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    const std::string m = c ? Clean(PQerrorMessage(c)) : "out of memory";
    PQfinish(c);
    throw TDbError(m);
  }
  impl_->conn = c;
  // The server's notices ("already exists, skipping") go to the log only.
  PQsetNoticeProcessor(
      c, [](void*, const char* m) { core::Log("Database: " + Clean(m), core::LogKind::Verbose); }, nullptr);
  try {
    // Two stations creating the tables at once: one after the other.
    impl_->Exec("BEGIN");
    impl_->Exec("SELECT pg_advisory_xact_lock(727400001)");
    impl_->Exec(kSchema);
    impl_->Exec("COMMIT");
  } catch (...) {
    impl_->Rollback();
    Disconnect();
    throw;
  }
}

void TSampleStore::Disconnect() {
  if (impl_->conn) PQfinish(impl_->conn);
  impl_->conn = nullptr;
}

bool TSampleStore::Connected() const { return impl_->conn && PQstatus(impl_->conn) == CONNECTION_OK; }

std::int64_t TUtcClock::UnixUs(double days) {
  const double hour = std::floor(days * 24);
  if (hour != hour_) {
    hour_ = hour;
    const double start = hour / 24;
    const bool inRange = std::fabs((start - core::kUnixEpochDays) * core::kSecondsPerDay) < 9e9;
    const auto m = inRange ? core::MomentOfDays(start) : std::nullopt;
    const std::int64_t wallUs = std::llround((start - core::kUnixEpochDays) * core::kSecondsPerDay * 1e6);
    offsetUs_ =
        m ? wallUs - std::chrono::duration_cast<std::chrono::microseconds>(m->time_since_epoch()).count() : 0;
  }
  return std::llround((days - core::kUnixEpochDays) * core::kSecondsPerDay * 1e6) - offsetUs_;
}

std::int64_t TSampleStore::SentUpTo(const TSeries& s) {
  TResult r = impl_->Exec(
      "SELECT (extract(epoch FROM up_to) * 1000000)::bigint FROM tarvio_pushed WHERE station = $1 AND file = $2",
      {s.Station.c_str(), s.File.c_str()});
  if (PQntuples(r.get()) == 0) return 0;
  return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
}

std::int64_t TSampleStore::Send(const TSeries& s, const std::vector<TStoredSample>& samples) {
  if (samples.empty()) return 0;
  TUtcClock clock;
  TCopyBuffer copy;
  std::int64_t lastUs = 0;
  for (const auto& x : samples) {
    lastUs = clock.UnixUs(x.Time);
    copy.Row(s, lastUs - kPgEpochUnixUs, x);
  }
  copy.End();
  auto& d = *impl_;
  try {
    d.Exec("BEGIN");
    d.Exec("SAVEPOINT fresh");
    std::int64_t added = 0;
    TResult r = d.Copy(kSamplesTable, copy.Data());
    if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
      added = std::int64_t(samples.size());
    } else if (d.SqlState(r.get()) == "23505") {
      // Some are stored already (the file's progress was lost, or the
      // samples came another way): only the new ones go in.
      d.Exec("ROLLBACK TO SAVEPOINT fresh");
      d.Exec("CREATE TEMPORARY TABLE IF NOT EXISTS tarvio_batch (LIKE tarvio_samples INCLUDING DEFAULTS) "
             "ON COMMIT DELETE ROWS");
      TResult t = d.Copy("tarvio_batch", copy.Data());
      if (!t || PQresultStatus(t.get()) != PGRES_COMMAND_OK)
        throw TDbError(Clean(t ? PQresultErrorMessage(t.get()) : PQerrorMessage(d.conn)));
      TResult ins = d.Exec("INSERT INTO tarvio_samples SELECT * FROM tarvio_batch ON CONFLICT DO NOTHING");
      added = std::strtoll(PQcmdTuples(ins.get()), nullptr, 10);
    } else {
      throw TDbError(Clean(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(d.conn)));
    }
    const std::string upTo = std::to_string(lastUs);
    const std::string count = std::to_string(samples.size());
    d.Exec("INSERT INTO tarvio_pushed (station, file, session, value_id, up_to, samples) "
           "VALUES ($1, $2, $3, $4, 'epoch'::timestamptz + $5::bigint * interval '1 microsecond', $6::bigint) "
           "ON CONFLICT (station, file) DO UPDATE SET up_to = greatest(tarvio_pushed.up_to, excluded.up_to), "
           "samples = tarvio_pushed.samples + excluded.samples",
           {s.Station.c_str(), s.File.c_str(), s.Session.c_str(), s.ValueId.c_str(), upTo.c_str(), count.c_str()});
    d.Exec("COMMIT");
    return added;
  } catch (...) {
    d.Rollback();
    throw;
  }
}

std::int64_t TSampleStore::Pull(const TPullFilter& f, const std::function<void(const TPulledSample&)>& sink) {
  std::string sql =
      "SELECT station, session, value_id, (extract(epoch FROM time) * 1000000)::bigint, value, status, state "
      "FROM tarvio_samples WHERE true";
  std::vector<std::string> args;
  const auto arg = [&](const std::string& v) {
    args.push_back(v);
    return "$" + std::to_string(args.size());
  };
  if (!f.ValueIds.empty()) {
    sql += " AND value_id IN (";
    for (size_t i = 0; i < f.ValueIds.size(); ++i) sql += (i ? ", " : "") + arg(f.ValueIds[i]);
    sql += ")";
  }
  if (!f.Station.empty()) sql += " AND station = " + arg(f.Station);
  if (!f.Session.empty()) sql += " AND session = " + arg(f.Session);
  TUtcClock clock;
  const auto at = [&](double days) {
    return "'epoch'::timestamptz + " + arg(std::to_string(clock.UnixUs(days))) + "::bigint * interval '1 microsecond'";
  };
  if (f.From != 0) sql += " AND time >= " + at(f.From);
  if (f.To != 0) sql += " AND time <= " + at(f.To);
  sql += " ORDER BY time, station, session, value_id";
  std::vector<const char*> params;
  for (const auto& a : args) params.push_back(a.c_str());
  // A single-row mode would spare memory; a cursor keeps it simple and bounded.
  auto& d = *impl_;
  d.Exec("BEGIN");
  try {
    TResult declare = d.Exec(("DECLARE tarvio_pull NO SCROLL CURSOR FOR " + sql).c_str(), params);
    std::int64_t n = 0;
    for (;;) {
      TResult r = d.Exec("FETCH 50000 FROM tarvio_pull");
      const int rows = PQntuples(r.get());
      if (rows == 0) break;
      for (int i = 0; i < rows; ++i) {
        TPulledSample p;
        p.Station = PQgetvalue(r.get(), i, 0);
        p.Session = PQgetvalue(r.get(), i, 1);
        p.ValueId = PQgetvalue(r.get(), i, 2);
        p.Time = LocalFromUnixUs(std::strtoll(PQgetvalue(r.get(), i, 3), nullptr, 10));
        p.HasValue = !PQgetisnull(r.get(), i, 4);
        if (p.HasValue) p.Value = std::strtod(PQgetvalue(r.get(), i, 4), nullptr);
        p.Status = std::atoi(PQgetvalue(r.get(), i, 5));
        p.State = std::atoi(PQgetvalue(r.get(), i, 6));
        sink(p);
        ++n;
      }
    }
    d.Exec("COMMIT");
    return n;
  } catch (...) {
    d.Rollback();
    throw;
  }
}

}  // namespace tarvio::services
