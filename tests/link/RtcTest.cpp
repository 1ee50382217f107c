// RTC data: the block parser on crafted blocks, and the download, the
// clearing and the clock against the simulated data logger over a pty.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/AppInfo.h"
#include "link/RtcData.h"
#include "sim/RtcLog.h"
#include "SimFixture.h"

namespace tarvio::test {
namespace {

using link::TRtcParser;
using link::TRtcProtocol;
using link::TRtcResult;

constexpr double kDayS = 86400.0;

// Formats one value the way the logger sends it: '>' and eight upper-case hex digits, then CR, ten
// characters in all. For example, 0x1F becomes ">0000001F\r". The 16-byte buffer holds those ten
// characters and the terminating NUL.
std::string Line(uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, ">%.8X\r", v);
  return t;
}
// Returns the IEEE 754 bit pattern of a float through memcpy, without converting the value. For
// example, 1.5f gives 0x3FC00000.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
// A block of data values closed by its checksum line (the XOR of the
// values, or the one given).
std::string Block(const std::vector<uint32_t>& values, std::optional<uint32_t> checksum = std::nullopt) {
  std::string out;
  // The default checksum is the XOR of every value line. A block of {A, B} closes with A^B.
  uint32_t x = 0;
  for (uint32_t v : values) {
    out += Line(v);
    x ^= v;
  }
  char t[16];
  // The checksum line ends in '<' instead of CR, so it is also ten characters long and is counted
  // by Lines.
  std::snprintf(t, sizeof t, ">%.8X<", checksum.value_or(x));
  return out + t;
}
// Every line of a block is ten characters, so this counts the value lines plus the checksum line.
// A block of three values is 40 characters, which gives 4.
int32_t Lines(const std::string& block) { return static_cast<int32_t>(block.size() / 10); }
// Goes through the parser's own encoder, so the tests never depend on how a stamp's bits are laid
// out.
uint32_t Stamp(int y, int mo, int d, int h, int mi, int s) { return TRtcParser::EncodeTimeStamp(y, mo, d, h, mi, s); }
double Days(int y, int mo, int d, int h, int mi, int s) {
  double days = 0;
  // A stamp the parser rejects fails the calling test at this point, rather than silently
  // returning day 0.
  EXPECT_TRUE(TRtcParser::DecodeTimeStamp(Stamp(y, mo, d, h, mi, s), days));
  return days;
}
// Milliseconds between two day counts.
double Ms(double a, double b) { return std::round((b - a) * kDayS * 1000.0); }

// Each case decodes a stamp built from calendar fields. Only the valid flag is compared, so
// leap-year and month-length checks are covered without fixing the day values.
TEST(RtcParse, TimeStamps) {
  struct TCase {
    uint32_t value;
    bool valid;
    const char* what;
  } cases[] = {
      {Stamp(2026, 1, 5, 8, 0, 0), true, "an ordinary date"},
      {Stamp(2028, 2, 29, 23, 59, 59), true, "29 February of a leap year"},
      {Stamp(2027, 2, 29, 0, 0, 0), false, "29 February of another year"},
      {Stamp(2026, 4, 31, 0, 0, 0), false, "31 April"},
      {Stamp(2026, 0, 10, 0, 0, 0), false, "month 0"},
      {Stamp(2026, 3, 0, 0, 0, 0), false, "day 0"},
      {Stamp(2000, 1, 1, 0, 0, 0), true, "the first day"},
  };
  for (const auto& c : cases) {
    double days = 0;
    EXPECT_EQ(TRtcParser::DecodeTimeStamp(c.value, days), c.valid) << c.what;
  }
  // 2026-01-05 is day 46027 from 1899-12-30.
  EXPECT_DOUBLE_EQ(Days(2026, 1, 5, 12, 0, 0), 46027.5);
}

// The block-lengths protocol: a header lists the channels of the records
// after it.
TEST(RtcParse, HeaderAnnouncesChannelsOfTheRecords) {
  TRtcResult r;
  // Built with no unique time stamps and an all-zero table of previous download ends.
  TRtcParser p(TRtcProtocol::BlockLengths, false, {});
  const uint32_t t1 = Stamp(2026, 1, 5, 8, 0, 0), t2 = Stamp(2026, 1, 5, 8, 0, 2);
  // The low bits of a header act as a channel mask. Header 0xFF000005 (binary 101) makes each
  // record a stamp followed by values for channels 1 and 3, in that order. The later header
  // 0xFF000002 switches the records after it to channel 2 alone.
  const std::string block = Block({0xFF000005, t1, Bits(1.5f), Bits(3.5f), t2, Bits(2.5f), Bits(4.5f),
                                   0xFF000002, t2 + 1, Bits(7.0f)});
  EXPECT_TRUE(p.ParseBlock(block, Lines(block), r));
  // Finish runs after the last block and before any sample is checked.
  p.Finish(r);
  ASSERT_EQ(r.channels[0].samples.size(), 2u);
  EXPECT_EQ(r.channels[0].samples[1].value, 2.5f);
  ASSERT_EQ(r.channels[2].samples.size(), 2u);
  EXPECT_EQ(r.channels[2].samples[0].value, 3.5f);
  ASSERT_EQ(r.channels[1].samples.size(), 1u);
  EXPECT_EQ(r.channels[1].samples[0].value, 7.0f);
  // t2 + 1 is one second after t2, so channel 2's sample comes 1000 ms after channel 1's second
  // sample.
  EXPECT_EQ(Ms(r.channels[0].samples[1].time, r.channels[1].samples[0].time), 1000);
  EXPECT_TRUE(r.badBlocks.empty());
}

TEST(RtcParse, ValueCountProtocolCarriesTheChannelInTheValue) {
  TRtcResult r;
  TRtcParser p(TRtcProtocol::ValueCount, false, {});
  // Reverses the channel packing for the parser to undo: subtract 0x30000000 from the float bits,
  // clear bits 29 and 30, and put channel − 1 there. For example, -3.5f is 0xC0600000; subtracting
  // gives 0x90600000; channel 4 adds 3 << 29 = 0x60000000, so the result is 0xF0600000.
  auto encode = [](float f, int channel) {
    return ((Bits(f) - 0x30000000u) & 0x9FFFFFFFu) | static_cast<uint32_t>(channel - 1) << 29;
  };
  const uint32_t t = Stamp(2026, 6, 1, 0, 0, 0);
  // Each record is a stamp followed by one encoded value, with no header. Channels 1 and 4 share
  // stamp t without clashing, because equal stamps are only repaired within a channel.
  const std::string block = Block({t, encode(21.25f, 1), t, encode(-3.5f, 4), t + 1, encode(1000.0f, 2)});
  EXPECT_TRUE(p.ParseBlock(block, Lines(block), r));
  ASSERT_EQ(r.channels[0].samples.size(), 1u);
  EXPECT_EQ(r.channels[0].samples[0].value, 21.25f);
  ASSERT_EQ(r.channels[3].samples.size(), 1u);
  EXPECT_EQ(r.channels[3].samples[0].value, -3.5f);
  ASSERT_EQ(r.channels[1].samples.size(), 1u);
  EXPECT_EQ(r.channels[1].samples[0].value, 1000.0f);
}

// Equal seconds, clocks set back, NaN values, the previous download.
TEST(RtcParse, RepairsAndSorting) {
  const uint32_t t = Stamp(2026, 1, 5, 8, 0, 0);
  {
    SCOPED_TRACE("three samples in one second, unique time stamps off: t, t + 125 ms, t + 250 ms");
    TRtcResult r;
    TRtcParser p(TRtcProtocol::BlockLengths, false, {});
    // Three samples share second t. With unique stamps off they are stepped 125 ms apart (t, t +
    // 125 ms, t + 250 ms), and the sample at t + 1 keeps its full second.
    const std::string b = Block({0xFF000001, t, Bits(1), t, Bits(2), t, Bits(3), t + 1, Bits(4)});
    p.ParseBlock(b, Lines(b), r);
    p.Finish(r);
    const auto& s = r.channels[0].samples;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(Ms(s[0].time, s[1].time), 125);
    EXPECT_EQ(Ms(s[0].time, s[2].time), 250);
    EXPECT_EQ(Ms(s[0].time, s[3].time), 1000);
    EXPECT_FALSE(r.channels[0].unsorted);
  }
  {
    SCOPED_TRACE("unique time stamps on: a second's samples spread evenly over it");
    TRtcResult r;
    TRtcParser p(TRtcProtocol::BlockLengths, true, {});
    // Four samples fall in second t + 1, so each gets a quarter of a second. The sample at t
    // stands alone in its second, and the next sample lies 250 ms after it.
    const std::string b =
        Block({0xFF000001, t, Bits(1), t + 1, Bits(2), t + 1, Bits(3), t + 1, Bits(4), t + 1, Bits(5), t + 2, Bits(6)});
    p.ParseBlock(b, Lines(b), r);
    p.Finish(r);
    const auto& s = r.channels[0].samples;
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(Ms(s[1].time, s[2].time), 250);
    EXPECT_EQ(Ms(s[1].time, s[4].time), 750);
    EXPECT_EQ(Ms(s[0].time, s[1].time), 250);  // the last of its second
    EXPECT_TRUE(r.warnings.empty());
  }
  {
    SCOPED_TRACE("unique time stamps on, one second only: the spread fails the download");
    TRtcResult r;
    // complete is set as a finished download would set it, so the failed Success() below comes
    // from the spread's error.
    r.complete = true;
    TRtcParser p(TRtcProtocol::BlockLengths, true, {});
    const std::string b = Block({0xFF000001, t, Bits(1), t, Bits(2)});
    p.ParseBlock(b, Lines(b), r);
    p.Finish(r);
    EXPECT_FALSE(r.Success());
    EXPECT_EQ(r.error, "Equal time stamps of channel 1 could not be spread");
    ASSERT_EQ(r.channels[0].samples.size(), 2u);  // still in time order, 125 ms apart
    EXPECT_EQ(Ms(r.channels[0].samples[0].time, r.channels[0].samples[1].time), 125);
  }
  {
    SCOPED_TRACE("a clock set back: sorted, equal times keep their order");
    TRtcResult r;
    TRtcParser p(TRtcProtocol::BlockLengths, false, {});
    // Samples arrive stamped 10, 20, 5 and 15 seconds after t. Parsing only flags the channel as
    // unsorted; after Finish, the values read in time order are 3, 1, 4, 2.
    const std::string b = Block({0xFF000001, t + 10, Bits(1), t + 20, Bits(2), t + 5, Bits(3), t + 15, Bits(4)});
    p.ParseBlock(b, Lines(b), r);
    EXPECT_TRUE(r.channels[0].unsorted);
    p.Finish(r);
    std::vector<float> order;
    for (const auto& s : r.channels[0].samples) order.push_back(s.value);
    EXPECT_EQ(order, (std::vector<float>{3, 1, 4, 2}));
  }
  {
    SCOPED_TRACE("a NaN value gets status 18");
    TRtcResult r;
    TRtcParser p(TRtcProtocol::BlockLengths, false, {});
    // 0x7FC00000 is the bit pattern of a quiet NaN. The sample is kept with a NaN status, and the
    // next sample stays valid.
    const std::string b = Block({0xFF000001, t, 0x7FC00000, t + 1, Bits(2)});
    p.ParseBlock(b, Lines(b), r);
    EXPECT_EQ(r.channels[0].samples[0].status, link::kRtcStatusNaN);
    EXPECT_EQ(r.channels[0].samples[1].status, link::kRtcStatusValid);
  }
  {
    SCOPED_TRACE("the first sample in the second the last cleared download ended in");
    std::array<double, link::kRtcChannels> last{};
    double t0 = 0;
    TRtcParser::DecodeTimeStamp(t, t0);
    // The previous download's last time for channel 1 lies one repair step after t0. A new sample
    // stamped t must land after that time, not on it; here it is 250 ms after t0.
    last[0] = t0 + link::kRtcRepairStepDays;  // itself repaired
    TRtcResult r;
    TRtcParser p(TRtcProtocol::BlockLengths, false, last);
    const std::string b = Block({0xFF000001, t, Bits(1)});
    p.ParseBlock(b, Lines(b), r);
    EXPECT_EQ(Ms(t0, r.channels[0].samples[0].time), 250);
  }
}

// Bad blocks: a wrong checksum keeps the block; a block of the wrong form
// goes as a whole (the download ends there: RtcDownloadTest).
TEST(RtcParse, BadBlocks) {
  const uint32_t t = Stamp(2026, 1, 5, 8, 0, 0);
  // The good block holds two samples of channel 1. The loop parses good, bad, good, so the bad
  // block is always block 2, and the sample count is 4, or 5 when the bad block's one sample is
  // kept.
  const std::string good = Block({0xFF000001, t, Bits(1), t + 1, Bits(2)});
  struct TCase {
    const char* what;
    std::string block;
    bool kept;
    const char* reason;
  } cases[] = {
      {"checksum line wrong", Block({0xFF000001, t + 5, Bits(9)}, 0x1234), true, "Checksum error; returned: 00001234"},
      {"not hexadecimal", Block({0xFF000001, t + 5, Bits(9)}).replace(11, 1, "G"), false,
       "Invalid value in RTC block (>G"},
      {"line without its CR", Block({0xFF000001, t + 5, Bits(9)}).replace(19, 1, " "), false,
       "Invalid value in RTC block"},
      {"impossible date", Block({0xFF000001, Stamp(2026, 2, 30, 0, 0, 0), Bits(9)}), false,
       "Invalid time-stamp in RTC block"},
      {"header without channels", Block({0xFF000000, t + 5, Bits(9)}), false, "Invalid header format"},
      {"checksum line without '<'", Block({0xFF000001, t + 5, Bits(9)}).replace(39, 1, "\r"), false,
       "Invalid checksum value in RTC block"},
      {"cut short", Block({0xFF000001, t + 5, Bits(9)}).substr(0, 25), false, "Invalid value in RTC block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TRtcResult r;
    TRtcParser p(TRtcProtocol::BlockLengths, false, {});
    EXPECT_TRUE(p.ParseBlock(good, Lines(good), r));
    // The cut block is 25 characters long, which Lines would count as 2. It is given as 4 lines,
    // so the parser runs out of text partway through a line.
    const int32_t lines = c.what == std::string("cut short") ? 4 : Lines(c.block);
    EXPECT_EQ(p.ParseBlock(c.block, lines, r), c.kept);
    EXPECT_TRUE(p.ParseBlock(good, Lines(good), r)) << "the block after a bad one";
    ASSERT_EQ(r.badBlocks.size(), 1u);
    EXPECT_EQ(r.badBlocks[0].block, 2);
    EXPECT_EQ(r.badBlocks[0].kept, c.kept);
    EXPECT_NE(r.badBlocks[0].reason.find(c.reason), std::string::npos) << r.badBlocks[0].reason;
    EXPECT_EQ(r.channels[0].samples.size(), c.kept ? 5u : 4u);
    // Only a block that is kept adds to checksumErrors. A block that is dropped is only listed in
    // badBlocks.
    EXPECT_EQ(r.checksumErrors, c.kept ? 1 : 0);
  }
  // The first block of a download opens with a header; later blocks may go
  // on with the records of the last one.
  TRtcResult r;
  TRtcParser p(TRtcProtocol::BlockLengths, false, {});
  const std::string headless = Block({t + 5, Bits(9)});
  // A headless first block has no channel layout to go by, so it is dropped.
  EXPECT_FALSE(p.ParseBlock(headless, Lines(headless), r));
  ASSERT_EQ(r.badBlocks.size(), 1u);
  EXPECT_NE(r.badBlocks[0].reason.find("Invalid header format in RTC block (>"), std::string::npos);
  EXPECT_TRUE(p.ParseBlock(good, Lines(good), r));
  // After the good block's header has set channel 1, the same headless block is read as more
  // records of that layout: 2 samples plus 1 gives 3.
  EXPECT_TRUE(p.ParseBlock(headless, Lines(headless), r));
  EXPECT_EQ(r.channels[0].samples.size(), 3u);
}

// ---------------------------------------------------------------------------
// Against the simulated data logger.

sim::TProfile Logger(const std::string& rtc) {
  // The rtc argument is passed as the profile's rtc line. It sets the simulated log's protocol,
  // size and options for each test.
  return sim::ParseProfile("identification = QX50  LOG20  V2.10\nproduct = 502100210\nvalidated = 1 2 3\n"
                           "item 1Z = 35600\nturbo = 3\nrestart-ms = 10\nrtc = " + rtc + "\n",
                           "logger.prof");
}

// Tests change the application's global communication flags. TearDown puts back the value that
// flags_ captured when the fixture was built, so later tests start from the same settings.
class RtcDownloadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    core::App().ChangeSettings([this](core::TSettings& s) { s.CommunicationFlags = flags_; });
  }
  // A fresh line and connection.
  void Renew() {
    // Disconnects first, so the connection is not left on the line that is about to be destroyed.
    comm.Disconnect();
    line = std::make_unique<sim::TSimLine>();
  }
  void Start(const std::string& rtc, bool pace = false, uint32_t rate = 9600) {
    line->AddInstrument(Logger(rtc), 1);
    // pace is passed to the simulator as the first line option; the slow-line test turns it on.
    ASSERT_EQ(line->Start({pace, "", ""}), 0);
    ASSERT_EQ(comm.Connect(line->Path(), rate, false, 0, 1, link::TDeviceMode::Standard), 0) << comm.LastError();
    // Reads the basic data before any download, as a connected session would.
    comm.InitBasicData();
  }
  // Returns a copy of the first instrument's RTC log, taken at the time of the call.
  sim::TRtcLog Log() const { return *line->Instruments().front()->RtcLog(); }
  // The instrument's entries by channel, in the order of the download's
  // result (by time, equal times in the order logged), as seconds.
  void ExpectMatchesLog(const TRtcResult& r, const std::vector<sim::TRtcEntry>& entries) {
    for (int ch = 1; ch <= link::kRtcChannels; ++ch) {
      std::vector<sim::TRtcEntry> expected;
      for (const auto& e : entries)
        if (e.channel == ch) expected.push_back(e);
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
      const auto& got = r.channels[static_cast<size_t>(ch - 1)].samples;
      ASSERT_EQ(got.size(), expected.size()) << "channel " << ch;
      for (size_t i = 0; i < got.size(); ++i) {
        // Turns days back into whole seconds. floor removes any sub-second repair offset, so t +
        // 125 ms compares as t. The 1e-6 keeps a value such as 46027.99999999 s from dropping a
        // second.
        EXPECT_EQ(static_cast<int64_t>(std::floor(got[i].time * kDayS + 1e-6)), expected[i].seconds)
            << "channel " << ch << " sample " << i;
        // NaN never compares equal, so a logged NaN is matched by isnan instead.
        if (std::isnan(expected[i].value)) EXPECT_TRUE(std::isnan(got[i].value));
        else EXPECT_EQ(got[i].value, expected[i].value) << "channel " << ch << " sample " << i;
      }
    }
  }
  // Options that never restart the instrument on failure; clearing after the read is chosen by the
  // caller.
  link::TRtcOptions NoRestart(bool clear = false) {
    link::TRtcOptions o;
    o.clearAfterRead = clear;
    o.restartOnFailure = false;
    return o;
  }

  TLogCapture log;
  std::unique_ptr<sim::TSimLine> line = std::make_unique<sim::TSimLine>();
  link::TQXComm comm;
  const uint32_t flags_ = core::App().Settings()->CommunicationFlags;
};

TEST_F(RtcDownloadTest, EachProtocolDeliversTheLog) {
  for (const char* protocol : {"values", "lengths", "numbers"}) {
    SCOPED_TRACE(protocol);
    Renew();
    // Sets the validated and turbo flags for this pass; TearDown restores them.
    core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags |= core::CommFlag::Validated | core::CommFlag::TurboMenu; });
    Start(std::string(protocol) + " 700 channels=B period=2 equal=9 back=300 nan=13");
    link::TRtcDownload rtc(comm);
    std::vector<int32_t> steps;
    const auto r = rtc.Read(NoRestart(), [&](int32_t done, int32_t) {
      steps.push_back(done);
      return true;
    });
    EXPECT_TRUE(r.Success()) << r.error;
    EXPECT_EQ(link::RtcProtocolName(r.protocol),
              std::string(protocol) == "values" ? "value count"
                                                : std::string(protocol) == "lengths" ? "block lengths" : "block numbers");
    EXPECT_TRUE(r.badBlocks.empty());
    // The progress callback runs once per block read.
    EXPECT_EQ(static_cast<int32_t>(steps.size()), r.blocks);
    EXPECT_TRUE(r.channels[0].unsorted);
    ExpectMatchesLog(r, Log().Entries());
    comm.Disconnect();
  }
}

TEST_F(RtcDownloadTest, BadChecksumBlockIsKeptAndTheLogNotCleared) {
  Start("lengths 500 channels=3 bad-checksum=2");
  link::TRtcDownload rtc(comm);
  // Clearing is requested, but a block with a checksum error leaves the log uncleared, and no
  // "#991S" request goes out.
  const auto r = rtc.Read(NoRestart(true));
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.checksumErrors, 1);
  ASSERT_EQ(r.badBlocks.size(), 1u);
  EXPECT_EQ(r.badBlocks[0].block, 2);
  EXPECT_TRUE(r.badBlocks[0].kept);
  ExpectMatchesLog(r, Log().Entries());
  EXPECT_FALSE(r.cleared);
  EXPECT_FALSE(Log().Cleared());
  EXPECT_EQ(line->CountRequests("#991S"), 0u);
}

TEST_F(RtcDownloadTest, BadStampBlockEndsTheDownloadAndTheLogStays) {
  for (const char* protocol : {"values 900", "lengths 900"}) {
    SCOPED_TRACE(protocol);
    Renew();
    Start(std::string(protocol) + " channels=3 bad-stamp=2");
    link::TRtcDownload rtc(comm);
    const auto r = rtc.Read(NoRestart(true));
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.Success());
    EXPECT_EQ(r.blocksRead, 1);
    ASSERT_EQ(r.badBlocks.size(), 1u);
    EXPECT_EQ(r.badBlocks[0].block, 2);
    EXPECT_FALSE(r.badBlocks[0].kept);
    EXPECT_NE(r.badBlocks[0].reason.find("Invalid time-stamp in RTC block"), std::string::npos);
    EXPECT_EQ(r.error, r.badBlocks[0].reason);
    // What came before the bad block, nothing after it.
    const size_t perBlock = std::string(protocol).rfind("values", 0) == 0 ? 256 : (521 - 2) / 3 * 2;
    std::vector<sim::TRtcEntry> expected(Log().Entries());
    expected.resize(perBlock);
    ExpectMatchesLog(r, expected);
    EXPECT_FALSE(r.cleared);
    EXPECT_FALSE(Log().Cleared());
    comm.Disconnect();
  }
}

TEST_F(RtcDownloadTest, DownloadCutMidwayKeepsTheBlocksBefore) {
  Start("lengths 800 channels=1");
  link::TRtcDownload rtc(comm);
  link::TRtcOptions options = NoRestart(true);
  // Restart is on here, unlike the other tests, so one restart command is expected after the
  // failure.
  options.restartOnFailure = true;
  const auto r = rtc.Read(options, [&](int32_t done, int32_t) {
    // The third block comes back cut in half.
    if (done == 2) line->Faults().Add({sim::TFaultKind::Short, 0, "#993S", 1});
    return true;
  });
  EXPECT_FALSE(r.Success());
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.blocksRead, 2);
  ASSERT_EQ(r.badBlocks.size(), 1u);
  EXPECT_EQ(r.badBlocks[0].block, 3);
  EXPECT_FALSE(r.error.empty());
  // Each complete block carries (521 − 2) / 2 = 259 samples of the single channel, so two blocks
  // give 518.
  EXPECT_EQ(r.channels[0].samples.size(), 2u * ((521 - 2) / 2));
  // Never cleared, and restarted so it leaves the transfer state.
  EXPECT_FALSE(Log().Cleared());
  EXPECT_EQ(line->CountRequests("~99S"), 1u);
  // Each block asked for once: a repeated "#993S" would take the next block.
  EXPECT_EQ(line->CountRequests("#993S"), 3u);
}

// A validated block whose reply names another product raises in the link:
// the download ends there, with the blocks before it kept.
TEST_F(RtcDownloadTest, BlockOfAnotherProductEndsTheDownload) {
  core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags |= core::CommFlag::Validated; });
  Start("numbers 600 channels=1");
  link::TRtcDownload rtc(comm);
  const auto r = rtc.Read(NoRestart(), [&](int32_t done, int32_t) {
    // Changing the expected product number after block 1 makes the validation of block 2 fail. The
    // test then checks that turbo has been switched off again.
    if (done == 1) comm.LentModel().productNumber = "999999999";
    return true;
  });
  EXPECT_EQ(r.protocol, TRtcProtocol::BlockNumbers);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.blocksRead, 1);
  ASSERT_EQ(r.badBlocks.size(), 1u);
  EXPECT_EQ(r.badBlocks[0].block, 2);
  EXPECT_NE(r.error.find("validation failed"), std::string::npos) << r.error;
  EXPECT_EQ(r.channels[0].samples.size(), (521u - 2) / 2);
  EXPECT_FALSE(comm.TurboOn());
}

TEST_F(RtcDownloadTest, CancelStopsWithoutClearing) {
  Start("values 1000 channels=1");
  link::TRtcDownload rtc(comm);
  // The callback's false return is what cancels the read. Clearing is requested, but it must not
  // happen.
  const auto r = rtc.Read(NoRestart(true), [](int32_t done, int32_t) { return done < 512; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.error, "User break");
  EXPECT_FALSE(Log().Cleared());
}

TEST_F(RtcDownloadTest, BlockLongerThanTheLimitIsRefused) {
  // Blocks of 522 lines, one more than the 521 the other tests fill a block with. The error shows
  // the length in hex: 0x20A = 522.
  Start("lengths 300 channels=1 block-lines=522");
  link::TRtcDownload rtc(comm);
  const auto r = rtc.Read(NoRestart());
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.error, "Invalid length of block 1. (>020A)");
  EXPECT_EQ(r.SampleCount(), 0u);
}

// A slow line: 100 values at 4800 Bd take 4.2 s, longer than a
// transaction's default deadline; the block time-out allows for it.
TEST_F(RtcDownloadTest, SlowLineGetsTheTimeOfItsBlocks) {
  Start("values 50 channels=3", true, 4800);
  link::TRtcDownload rtc(comm);
  // 201 lines of ten characters is 2010 characters. At 4800 Bd, with ten bits a character, that is
  // 480 characters a second, or about 4.19 s.
  EXPECT_GT(rtc.BlockTimeoutMs(201), 4200u);
  const auto r = rtc.Read(NoRestart());
  EXPECT_TRUE(r.Success()) << r.error;
  EXPECT_EQ(r.SampleCount(), 100u);
}

TEST_F(RtcDownloadTest, ClearAfterReadEmptiesTheLog) {
  Start("lengths 50 channels=1");
  link::TRtcDownload rtc(comm);
  const auto r = rtc.Read(NoRestart(true));
  EXPECT_TRUE(r.Success());
  EXPECT_TRUE(r.cleared);
  EXPECT_TRUE(Log().Cleared());
  // After clearing, a second read still succeeds and finds no samples.
  const auto again = rtc.Read(NoRestart());
  EXPECT_TRUE(again.Success());
  EXPECT_EQ(again.SampleCount(), 0u);
}

TEST_F(RtcDownloadTest, NoFlashIsAClearFailure) {
  line->AddInstrument(DemoProfile(), 1);
  ASSERT_EQ(line->Start({}), 0);
  // Attaches without reading basic data, on an instrument that has no RTC log. The data count
  // query fails, so no protocol is chosen.
  ASSERT_EQ(comm.AttachPort(line->Path(), 9600, 1), 0);
  link::TRtcDownload rtc(comm);
  const auto r = rtc.Read(NoRestart());
  EXPECT_EQ(r.protocol, TRtcProtocol::None);
  EXPECT_EQ(r.error, "Error reading RTC data count. There is probably no flash in the device.");
}

TEST_F(RtcDownloadTest, ClockReadAndSet) {
  Start("lengths 1");
  link::TRtcDownload rtc(comm);
  // The simulator derives the weekday from the date that was set, and 1 is expected for this
  // Monday.
  const double set = Days(2031, 7, 14, 13, 45, 30);  // a Monday
  ASSERT_TRUE(rtc.SetClock(set));
  EXPECT_EQ(Log().Weekday(), 1);
  const double read = rtc.ReadClock();
  // Allows 2 s for the time between setting the clock and reading it back.
  EXPECT_NEAR((read - set) * kDayS, 0, 2.0);
  EXPECT_TRUE(rtc.SetClock(set, true, false, false));
  // A reply the clock cannot be read from.
  line->Faults().Add({sim::TFaultKind::Question, 0, "#99", 0});
  EXPECT_EQ(rtc.ReadClock(), 0);
  EXPECT_EQ(log.Count("Error reading RTC date and time"), 1u);
}

}  // namespace
}  // namespace tarvio::test
