// Where logging stations meet: recorded samples in one long PostgreSQL
// table, keyed by where each sample lies, never by a file name or a clock.
//
// A recording is known by its identity: a digest of its first header block
// (the time the recorder opened it, the session, the instrument and the
// value), which no rename, copy or later growth changes. A sample is known
// by its place in the recording, seq = block x 64 + slot. The row key is
// (station, recording, seq): a sample goes in once whatever the wall clock
// did (a clock set back gives repeated times, kept as distinct rows) and
// whatever the file is called.
//
// A second table remembers, per station and recording, the place of the
// last sample sent (the mark), in the same transaction as the samples. The
// sample at the mark is the recording's newest and may still change (the
// recorder's reduced storage modes move the last slot's time while a run
// of equal samples goes on): it goes again at every push, as an update of
// its row when it changed.
//
// The tables are made by Init (`tarvio db init`), or by the first Connect
// of a role that may create them; a station's role needs only SELECT,
// INSERT and UPDATE. Tables of an earlier layout are refused with the
// command that upgrades them. Every connection sets TimeZone to the
// computer's zone (PgZone.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/Database.h"

namespace tarvio::services {

inline constexpr const char* kSamplesTable = "tarvio_samples";
inline constexpr const char* kPushedTable = "tarvio_pushed";
inline constexpr int kSampleSchemaVersion = 2;

struct TStoredSample {
  std::int64_t Seq = 0;  // place in the recording: block x 64 + slot
  double Time = 0;       // local wall time as a day count
  float Value = 0;       // NaN or not above -1e15: no value (stored as NULL)
  std::uint8_t Status = 0, State = 0, Status2 = 0;
};

// One recording of a station.
struct TSeries {
  std::string Station, Session, ValueId;
  std::string Recording;  // the recording's identity (RecordingIdentity)
  std::string File;       // where it was last read: for people, never a key
};

// The identity of a recording: hex SHA-256 of its first header block.
std::string RecordingIdentity(const std::uint8_t* headerBlock, std::size_t size);

// A row of the table for one recording (verifying).
struct TStoredRow {
  std::int64_t Seq = 0;
  std::int64_t UnixUs = 0;  // the moment, UTC microseconds since 1970
  bool HasValue = false;
  float Value = 0;
  int Status = 0, State = 0;
};

struct TPulledSample {
  std::string Station, Session, ValueId;
  double Time = 0;  // local wall time
  bool HasValue = false;
  double Value = 0;
  int Status = 0, State = 0;
};

struct TPullFilter {
  std::vector<std::string> ValueIds;  // empty: all
  std::string Station, Session;       // empty: any
  double From = 0, To = 0;            // local day counts; 0 open
};

// Local wall time (a day count) to UTC microseconds since 1970: the zone's
// offset is taken once per local hour (offsets change on whole hours).
class TUtcClock {
 public:
  std::int64_t UnixUs(double days);

 private:
  double hour_ = -1e300;
  std::int64_t offsetUs_ = 0;
};

// UTC microseconds to local wall time (a day count): the offset is taken
// once per quarter hour of UTC (zones change on whole quarter hours).
class TLocalClock {
 public:
  double Days(std::int64_t unixUs);

 private:
  std::int64_t quarter_ = INT64_MIN;
  std::int64_t offsetUs_ = 0;
};

// Whether conninfo reads as a libpq connection string or URI; the reason
// when not (without the part that could not be read: it may be a password).
bool CheckConnInfo(const std::string& conninfo, std::string* error);

// What a Send did.
struct TSendCount {
  std::int64_t Added = 0;    // rows new to the table
  std::int64_t Updated = 0;  // rows that were there and changed
};

class TSampleStore {
 public:
  // conninfo: a libpq connection string or URI (never logged: it may hold a
  // password).
  explicit TSampleStore(std::string conninfo);
  ~TSampleStore();
  TSampleStore(const TSampleStore&) = delete;
  TSampleStore& operator=(const TSampleStore&) = delete;

  // Connects, sets the session's time zone and checks the tables: none at
  // all are created when this role may (else the error names `tarvio db
  // init`); tables of another layout are refused with the same advice.
  // TDbError with the server's message.
  void Connect();
  void Disconnect();
  bool Connected() const;

  // Creates the tables, or upgrades tables of an earlier layout (whose rows
  // cannot be placed in their recordings: they are kept aside under
  // names ending in _v1, and the recordings are pushed again). Connects
  // first when needed. What it did, as a sentence.
  std::string Init();

  // The place of the last sample of the recording that is stored; -1 when
  // none is.
  std::int64_t Mark(const TSeries& series);
  // Stores samples (in place order, none before the mark) in one
  // transaction with the recording's new mark (the last sample's place).
  // Samples at places already stored update their rows when they differ.
  TSendCount Send(const TSeries& series, const std::vector<TStoredSample>& samples);
  // The rows of one recording in place order; each goes to sink.
  std::int64_t Stored(const TSeries& series, const std::function<void(const TStoredRow&)>& sink);
  // Samples in time order (then place); each goes to sink. Streams through
  // COPY: memory stays flat whatever the count.
  std::int64_t Pull(const TPullFilter& filter, const std::function<void(const TPulledSample&)>& sink);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tarvio::services
