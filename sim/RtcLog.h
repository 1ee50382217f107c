// The data log of a simulated instrument with a real-time clock: records of
// its channels with time stamps in its flash memory, read out in one of the
// three block protocols, cleared on request; and the clock itself, which can
// be read as text items "7S" (date) and "8S" (time) and set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvio::sim {

// The profile's "rtc = PROTOCOL RECORDS [KEY=VALUE ...]" line.
struct TRtcSetup {
  enum class TProtocol { Values, Lengths, Numbers } protocol = TProtocol::Lengths;
  uint32_t records = 0;       // records logged: a time stamp and a value per channel
  uint16_t channels = 0x1;    // channel mask (bit 0 = channel 1)
  uint32_t periodS = 1;       // seconds between records
  int64_t startS = 0;         // first record, s since 1899-12-30 (local time)
  uint32_t equalEvery = 0;    // every n-th record has the second of the one before (0 = none)
  uint32_t backAt = 0;        // at this record the clock went back (0 = never)
  uint32_t nanEvery = 0;      // every n-th value of channel 1 is a NaN (block protocols)
  uint32_t blockLines = 521;  // lines per block at most (block protocols)
  uint32_t badChecksum = 0;   // this block (from 1) has a wrong checksum line
  uint32_t badStamp = 0;      // this block holds a time stamp that is no date
};

// The log as CSV, "time,channel,value", channel after channel, each by time
// (equal times in the order logged); the time "yyyy-mm-dd hh:nn:ss".
class TRtcLog;
std::string RtcLogCsv(const TRtcLog& log);

// Parses the value of an "rtc" line; throws std::runtime_error with the reason.
TRtcSetup ParseRtcSetup(const std::string& text);

struct TRtcEntry {
  int64_t seconds;  // time stamp, s since 1899-12-30
  int channel;      // 1..16
  float value;
};

class TRtcLog {
 public:
  explicit TRtcLog(const TRtcSetup& setup);

  // Answers the log and clock commands (address written "99"); false when
  // the command is not one of them. product: the instrument's product number.
  bool Answer(const std::string& command, const std::string& product, std::optional<std::string>& reply);
  // Text items "7S" and "8S": the clock's date "dd.mm.yy" and time "hh:nn:ss".
  std::optional<std::string> ClockItem(const std::string& code) const;

  // The log as the instrument holds it, in the order it was logged (the
  // entries of a bad-stamp block included).
  const std::vector<TRtcEntry>& Entries() const { return entries_; }
  // The clock now, s since 1899-12-30 (local time).
  int64_t ClockSeconds() const;
  uint8_t Weekday() const { return weekday_; }
  bool Cleared() const { return cleared_; }

 private:
  void Build();
  std::string Line(uint32_t value) const;

  TRtcSetup setup_;
  std::vector<TRtcEntry> entries_;
  std::vector<std::string> blocks_;  // block protocols: the lines of each block; values: each read
  std::vector<uint32_t> blockLines_;
  size_t cursor_ = 0;                // next block "#993S" sends
  int64_t clockOffsetS_ = 0;         // instrument clock - local time
  uint8_t weekday_ = 0;              // as last set (1 Monday .. 7 Sunday), 0 = never set
  bool cleared_ = false;
};

class TSimLine;
// Writes the first instrument's log as RtcLogCsv does; throws
// std::runtime_error when it has none or the file cannot be written.
void WriteRtcCsv(const TSimLine& line, const std::string& fileName);

}  // namespace tarvio::sim
