// Where logging stations meet: recorded samples in one long PostgreSQL
// table (station, session, value id, time with time zone, value, status,
// state), keyed per sample so that sending a sample again adds nothing.
// A second table remembers how far each station's recording file has been
// sent, in the same transaction as the samples, so a station that lost the
// server goes on where it stopped.
//
// Samples go in batches by COPY (binary); a batch that meets samples already
// stored goes again through a temporary table, adding only the new ones.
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

struct TStoredSample {
  double Time = 0;  // local wall time as a day count
  float Value = 0;  // NaN or not above -1e15: no value (stored as NULL)
  std::uint8_t Status = 0, State = 0, Status2 = 0;
};

// One recording file of a station.
struct TSeries {
  std::string Station, Session, ValueId;
  std::string File;  // the recording's file name, its key among the station's files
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

// Whether conninfo reads as a libpq connection string or URI; the reason
// when not (without the part that could not be read: it may be a password).
bool CheckConnInfo(const std::string& conninfo, std::string* error);

class TSampleStore {
 public:
  // conninfo: a libpq connection string or URI (never logged: it may hold a
  // password).
  explicit TSampleStore(std::string conninfo);
  ~TSampleStore();
  TSampleStore(const TSampleStore&) = delete;
  TSampleStore& operator=(const TSampleStore&) = delete;

  // Connects and creates the tables when missing; TDbError with the
  // server's message.
  void Connect();
  void Disconnect();
  bool Connected() const;

  // The time (UTC microseconds, TUtcClock) of the last sample of the file
  // that is stored; 0 when none is.
  std::int64_t SentUpTo(const TSeries& series);
  // Stores samples (in time order, after SentUpTo) in one transaction with
  // the file's progress. Returns how many were new.
  std::int64_t Send(const TSeries& series, const std::vector<TStoredSample>& samples);
  // Samples in time order; each goes to sink.
  std::int64_t Pull(const TPullFilter& filter, const std::function<void(const TPulledSample&)>& sink);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tarvio::services
