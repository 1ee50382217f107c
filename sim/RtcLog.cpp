/*
 * Simulates an instrument's flash data log and its real-time clock. ParseRtcSetup turns the
 * profile's rtc line into a TRtcSetup. TRtcLog's constructor then runs Build, which generates the
 * logged entries and packs them into ready-made reply blocks: reads of up to 256 stamped values
 * for the values protocol, or blocks of whole records under a header for the two block protocols.
 * Answer serves the count, length, block, clear and clock-setting commands from those blocks, with
 * cursor_ marking the next block for sequential reads. Times are kept as seconds since 1899-12-30
 * and turned into calendar fields by DateOf and SecondsOf; RtcLogCsv and WriteRtcCsv export the
 * entries.
 */
#include "sim/RtcLog.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "platform/Files.h"
#include "sim/Instrument.h"
#include "sim/SimLine.h"

namespace tarvio::sim {

namespace {

constexpr int64_t kDayS = 86400;
constexpr int64_t kEpochS = 25569 * kDayS;  // 1970-01-01 counted from 1899-12-30
// One values read carries 256 values, which is 512 lines before its checksum line.
constexpr uint32_t kValuesPerRead = 256;
constexpr uint32_t kMaxValues = 0xFFFF;     // the count travels in 4 hexadecimal digits
// OR'd with the channel mask, this forms the first line of each block and also seeds that block's
// checksum.
constexpr uint32_t kHeader = 0xFF000000;
constexpr uint32_t kMaxRecords = 100000;

struct TDate {
  int year, month, day, hour, minute, second;
};

// Counts days from 1970-01-01 to a Gregorian date, using years that start in March and eras of
// 146097 days. For example, 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080, and
// 4*146097+135080-719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the year before, so the leap day ends the
  // shifted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the shifted year, counted from March 1 (0..365).
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of SecondsOf: splits seconds since 1899-12-30 into a calendar date and a time of day.
TDate DateOf(int64_t seconds) {
  // Day count moved from the 1899-12-30 origin to the era arithmetic's origin, 719468 days before
  // 1970-01-01.
  int64_t z = seconds / kDayS - 25569 + 719468;
  const int64_t s = seconds % kDayS;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days at the 4-, 100- and 400-year boundaries, giving the year of the era
  // (0..399).
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 is March, so mp 10 and 11 are January and February, which belong to the next year (hence
  // the +1 below).
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2)), static_cast<int>(m),
          static_cast<int>(d), static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60)};
}

// Worked example: 2026-01-05 08:00:00 is (20458+25569)*86400 + 28800 seconds. Fields beyond a
// month's end roll over into the next month.
int64_t SecondsOf(const TDate& d) {
  return (DaysFromCivil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)) + 25569) * kDayS +
         d.hour * 3600 + d.minute * 60 + d.second;
}

// The instrument's time stamp: seconds, minutes, hours, then day (5 bits),
// month (1..12 in base 13) and the year from 2000.
uint32_t Stamp(const TDate& d) {
  // Mixed-radix packing. 2026-01-05 08:00:00 gives ((26*13+1)*32+5)*24+8 = 260480 hours, times
  // 3600 is 937728000. Year 2099 at its largest fields still stays below 2^32.
  return static_cast<uint32_t>(((((d.year - 2000) * 13 + d.month) * 32 + d.day) * 24 + d.hour) * 3600 +
                               d.minute * 60 + d.second);
}

// tm_gmtoff adds the zone offset, so the result counts local wall-clock seconds, like every stamp
// in the log.
int64_t LocalNowS() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<int64_t>(now) + local.tm_gmtoff + kEpochS;
}

// Copies the float's bytes into an integer, which avoids aliasing a float through an integer
// pointer.
uint32_t BitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Only 1 to 9 decimal digits pass, so the value stays below 10^9 and fits in 32 bits. Signs,
// spaces and empty text throw, naming the key.
uint32_t Number(const std::string& key, const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("rtc " + key + " needs a number, not \"" + text + "\"");
  return static_cast<uint32_t>(std::stoul(text));
}

// Leaves value unchanged when either character is missing or is not a digit.
bool TwoDigits(const std::string& text, size_t at, int& value) {
  if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
      !std::isdigit(static_cast<unsigned char>(text[at + 1])))
    return false;
  value = (text[at] - '0') * 10 + (text[at + 1] - '0');
  return true;
}

}  // namespace

// PROTOCOL and RECORDS are required, and options follow in any order. A repeated key overwrites
// its earlier value; for example, "lengths 100 channels=5 period=60" logs channels 1 and 3 every
// minute.
TRtcSetup ParseRtcSetup(const std::string& text) {
  std::istringstream in(text);
  std::string protocol, records, word;
  if (!(in >> protocol >> records))
    throw std::runtime_error("rtc needs: values|lengths|numbers RECORDS [KEY=VALUE ...]");
  TRtcSetup setup;
  if (protocol == "values") setup.protocol = TRtcSetup::TProtocol::Values;
  else if (protocol == "lengths") setup.protocol = TRtcSetup::TProtocol::Lengths;
  else if (protocol == "numbers") setup.protocol = TRtcSetup::TProtocol::Numbers;
  else throw std::runtime_error("rtc protocol must be values, lengths or numbers, not \"" + protocol + "\"");
  setup.records = Number("RECORDS", records);
  // A log the size of a large flash memory, and no larger.
  if (setup.records > kMaxRecords) throw std::runtime_error("rtc RECORDS must be at most " + std::to_string(kMaxRecords));
  // Default first record, kept unless a start option follows.
  setup.startS = SecondsOf({2026, 1, 5, 8, 0, 0});
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) throw std::runtime_error("rtc option \"" + word + "\" needs KEY=VALUE");
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "channels") {
      unsigned mask = 0;
      // sscanf alone would accept "1z" or "0x1". The character check rejects them, so only 1 to 4
      // plain hex digits pass.
      if (value.empty() || value.size() > 4 || std::sscanf(value.c_str(), "%x", &mask) != 1 || mask == 0 ||
          value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::runtime_error("rtc channels needs a hexadecimal channel mask 1 to FFFF");
      setup.channels = static_cast<uint16_t>(mask);
    } else if (key == "period") {
      setup.periodS = Number(key, value);
      if (setup.periodS == 0) throw std::runtime_error("rtc period must be at least 1 s");
    } else if (key == "start") {
      // yyyy-mm-ddThh:nn:ss
      TDate d{};
      if (value.size() != 19 || std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &d.year, &d.month, &d.day,
                                            &d.hour, &d.minute, &d.second) != 6 ||
          d.year < 2000 || d.year > 2099 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 ||
          d.hour > 23 || d.minute > 59 || d.second > 59)
        throw std::runtime_error("rtc start needs yyyy-mm-ddThh:nn:ss (2000 to 2099)");
      setup.startS = SecondsOf(d);
    } else if (key == "equal") {
      setup.equalEvery = Number(key, value);
    } else if (key == "back") {
      setup.backAt = Number(key, value);
    } else if (key == "nan") {
      setup.nanEvery = Number(key, value);
    } else if (key == "block-lines") {
      setup.blockLines = Number(key, value);
      if (setup.blockLines < 20 || setup.blockLines > 1049) throw std::runtime_error("rtc block-lines must be 20 to 1049");
    } else if (key == "bad-checksum") {
      setup.badChecksum = Number(key, value);
    } else if (key == "bad-stamp") {
      setup.badStamp = Number(key, value);
    } else {
      throw std::runtime_error("rtc option \"" + key + "\" is unknown");
    }
  }
  return setup;
}

// Builds at once, so every count and block is ready before the first command arrives.
TRtcLog::TRtcLog(const TRtcSetup& setup) : setup_(setup) { Build(); }

// For example, 0xFF000005 becomes ">FF000005\r", which is 10 characters plus the terminator.
std::string TRtcLog::Line(uint32_t value) const {
  char text[16];
  std::snprintf(text, sizeof text, ">%.8X\r", value);
  return text;
}

// Regenerates everything from setup_. Once cleared_ is set it leaves all vectors empty, so later
// counts report zero.
void TRtcLog::Build() {
  entries_.clear();
  blocks_.clear();
  blockLines_.clear();
  cursor_ = 0;
  if (cleared_) return;
  std::vector<int> channels;
  // Mask bit c is channel c+1; for example, 0x5 gives {1, 3}.
  for (int c = 0; c < 16; ++c)
    if (setup_.channels >> c & 1) channels.push_back(c + 1);
  const bool values = setup_.protocol == TRtcSetup::TProtocol::Values;
  uint32_t records = setup_.records;
  // The values count travels in 4 hex digits, so records are capped at 65535 divided by the
  // channel count; 3 channels allow at most 21845.
  if (values) records = std::min<uint32_t>(records, kMaxValues / static_cast<uint32_t>(channels.size()));
  // The records: a time stamp each, a value per channel.
  std::vector<int64_t> times;
  int64_t t = setup_.startS;
  for (uint32_t k = 0; k < records; ++k) {
    if (k > 0) {
      // The equal case is tested first, so it wins when both options hit the same record.
      if (setup_.equalEvery && k % setup_.equalEvery == 0) {
        // logged twice within one second
      } else if (setup_.backAt && k == setup_.backAt) {
        // With period 60 and back=10, record 10 moves back 60*5+1 = 301 s instead of forward 60.
        t -= static_cast<int64_t>(setup_.periodS) * (k / 2) + 1;  // the clock was set back
      } else {
        t += setup_.periodS;
      }
    }
    times.push_back(t);
    for (int c : channels) {
      // A sawtooth of 40 steps: channel 1 runs 21.00, 21.25 … 30.75, then starts again.
      float v = 20.0f + static_cast<float>(c) + 0.25f * static_cast<float>(k % 40);
      // Only the first channel in the mask gets NaN values, at records n-1, 2n-1 and so on; with
      // nan=10 these are records 9 and 19.
      if (!values && c == channels.front() && setup_.nanEvery && k % setup_.nanEvery == setup_.nanEvery - 1)
        v = std::nanf("");
      entries_.push_back({t, c, v});
    }
  }
  // Closes a block with a ">XXXXXXXX<" checksum line, which has no CR. The block is numbered from
  // 1 for badChecksum, and its line count includes the checksum line.
  auto finish = [&](std::string& lines, uint32_t checksum, uint32_t count) {
    const uint32_t block = static_cast<uint32_t>(blocks_.size()) + 1;
    if (block == setup_.badChecksum) checksum ^= 0x1;
    char last[16];
    std::snprintf(last, sizeof last, ">%.8X<", checksum);
    lines += last;
    blocks_.push_back(std::move(lines));
    blockLines_.push_back(count + 1);
  };
  // A time stamp that is no date: month 0.
  auto stampOf = [&](int64_t seconds, bool bad) {
    TDate d = DateOf(seconds);
    if (bad) d.month = 0;
    return Stamp(d);
  };
  if (values) {
    // Each value travels with its time stamp; the channel in bits 29-30.
    std::string lines;
    uint32_t checksum = 0, count = 0, inRead = 0;
    for (const auto& e : entries_) {
      // Only the first value of the read whose number equals badStamp gets the month-0 stamp.
      const bool bad = blocks_.size() + 1 == setup_.badStamp && inRead == 0;
      const uint32_t stamp = stampOf(e.seconds, bad);
      // The float pattern has 0x30000000 subtracted and bits 29-30 cleared, and then channel-1 is
      // placed there; channel 3, for example, adds 0x40000000.
      const uint32_t bits = ((BitsOf(e.value) - 0x30000000u) & 0x9FFFFFFFu) | static_cast<uint32_t>(e.channel - 1) << 29;
      lines += Line(stamp) + Line(bits);
      checksum ^= stamp ^ bits;
      count += 2;
      // A full read is 512 lines, and finish records 513 of them.
      if (++inRead == kValuesPerRead) {
        finish(lines, checksum, count);
        lines.clear();
        checksum = count = inRead = 0;
      }
    }
    // The last, partial read; with no entries there are no reads at all.
    if (inRead) finish(lines, checksum, count);
    return;
  }
  // Blocks of whole records, each opened by a header with the channel mask.
  const uint32_t perRecord = 1 + static_cast<uint32_t>(channels.size());
  // Leaves room for the header and the checksum line. The default 521 with 2 channels gives 519/3
  // = 173 records, and 1+173*3+1 is exactly 521 lines.
  const uint32_t recordsPerBlock = std::max<uint32_t>(1, (setup_.blockLines - 2) / perRecord);
  for (uint32_t first = 0; first < records; first += recordsPerBlock) {
    const bool badStamp = blocks_.size() + 1 == setup_.badStamp;
    std::string lines = Line(kHeader | setup_.channels);
    uint32_t checksum = kHeader | setup_.channels, count = 1;
    for (uint32_t k = first; k < std::min(records, first + recordsPerBlock); ++k) {
      const uint32_t stamp = stampOf(times[k], badStamp && k == first);
      lines += Line(stamp);
      checksum ^= stamp;
      ++count;
      for (size_t c = 0; c < channels.size(); ++c) {
        // Build pushed each record's channels in mask order, so record k's values start at
        // k*channels.size().
        const uint32_t bits = BitsOf(entries_[k * channels.size() + c].value);
        lines += Line(bits);
        checksum ^= bits;
        ++count;
      }
    }
    finish(lines, checksum, count);
  }
}

// The offset persists, so a clock that has been set keeps running from its set value.
int64_t TRtcLog::ClockSeconds() const { return LocalNowS() + clockOffsetS_; }

// For example, 2026-01-05 08:00:00 gives "05.01.26" for 7S and "08:00:00" for 8S; any other code
// gives nullopt.
std::optional<std::string> TRtcLog::ClockItem(const std::string& code) const {
  const TDate d = DateOf(ClockSeconds());
  char text[16];
  if (code == "7S") std::snprintf(text, sizeof text, "%.2d.%.2d.%.2d", d.day, d.month, d.year % 100);
  else if (code == "8S") std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", d.hour, d.minute, d.second);
  else return std::nullopt;
  return std::string(text);
}

bool TRtcLog::Answer(const std::string& command, const std::string& product, std::optional<std::string>& reply) {
  const bool values = setup_.protocol == TRtcSetup::TProtocol::Values;
  const bool numbers = setup_.protocol == TRtcSetup::TProtocol::Numbers;
  // Exactly 9 characters, padded with spaces or cut short.
  const std::string paddedProduct = (product + "         ").substr(0, 9);
  char text[32];
  // The values count of entries fits 4 hex digits because of the cap in Build. Asking for it
  // restarts sequential reading.
  if (command == "#992S") {
    if (!values) return reply = "?", true;
    cursor_ = 0;
    std::snprintf(text, sizeof text, ">%.4X", static_cast<unsigned>(entries_.size()));
    return reply = text, true;
  }
  if (command == "#994S" || (command == "#995Y" && numbers)) {
    if (values) return reply = "?", true;
    cursor_ = 0;
    std::snprintf(text, sizeof text, ">%.4X", static_cast<unsigned>(blocks_.size()));
    reply = text;
    // The validated form carries the product number after an inner CR.
    if (command == "#995Y") *reply += "\r " + paddedProduct;
    return true;
  }
  // One ">LLLL;" entry per block; a 521-line block is ">0209". In the "#995Z" form every entry
  // ends in ';' and the padded product follows.
  if (command == "#995S" || (command == "#995Z" && numbers)) {
    if (values) return reply = "?", true;
    std::string lengths;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      std::snprintf(text, sizeof text, ">%.4X", blockLines_[b]);
      lengths += text;
      // Each entry is six characters; the reply's CR ends the last one.
      if (b + 1 < blocks_.size() || command == "#995Z") lengths += ';';
    }
    if (command == "#995Z") lengths += " " + paddedProduct;
    return reply = lengths, true;
  }
  // Each block is sent once, in order; past the last one the reply is "?" until a count command
  // resets cursor_.
  if (command == "#993S") {
    if (cursor_ >= blocks_.size()) return reply = "?", true;
    return reply = blocks_[cursor_++], true;
  }
  // "#992Z" plus 4 hex digits selects a block numbered from 0, whereas badChecksum numbers blocks
  // from 1. The reply echoes that number after the product.
  if (numbers && command.size() == 9 && command.compare(0, 5, "#992Z") == 0) {
    unsigned block = 0;
    if (std::sscanf(command.c_str() + 5, "%4X", &block) != 1 || block >= blocks_.size()) return reply = "?", true;
    std::snprintf(text, sizeof text, " >%.4X", block);
    return reply = blocks_[block] + "\r " + paddedProduct + text, true;
  }
  if (command == "#991S") {
    // cleared_ never resets, so this and any later Build leave the log empty, and Entries returns
    // nothing.
    cleared_ = true;
    Build();
    return reply = "!1S", true;
  }
  // The clock: "#998Thh.nn.ss", "#997Tdd.mm.yy", "#999TNN" (ISO weekday).
  if (command.size() >= 5 && command.compare(0, 3, "#99") == 0 && command[4] == 'T' &&
      (command[3] == '7' || command[3] == '8' || command[3] == '9')) {
    const std::string arg = command.substr(5);
    // Starts from the current clock, so setting the time keeps the date and setting the date keeps
    // the time.
    TDate d = DateOf(ClockSeconds());
    int a = 0, b = 0, c = 0;
    const bool three = arg.size() == 8 && TwoDigits(arg, 0, a) && TwoDigits(arg, 3, b) && TwoDigits(arg, 6, c);
    if (command[3] == '8') {
      if (!three || a > 23 || b > 59 || c > 59) return reply = "?", true;
      d.hour = a, d.minute = b, d.second = c;
    } else if (command[3] == '7') {
      if (!three || b < 1 || b > 12 || a < 1 || a > 31) return reply = "?", true;
      d.day = a, d.month = b, d.year = 2000 + c;
      // A day past the month's end rolls over; 31.04 becomes 01.05, so the day no longer matches.
      if (DateOf(SecondsOf(d)).day != a) return reply = "?", true;  // no such day in that month
    } else {
      // The weekday is only stored; it does not move the clock.
      if (arg.size() != 2 || !TwoDigits(arg, 0, a) || a < 1 || a > 7) return reply = "?", true;
      weekday_ = static_cast<uint8_t>(a);
      return reply = "!9T", true;
    }
    // Kept as an offset from local time, so the clock runs on; the reply echoes "!8T" or "!7T".
    clockOffsetS_ = SecondsOf(d) - LocalNowS();
    return reply = "!" + command.substr(3, 2), true;
  }
  // Lets the caller hand the command to its other handlers.
  return false;
}

std::string RtcLogCsv(const TRtcLog& log) {
  std::vector<TRtcEntry> entries = log.Entries();
  // Stable, so records that share a second, or that repeat after the clock went back, keep the
  // order they were logged in.
  std::stable_sort(entries.begin(), entries.end(), [](const TRtcEntry& a, const TRtcEntry& b) {
    return a.channel != b.channel ? a.channel < b.channel : a.seconds < b.seconds;
  });
  std::string out = "time,channel,value\n";
  char line[96];
  for (const auto& e : entries) {
    const TDate d = DateOf(e.seconds);
    char value[32];
    if (std::isnan(e.value)) std::snprintf(value, sizeof value, "NaN");
    else std::snprintf(value, sizeof value, "%.7g", static_cast<double>(e.value));
    std::snprintf(line, sizeof line, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d,%d,%s\n", d.year, d.month, d.day, d.hour, d.minute,
                  d.second, e.channel, value);
    out += line;
  }
  return out;
}

// Copies the log while holding the instrument's mutex, so the caller reads a snapshot without
// holding it.
std::optional<TRtcLog> TInstrument::RtcLog() const {
  std::lock_guard lock(mutex_);
  if (!rtc_) return std::nullopt;
  return *rtc_;
}

void WriteRtcCsv(const TSimLine& line, const std::string& fileName) {
  // Each RtcLog call makes its own copy under the lock.
  if (line.Instruments().empty() || !line.Instruments().front()->RtcLog())
    throw std::runtime_error("--rtc-csv: the first instrument's profile has no rtc line");
  std::string error;
  if (!platform::WriteFileAtomic(fileName, RtcLogCsv(*line.Instruments().front()->RtcLog()), &error))
    throw std::runtime_error("--rtc-csv: cannot write " + fileName + ": " + error);
}

// Dereferences rtc_, so this expects LoadRtc to have created the log.
bool TInstrument::RtcAnswer(const std::string& command, std::optional<std::string>& reply) {
  // The clock's items are selected and read like any other.
  if (command == "#997S" || command == "#998S") {
    selectedItem_ = command.substr(3);
    reply = "!" + selectedItem_;
    return true;
  }
  if (command == "#99" && (selectedItem_ == "7S" || selectedItem_ == "8S")) {
    // The condition limits selectedItem_ to the two codes ClockItem answers, so the optional holds
    // a value.
    reply = ">" + *rtc_->ClockItem(selectedItem_);
    return true;
  }
  return rtc_->Answer(command, profile_.product, reply);
}

void TInstrument::LoadRtc() {
  // With no rtc line rtc_ stays empty; a malformed line throws the parser's runtime_error.
  if (!profile_.rtc.empty()) rtc_ = std::make_shared<TRtcLog>(ParseRtcSetup(profile_.rtc));
}

}  // namespace tarvio::sim
