// The simulated instrument: profiles, fault specifications, multi-drop
// lines and paced timing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "link/QXComm.h"
#include "sim/SimLine.h"
#include "Timing.h"

namespace tarvio::test {
namespace {

using sim::ParseProfile;

// Loads every file in the shipped profiles folder. The count guards against an empty folder, which
// would otherwise pass with nothing tested.
TEST(SimProfile, ShippedProfilesLoad) {
  size_t n = 0;
  for (const auto& f : std::filesystem::directory_iterator(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles")) {
    SCOPED_TRACE(f.path().string());
    EXPECT_NO_THROW(sim::LoadProfile(f.path().string()));
    ++n;
  }
  EXPECT_GT(n, 0u);
}

TEST(SimProfile, GarbageIsReportedWithFileAndLine) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"identification = X\nfoo\n", "p.prof:2: expected \"key = value\""},
      {"identification = X\n\nparam 1G = 0001\n", "p.prof:3: param needs a hexadecimal index"},
      {"identification = X\nparam 01 = 12345\n", "p.prof:2: param value must be 1 to 4 hexadecimal digits"},
      {"identification = X\naddress = 99\n", "p.prof:2: address must be a number 0 to 98"},
      {"identification = X\nproduct = 123\n", "p.prof:2: product number must have 9 characters"},
      {"identification = " + std::string(27, 'x') + "\n", "p.prof:1: identification longer than 26"},
      {"identification = X\ncolour = red\n", "p.prof:2: unknown setting \"colour\""},
      {"name = x\n", "p.prof:0: the profile gives no identification"},
      {"identification = X\nuser-menu = 4\n", "p.prof:2: user-menu needs: LEVEL (0..3) or off"},
      {"identification = X\naccess-guard = -1\n", "p.prof:2: access-guard needs: SECONDS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseProfile(c.text, "p.prof");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // rfind(text, 0) only finds the text at position 0, so a result of 0 means the message
      // starts with the expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  // A profile file that cannot be read is also reported with an exception rather than an empty
  // profile.
  EXPECT_THROW(sim::LoadProfile("/nonexistent/x.prof"), std::runtime_error);
}

TEST(SimFaults, SpecificationsParseOrFailClearly) {
  // Trace: "*2" makes the first two ~99I requests meet silence, and the third gets the 250 ms
  // delay. "#991X" matches gap@#99, whose gap has no time given and comes back as 300 ms. Once all
  // of these are used, Next returns nothing.
  auto plan = sim::TFaultPlan::Parse("silence@~99I*2,delay=250,gap@#99");
  auto f = plan.Next("~99I");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, sim::TFaultKind::Silence);
  EXPECT_EQ(plan.Next("~99I")->kind, sim::TFaultKind::Silence);
  f = plan.Next("~99I");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, sim::TFaultKind::Delay);
  EXPECT_EQ(f->ms, 250u);
  f = plan.Next("#991X");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, sim::TFaultKind::Gap);
  EXPECT_EQ(f->ms, 300u);
  EXPECT_FALSE(plan.Next("~99I"));
  // Each malformed specification must throw: an unknown kind, a non-numeric time, an empty target,
  // a bad random seed, a rejected random ratio and a non-numeric repeat count.
  for (const char* bad : {"explode", "delay=abc", "silence@", "random=x", "random=1/200", "short*x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim::TFaultPlan::Parse(bad), std::runtime_error);
  }
  // Random faults repeat with the seed.
  auto a = sim::TFaultPlan::Parse("random=42/50"), b = sim::TFaultPlan::Parse("random=42/50");
  // Two plans built from the same seed must agree call by call, both on whether a fault comes and
  // on its kind.
  for (int i = 0; i < 50; ++i) {
    const auto x = a.Next("~99I"), y = b.Next("~99I");
    ASSERT_EQ(bool(x), bool(y));
    if (x) {
      EXPECT_EQ(x->kind, y->kind);
    }
  }
}

// An instrument at address 4 answers from its profile. The identification is padded to 26
// characters ("QX TEST" plus 19 spaces), and parameter 0A comes back in upper case. Plain #99 gets
// "?" until "#991X" selects item 1X. The reply line overrides ~99d1, and unknown parameters, items
// and commands get "?".
TEST(SimInstrument, AnswersFromItsProfile) {
  sim::TInstrument inst(ParseProfile("identification = QX TEST\nproduct = 123456789\nparam 0A = 00ff\n"
                                     "item 1X = 12.5\nreply ~99d1 = !\n",
                                     "t.prof"),
                        4);
  struct {
    std::string command;
    std::string reply;
  } cases[] = {{"~99I", ">QX TEST" + std::string(19, ' ')},
               {"~99V", ">123456789"},
               {"~99a0A", ">00FF"},
               {"~99a0B", "?"},
               {"#99", "?"},
               {"#991X", "!1X"},
               {"#99", ">12.5"},
               {"#992X", "?"},
               {"~99d1", "!"},
               {"~99Z", "?"}};
  for (const auto& c : cases) EXPECT_EQ(inst.Respond(c.command).value_or("<none>"), c.reply) << c.command;
}

// Two instruments share one line at addresses 3 and 4. Each program sends "~99I" and TQXComm puts
// in the address given to AttachPort. Universal address 99 is answered only by FIRST, so the
// replies do not collide.
TEST(SimLine, MultiDropAndUniversalAddress) {
  sim::TSimLine line;
  line.AddInstrument(ParseProfile("identification = FIRST\n", "a"), 3);
  line.AddInstrument(ParseProfile("identification = SECOND\n", "b"), 4);
  ASSERT_EQ(line.Start({}), 0);
  struct {
    uint8_t address;
    std::string reply;
  } cases[] = {{3, ">FIRST"}, {4, ">SECOND"}, {99, ">FIRST"}};
  for (const auto& c : cases) {
    link::TQXComm comm;
    ASSERT_EQ(comm.AttachPort(line.Path(), 9600, c.address), 0);
    std::string text = "~99I";
    EXPECT_EQ(comm.Transact(text, 28), 0);
    EXPECT_EQ(text, c.reply);
  }
  // Nobody listens at address 5, so a single attempt with NoRetry must end with 0x20003 instead of
  // 0.
  link::TQXComm nobody;
  ASSERT_EQ(nobody.AttachPort(line.Path(), 9600, 5), 0);
  std::string text = "~99I";
  EXPECT_EQ(nobody.Transact(text, 28, link::cf::NoRetry), 0x20003);
}

TEST(SimLine, PacingFollowsTheRateTheProgramSet) {
  sim::TSimLine line;
  line.AddInstrument(ParseProfile("identification = PACED\n", "p"), 1);
  ASSERT_EQ(line.Start({true, "", ""}), 0);
  struct {
    uint32_t rate;
    uint8_t stopBits;
  } cases[] = {{9600, 0}, {4800, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    link::TQXComm comm;
    ASSERT_EQ(comm.AttachPort(line.Path(), c.rate, 1, link::TDeviceMode::Standard, c.stopBits), 0);
    // Data output kind 2 removes the send pause, so the measured time is the wire time alone.
    comm.SetDataOutputKind(2);  // no send pause
    // Bits per byte are 10, or 11 with two stop bits. At 9600 a byte takes about 1.04 ms, so 33
    // bytes take about 34.4 ms. At 4800 with two stop bits a byte takes about 2.29 ms and 33 bytes
    // about 75.6 ms.
    const double byteMs = (c.stopBits == 2 ? 11.0 : 10.0) * 1000.0 / c.rate;
    // 5 bytes out, 28 back.
    const double wireMs = 33 * byteMs;
    // Each timed run must take at least the wire time. The value that QuickestOf returns must stay
    // within 100 ms of it.
    const double ms = QuickestOf(3, wireMs + 100, [&] {
      line.ClearTranscript();
      std::string text = "~99I";
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(comm.Transact(text, 28), 0);
      const double taken = ElapsedMs(start);
      EXPECT_GE(taken, wireMs);
      const auto t = line.Transcript();
      EXPECT_EQ(t.size(), 2u);
      if (t.size() == 2) {
        // The reply starts once the request has crossed the line.
        EXPECT_GE((t[1].time - t[0].time) * 1000, 5 * byteMs - 0.5);
        // The line records the rate the program set, which shows that pacing follows 4800 as well
        // as 9600.
        EXPECT_EQ(t[0].rate, c.rate);
      }
      return taken;
    });
    EXPECT_LE(ms, wireMs + 100);
  }
}

TEST(SimLine, TranscriptFileShowsTheWire) {
  // The process id in the name keeps test runs that happen at the same time from sharing a
  // transcript file.
  const std::string file = "/tmp/tarvio-sim-transcript-" + std::to_string(::getpid()) + ".txt";
  sim::TSimLine line;
  line.AddInstrument(ParseProfile("identification = T\n", "t"), 1);
  ASSERT_EQ(line.Start({false, file, ""}), 0);
  constexpr int kExchanges = 20;
  {
    link::TQXComm comm;
    ASSERT_EQ(comm.AttachPort(line.Path(), 9600, 1), 0);
    for (int i = 0; i < kExchanges; ++i) {
      std::string text = "~99I";
      ASSERT_EQ(comm.Transact(text, 28), 0);
    }
  }
  // Every entry is in the file once the line has stopped.
  line.Stop();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::remove(file.c_str());
  // Each exchange writes one request line and one reply line, so 20 exchanges give 40 lines.
  ASSERT_EQ(lines.size(), 2u * kExchanges);
  // The request sent as "~99I" appears as "~01I" because the address is 1. The carriage return 0D
  // shows as '.' in the text column.
  EXPECT_NE(lines[0].find("->   9600 7E 30 31 49 0D |~01I.|"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("<-   9600 3E 54 20"), std::string::npos) << lines[1];
  EXPECT_NE(lines.back().find("<-   9600 3E 54 20"), std::string::npos) << lines.back();
  // A transcript that cannot be written is refused at the start.
  sim::TSimLine refused;
  // An unwritable transcript path makes Start fail instead of starting the line without a
  // transcript.
  EXPECT_NE(refused.Start({false, "/nonexistent/folder/transcript.txt", ""}), 0);
}

}  // namespace
}  // namespace tarvio::test
