// The event log: one file per run, one line per entry, written from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvio::core {

// Kind bits of a log entry (second field of each line).
namespace LogKind {
constexpr uint32_t Error = 0x80000000;
constexpr uint32_t Verbose = 0x40000000;
constexpr uint32_t Never = 0x20000000;        // entries with this bit are dropped
constexpr uint32_t Warning = 0x10000000;
constexpr uint32_t Background = 0x01000000;   // added for entries from the measurement thread
constexpr uint32_t ScriptLevel = 0x00080000;  // error raised with exception level 2
constexpr uint32_t Comm = 0x00020000;
constexpr uint32_t Instrument = 0x00002000;
constexpr uint32_t DataDump = 0x00000100;
constexpr uint32_t DumpSent = 0x00000001;
constexpr uint32_t DumpReceived = 0x00000002;
}  // namespace LogKind

// The per-thread flag that marks the measurement thread. The log adds
// LogKind::Background for its entries; locks and connections read it too.
bool IsBackgroundThread();
void SetBackgroundThread(bool background);

// Replaces control characters (below 0x20) by blanks; text already replaced
// stays as it is.
std::string ReplaceControlChars(std::string_view text);

// Formats one line exactly as it is stored: "%s;%.8x;%s;%s\r\n" with the local
// time "yyyy-mm-dd hh:nn:ss.zzz", the kinds in upper-case hex, source, message.
// Control characters in source and message become blanks: every entry is one
// line, so callers log any text as it is.
std::string FormatLogLine(const std::string& localTime, uint32_t kinds, std::string_view source,
                          std::string_view message);

class TEventLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // Creates the file empty (replacing one of that name) and keeps it open
  // for appending. Returns false when it cannot be created.
  bool Open(const std::string& fileName);
  void Close();
  bool IsOpen() const;
  // True when a line would go anywhere (a file or a sink): callers can skip
  // building costly messages otherwise.
  bool Active() const;
  const std::string& FileName() const { return fileName_; }

  // One whole line with a single write; nothing when no file is open and no
  // sink is installed, or when kinds hold LogKind::Never.
  void Log(std::string_view message, uint32_t kinds = 0, std::string_view source = {});

  // Receives every line written (tests, a console mirror). Runs under the
  // log's lock: it must not log itself.
  void SetSink(Sink sink);

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string fileName_;
  Sink sink_;
};

// The process-wide log that every subsystem writes to. It is a plain object
// so libraries and tests can log before (or without) the application context.
TEventLog& EventLog();

inline void Log(std::string_view message, uint32_t kinds = 0, std::string_view source = {}) {
  EventLog().Log(message, kinds, source);
}

// Local time in the log's format "yyyy-mm-dd hh:nn:ss.zzz".
std::string LogTimeNow();

}  // namespace tarvio::core
