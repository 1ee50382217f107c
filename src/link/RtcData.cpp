#include "link/RtcData.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/Printf.h"
#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "core/Log.h"
#include "core/Text.h"
#include "link/Hex.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"

namespace tarvio::link {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kHeaderAbove = 0xFEFFFFFF;     // data values above it are channel-mask headers
constexpr size_t kLineLength = 10;                // '>' + 8 digits + CR (or '<' on the checksum line)
constexpr int32_t kBlockLengthEntry = 6;          // '>' + 4 digits + one character
constexpr int32_t kValidatedTail = 17;            // block-number reply after its lines, with the CR
constexpr int32_t kBlockNumberProductPos = -15;
constexpr int32_t kBlockNumberTextPos = -5;
constexpr int32_t kBlockLengthsProductPos = -9;
constexpr uint32_t kBlockLengthsMsPerBlock = 20;
constexpr uint32_t kBlockLengthsMsPerBlockSlow = 40;
constexpr uint32_t kSlowLineBelowBd = 9600;
constexpr uint32_t kLineAllowanceMs = 200;        // on top of the wire time of a reply
constexpr int32_t kLargeBlocksBit = 0x4000;        // "~99a54": blocks up to 1049 lines
constexpr uint32_t kLinkKinds = core::LogKind::Comm | core::LogKind::Instrument;

// A day count of a date and a time of day (the date checked by the caller).
double DaysOf(int year, int month, int day, int hour, int minute, int second) {
  return core::JoinDayCount({year, month, day, hour, minute, second, 0});
}

using core::Printf;

// The first characters of a line for a message, control characters as blanks.
std::string LineText(const std::string& reply, size_t at, size_t count) {
  if (at >= reply.size()) return {};
  return core::ReplaceControlChars(std::string_view(reply).substr(at, count));
}

float FloatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

const char* RtcProtocolName(TRtcProtocol protocol) {
  switch (protocol) {
    case TRtcProtocol::ValueCount: return "value count";
    case TRtcProtocol::BlockLengths: return "block lengths";
    case TRtcProtocol::BlockNumbers: return "block numbers";
    default: return "none";
  }
}

size_t TRtcResult::SampleCount() const {
  size_t n = 0;
  for (const auto& c : channels) n += c.samples.size();
  return n;
}

// ---------------------------------------------------------------------------
// Parser

TRtcParser::TRtcParser(TRtcProtocol protocol, bool uniqueTimeStamps,
                       const std::array<double, kRtcChannels>& lastTimes)
    : protocol_(protocol), unique_(uniqueTimeStamps), lastTimes_(lastTimes), state_(InitialState()) {}

TRtcParser::TState TRtcParser::InitialState() const {
  return protocol_ == TRtcProtocol::ValueCount ? TState::TimeStampExpected : TState::HeaderExpected;
}

uint32_t TRtcParser::EncodeTimeStamp(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(((((year - 2000) * 13 + month) * 32 + day) * 24 + hour) * 3600 + minute * 60 +
                               second);
}

bool TRtcParser::DecodeTimeStamp(uint32_t v, double& days) {
  const int second = static_cast<int>(v % 60);
  const int minute = static_cast<int>(v / 60 % 60);
  const int hour = static_cast<int>(v / 3600 % 24);
  const int day = static_cast<int>(v / 86400 & 31);
  const int month = static_cast<int>(v / 2764800 % 13);
  const int year = 2000 + static_cast<int>(v / 35942400);
  if (month < 1 || month > 12 || day < 1 || day > core::DaysInMonth(year, month)) return false;
  days = DaysOf(year, month, day, hour, minute, second);
  return true;
}

std::string TRtcParser::ParseLines(const std::string& reply, int32_t lines, std::vector<TStaged>& staged,
                                   uint32_t& checksum, uint32_t& given) {
  if (lines < 1) return "Invalid checksum value in RTC block ()";
  TState state = state_;
  uint16_t mask = mask_;
  int next = nextChannel_;
  int64_t stamp = stamp_;
  checksum = 0;
  for (int32_t i = 0; i + 1 < lines; ++i) {
    const size_t at = static_cast<size_t>(i) * kLineLength;
    int32_t value = 0;
    if (at + kLineLength > reply.size() || reply[at] != '>' || reply[at + kLineLength - 1] != '\r' ||
        !HexField(reply, at + 1, 8, value))
      return "Invalid value in RTC block (" + LineText(reply, at, 9) + ")";
    const uint32_t v = static_cast<uint32_t>(value);
    checksum ^= v;
    if ((state == TState::HeaderExpected || state == TState::HeaderOrTimeStamp) && v > kHeaderAbove &&
        protocol_ != TRtcProtocol::ValueCount) {
      // A header names the channels of the records after it, in ascending order.
      mask = static_cast<uint16_t>(v & 0xFFFF);
      if (mask == 0) return "Invalid header format in RTC block (" + LineText(reply, at, 9) + ")";
      state = TState::HeaderOrTimeStamp;
    } else if (state == TState::HeaderExpected) {
      return "Invalid header format in RTC block (" + LineText(reply, at, 9) + ")";
    } else if (state == TState::TimeStampExpected || state == TState::HeaderOrTimeStamp) {
      double days = 0;
      if (!DecodeTimeStamp(v, days)) return "Invalid time-stamp in RTC block (" + LineText(reply, at, 9) + ")";
      stamp = static_cast<int64_t>(std::llround(days * kSecondsPerDay));
      state = TState::ValueExpected;
      next = 0;
      while (protocol_ != TRtcProtocol::ValueCount && next < kRtcChannels && !(mask >> next & 1)) ++next;
    } else if (protocol_ == TRtcProtocol::ValueCount) {
      // The channel travels in bits 29-30 of the value.
      staged.push_back({static_cast<int>(v >> 29 & 3), stamp, (v & 0x9FFFFFFFu) + 0x30000000u});
      state = TState::TimeStampExpected;
    } else {
      staged.push_back({next, stamp, v});
      ++next;
      while (next < kRtcChannels && !(mask >> next & 1)) ++next;
      if (next >= kRtcChannels) state = TState::HeaderOrTimeStamp;
    }
  }
  const size_t at = static_cast<size_t>(lines - 1) * kLineLength;
  int32_t value = 0;
  if (at + kLineLength > reply.size() || reply[at] != '>' || reply[at + kLineLength - 1] != '<' ||
      !HexField(reply, at + 1, 8, value))
    return "Invalid checksum value in RTC block (" + LineText(reply, at, 9) + ")";
  given = static_cast<uint32_t>(value);
  state_ = state;
  mask_ = mask;
  nextChannel_ = next;
  stamp_ = stamp;
  return {};
}

bool TRtcParser::ParseBlock(const std::string& reply, int32_t lines, TRtcResult& result) {
  ++blockNo_;
  std::vector<TStaged> staged;
  uint32_t checksum = 0, given = 0;
  const std::string error = ParseLines(reply, lines, staged, checksum, given);
  if (!error.empty()) {
    // The block goes as a whole; the next block starts afresh, as a block
    // of its own begins with a header (or a time stamp).
    core::Log(error, core::LogKind::Error | kLinkKinds, "RTC");
    result.badBlocks.push_back({blockNo_, error, false});
    state_ = InitialState();
    mask_ = 0;
    return false;
  }
  for (const auto& s : staged) Store(s, result);
  ++result.blocksRead;
  if (checksum != given) {
    const std::string message = Printf("Checksum error; returned: %.8X, calculated: %.8X", given, checksum);
    core::Log(message, core::LogKind::Error | kLinkKinds, "RTC");
    ++result.checksumErrors;
    result.badBlocks.push_back({blockNo_, message, true});
  }
  return true;
}

void TRtcParser::Store(const TStaged& s, TRtcResult& result) {
  const int ch = s.channel;
  auto& channel = result.channels[static_cast<size_t>(ch)];
  TRtcSample sample;
  sample.time = static_cast<double>(s.seconds) / kSecondsPerDay;
  sample.value = FloatOf(s.bits);
  sample.status = std::isnan(sample.value) ? kRtcStatusNaN : kRtcStatusValid;
  if (!seen_[static_cast<size_t>(ch)]) {
    seen_[static_cast<size_t>(ch)] = true;
    // The previous download that cleared the log may have ended within
    // this very second.
    const double last = lastTimes_[static_cast<size_t>(ch)];
    if (!unique_ && last != 0 && static_cast<int64_t>(std::floor(last * kSecondsPerDay + 1e-6)) == s.seconds)
      sample.time = last + kRtcRepairStepDays;
  } else if (s.seconds < previous_[static_cast<size_t>(ch)]) {
    channel.unsorted = true;
  } else if (s.seconds == previous_[static_cast<size_t>(ch)]) {
    if (unique_) channel.needsSpreading = true;
    else sample.time = channel.samples.back().time + kRtcRepairStepDays;
  }
  previous_[static_cast<size_t>(ch)] = s.seconds;
  channel.samples.push_back(sample);
}

namespace {

// Spreads runs of equal time stamps evenly over their second: the first
// whole run after the first sample gives the number of samples per time
// stamp and the step. false when there is no such run.
bool Spread(std::vector<TRtcSample>& samples) {
  const size_t n = samples.size();
  size_t b = 1;
  while (b < n && samples[b].time == samples[0].time) ++b;
  if (b >= n) return false;
  size_t i = b + 1;
  while (i < n && samples[i].time == samples[b].time) ++i;
  if (i >= n) return false;
  const size_t c = i - b;
  if (c == 1) return true;
  const double step = (samples[i].time - samples[b].time) / static_cast<double>(c);
  for (size_t j = 0; j < n; ++j) samples[j].time += step * static_cast<double>((j + c - b) % c);
  return true;
}

// The repair without a known rate: each sample of one time stamp 125 ms
// after the one before it.
void StepEqualTimes(std::vector<TRtcSample>& samples) {
  double stamp = -1;
  for (size_t j = 1; j < samples.size(); ++j) {
    if (samples[j].time == samples[j - 1].time || samples[j].time == stamp) {
      stamp = samples[j].time;
      samples[j].time = samples[j - 1].time + kRtcRepairStepDays;
    } else {
      stamp = -1;
    }
  }
}

}  // namespace

void TRtcParser::Finish(TRtcResult& result) {
  for (int ch = 0; ch < kRtcChannels; ++ch) {
    auto& channel = result.channels[static_cast<size_t>(ch)];
    if (channel.samples.empty()) continue;
    channel.samples.shrink_to_fit();
    const std::string n = std::to_string(ch + 1);
    if (channel.needsSpreading && unique_) {
      core::Log("Spreading data of channel " + n, kLinkKinds, "RTC");
      if (Spread(channel.samples)) {
        core::Log("Data of channel " + n + " spreaded", kLinkKinds, "RTC");
      } else {
        // Too few distinct time stamps to tell the rate: the download
        // fails (the log stays on the instrument); what is handed on has
        // its samples 125 ms apart, so that it still reads in time order.
        StepEqualTimes(channel.samples);
        const std::string error = "Equal time stamps of channel " + n + " could not be spread";
        core::Log(error, core::LogKind::Error | kLinkKinds, "RTC");
        if (result.error.empty()) result.error = error;
      }
    }
    const auto byTime = [](const TRtcSample& a, const TRtcSample& b) { return a.time < b.time; };
    // Also when more than eight samples in one second stepped past the next.
    if (channel.unsorted || !std::is_sorted(channel.samples.begin(), channel.samples.end(), byTime)) {
      core::Log("Sorting data of channel " + n, kLinkKinds, "RTC");
      std::stable_sort(channel.samples.begin(), channel.samples.end(), byTime);
      core::Log("Data of channel " + n + " sorted", kLinkKinds, "RTC");
    }
  }
}

// ---------------------------------------------------------------------------
// Download

bool TRtcDownload::UniqueTimeStamps() const { return comm_.Model().basic.config.fastFlash; }

uint32_t TRtcDownload::BlockTimeoutMs(int32_t lines) const {
  const uint32_t rate = comm_.Provider() ? comm_.Provider()->Rate() : comm_.Rate();
  const uint32_t perLine = rate >= kSlowLineBelowBd ? kMsPerLine : kMsPerLineSlow;
  // The per-line figure holds down to 9600 Bd; a slower line, or a large
  // block, gets its wire time with half again and an allowance.
  const uint64_t bytes = static_cast<uint64_t>(std::max(lines, 1)) * kLineLength + kValidatedTail;
  const uint64_t wireMs = rate ? bytes * timing::kLineTimeFactorMs / rate : 0;
  return static_cast<uint32_t>(std::max<uint64_t>(static_cast<uint64_t>(perLine) * static_cast<uint32_t>(std::max(lines, 1)),
                                                  wireMs + kLineAllowanceMs));
}

int32_t TRtcDownload::BlockLimit() {
  int32_t value = 0;
  return comm_.Query("~99a54", value) && (value & kLargeBlocksBit) ? kBlockLimitLarge : kBlockLimit;
}

TRtcProtocol TRtcDownload::SelectProtocol(int32_t& count, std::string& error) {
  if (comm_.Query("#992S", count)) return TRtcProtocol::ValueCount;
  comm_.SwitchTurboOn(false);
  if (comm_.ValidatedIdOn() && !comm_.Model().productNumber.empty() &&
      comm_.QueryValidated("#995Y", count))
    return TRtcProtocol::BlockNumbers;
  if (comm_.Query("#994S", count)) return TRtcProtocol::BlockLengths;
  comm_.SwitchTurboOff();
  error = "Error reading RTC data count. There is probably no flash in the device.";
  return TRtcProtocol::None;
}

bool TRtcDownload::ReadBlockLengths(TRtcProtocol protocol, int32_t blocks, std::vector<int32_t>& lengths,
                                    std::string& error) {
  const uint32_t rate = comm_.Provider() ? comm_.Provider()->Rate() : comm_.Rate();
  const uint32_t perBlock = rate >= kSlowLineBelowBd ? kBlockLengthsMsPerBlock : kBlockLengthsMsPerBlockSlow;
  const uint32_t timeout = std::max<uint32_t>(perBlock * static_cast<uint32_t>(blocks), BlockTimeoutMs(
                                                  (blocks * kBlockLengthEntry + 9) / static_cast<int32_t>(kLineLength)));
  std::string reply;
  int32_t code = 0;
  if (protocol == TRtcProtocol::BlockNumbers) {
    reply = "#995Z";
    code = comm_.TransactValidated(reply, kBlockLengthEntry * blocks + 11, 0, "", cf::LongTimeout | cf::NoTrim,
                                   timeout, kBlockLengthsProductPos, comm_.Model().productNumber);
  } else {
    reply = "#995S";
    code = comm_.Transact(reply, kBlockLengthEntry * blocks, cf::LongTimeout | cf::NoTrim, timeout);
  }
  if (code != 0) {
    error = "Error reading the RTC block lengths: " + ErrorText(code);
    return false;
  }
  const int32_t limit = BlockLimit();
  for (int32_t b = 0; b < blocks; ++b) {
    const size_t at = static_cast<size_t>(b) * kBlockLengthEntry;
    if (at >= reply.size() || reply[at] != '>') {
      error = "Error in block-lengths string";
      return false;
    }
    int32_t length = 0;
    if (!HexField(reply, at + 1, 4, length) || length > limit || length < 1) {
      error = Printf("Invalid length of block %d. (%s)", b + 1, LineText(reply, at, 5).c_str());
      return false;
    }
    lengths.push_back(length);
  }
  return true;
}

namespace {

// A block that fails to arrive ends the download: the blocks after it are
// reported as not read.
void FailBlock(TQXComm& comm, TRtcResult& result, int32_t block, const std::string& message) {
  comm.LogLink(message, core::LogKind::Error);
  result.badBlocks.push_back({block, message, false});
  result.error = message;
}

bool StopAsked(TQXComm& comm, TRtcResult& result, const TRtcProgress& progress, int32_t done, int32_t total) {
  if (!progress || progress(done, total)) return false;
  result.cancelled = true;
  result.error = "User break";
  comm.LogLink(result.error, core::LogKind::Error);
  return true;
}

}  // namespace

// value count -> ("#993S" -> 256 values at most)*
void TRtcDownload::ReadValues(TRtcParser& parser, TRtcResult& result, int32_t total, const TRtcProgress& progress,
                              int32_t& block) {
  result.blocks = (total + kValuesPerRead - 1) / kValuesPerRead;
  int32_t remaining = total;
  for (block = 1; remaining > 0; ++block) {
    const int32_t values = std::min(remaining, kValuesPerRead);
    const int32_t expected = 20 * values + 11;
    comm_.LogLink(Printf("Reading block no.: %d; remaining values to read: %d", block - 1, remaining), 0);
    std::string reply = "#993S";
    // Each request takes the next values: a repeated one would take the
    // values after the lost ones, and leave a hole no one sees.
    const int32_t code = comm_.Transact(reply, expected, cf::NoTrim | cf::NoRetry, BlockTimeoutMs(2 * values + 1));
    if (code != 0) {
      FailBlock(comm_, result, block, Printf("Error reading RTC block %d: %s", block, ErrorText(code).c_str()));
      return;
    }
    if (static_cast<int32_t>(reply.size()) < expected - 1) {
      FailBlock(comm_, result, block, Printf("Error reading RTC block; bytes to read: %d, bytes read: %d", expected,
                                             static_cast<int32_t>(reply.size())));
      return;
    }
    if (!parser.ParseBlock(reply, static_cast<int32_t>(reply.size() / kLineLength), result)) {
      result.error = result.badBlocks.back().reason;
      return;
    }
    remaining = std::max(0, remaining - kValuesPerRead);
    if (StopAsked(comm_, result, progress, total - remaining, total)) return;
  }
  result.complete = true;
}

// block count -> block lengths -> (one block by number, or the next one)*
void TRtcDownload::ReadBlocks(TRtcParser& parser, TRtcResult& result, int32_t blocks, const TRtcProgress& progress,
                              int32_t& block) {
  result.blocks = blocks;
  std::vector<int32_t> lengths;
  // Blocks before a bad length entry can still be read.
  block = 1;
  if (blocks > 0 && !ReadBlockLengths(result.protocol, blocks, lengths, result.error)) {
    comm_.LogLink(result.error, core::LogKind::Error);
    result.badBlocks.push_back({static_cast<int32_t>(lengths.size()) + 1, result.error, false});
  }
  for (size_t i = 0; i < lengths.size(); ++i) {
    block = static_cast<int32_t>(i) + 1;
    const int32_t lines = lengths[i];
    comm_.LogLink(Printf("Reading block no.: %d (%d lines)", static_cast<int>(i), lines), 0);
    std::string reply;
    int32_t code = 0, expected = 0;
    if (result.protocol == TRtcProtocol::BlockNumbers) {
      // Asked for by number: a repeat is safe, except for the last block.
      expected = 10 * lines + 18;
      reply = Printf("#992Z%.4X", static_cast<unsigned>(i));
      code = comm_.TransactValidated(reply, expected, kBlockNumberTextPos, Printf(">%.4X", static_cast<unsigned>(i)),
                                     cf::LongTimeout | cf::NoTrim | (block == blocks ? cf::NoRetry : 0),
                                     BlockTimeoutMs(lines), kBlockNumberProductPos, comm_.Model().productNumber);
    } else {
      // "#993S" takes the next block: never repeated (see ReadValues).
      expected = 10 * lines + 1;
      reply = "#993S";
      code = comm_.Transact(reply, expected, cf::LongTimeout | cf::NoTrim | cf::NoRetry, BlockTimeoutMs(lines));
    }
    if (code != 0) {
      FailBlock(comm_, result, block, Printf("Error reading RTC block %d: %s", block, ErrorText(code).c_str()));
      return;
    }
    if (static_cast<int32_t>(reply.size()) < expected - 1) {
      FailBlock(comm_, result, block, Printf("Error reading RTC block; bytes to read: %d, bytes read: %d", expected,
                                             static_cast<int32_t>(reply.size())));
      return;
    }
    // A block in a format it cannot have ends the download: what follows it
    // cannot be trusted to start where the parser would start again.
    if (!parser.ParseBlock(reply, lines, result)) {
      result.error = result.badBlocks.back().reason;
      return;
    }
    if (StopAsked(comm_, result, progress, block, blocks)) return;
  }
  result.complete = result.error.empty() && static_cast<int32_t>(lengths.size()) == blocks;
}

TRtcResult TRtcDownload::Read(const TRtcOptions& options, const TRtcProgress& progress) {
  TRtcResult result;
  // Paused while the log is read; the restart after a failure pauses on
  // its own and lets the pollers run while its question waits.
  std::optional<TMeasurementPause> pause(std::in_place);
  comm_.LogLink("Reading RTC data", 0);
  TRtcParser parser(TRtcProtocol::None, false, lastTimes_);
  int32_t block = 0;
  try {
    int32_t count = 0;
    result.protocol = SelectProtocol(count, result.error);
    if (result.protocol == TRtcProtocol::None) {
      comm_.LogLink(result.error, core::LogKind::Error);
      return result;
    }
    parser = TRtcParser(result.protocol, UniqueTimeStamps(), lastTimes_);
    if (result.protocol == TRtcProtocol::ValueCount) ReadValues(parser, result, count, progress, block);
    else ReadBlocks(parser, result, count, progress, block);
  } catch (const std::exception& e) {
    // A reply that failed its validation, a number that was no number: the
    // download ends there as when the block had not come.
    FailBlock(comm_, result, std::max(block, 1), e.what());
    result.complete = false;
  }
  comm_.SwitchTurboOff();
  parser.Finish(result);

  if (!result.Success()) {
    if (result.blocksRead < result.blocks && !result.cancelled)
      comm_.LogLink(Printf("RTC data reading failed; %d of %d blocks read", result.blocksRead, result.blocks),
                    core::LogKind::Error);
    if (options.restartOnFailure) {
      pause.reset();
      comm_.LogLink("Restarting the instrument...", 0);
      comm_.RestartDevice(options.asker ? *options.asker : core::HeadlessAsker());
    }
    return result;
  }
  if (result.SampleCount() == 0) {
    comm_.LogLink("RTC data reading finished; no data read", 0);
    return result;
  }
  comm_.LogLink("RTC data reading finished", 0);
  if (options.clearAfterRead) ClearAfter(result);
  return result;
}

bool TRtcDownload::ClearAfter(TRtcResult& result, const std::string& refusal) {
  std::string why = refusal;
  if (why.empty() && !result.Success()) why = "the download did not complete";
  // The instrument holds the only good copy of what was bad here.
  if (why.empty() && !result.badBlocks.empty())
    why = Printf("%d bad blocks", static_cast<int>(result.badBlocks.size()));
  if (why.empty() && result.SampleCount() == 0) return false;
  if (!why.empty()) {
    result.warnings.push_back("The instrument's log was not cleared: " + why);
    comm_.LogLink(result.warnings.back(), core::LogKind::Warning);
    return false;
  }
  TMeasurementPause pause;
  if (!Clear()) {
    result.warnings.push_back("The instrument's log could not be cleared");
    return false;
  }
  result.cleared = true;
  for (int ch = 0; ch < kRtcChannels; ++ch) {
    const auto& samples = result.channels[static_cast<size_t>(ch)].samples;
    if (!samples.empty()) lastTimes_[static_cast<size_t>(ch)] = samples.back().time;
  }
  return true;
}

bool TRtcDownload::Clear() {
  comm_.LogLink("Clearing the RTC memory", 0);
  std::string reply = "#991S";
  const int32_t code = comm_.Transact(reply, 4, 0, kClearTimeoutMs);
  if (code != 0 || reply.empty() || reply[0] != '!') {
    comm_.LogLink("Error clearing the RTC memory", core::LogKind::Error);
    return false;
  }
  comm_.LogLink("RTC memory cleared", 0);
  return true;
}

namespace {

// Two decimal digits of text at 0-based index; -1 when they are not.
int TwoDigits(const std::string& text, size_t at) {
  if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
      !std::isdigit(static_cast<unsigned char>(text[at + 1])))
    return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

double TRtcDownload::ReadClock() {
  std::string date, time;
  if (comm_.Items().Read("7S", date, false) == 0 && comm_.Items().Read("8S", time, false) == 0) {
    date = core::Trimmed(date);
    time = core::Trimmed(time);
    const int day = TwoDigits(date, 0), month = TwoDigits(date, 3), year = TwoDigits(date, 6);
    const int hour = TwoDigits(time, 0), minute = TwoDigits(time, 3), second = TwoDigits(time, 6);
    const core::TDayTime t{2000 + year, month, day, hour, minute, second, 0};
    if (year >= 0 && core::IsValidDayTime(t)) return core::JoinDayCount(t);
  }
  comm_.LogLink("Error reading RTC date and time", core::LogKind::Error);
  return 0;
}

bool TRtcDownload::SetClock(double localDays, bool setTime, bool setDate, bool setWeekday) {
  // Whole seconds: 12:00:59.6 is sent as 12:01:00.
  const double whole = std::round(localDays * kSecondsPerDay) / static_cast<double>(kSecondsPerDay);
  const core::TDayTime c = core::SplitDayCount(whole);
  bool ok = true;
  auto send = [&](const std::string& command) {
    std::string reply = command;
    const int32_t code = comm_.Transact(reply, 4);
    ok = ok && code == 0 && !reply.empty() && reply[0] == '!';
  };
  if (setTime) send(Printf("#998T%.2d.%.2d.%.2d", c.Hour, c.Minute, c.Second));
  if (setDate) send(Printf("#997T%.2d.%.2d.%.2d", c.Day, c.Month, c.Year % 100));
  if (setWeekday) send(Printf("#999T%.2d", core::IsoWeekday(whole)));
  return ok;
}

}  // namespace tarvio::link
