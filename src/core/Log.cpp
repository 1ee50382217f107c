/*
 * Writes event-log lines to a file and an optional sink from any thread. Each entry is formatted
 * by FormatLogLine with LogTimeNow's stamp. TEventLog's mutex serializes the formatting, the write
 * and the sink call, so both targets see lines in the same order. A per-thread flag marks
 * background threads, whose entries get the Background bit.
 */
#include "core/Log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tarvio::core {

namespace {
thread_local bool tBackground = false;
}

bool IsBackgroundThread() { return tBackground; }
void SetBackgroundThread(bool background) { tBackground = background; }

namespace {
// Control characters become spaces; spaces stay, so replacing twice changes
// nothing.
void ReplaceControlCharsIn(std::string& text, size_t from) {
  // Only bytes below 0x20 change. Bytes of UTF-8 sequences are 0x80 or above and stay intact.
  for (size_t i = from; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = ' ';
}
}  // namespace

std::string ReplaceControlChars(std::string_view text) {
  std::string out(text);
  ReplaceControlCharsIn(out, 0);
  return out;
}

std::string FormatLogLine(const std::string& localTime, uint32_t kinds, std::string_view source,
                          std::string_view message) {
  char kindText[16];
  // Eight upper-case hex digits, zero-padded: Error alone prints 80000000.
  std::snprintf(kindText, sizeof kindText, "%.8X", kinds);
  std::string line;
  line.reserve(localTime.size() + source.size() + message.size() + 16);
  line.append(localTime).append(";").append(kindText).append(";");
  // One entry is one line whatever the texts hold (an instrument's reply,
  // an error text from a file).
  const size_t textAt = line.size();
  line.append(source).append(";").append(message);
  // The time and kinds hold no control characters, and "\r\n" is appended after the replacement,
  // so it is the only line break in the result.
  ReplaceControlCharsIn(line, textAt);
  line.append("\r\n");
  return line;
}

std::string LogTimeNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char buf[40];
  // The milliseconds are truncated, not rounded: 999999 µs shows as 999.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

bool TEventLog::Open(const std::string& fileName) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  // O_TRUNC empties an existing file of that name, and O_APPEND puts every write at the current
  // end.
  fd_ = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  fileName_ = fd_ >= 0 ? fileName : std::string();
  return fd_ >= 0;
}

void TEventLog::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TEventLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void TEventLog::SetSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void TEventLog::Log(std::string_view message, uint32_t kinds, std::string_view source) {
  // The entry is dropped before the lock is taken, so Never entries cost no locking.
  if (kinds & LogKind::Never) return;
  if (tBackground) kinds |= LogKind::Background;
  std::lock_guard lock(mutex_);
  // With no target, nothing is formatted.
  if (fd_ < 0 && !sink_) return;
  const std::string line = FormatLogLine(LogTimeNow(), kinds, source, message);
  if (fd_ >= 0) {
    // O_APPEND and one write per line keep lines whole across threads.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      // A write interrupted by a signal is retried, and a short write continues with the rest. Any
      // other failure drops the remainder of the line.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (sink_) sink_(line);
}

bool TEventLog::Active() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0 || static_cast<bool>(sink_);
}

TEventLog& EventLog() {
  // A function-local static is constructed on the first call, only once even when threads race, so
  // logging works before any other setup.
  static TEventLog log;
  return log;
}

}  // namespace tarvio::core
