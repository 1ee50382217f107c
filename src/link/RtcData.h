// RTC data: the log an instrument with a real-time clock keeps in its own
// flash memory. The download reads it block by block in one of three
// protocols, checks every block, decodes time stamps and values into one
// sample list per channel, repairs time stamps that share one second, sorts
// what came out of order, and optionally clears the instrument's log; the
// instrument's clock is read and set here too.
//
// A block that cannot be used (a line of the wrong form, a time stamp that
// is no date, a reply cut short) is dropped as a whole and reported; the
// blocks before and after it are kept. A block whose checksum line does not
// match is kept and reported. The instrument's log is never cleared after a
// download that reported a bad block: it still holds the only good copy.
//
// Runs on the user-interface thread with the measurement thread paused.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/UserInterface.h"

namespace tarvio::link {

class TQXComm;

enum class TRtcProtocol : uint8_t {
  None = 0,
  ValueCount = 1,    // "#992S" gives the number of values; each value carries its channel
  BlockLengths = 2,  // "#994S" the number of blocks, "#995S" their lengths, "#993S" the next block
  BlockNumbers = 3,  // the validated forms: "#995Y", "#995Z", "#992Z" with the block number
};
const char* RtcProtocolName(TRtcProtocol protocol);

constexpr int kRtcChannels = 16;
constexpr uint8_t kRtcStatusValid = 17;
constexpr uint8_t kRtcStatusNaN = 18;
constexpr double kRtcRepairStepDays = 0.125 / 86400.0;  // 125 ms between samples of one second

// One sample of the log. In a 16-byte value record (measure/ValueRecord.h)
// it is Time, Value, Status 0 and this status as the State byte.
struct TRtcSample {
  double time = 0;  // days since 1899-12-30, the instrument's local time
  float value = 0;
  uint8_t status = kRtcStatusValid;  // kRtcStatusNaN when the value is a NaN
};

struct TRtcChannel {
  std::vector<TRtcSample> samples;  // by time once the download finished
  bool unsorted = false;            // a sample came with an earlier time than the one before
  bool needsSpreading = false;      // equal time stamps to spread (instruments with unique time stamps)
};

struct TRtcBadBlock {
  int32_t block = 0;   // from 1, in the order read
  std::string reason;  // the message, as logged
  bool kept = false;   // its samples are in the result (checksum mismatch only)
};

struct TRtcResult {
  TRtcProtocol protocol = TRtcProtocol::None;
  std::array<TRtcChannel, kRtcChannels> channels;  // channel 1 at index 0
  int32_t blocks = 0;       // blocks (value-count protocol: reads) the instrument announced
  int32_t blocksRead = 0;   // blocks read and parsed, good or kept
  int32_t checksumErrors = 0;
  std::vector<TRtcBadBlock> badBlocks;
  std::vector<std::string> warnings;  // repairs that could not be made as planned
  bool complete = false;   // every announced block was read
  bool cancelled = false;  // the progress callback asked to stop
  bool cleared = false;    // the instrument's log was cleared afterwards
  std::string error;       // why the download failed or stopped early ("" none)

  size_t SampleCount() const;
  // Every announced block read, none dropped, no error.
  bool Success() const { return complete && error.empty() && !cancelled; }
};

// Progress of a download: blocks (or value reads) done of total; false asks
// the download to stop.
using TRtcProgress = std::function<bool(int32_t done, int32_t total)>;

struct TRtcOptions {
  bool clearAfterRead = false;
  // Restart the instrument after a failed download, so it leaves the
  // transfer state (takes a few seconds).
  bool restartOnFailure = true;
  // Decides whether to keep waiting for an instrument that stays silent
  // after that restart; none: the default answer (no).
  core::IAsker* asker = nullptr;
};

// The block parser: lines of one download, block after block, with the
// state carried across blocks. Independent of the line, so a block's bytes
// can be checked as they are.
class TRtcParser {
 public:
  // lastTimes: per channel the time of the last sample of the previous
  // download that cleared the log (0 = none), for the equal-second repair.
  TRtcParser(TRtcProtocol protocol, bool uniqueTimeStamps, const std::array<double, kRtcChannels>& lastTimes);

  // Parses a block of lines (the last one the checksum line) at the start
  // of reply; its samples go to result. A format error drops the block and
  // is reported in result.badBlocks (the download ends there), as is a
  // checksum mismatch (the block kept). true when the block was kept.
  bool ParseBlock(const std::string& reply, int32_t lines, TRtcResult& result);
  // The repairs at the end: spreading equal time stamps, sorting.
  void Finish(TRtcResult& result);

  // Decodes a time stamp into days; false for an impossible date.
  static bool DecodeTimeStamp(uint32_t v, double& days);
  static uint32_t EncodeTimeStamp(int year, int month, int day, int hour, int minute, int second);

 private:
  enum class TState : uint8_t { HeaderExpected, HeaderOrTimeStamp, TimeStampExpected, ValueExpected };
  struct TStaged {
    int channel;  // 0-based
    int64_t seconds;  // the time stamp as received, s since 1899-12-30
    uint32_t bits;
  };
  TState InitialState() const;
  // One block into staged samples; "" or the error message.
  std::string ParseLines(const std::string& reply, int32_t lines, std::vector<TStaged>& staged, uint32_t& checksum,
                         uint32_t& given);
  void Store(const TStaged& s, TRtcResult& result);

  TRtcProtocol protocol_;
  bool unique_;
  std::array<double, kRtcChannels> lastTimes_;
  TState state_;
  uint16_t mask_ = 0;     // channels of the records after the last header
  int nextChannel_ = 0;   // next channel of the mask to take a value
  int64_t stamp_ = 0;     // the current record's time stamp, s
  int32_t blockNo_ = 0;
  std::array<int64_t, kRtcChannels> previous_{};  // per channel the last time as received, s
  std::array<bool, kRtcChannels> seen_{};
};

// The download and the clock over an instrument connection. Keeps, per
// channel, the time of the last sample of the last download that cleared
// the instrument's log.
class TRtcDownload {
 public:
  static constexpr int32_t kBlockLimit = 521;        // lines per block
  static constexpr int32_t kBlockLimitLarge = 1049;  // with "~99a54" bit 14
  static constexpr int32_t kValuesPerRead = 256;     // value-count protocol
  static constexpr uint32_t kMsPerLine = 20;         // block time-out at 9600 Bd or more
  static constexpr uint32_t kMsPerLineSlow = 40;     // below 9600 Bd
  static constexpr uint32_t kClearTimeoutMs = 3000;

  explicit TRtcDownload(TQXComm& comm) : comm_(comm) {}

  // The whole download; result.Success() tells whether it completed.
  TRtcResult Read(const TRtcOptions& options, const TRtcProgress& progress = nullptr);
  // Clears the instrument's log ("#991S"); true when acknowledged.
  bool Clear();
  // Clears the log after the download that gave result, unless refusal
  // names a reason (what its caller could not keep), the download failed,
  // any block was bad or nothing was read; a refusal or a failed clear is
  // added to result.warnings with its reason. On success result.cleared is
  // set and the last time of each channel kept for the next download.
  bool ClearAfter(TRtcResult& result, const std::string& refusal = "");
  // The instrument's clock as days since 1899-12-30 (its local time); 0 on failure.
  double ReadClock();
  // Sets the parts asked for from a local time (days since 1899-12-30);
  // true when every part sent was acknowledged.
  bool SetClock(double localDays, bool setTime = true, bool setDate = true, bool setWeekday = true);

  // Whether equal time stamps are spread over their second (instruments
  // with the fast data memory log several samples a second) rather than
  // stepped by 125 ms.
  bool UniqueTimeStamps() const;
  // The time-out of a reply of lines 10-character lines at the port's rate.
  uint32_t BlockTimeoutMs(int32_t lines) const;

 private:
  TRtcProtocol SelectProtocol(int32_t& count, std::string& error);
  // The transfer steps; block: the block in progress (from 1).
  void ReadValues(TRtcParser& parser, TRtcResult& result, int32_t total, const TRtcProgress& progress,
                  int32_t& block);
  void ReadBlocks(TRtcParser& parser, TRtcResult& result, int32_t blocks, const TRtcProgress& progress,
                  int32_t& block);
  bool ReadBlockLengths(TRtcProtocol protocol, int32_t blocks, std::vector<int32_t>& lengths, std::string& error);
  int32_t BlockLimit();

  TQXComm& comm_;
  std::array<double, kRtcChannels> lastTimes_{};
};

}  // namespace tarvio::link

