#pragma once
// The recorder: writes the samples a value client receives into its own
// recording file (RecordingFile.h) and reads them back. It knows nothing of
// sessions and providers: the recording client owns one and feeds it every
// value record it is told of (Record), asks it to mark a run's start and
// stop, and calls FlushIfDue on each pass of the measurement thread.
//
// Writing keeps at most 4 blocks in memory: the block being filled and the
// full blocks not yet written. They go to the file in one write when 4 are
// pending, and in any case once the oldest unwritten sample is older than
// the flush interval ("RecordingFlushInterval", 2 s), so a program that is
// killed loses at most that much. Every write is of whole blocks at their
// place; the block being filled is written again as it grows.
//
// A recording open for writing is held under an exclusive advisory lock
// (flock): a second recorder, in this program or another, is refused rather
// than mixing its samples into the file. The recorder reads back through
// the descriptor it writes with; a recording opened only to be read holds
// no descriptor until it is first read, and then one. Recording files are
// opened without following a symbolic link.
//
// Threads: one thread writes (the measurement thread); reading through the
// recorder (First, Next, ValueAt) happens on the same thread or with that
// thread paused. The recorder has no lock of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "measure/RecordingFile.h"
#include "measure/ValueRecord.h"

namespace tarvio::measure {

inline constexpr int kWriteBufferBlocks = 4;
inline constexpr int kDefaultFlushIntervalMs = 2000;

// The recording run state (the client's attach state is its own).
enum class TRunState : std::uint8_t {
  Stopped = 1,         // receives values, records nothing
  Recording = 2,
  StartRequested = 3,  // the next value is written with the start mark 0x40
  StopRequested = 4,   // the next value is written with the stop mark 0x80
};

// Display range found by an import (options bit 0x1).
struct TDisplayRange {
  float Min = 0, Max = 100;
};

inline constexpr std::uint32_t kImportSetRange = 0x1;

class TRecorder : private TBlockSource {
 public:
  struct TOptions {
    TStorageMode Mode = TStorageMode::All;
    std::chrono::milliseconds FlushInterval{kDefaultFlushIntervalMs};  // 0: flush every sample
  };

  TRecorder() : TRecorder(TOptions{}) {}
  explicit TRecorder(TOptions options);
  ~TRecorder();  // flushes and closes
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;

  // Opens the file for recording (created when missing; a trailing partial
  // block is overwritten by the next block), locks it and writes a header
  // block after the whole blocks. Loads the file's last sample as Last().
  // False with the reason in Error() (the recorder stays without file): a
  // symbolic link, a file another recorder holds, a file that cannot be
  // opened for writing.
  bool Open(const std::string& path, const TRecordingHeader& header);
  // Opens an existing file to be read only (an off-line recording, a
  // workspace being checked): nothing is created or written, and the file
  // is held open only from its first read on. Loads Last().
  bool OpenReadOnly(const std::string& path);
  // Flushes and closes the file; Last() and the cursor are forgotten.
  void Close();
  // A recording is there to be read (open for writing, or read-only).
  bool IsOpen() const { return fd_ >= 0 || readOnly_; }
  bool IsWritable() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  void SetMode(TStorageMode mode) { options_.Mode = mode; }
  TStorageMode Mode() const { return options_.Mode; }
  void SetFlushInterval(std::chrono::milliseconds interval) { options_.FlushInterval = interval; }

  // Run marks: the next recorded sample starts a run (0x40) or ends it
  // (0x80, after which the recorder is Stopped).
  void RequestStart() { run_ = TRunState::StartRequested; }
  void RequestStop() {
    if (run_ != TRunState::Stopped) run_ = TRunState::StopRequested;
  }
  TRunState RunState() const { return run_; }

  // One value the client was told of: stored, or folded into the current
  // run of equal samples, by the storage mode. Nothing happens when the
  // recorder is stopped, has no file, or a write failed. False when a write
  // failed now (Error() says why; the recorder then stops recording and what
  // was written stays readable).
  bool Record(const TValueRecord& sample);
  // Writes what is pending when its oldest sample is older than the flush
  // interval. False when a write failed.
  bool FlushIfDue();
  bool FlushIfDue(std::chrono::steady_clock::time_point now);
  // Writes every pending block now. False when a write failed.
  bool Flush();

  // Imports samples in time order (downloaded or generated data). Unless
  // continuing, the open file is closed and newPath opened as a new
  // recording (continuing, a recording opened read-only is opened to be
  // written and goes on). When the recorder already holds data, samples not
  // after Last() are skipped; samples with equal times are kept; a sample
  // earlier than the one before it, or without a readable time, is skipped.
  // ImportSkipped() counts what the last import skipped. A sample after a gap of
  // more than half a day, or of at least 5 s and 5 times the gap after it,
  // starts a run (0x40). With kImportSetRange in options and no data before,
  // returns the display range over the valid values. False (Error()) when the
  // file cannot be opened or written.
  bool ImportSamples(std::span<const TValueRecord> samples, bool continuing, std::uint32_t options,
                     const std::string& newPath, const TRecordingHeader& header,
                     std::optional<TDisplayRange>* range = nullptr);

  std::int64_t ImportSkipped() const { return importSkipped_; }
  const TValueRecord& Last() const { return last_; }
  const std::string& Error() const { return error_; }
  bool Failed() const { return failed_; }
  std::int64_t BlockCount() const { return blockCount_; }

  // Reading back (the block being filled and unwritten blocks come from memory).
  TRecordingReader& Reader();
  TValueRecord First() { return Reader().First(); }
  TValueRecord Next() { return Reader().Next(); }
  float ValueAt(double t) { return Reader().ValueAt(t); }
  TValueRecord SampleAt(double t) { return Reader().SampleAt(t); }

 private:
  // TBlockSource
  const std::uint8_t* MemoryBlock(std::int64_t block) const override;
  std::int64_t BlockCountInMemory() const override { return blockCount_; }

  // Last into the slot at the cursor (a new block when there is none),
  // with the requested run mark when marks allows it.
  void Put(std::uint8_t marks);
  bool Advance();        // cursor one slot on; flushes when 4 full blocks wait
  void StampTime(double time);  // the run of equal samples goes on
  bool EqualsLast(const TValueRecord& sample) const;
  void MarkPending();
  bool Fail(const std::string& what, int err);
  std::uint8_t* CurrentBlock();

  TOptions options_;
  int fd_ = -1;
  bool readOnly_ = false;  // OpenReadOnly: path_ is read through reader_ when asked
  std::string path_;
  std::string error_;
  bool failed_ = false;
  TRunState run_ = TRunState::Stopped;
  std::int64_t blockCount_ = 0;   // blocks of the file, those in memory included
  // The write buffer: blocks bufferFirst_ .. bufferFirst_ + bufferCount_ - 1,
  // the last of them the block being filled when cursor_ >= 0.
  std::array<TBlockBytes, kWriteBufferBlocks> buffer_{};
  std::int64_t bufferFirst_ = 0;
  int bufferCount_ = 0;
  int dirtyFrom_ = -1;            // first buffer index not yet written, -1 none
  std::chrono::steady_clock::time_point dirtySince_{};
  int cursor_ = -1;               // slot in the block being filled, -1 none
  TValueRecord last_;
  bool firstSample_ = true;
  std::int64_t importSkipped_ = 0;  // samples the last import did not take
  bool cursorFree_ = false;
  TRecordingReader reader_;
};

// The recorder options the settings ask for: the sample-storage mode of
// "EnvironmentFlags" (0x80, 0x100) and "RecordingFlushInterval" (ms).
TRecorder::TOptions RecorderOptionsFromSettings();

// A new recording file's path in folder: the short name (12) of session
// name + value name + the time as "yyyymmddhhnnsszzz" (of "offline" + the
// time without a session) with ".msr"; when that file exists, another after
// a random 2 to 20 ms. folder ends with '/'.
std::string NewRecordingPath(const std::string& folder, const std::string& sessionName,
                             const std::string& valueName, bool withSession = true);

}  // namespace tarvio::measure
