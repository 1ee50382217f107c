// Recording files sent to the PostgreSQL sample store (services/SampleStore.h):
// once, for `tarvio msr push`, or over and over while a logging station
// records (`tarvio workspace run --db`), the recording never waiting for the
// database.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/SampleStore.h"

namespace tarvio::app {

// The computer's name: the station a push names unless told otherwise.
std::string DefaultStation();

struct TPushResult {
  bool Ok = false;
  std::string Error;        // why not
  std::int64_t Read = 0;    // samples in the file (read)
  std::int64_t Sent = 0;    // not sent before, sent now
  std::int64_t Added = 0;   // of those, new to the table
  std::int64_t Updated = 0; // rows sent before that changed since (the recording's newest sample)
};

// Sends the samples of the recording file at path that the store does not
// have yet, and the last one it has again (it may have changed), in
// batches (each its own transaction). stop is asked between batches.
// Read counts every sample of the file unless countAll is false (a
// feeder's pass reads from the block of the last sample sent on).
TPushResult PushRecording(services::TSampleStore& store, const std::string& station, const std::string& path,
                          const std::function<bool()>& stop = {}, std::size_t batch = 50000,
                          bool countAll = true);

struct TVerifyResult {
  bool Ok = false;            // compared (whatever was found)
  std::string Error;          // why not
  std::int64_t Read = 0;      // samples in the file
  std::int64_t Stored = 0;    // rows of the recording in the database
  std::int64_t Missing = 0;   // in the file, not in the database
  std::int64_t Extra = 0;     // in the database at a place the file has no sample
  std::int64_t Differ = 0;    // at the same place, another time, value or state
  bool Same() const { return Ok && Missing == 0 && Extra == 0 && Differ == 0; }
};

// Compares the recording file at path with the database's rows of it,
// place by place; each difference goes to report as a line of text.
TVerifyResult VerifyRecording(services::TSampleStore& store, const std::string& station, const std::string& path,
                              const std::function<void(const std::string&)>& report);

// A thread that sends recording files while they are written (it reads
// them through its own reader: whole blocks as the recorders flush them).
// A database that cannot be reached is tried again at every pass; nothing
// it does holds up the recording.
class TDbFeeder {
 public:
  TDbFeeder(std::string conninfo, std::string station, int periodMs = 2000);
  ~TDbFeeder();
  void Start(std::vector<std::string> files);
  // Ends the thread, then sends what is left, trying for up to waitS
  // seconds. True when every file went in whole; else the files not sent
  // are listed in Unsent() and the reason in Error().
  bool Finish(double waitS);
  const std::vector<std::string>& Unsent() const { return unsent_; }
  const std::string& Error() const { return error_; }
  std::int64_t SentSamples() const { return sent_; }

 private:
  // One pass over the files; true when all went in.
  bool Pass(std::vector<std::string>* unsent);
  void Loop();

  services::TSampleStore store_;
  std::string station_;
  int periodMs_;
  std::vector<std::string> files_;
  std::thread thread_;
  std::mutex mutex_;  // stop_ and the wake-up
  std::condition_variable wake_;
  bool stop_ = false;
  bool reported_ = false;  // the outage in progress is in the log already
  std::atomic<std::int64_t> sent_{0};
  std::vector<std::string> unsent_;
  std::string error_;
};

}  // namespace tarvio::app
