// A simulated line: a pseudo-terminal whose master side is served by one or
// more simulated instruments (RS-485 multi-drop). The program opens the
// slave path like any serial port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PseudoTerminal.h"
#include "platform/SerialPort.h"
#include "sim/BootChip.h"
#include "sim/Faults.h"
#include "sim/Instrument.h"

namespace tarvio::sim {

struct TTranscriptEntry {
  double time = 0;            // s since the line started; first byte on the wire
  bool toInstrument = true;   // request (true) or reply (false)
  std::string bytes;
  uint32_t rate = 0;          // line rate the program had set, Bd
};

struct TSimOptions {
  // Deliver bytes at the line's rate. A paced line is timed like a real
  // one; an unpaced line declares that the program need not pause around
  // sending (the pseudo-terminal's mark).
  bool pace = false;
  std::string transcriptFile;  // also write the transcript here
  std::string linkPath;        // symbolic link to the slave
};

class TSimLine {
 public:
  // A frame left incomplete this long is dropped, as an instrument resyncs
  // on a quiet line.
  static constexpr std::chrono::milliseconds kStaleFrame{500};
  // The transcript kept in memory: a line served for days must not grow
  // without end; the oldest half goes when it is full (a transcript file
  // keeps everything).
  static constexpr size_t kTranscriptEntries = 20000;

  TSimLine() = default;
  ~TSimLine();
  TSimLine(const TSimLine&) = delete;
  TSimLine& operator=(const TSimLine&) = delete;

  // Adds an instrument answering at address (-1 = the profile's address).
  // Only before Start.
  void AddInstrument(TProfile profile, int address = -1);
  TFaultPlan& Faults() { return faults_; }
  // The processor behind the first instrument, with its boot loaders; while
  // a loader runs it takes the line (before Start, after AddInstrument).
  void SetBootChip(std::shared_ptr<TBootChip> chip);
  const std::shared_ptr<TBootChip>& BootChip() const { return bootChip_; }

  // Opens the pseudo-terminal (and the transcript file) and serves it on a
  // thread; 0 or an errno.
  int Start(const TSimOptions& options);
  // Stops serving; the transcript file then holds every entry.
  void Stop();

  const std::string& Path() const { return pty_.SlavePath(); }
  // Puts bytes on the line as foreign equipment would (paced when pacing).
  // Never waits for a reader: what the line cannot take now is lost, as on
  // a wire nobody listens to.
  void WriteRaw(const std::string& bytes);
  std::vector<TTranscriptEntry> Transcript() const;
  // Seconds since the line started: the time base of the transcript.
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void ClearTranscript();
  // Requests received whose command (address written "99") starts with prefix.
  size_t CountRequests(const std::string& prefix) const;
  // Line settings the program applied, as the master sees them.
  platform::TLineSettings Line() const;
  // Instruments, for inspection (not while serving).
  const std::vector<std::unique_ptr<TInstrument>>& Instruments() const { return instruments_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  bool ExtractFrame(std::string& frame, Clock::time_point& firstArrival, Clock::time_point& lastArrival);
  void HandleFrame(std::string frame, Clock::time_point firstArrival, Clock::time_point lastArrival);
  // Writes bytes to the master. A reply waits while the line is full, until
  // Stop; with dropWhenFull, what does not fit is dropped at once.
  void Send(const std::string& bytes, uint32_t gapMs, size_t gapAt, Clock::time_point notBefore,
            bool dropWhenFull = false);
  // Keeps an entry; its line of the transcript file is written at once, or
  // left in fileLine for the caller to write when timing matters.
  void Record(bool toInstrument, const std::string& bytes, Clock::time_point when, std::string* fileLine = nullptr);
  void WriteTranscriptLine(const std::string& fileLine);
  std::chrono::nanoseconds ByteTime() const;
  TInstrument* Find(int address);
  // Hands the received bytes to the boot chip while it takes them; true
  // when it holds an incomplete frame of its own.
  bool ServeBootChip();

  platform::TPseudoTerminal pty_;
  TSimOptions options_;
  std::vector<std::unique_ptr<TInstrument>> instruments_;
  TFaultPlan faults_;
  std::shared_ptr<TBootChip> bootChip_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  Clock::time_point start_;

  std::string rx_;
  std::vector<Clock::time_point> arrivals_;  // per byte of rx_
  Clock::time_point lastRead_;

  mutable std::mutex mutex_;
  std::vector<TTranscriptEntry> transcript_;
  std::ofstream transcriptFile_;  // open from Start to Stop when asked for
  std::vector<std::string> commands_;  // normalised commands received
  platform::TLineSettings line_;
};

// The escaped notation of byte sequences: "\\t", "\\n", "\\r", "\\\\", "\\xHH".
std::string Unescape(const std::string& text);

}  // namespace tarvio::sim
