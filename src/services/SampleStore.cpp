/*
 * Stores the samples of recordings in PostgreSQL through libpq and reads them back. TSampleStore
 * keeps one connection in TImpl, and Mark, Send, Stored and Pull each throw TDbError through Need
 * when that connection is absent or lost, so Connect or Init must succeed first. Send locks the
 * recording's progress row when it exists, upserts places at or below the mark one by one, sends
 * the newer places as one binary COPY built by TCopyBuffer, and moves the mark in the same
 * transaction. Stored and Pull stream binary COPY output through TCopyRows into a sink. TUtcClock
 * and TLocalClock convert local wall day counts to and from UTC microseconds, each with a cached
 * zone offset.
 */
#include "services/SampleStore.h"

#include <libpq-fe.h>

#include <openssl/evp.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/DayTime.h"
#include "core/Log.h"
#include "core/Text.h"
#include "services/PgZone.h"

namespace tarvio::services {

namespace {

// The tables of layout 2. seq is the sample's place in its recording
// (block x 64 + slot); time is the moment (timestamptz), shown in the
// session's zone, which every connection of the program sets to the
// computer's.
constexpr const char* kSchema =
    "CREATE TABLE tarvio_schema (version integer NOT NULL);"
    "INSERT INTO tarvio_schema VALUES (2);"
    "CREATE TABLE tarvio_samples ("
    " station text NOT NULL, recording text NOT NULL, seq bigint NOT NULL,"
    " session text NOT NULL, value_id text NOT NULL, time timestamptz NOT NULL,"
    " value real, status smallint NOT NULL, state smallint NOT NULL,"
    " PRIMARY KEY (station, recording, seq));"
    "CREATE INDEX tarvio_samples_time ON tarvio_samples (time);"
    "CREATE TABLE tarvio_pushed ("
    " station text NOT NULL, recording text NOT NULL, session text NOT NULL, value_id text NOT NULL,"
    " file text NOT NULL, mark bigint NOT NULL, samples bigint NOT NULL,"
    " PRIMARY KEY (station, recording));"
    "COMMENT ON COLUMN tarvio_samples.recording IS"
    " 'the recording''s identity: SHA-256 of its first header block';"
    "COMMENT ON COLUMN tarvio_samples.seq IS"
    " 'the sample''s place in its recording, block * 64 + slot: orders samples of equal time';"
    "COMMENT ON COLUMN tarvio_samples.time IS"
    " 'the moment of the sample; the program''s connections show it in the computer''s time zone';"
    "COMMENT ON COLUMN tarvio_pushed.mark IS"
    " 'seq of the last sample sent; it may still change and is sent again';";

// Tables of layout 1 (keyed by time) are set aside under these names.
constexpr const char* kSetAside =
    "ALTER TABLE tarvio_samples RENAME TO tarvio_samples_v1;"
    "ALTER TABLE tarvio_samples_v1 RENAME CONSTRAINT tarvio_samples_pkey TO tarvio_samples_v1_pkey;"
    "ALTER TABLE tarvio_pushed RENAME TO tarvio_pushed_v1;"
    "ALTER TABLE tarvio_pushed_v1 RENAME CONSTRAINT tarvio_pushed_pkey TO tarvio_pushed_v1_pkey;";

// Prepared once per connection as tarvio_upsert. The time arrives as Unix microseconds and is
// added to the Unix epoch in SQL, so no timestamp text is parsed in the session's zone. The
// update's WHERE skips a row whose four changeable columns all match (IS DISTINCT FROM treats two
// NULLs as equal), and then no row is returned. RETURNING (xmax = 0) is true for a fresh insert
// and false for an updated row, which Upsert maps to 1 and 2.
constexpr const char* kUpsert =
    "INSERT INTO tarvio_samples AS s (station, recording, seq, session, value_id, time, value, status, state) "
    "VALUES ($1, $2, $3::bigint, $4, $5, timestamptz 'epoch' + $6::bigint * interval '1 microsecond', $7::real, "
    "$8::smallint, $9::smallint) "
    "ON CONFLICT (station, recording, seq) DO UPDATE SET time = excluded.time, value = excluded.value, "
    "status = excluded.status, state = excluded.state "
    "WHERE (s.time, s.value, s.status, s.state) IS DISTINCT FROM "
    "(excluded.time, excluded.value, excluded.status, excluded.state) "
    "RETURNING (xmax = 0)";

// Microseconds from 2000-01-01 UTC, PostgreSQL's own clock.
constexpr std::int64_t kPgEpochUnixUs = 946684800LL * 1000000;

// Lets a unique_ptr own a PGresult, so every return or throw frees it with PQclear.
struct TResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultDeleter>;

// A null message becomes empty, so callers can test for an empty text and fall back to another
// message.
std::string Clean(const char* m) { return core::Trimmed(m ? m : ""); }

// Both the COPY path and the upsert path call this, so a missing value is written as NULL the same
// way in each.
bool HasValue(float v) { return !std::isnan(v) && v > -1e15f; }

// The system clock counts nanoseconds up to the year 2262; times beyond
// (damaged data) keep their own wall clock.
constexpr std::int64_t kClockLimitUs = 9000000000LL * 1000000;

// Big-endian readers for binary COPY fields; the uint8_t casts keep the sign of a char out of the
// shifts.
std::uint16_t Be16(const char* p) {
  return std::uint16_t((std::uint8_t(p[0]) << 8) | std::uint8_t(p[1]));
}
std::uint32_t Be32(const char* p) { return (std::uint32_t(Be16(p)) << 16) | Be16(p + 2); }
std::uint64_t Be64(const char* p) { return (std::uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// The binary COPY stream of samples.
class TCopyBuffer {
 public:
  // Starts the stream with the 11-byte signature, a zero flags word and a zero header-extension
  // length: 19 bytes in all, the same layout TCopyRows checks for when reading.
  TCopyBuffer() {
    static const char header[] = "PGCOPY\n\377\r\n";
    data_.append(header, 11);
    U32(0);
    U32(0);
  }
  // Writes one tuple: the field count 9, then each field as a 4-byte length and its bytes, in the
  // column order named by the COPY statement in CopyIn. pgUs must already be counted from
  // 2000-01-01; seq and time go as 8-byte integers, and status and state as 2-byte integers to
  // match smallint.
  void Row(const TSeries& s, std::int64_t pgUs, const TStoredSample& x) {
    U16(9);
    Text(s.Station);
    Text(s.Recording);
    U32(8);
    U64(static_cast<std::uint64_t>(x.Seq));
    Text(s.Session);
    Text(s.ValueId);
    U32(8);
    U64(static_cast<std::uint64_t>(pgUs));
    // A value goes as the raw bits of the float in big-endian order; the length 0xFFFFFFFF (-1)
    // marks NULL and carries no bytes.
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
  // The trailer, a field count of -1, must follow the last Row before Data is sent, or the server
  // sees an unfinished stream.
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
  // Length first, then the bytes with no terminator.
  void Text(const std::string& t) {
    U32(std::uint32_t(t.size()));
    data_ += t;
  }
  std::string data_;
};

// A field of a binary COPY row: its bytes, or null.
struct TField {
  // Points into TCopyRows' buffer, so it holds only while the row callback runs: the next Feed
  // erases or moves those bytes.
  const char* Data = nullptr;  // nullptr: NULL
  std::uint32_t Size = 0;
};

// Splits a binary COPY stream, arriving in pieces of any size, into rows.
class TCopyRows {
 public:
  // Adds bytes; each complete row goes to row. False when the stream is
  // not binary COPY.
  bool Feed(const char* p, std::size_t n, const std::function<void(const std::vector<TField>&)>& row) {
    buf_.append(p, n);
    std::size_t at = 0;
    if (!headerDone_) {
      // Nothing is read until all 19 header bytes, and then the whole extension, have arrived;
      // until then the bytes simply wait in buf_.
      if (buf_.size() < 19) return true;
      if (std::memcmp(buf_.data(), "PGCOPY\n\377\r\n", 11) != 0) return false;
      // The extension length at offset 15 says how many bytes to skip before the first tuple.
      const std::uint32_t ext = Be32(buf_.data() + 15);
      if (buf_.size() < 19 + std::size_t(ext)) return true;
      at = 19 + ext;
      headerDone_ = true;
    }
    for (;;) {
      // A tuple starts with its signed 16-bit field count; -1 is the trailer, and any bytes after
      // it are dropped.
      if (buf_.size() - at < 2) break;
      const auto count = std::int16_t(Be16(buf_.data() + at));
      if (count < 0) {
        at = buf_.size();
        ended_ = true;
        break;
      }
      // The tuple is parsed in place from q; if a length word or a field body is still missing, at
      // stays at the tuple's start so the whole tuple is parsed again once more bytes come.
      std::size_t q = at + 2;
      fields_.resize(std::size_t(count));
      bool whole = true;
      for (auto& f : fields_) {
        if (buf_.size() - q < 4) {
          whole = false;
          break;
        }
        const auto len = std::int32_t(Be32(buf_.data() + q));
        q += 4;
        // A length of -1 is NULL: the field is reset, leaving Data null and Size 0.
        if (len < 0) {
          f = {};
          continue;
        }
        if (buf_.size() - q < std::size_t(len)) {
          whole = false;
          break;
        }
        f = {buf_.data() + q, std::uint32_t(len)};
        q += std::size_t(len);
      }
      if (!whole) break;
      row(fields_);
      at = q;
    }
    // Only consumed bytes are erased. Example: a 30-byte tuple whose first 12 bytes end a chunk
    // stays at the front of buf_ and is read whole when the next chunk adds the other 18.
    buf_.erase(0, at);
    return true;
  }
  bool Ended() const { return ended_; }

 private:
  std::string buf_;
  // Reused for every tuple, which the callback sees only through a const reference.
  std::vector<TField> fields_;
  bool headerDone_ = false;
  bool ended_ = false;
};

// A field of another size, NULL (Size 0) included, reads as 0 instead of reading past its bytes;
// the same holds for the 16-bit and float readers.
std::int64_t FieldI64(const TField& f) { return f.Size == 8 ? std::int64_t(Be64(f.Data)) : 0; }
int FieldI16(const TField& f) { return f.Size == 2 ? std::int16_t(Be16(f.Data)) : 0; }
float FieldF32(const TField& f) {
  const std::uint32_t bits = f.Size == 4 ? Be32(f.Data) : 0;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// What the database holds of the program's tables.
enum class TLayout { None, Current, Earlier, Newer };

}  // namespace

// conn is owned here and closed by Disconnect; prepared records whether tarvio_upsert exists on
// this connection and must be cleared whenever a new one opens.
struct TSampleStore::TImpl {
  std::string conninfo;
  PGconn* conn = nullptr;
  bool prepared = false;

  void Need() {
    if (!conn) throw TDbError("Not connected to the database");
    if (PQstatus(conn) != CONNECTION_OK) throw TDbError("The connection to the database is lost");
  }
  // With no parameters PQexec runs the text, which may hold several statements (kSchema,
  // kSetAside); with parameters PQexecParams sends them as text values for a single statement.
  TResult Exec(const char* sql, const std::vector<const char*>& params = {}) {
    Need();
    TResult r(params.empty() ? PQexec(conn, sql)
                             : PQexecParams(conn, sql, int(params.size()), nullptr, params.data(), nullptr, nullptr,
                                            0));
    return Checked(std::move(r));
  }
  // COPY_IN and COPY_OUT count as success because starting a COPY returns those states and the
  // caller then moves the data. A null result means libpq could not build one, so the connection's
  // message is used.
  TResult Checked(TResult r) {
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN || st == PGRES_COPY_OUT) return r;
    std::string m = Clean(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn));
    // A failed result can carry an empty message; the connection's own message is tried next.
    if (m.empty()) m = Clean(PQerrorMessage(conn));
    throw TDbError(m);
  }
  // Empty when there is no result or no SQLSTATE.
  std::string SqlState(const PGresult* r) {
    const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
  }
  // Escapes by the connection's own quoting rules, so it needs an open connection; the result
  // includes the quotes and is pasted into query text that CopyOut wraps in COPY.
  std::string Literal(const std::string& v) {
    char* q = PQescapeLiteral(conn, v.data(), v.size());
    if (!q) throw TDbError(Clean(PQerrorMessage(conn)));
    std::string out = q;
    PQfreemem(q);
    return out;
  }
  // Copies the stream into the samples table; the result of the copy (not thrown).
  TResult CopyIn(const std::string& data) {
    // Exec returns PGRES_COPY_IN, then the whole buffer goes in one PQputCopyData; a row error
    // such as a duplicate key shows only in the results read after PQputCopyEnd.
    Exec("COPY tarvio_samples (station, recording, seq, session, value_id, time, value, status, state) "
         "FROM STDIN (FORMAT binary)");
    if (PQputCopyData(conn, data.data(), int(data.size())) != 1 || PQputCopyEnd(conn, nullptr) != 1)
      throw TDbError(Clean(PQerrorMessage(conn)));
    TResult last;
    // Every pending result is read so the connection can take the next command; the last one
    // carries the outcome of the COPY, which the caller judges.
    for (PGresult* r; (r = PQgetResult(conn));) last.reset(r);
    return last;
  }
  // Runs COPY (query) TO STDOUT in binary; each row goes to row.
  std::int64_t CopyOut(const std::string& query, const std::function<void(const std::vector<TField>&)>& row) {
    Exec(("COPY (" + query + ") TO STDOUT (FORMAT binary)").c_str());
    TCopyRows rows;
    std::int64_t n = 0;
    // Counts only the rows handed to row, which is what CopyOut returns.
    const auto counted = [&](const std::vector<TField>& f) {
      ++n;
      row(f);
    };
    // Once the stream is found not to be binary COPY, later chunks are still read and freed but
    // not fed, so the connection reaches the end of the COPY before the error is thrown.
    std::string bad;
    for (;;) {
      char* chunk = nullptr;
      // A blocking read (last argument 0): it returns a chunk's length, -1 at the end of the COPY,
      // or -2 on failure.
      const int len = PQgetCopyData(conn, &chunk, 0);
      if (len > 0) {
        try {
          if (bad.empty() && !rows.Feed(chunk, std::size_t(len), counted)) bad = "not a binary COPY stream";
        } catch (...) {
          PQfreemem(chunk);
          Drain();
          throw;
        }
        PQfreemem(chunk);
        continue;
      }
      if (len == -2) throw TDbError(Clean(PQerrorMessage(conn)));
      break;
    }
    TResult last;
    for (PGresult* r; (r = PQgetResult(conn));) last.reset(r);
    // The COPY's final result reports a server error raised partway through the stream; it is
    // checked before the format complaint.
    if (!last || PQresultStatus(last.get()) != PGRES_COMMAND_OK)
      throw TDbError(Clean(last ? PQresultErrorMessage(last.get()) : PQerrorMessage(conn)));
    if (!bad.empty()) throw TDbError("The server's answer to the pull is " + bad);
    return n;
  }
  // Reads what is left of a COPY TO after the sink gave up.
  void Drain() {
    // Discards every remaining chunk and then every pending result, so the connection can take
    // commands again.
    for (char* chunk = nullptr; PQgetCopyData(conn, &chunk, 0) > 0; chunk = nullptr) PQfreemem(chunk);
    for (PGresult* r; (r = PQgetResult(conn));) PQclear(r);
  }
  void Rollback() {
    // Its result is not checked: it runs inside catch blocks where the first error must be the one
    // thrown.
    if (conn && PQstatus(conn) == CONNECTION_OK) PQclear(PQexec(conn, "ROLLBACK"));
  }
  // to_regclass gives NULL instead of an error for a missing table, so this works on an empty
  // database. tarvio_samples without tarvio_schema is layout 1; an empty tarvio_schema gives
  // version 0 and also counts as Earlier.
  TLayout Layout() {
    TResult r = Exec("SELECT to_regclass('tarvio_schema') IS NOT NULL, to_regclass('tarvio_samples') IS NOT NULL");
    const bool schema = PQgetvalue(r.get(), 0, 0)[0] == 't';
    const bool samples = PQgetvalue(r.get(), 0, 1)[0] == 't';
    if (!schema) return samples ? TLayout::Earlier : TLayout::None;
    TResult v = Exec("SELECT coalesce(max(version), 0) FROM tarvio_schema");
    const int version = std::atoi(PQgetvalue(v.get(), 0, 0));
    return version == kSampleSchemaVersion ? TLayout::Current
           : version > kSampleSchemaVersion ? TLayout::Newer
                                            : TLayout::Earlier;
  }
  // The sample at a place stored or changed: 1 added, 2 updated, 0 as it was.
  int Upsert(const TSeries& s, std::int64_t unixUs, const TStoredSample& x) {
    // Prepared on first use in this connection; the statement name is fixed, and preparing it
    // twice on one connection would fail, which prepared prevents.
    if (!prepared) {
      Checked(TResult(PQprepare(conn, "tarvio_upsert", kUpsert, 9, nullptr)));
      prepared = true;
    }
    char value[32];
    // %.9g prints enough digits for a float to read back as the same float; a float that HasValue
    // rejects is sent as NULL instead.
    std::snprintf(value, sizeof value, "%.9g", double(x.Value));
    const std::string seq = std::to_string(x.Seq), us = std::to_string(unixUs), status = std::to_string(x.Status),
                      state = std::to_string(x.State);
    const char* params[] = {s.Station.c_str(), s.Recording.c_str(), seq.c_str(), s.Session.c_str(),
                            s.ValueId.c_str(),  us.c_str(),          HasValue(x.Value) ? value : nullptr,
                            status.c_str(),     state.c_str()};
    TResult r = Checked(TResult(PQexecPrepared(conn, "tarvio_upsert", 9, params, nullptr, nullptr, 0)));
    // No row comes back when the row existed and none of its columns differed, because the
    // update's WHERE did not hold.
    if (PQntuples(r.get()) == 0) return 0;
    return PQgetvalue(r.get(), 0, 0)[0] == 't' ? 1 : 2;
  }
};

// Returns 64 lowercase hex digits of SHA-256 over the block, or an empty string when the digest
// fails.
std::string RecordingIdentity(const std::uint8_t* block, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(block, size, digest, &len, EVP_sha256(), nullptr)) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// PQconninfoParse reads keyword strings and URIs without connecting. Everything from the first
// double quote in its message is cut off, since that is where the unreadable part would be quoted.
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

// Stores the string only; nothing connects until Connect or Init.
TSampleStore::TSampleStore(std::string conninfo) : impl_(std::make_unique<TImpl>()) {
  impl_->conninfo = std::move(conninfo);
}

TSampleStore::~TSampleStore() { Disconnect(); }

namespace {

const char* const kInitAdvice = "run `tarvio db init --db CONNINFO` as a role that may create tables";

// Opens the connection (no tables checked).
PGconn* Open(const std::string& conninfo) {
  std::string why;
  if (!CheckConnInfo(conninfo, &why)) throw TDbError(why);
  // A server that stops answering (a network cut rather than a refusal)
  // ends a statement within about half a minute instead of never: the
  // feeder's last pass and the end of a run wait no longer. The string's
  // own settings, given after them, win.
  const char* keys[] = {"application_name", "connect_timeout", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  // The last argument to PQconnectdbParams (expand_dbname 1) makes libpq read the dbname value as
  // a full connection string or URI.
  const char* values[] = {"tarvio", "10", "10", "5", "3", "30000", conninfo.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  // A failed connect still returns an object that must be freed; a null one means libpq ran out of
  // memory.
  if (!c || PQstatus(c) != CONNECTION_OK) {
    const std::string m = c ? Clean(PQerrorMessage(c)) : "out of memory";
    PQfinish(c);
    throw TDbError(m);
  }
  // The server's notices go to the log only.
  PQsetNoticeProcessor(
      c, [](void*, const char* m) { core::Log("Database: " + Clean(m), core::LogKind::Verbose); }, nullptr);
  // An empty text means the zone was set; any other text is the error, and the connection is
  // closed before it is thrown.
  if (const std::string zone = SetSessionTimeZone(c); !zone.empty()) {
    PQfinish(c);
    throw TDbError(zone);
  }
  return c;
}

}  // namespace

// Disconnect first, so a second Connect replaces the old connection instead of leaking it.
void TSampleStore::Connect() {
  Disconnect();
  impl_->conn = Open(impl_->conninfo);
  impl_->prepared = false;
  try {
    switch (impl_->Layout()) {
      case TLayout::Current:
        return;
      case TLayout::Newer:
        throw TDbError("The sample tables were made by a newer tarvio (layout above " +
                       std::to_string(kSampleSchemaVersion) + "): update this station's program");
      case TLayout::Earlier:
        throw TDbError(
            "The sample tables are of an earlier layout (keyed by time, not by a sample's place in its "
            "recording): " + std::string(kInitAdvice) + " to upgrade them");
      case TLayout::None:
        break;
    }
    // No tables yet: a role that may creates them (two stations at once:
    // one after the other); a station's role is told who must.
    impl_->Exec("BEGIN");
    // The fixed advisory key is held until COMMIT or ROLLBACK, and Init takes the same key, so a
    // second station reaches the recheck below only after the first has made the tables, and then
    // finds them Current.
    impl_->Exec("SELECT pg_advisory_xact_lock(727400001)");
    if (impl_->Layout() == TLayout::None) {
      // PQexec is called directly instead of Exec, so a refusal can be recognised by its SQLSTATE
      // rather than arriving as a generic thrown message.
      TResult r(PQexec(impl_->conn, kSchema));
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        const std::string state = impl_->SqlState(r.get());
        const std::string m = Clean(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(impl_->conn));
        // 42501 is the SQLSTATE for insufficient privilege.
        if (state == "42501")
          throw TDbError("The sample tables do not exist and this role may not create them (" +
                         Clean(PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY)) + "): " + kInitAdvice);
        throw TDbError(m);
      }
      core::Log("Database: made the sample tables (layout " + std::to_string(kSampleSchemaVersion) + ")");
    }
    impl_->Exec("COMMIT");
  } catch (...) {
    impl_->Rollback();
    Disconnect();
    throw;
  }
}

// Reuses a live connection and checks no layout on opening; unlike Connect it keeps the connection
// when it fails.
std::string TSampleStore::Init() {
  if (!Connected()) {
    Disconnect();
    impl_->conn = Open(impl_->conninfo);
    impl_->prepared = false;
  }
  auto& d = *impl_;
  try {
    d.Exec("BEGIN");
    d.Exec("SELECT pg_advisory_xact_lock(727400001)");
    std::string what;
    switch (d.Layout()) {
      case TLayout::Current:
        d.Exec("COMMIT");
        return "The sample tables are in place (layout " + std::to_string(kSampleSchemaVersion) + ")";
      case TLayout::Newer:
        throw TDbError("The sample tables were made by a newer tarvio: nothing changed");
      case TLayout::Earlier:
        // Both tables and their primary key constraints are renamed, freeing the names
        // tarvio_samples_pkey and tarvio_pushed_pkey that kSchema's new keys take; otherwise the
        // new keys' indexes would clash with the old ones.
        d.Exec(kSetAside);
        what = "The sample tables of the earlier layout are kept as tarvio_samples_v1 and tarvio_pushed_v1; "
               "push the recordings again to fill the new ones";
        break;
      case TLayout::None:
        what = "Made the sample tables tarvio_samples, tarvio_pushed and tarvio_schema";
        break;
    }
    // Runs in the same transaction as the renames, so either the old tables are set aside and the
    // new ones exist, or nothing changed.
    d.Exec(kSchema);
    d.Exec("COMMIT");
    core::Log("Database: " + what);
    return what;
  } catch (...) {
    d.Rollback();
    throw;
  }
}

// Can be called when not connected; it then only clears the state.
void TSampleStore::Disconnect() {
  if (impl_->conn) PQfinish(impl_->conn);
  impl_->conn = nullptr;
  impl_->prepared = false;
}

// A lost connection counts as not connected, which is what Init tests before reopening.
bool TSampleStore::Connected() const { return impl_->conn && PQstatus(impl_->conn) == CONNECTION_OK; }

namespace {

// The zone's offset (local minus UTC, microseconds) at a moment.
std::int64_t OffsetAt(std::int64_t unixUs) {
  // LocalDays gives the moment's local wall time as a day count; turned into microseconds from the
  // Unix epoch, its difference from unixUs is the offset. Example: at UTC+2, unixUs 0 gives a wall
  // of 7,200,000,000 and an offset of 7,200,000,000.
  const double local = core::LocalDays(std::chrono::system_clock::time_point(std::chrono::microseconds(unixUs)));
  return std::llround((local - core::kUnixEpochDays) * 86400e6) - unixUs;
}

}  // namespace

// A wall time names the moment wall - offset for an offset in force then.
// The candidates are the offsets a day before and a day after; the earlier
// one wins when both fit (the hour that repeats in autumn is taken as its
// first pass, in every process alike, whatever the C library's mktime
// remembers), the later one when only it fits, and the earlier one in the
// hour skipped in spring.
std::int64_t TUtcClock::UnixUs(double days) {
  // The cache key is the local hour number, so samples within one wall hour reuse offsetUs_
  // without asking the zone again.
  const double hour = std::floor(days * 24);
  if (hour != hour_) {
    hour_ = hour;
    const double start = hour / 24;
    // Outside about 9e9 seconds either side of 1970 the system clock cannot hold the moment, so
    // the offset stays 0 and the wall time is read as UTC.
    const bool inRange = std::fabs((start - core::kUnixEpochDays) * core::kSecondsPerDay) < 9e9;
    offsetUs_ = 0;
    if (inRange) {
      const std::int64_t wallUs = std::llround((start - core::kUnixEpochDays) * core::kSecondsPerDay * 1e6);
      constexpr std::int64_t kDayUs = 86400LL * 1000000;
      const std::int64_t before = OffsetAt(wallUs - kDayUs), after = OffsetAt(wallUs + kDayUs);
      offsetUs_ = before;
      // wallUs - before is the moment the earlier offset would name; if the offset then is not
      // before, after is tried. Example, a zone going from +1 to +2 at 01:00 UTC: for wall 03:00,
      // +1 names 02:00 UTC where the offset is +2, so it fails, and +2 names 01:00 UTC where it is
      // +2, so 03:00 maps to 01:00 UTC.
      if (OffsetAt(wallUs - before) != before && OffsetAt(wallUs - after) == after) offsetUs_ = after;
    }
  }
  return std::llround((days - core::kUnixEpochDays) * core::kSecondsPerDay * 1e6) - offsetUs_;
}

double TLocalClock::Days(std::int64_t us) {
  if (us > kClockLimitUs || us < -kClockLimitUs) return core::kUnixEpochDays + double(us) / 86400e6;
  constexpr std::int64_t kQuarterUs = 900LL * 1000000;
  // Floor division, so a negative time falls in the quarter that starts before it: -1 microsecond
  // is in quarter -1, not 0.
  const std::int64_t quarter = us >= 0 ? us / kQuarterUs : -((-us + kQuarterUs - 1) / kQuarterUs);
  if (quarter != quarter_) {
    quarter_ = quarter;
    const std::int64_t startUs = quarter * kQuarterUs;
    const double local =
        core::LocalDays(std::chrono::system_clock::time_point(std::chrono::microseconds(startUs)));
    // The offset at the quarter's start serves every moment in that quarter.
    offsetUs_ = std::llround((local - core::kUnixEpochDays) * 86400e6) - startUs;
  }
  return core::kUnixEpochDays + double(us + offsetUs_) / 86400e6;
}

// Reads without a lock, so the value may trail a Send running elsewhere; Send takes its own locked
// reading.
std::int64_t TSampleStore::Mark(const TSeries& s) {
  TResult r = impl_->Exec("SELECT mark FROM tarvio_pushed WHERE station = $1 AND recording = $2",
                          {s.Station.c_str(), s.Recording.c_str()});
  if (PQntuples(r.get()) == 0) return -1;
  return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
}

TSendCount TSampleStore::Send(const TSeries& s, const std::vector<TStoredSample>& samples) {
  TSendCount out;
  // An empty batch opens no transaction and leaves the mark as it is.
  if (samples.empty()) return out;
  auto& d = *impl_;
  try {
    d.Exec("BEGIN");
    // The mark under a row lock: a push and a station's feeder sending the
    // same recording take turns.
    TResult m = d.Exec("SELECT mark FROM tarvio_pushed WHERE station = $1 AND recording = $2 FOR UPDATE",
                       {s.Station.c_str(), s.Recording.c_str()});
    // With no progress row the mark is -1, so every sample with a place from 0 up counts as fresh.
    const std::int64_t mark = PQntuples(m.get()) ? std::strtoll(PQgetvalue(m.get(), 0, 0), nullptr, 10) : -1;
    // One clock for the whole batch, so its hour cache serves every sample.
    TUtcClock clock;
    const auto count = [&](int what) {
      if (what == 1) ++out.Added;
      if (what == 2) ++out.Updated;
    };
    // Places sent before (the last of them may have changed since) go one
    // by one; the new ones by COPY.
    size_t fresh = 0;
    // Relies on the samples being in place order: the loop stops at the first place above the mark
    // and every later sample is copied as new. Example: mark 127 and places 127, 128, 129: 127 is
    // upserted, 128 and 129 go by COPY.
    while (fresh < samples.size() && samples[fresh].Seq <= mark) {
      count(d.Upsert(s, clock.UnixUs(samples[fresh].Time), samples[fresh]));
      ++fresh;
    }
    if (fresh < samples.size()) {
      TCopyBuffer copy;
      for (size_t i = fresh; i < samples.size(); ++i)
        copy.Row(s, clock.UnixUs(samples[i].Time) - kPgEpochUnixUs, samples[i]);
      copy.End();
      // A failed COPY aborts the transaction; the savepoint lets Send go back to just before it
      // while keeping the upserts already done and the row lock.
      d.Exec("SAVEPOINT fresh");
      TResult r = d.CopyIn(copy.Data());
      if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
        // COPY reports no outcome per row, so every copied sample counts as added.
        out.Added += std::int64_t(samples.size() - fresh);
      } else if (d.SqlState(r.get()) == "23505") {
        // Some places are stored already though the mark says not (the
        // progress row was lost): each goes as an update of its row.
        d.Exec("ROLLBACK TO SAVEPOINT fresh");
        for (size_t i = fresh; i < samples.size(); ++i) count(d.Upsert(s, clock.UnixUs(samples[i].Time), samples[i]));
      } else {
        throw TDbError(Clean(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(d.conn)));
      }
    }
    // The new mark is the last sample's place; greatest keeps a larger mark already stored, and
    // samples adds up the rows added by each Send.
    const std::string last = std::to_string(samples.back().Seq);
    const std::string added = std::to_string(out.Added);
    d.Exec("INSERT INTO tarvio_pushed (station, recording, session, value_id, file, mark, samples) "
           "VALUES ($1, $2, $3, $4, $5, $6::bigint, $7::bigint) "
           "ON CONFLICT (station, recording) DO UPDATE SET mark = greatest(tarvio_pushed.mark, excluded.mark), "
           "samples = tarvio_pushed.samples + excluded.samples, file = excluded.file",
           {s.Station.c_str(), s.Recording.c_str(), s.Session.c_str(), s.ValueId.c_str(), s.File.c_str(),
            last.c_str(), added.c_str()});
    d.Exec("COMMIT");
    return out;
  } catch (...) {
    d.Rollback();
    throw;
  }
}

// ORDER BY seq gives the rows in place order; time comes back from the 2000-01-01 count as Unix
// microseconds.
std::int64_t TSampleStore::Stored(const TSeries& s, const std::function<void(const TStoredRow&)>& sink) {
  auto& d = *impl_;
  d.Need();
  const std::string query = "SELECT seq, time, value, status, state FROM tarvio_samples WHERE station = " +
                            d.Literal(s.Station) + " AND recording = " + d.Literal(s.Recording) + " ORDER BY seq";
  return d.CopyOut(query, [&](const std::vector<TField>& f) {
    // A row of another width is thrown from inside the sink, and CopyOut drains the stream before
    // passing it on.
    if (f.size() != 5) throw TDbError("The server's rows are not the samples asked for");
    TStoredRow r;
    r.Seq = FieldI64(f[0]);
    r.UnixUs = FieldI64(f[1]) + kPgEpochUnixUs;
    r.HasValue = f[2].Data != nullptr;
    if (r.HasValue) r.Value = FieldF32(f[2]);
    r.Status = FieldI16(f[3]);
    r.State = FieldI16(f[4]);
    sink(r);
  });
}

std::int64_t TSampleStore::Pull(const TPullFilter& f, const std::function<void(const TPulledSample&)>& sink) {
  auto& d = *impl_;
  d.Need();
  std::string sql = "SELECT station, session, value_id, time, value, status, state FROM tarvio_samples WHERE true";
  if (!f.ValueIds.empty()) {
    sql += " AND value_id IN (";
    // Each value id becomes an escaped literal in the IN list, separated by commas.
    for (size_t i = 0; i < f.ValueIds.size(); ++i) sql += (i ? ", " : "") + d.Literal(f.ValueIds[i]);
    sql += ")";
  }
  if (!f.Station.empty()) sql += " AND station = " + d.Literal(f.Station);
  if (!f.Session.empty()) sql += " AND session = " + d.Literal(f.Session);
  TUtcClock clock;
  // Bounds are turned into UTC microseconds here by TUtcClock's rule for repeated and skipped
  // hours, and compared with time in SQL without parsing any timestamp text.
  const auto at = [&](double days) {
    return "timestamptz 'epoch' + " + std::to_string(clock.UnixUs(days)) + "::bigint * interval '1 microsecond'";
  };
  if (f.From != 0) sql += " AND time >= " + at(f.From);
  if (f.To != 0) sql += " AND time <= " + at(f.To);
  // recording and seq after the names keep rows of equal time in place order.
  sql += " ORDER BY time, station, session, value_id, recording, seq";
  TLocalClock local;
  // Reused for every row so its strings keep their capacity; the sink must copy whatever it keeps.
  TPulledSample p;
  return d.CopyOut(sql, [&](const std::vector<TField>& row) {
    if (row.size() != 7) throw TDbError("The server's rows are not the samples asked for");
    // A NULL text field has no data and Size 0, so it gives an empty string.
    p.Station.assign(row[0].Data ? row[0].Data : "", row[0].Size);
    p.Session.assign(row[1].Data ? row[1].Data : "", row[1].Size);
    p.ValueId.assign(row[2].Data ? row[2].Data : "", row[2].Size);
    // TLocalClock turns each moment back into a local wall day count, asking the zone once per
    // quarter hour.
    p.Time = local.Days(FieldI64(row[3]) + kPgEpochUnixUs);
    p.HasValue = row[4].Data != nullptr;
    p.Value = p.HasValue ? FieldF32(row[4]) : 0;
    p.Status = FieldI16(row[5]);
    p.State = FieldI16(row[6]);
    sink(p);
  });
}

}  // namespace tarvio::services
