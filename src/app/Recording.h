// The recording steps that `tarvio record` and `tarvio workspace run`
// share: a value client that writes every value it is told of into a
// recording file, and the loop that runs the measurement thread with a
// status display (lines redrawn on a terminal, plain lines when piped)
// until the duration ends or Ctrl+C or SIGTERM, then ends every recording
// with its end mark and flushes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measure/Recorder.h"
#include "measure/Session.h"
#include "measure/Value.h"

namespace tarvio::app {

// A value client that records every value it is told of. Its recorder is
// written on the poller of its session only: while values come
// (ValueChanged) and after each of the session's turns (FlushDue).
class TRecordingClient : public measure::TValueClient {
 public:
  TRecordingClient(measure::TValueProvider& provider, const measure::TRecorder::TOptions& options)
      : measure::TValueClient(provider, false, false), recorder_(options) {}
  ~TRecordingClient() override { Detach(); }

  bool Open(const std::string& path);
  void ValueChanged() override;
  void FlushDue() {
    if (!recorder_.FlushIfDue()) failed_ = true;
  }
  // The last value goes in with the end mark; the file is flushed and
  // closed. With the measurement thread stopped.
  bool Finish();
  const measure::TRecorder& Recorder() const { return recorder_; }
  bool Failed() const { return failed_; }
  uint64_t Samples() const { return samples_; }

 private:
  measure::TRecorder recorder_;
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> samples_{0};
};

// "PORT[:ADDRESS]": the address is the part after the last ':' when it is
// all digits (a device path or "sim:PROFILE" keeps its own colons). False
// when the address is not 0 to 31 or 99.
bool SplitPortAddress(const std::string& text, std::string& port, int& address);

// An online session on "PORT[:ADDRESS]" (text) at baud, connected,
// identified and added to manager; null after printing why not (rc then
// holds the exit code: a usage error for a bad address).
measure::TSession* AddOnlineSessionOrPrint(measure::TSessionManager& manager, const std::string& text,
                                           uint32_t baud, int& rc);

// A computed session of expression, initialised and added to manager; null
// after printing why not (the expression is a usage error).
measure::TSession* AddComputedSessionOrPrint(measure::TSessionManager& manager, const std::string& expression);

// The measurement-data folder (folder when given), created; "" after
// printing why it cannot be.
std::string RecordingFolderOrPrint(const std::string& folder);

// Opens a recording of provider in folder with the interval; null after
// printing why it cannot.
std::unique_ptr<TRecordingClient> OpenRecordingOrPrint(measure::TValueProvider& provider,
                                                       const measure::TRecorder::TOptions& options,
                                                       const std::string& folder, int64_t intervalMs);

// One recorded value as the status display and the final list show it.
struct TRecordedValue {
  std::string id, session, value;
  std::string text;    // the value's last text ("" none yet)
  uint8_t state = 0;   // of the last value
  int64_t samples = -1;  // -1 not counted
  std::string path;    // the recording file
};

// What a recording run records.
class TRecordingSet {
 public:
  virtual ~TRecordingSet() = default;
  // Before the measurement thread starts: every recording begins.
  virtual void Begin() = 0;
  // On the poller of session after each of its turns.
  virtual void FlushDue(measure::TSession& session) = 0;
  virtual bool Failed() const = 0;
  virtual std::vector<TRecordedValue> Values() const = 0;
  // With the measurement thread stopped: every recording ends with its end
  // mark and is flushed and closed. False after printing why one failed.
  virtual bool Finish() = 0;
};

// The recordings of value clients.
class TClientSet : public TRecordingSet {
 public:
  explicit TClientSet(std::vector<std::unique_ptr<TRecordingClient>>& clients) : clients_(clients) {}
  void Begin() override;
  void FlushDue(measure::TSession& session) override;
  bool Failed() const override;
  std::vector<TRecordedValue> Values() const override;
  bool Finish() override;

 private:
  std::vector<std::unique_ptr<TRecordingClient>>& clients_;
};

// Records with the measurement thread of manager until durationS (0: no
// end) or a stop request, then finishes the set and lists the files on
// stdout ("PATH\tSESSION\tVALUE\tN samples"). label heads the status line.
// Returns the exit code.
// started is told the recordings once they have begun.
int RecordUntilStopped(measure::TSessionManager& manager, TRecordingSet& set, double durationS,
                       const std::string& label,
                       const std::function<void(const std::vector<TRecordedValue>&)>& started = {});

}  // namespace tarvio::app
