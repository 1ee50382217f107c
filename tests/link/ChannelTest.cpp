// The serial channel over real pseudo-terminals: sharing, line settings,
// read time-outs, reply endings, MODBUS frames, rate switches and locks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "SimFixture.h"
#include "link/CommProvider.h"
#include "link/Crc16.h"
#include "core/AppInfo.h"
#include "platform/PseudoTerminal.h"

namespace tarvio::test {
namespace {

using link::TCode;
using link::ToInt;
using link::TCommProvider;
using platform::TParity;
namespace cf = link::cf;
using Clock = std::chrono::steady_clock;

// A bare pseudo-terminal whose master the test drives byte by byte.
class RawLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pty.Open(), 0);
    int32_t code = -1;
    provider = TCommProvider::GetProvider(pty.SlavePath(), 9600, code);
    ASSERT_EQ(code, 0);
    ASSERT_NE(provider, nullptr);
  }
  void TearDown() override {
    if (provider) provider->Release();
    if (writer.joinable()) writer.join();
  }
  void MasterWrite(const std::string& bytes) { ASSERT_EQ(::write(pty.MasterFd(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Writes the pieces from a thread, each after its delay (ms after start).
  void WriteLater(std::vector<std::pair<int, std::string>> pieces) {
    writer = std::thread([this, pieces] {
      const auto start = Clock::now();
      for (const auto& [ms, bytes] : pieces) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        (void)!::write(pty.MasterFd(), bytes.data(), bytes.size());
      }
    });
  }
  std::string MasterRead() {
    std::string out;
    char b[256];
    ssize_t n;
    while ((n = ::read(pty.MasterFd(), b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
    return out;
  }

  TLogCapture log;
  platform::TPseudoTerminal pty;
  TCommProvider* provider = nullptr;
  std::thread writer;
};

TEST(CommCodes, TextsOfEveryCodeAndTheFallback) {
  for (const auto& entry : link::kCodeTexts) EXPECT_EQ(link::ErrorText(entry.code), entry.text);
  EXPECT_EQ(link::ErrorText(0x10001), "Error openning comm port");
  EXPECT_EQ(link::ErrorText(0x2000B), "Validity check failed");
  EXPECT_EQ(link::ErrorText(0x2000C), "Communication error (131084)");
  EXPECT_EQ(link::ErrorText(12345), "Communication error (12345)");
}

TEST(Crc16, ModbusCheckValue) {
  EXPECT_EQ(link::Crc16Modbus("123456789"), 0x4B37);
  std::string frame = "\x03\x20\x04~00I";
  link::AppendCrc16(frame);
  EXPECT_EQ(frame.substr(7), std::string("\x13\x71", 2));
  EXPECT_TRUE(link::CrcMatches(frame));
  frame[4] ^= 1;
  EXPECT_FALSE(link::CrcMatches(frame));
}

TEST_F(RawLineTest, SharingFollowsTheLineSettings) {
  int32_t code = -1;
  EXPECT_EQ(TCommProvider::GetProvider(pty.SlavePath(), 19200, code), nullptr);
  EXPECT_EQ(code, ToInt(TCode::OtherRate));
  EXPECT_EQ(TCommProvider::GetProvider(pty.SlavePath(), 9600, 2, code), nullptr);
  EXPECT_EQ(code, ToInt(TCode::OtherStopBits));
  EXPECT_EQ(TCommProvider::GetProvider(pty.SlavePath(), 9600, 0, TParity::Even, 0, code), nullptr);
  EXPECT_EQ(code, ToInt(TCode::OtherParity));

  TCommProvider* second = TCommProvider::GetProvider(pty.SlavePath(), 9600, code);
  ASSERT_EQ(second, provider);
  EXPECT_EQ(provider->RefCount(), 2);
  second->Release();
  EXPECT_TRUE(provider->IsOpen());
  provider->Release();
  EXPECT_FALSE(provider->IsOpen());
  // The closed provider stays registered and opens again on request.
  TCommProvider* again = TCommProvider::GetProvider(pty.SlavePath(), 4800, code);
  EXPECT_EQ(again, provider);
  EXPECT_EQ(provider->Rate(), 4800u);
}

TEST(CommProvider, FailedOpenStaysRegisteredAndIsRetried) {
  TLogCapture log;
  int32_t code = 0;
  EXPECT_EQ(TCommProvider::GetProvider("/nonexistent/ttyQX9", 9600, code), nullptr);
  EXPECT_EQ(code, ToInt(TCode::OpenFailed));
  EXPECT_EQ(TCommProvider::GetProvider("/nonexistent/ttyQX9", 9600, code), nullptr);
  EXPECT_EQ(log.Count("Opening port"), 2u);
  EXPECT_GE(log.Count("Error openning comm port"), 2u);
}

TEST_F(RawLineTest, ParityOnAPseudoTerminalIsReportedOnceAndTheLineWorks) {
  provider->Release();
  int32_t code = -1;
  provider = TCommProvider::GetProvider(pty.SlavePath(), 9600, 0, TParity::Mark, 0, code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(provider->Parity(), TParity::Mark);
  ASSERT_EQ(provider->SetLineParams(9600, 0, TParity::Odd), 0);
  EXPECT_EQ(log.Count("Parity is not available"), 1u);
  EXPECT_EQ(log.Count("Setting baud rate 9600, stop bits: 1, parity: Odd"), 1u);
  std::string data = "~99I\r";
  WriteLater({{20, ">ok\r"}});
  EXPECT_EQ(provider->Exchange(data, -1, 0, nullptr, 1, 0, cf::StopOnCR), 0);
  EXPECT_EQ(data, ">ok\r");
}

TEST_F(RawLineTest, RestoreRateAndClosedPort) {
  EXPECT_EQ(provider->RestoreRate(), ToInt(TCode::RestoreNotOpen));
  provider->Close();
  std::string data = "x";
  EXPECT_EQ(provider->Exchange(data, 1, 0, nullptr, 1, 0, 0), ToInt(TCode::NotOpen));
  EXPECT_EQ(provider->LockForObject(1, false), ToInt(TCode::NotOpen));
}

TEST_F(RawLineTest, InputWrittenBeforeTheOpenIsDiscarded) {
  provider->Release();
  MasterWrite("stale bytes");
  int32_t code = -1;
  provider = TCommProvider::GetProvider(pty.SlavePath(), 9600, code);
  ASSERT_EQ(code, 0);
  std::string data;
  WriteLater({{30, ">fresh\r"}});
  EXPECT_EQ(provider->Exchange(data, -1, 0, nullptr, 1, 0, cf::StopOnCR), 0);
  EXPECT_EQ(data, ">fresh\r");
}

TEST_F(RawLineTest, InputArrivingAfterACleanExchangeIsPurgedBeforeTheNextRequest) {
  // The first exchange ends with its complete reply; a late echo of it
  // arrives afterwards and must not be taken for the second reply.
  std::string data = "~01A\r";
  WriteLater({{20, ">one\r"}});
  ASSERT_EQ(provider->Exchange(data, -1, 0, nullptr, 1, 0, cf::StopOnCR), 0);
  EXPECT_EQ(data, ">one\r");
  writer.join();
  MasterWrite(">late\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  data = "~01B\r";
  WriteLater({{20, ">two\r"}});
  ASSERT_EQ(provider->Exchange(data, -1, 0, nullptr, 1, 0, cf::StopOnCR), 0);
  EXPECT_EQ(data, ">two\r");
}

// How reading ends: the table gives the pieces the line delivers (ms, bytes),
// the exchange's length, time-out and flags, and the reply and time window.
struct TReadCase {
  const char* name;
  std::vector<std::pair<int, std::string>> pieces;
  int32_t expected;
  uint32_t timeoutMs;
  link::TFlags flags;
  std::string reply;
  double minMs, maxMs;
};

TEST_F(RawLineTest, ReadingEndsOnLengthTerminatorOrTime) {
  const std::vector<TReadCase> cases = {
      // Length reached: returns at once.
      {"length", {{20, ">0001\r"}}, 6, 0, 0, ">0001\r", 15, 150},
      // CR ends the reply before the expected length.
      {"cr", {{20, ">1\r"}, {100, "more\r"}}, 20, 0, cf::StopOnCR, ">1\r", 15, 300},
      // '?' ends at once.
      {"question", {{20, "?\r"}}, 6, 0, cf::StopOnQuestion, "?\r", 15, 150},
      // Silence, CR profile: the first-bytes wait of 300 ms, then empty.
      {"cr silence", {}, -1, 0, cf::StopOnCR, "", 280, 450},
      // Silence, length profile at 9600: 6 * 15000 / 9600 + 200 = 209 ms.
      {"length silence", {}, 6, 0, 0, "", 190, 350},
      // A gap of 500 ms inside a reply: the 200 ms gap rule ends the first
      // read, the next read (209 ms) sees nothing, and the short reply is
      // returned without error.
      {"gap", {{10, ">00"}, {510, "01\r"}}, 6, 0, 0, ">00", 380, 480},
      // With a time-out given, an empty read before the first byte does not
      // end the exchange: the deadline does.
      {"deadline", {{600, ">0001\r"}}, 6, 1000, 0, ">0001\r", 580, 800},
      // The read's own total time-out (209 ms) outlasts a 50 ms deadline:
      // the read runs to its end, the deadline is judged afterwards.
      {"read outlasts deadline", {}, 6, 50, 0, "", 190, 350},
      // Slow profile: one read of up to 3000 ms.
      {"long", {{800, ">0001\r"}}, 6, 0, cf::LongTimeout, ">0001\r", 780, 1000},
      // Only length or deadline end the reading.
      {"wait full", {{10, ">0"}, {500, "001\r"}}, 6, 1000, cf::WaitFullTimeout, ">0001\r", 480, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double ms = QuickestOf(3, c.maxMs, [&] {
      if (writer.joinable()) writer.join();
      MasterRead();
      WriteLater(c.pieces);
      std::string data = "Q\r";
      const auto start = Clock::now();
      EXPECT_EQ(provider->Exchange(data, c.expected, 0, nullptr, 1, c.timeoutMs, c.flags), 0);
      const double taken = ElapsedMs(start);
      EXPECT_EQ(data, c.reply);
      EXPECT_GE(taken, c.minMs);
      if (writer.joinable()) writer.join();
      // Bytes written after the reply ended reach the port's input a little
      // later: let them arrive and drop them, so the next attempt starts clean.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string late;
      provider->ReadAvailable(late, false);
      return taken;
    });
    EXPECT_LE(ms, c.maxMs);
  }
}

TEST_F(RawLineTest, PausesAndChunkedWrites) {
  struct {
    const char* name;
    link::TFlags flags;
    size_t bytes;
    double minMs, maxMs;
  } cases[] = {
      // No reply expected: 10 ms after sending.
      // (The lower bounds are what each pause must at least last.)
      {"plain", 0, 5, 9, 160},
      {"pause 20", cf::Pause20, 5, 29, 190},
      {"pause 50 wins over 20", cf::Pause50 | cf::Pause20, 5, 59, 210},
      {"after send 25", cf::PauseAfterSend25, 5, 24, 180},
      {"after 50", cf::PauseAfter50, 5, 59, 220},
      // 70 bytes in pieces of 32 with 10 ms after each.
      {"chunked", cf::ChunkedWrite, 70, 39, 210},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double ms = QuickestOf(3, c.maxMs, [&] {
      MasterRead();
      std::string data(c.bytes, 'x');
      const auto start = Clock::now();
      EXPECT_EQ(provider->Exchange(data, 0, 0, nullptr, 1, 0, c.flags), 0);
      const double taken = ElapsedMs(start);
      EXPECT_GE(taken, c.minMs);
      EXPECT_TRUE(data.empty());
      EXPECT_EQ(MasterRead().size(), c.bytes);
      return taken;
    });
    EXPECT_LE(ms, c.maxMs);
  }
}

// A line whose simulator marked it gets no pauses around sending; they
// still count, and the mark is read again at every open.
TEST_F(RawLineTest, AMarkedSimulatedLineIsSparedThePausesButCountsThem) {
  EXPECT_TRUE(provider->LinePauses());
  provider->Release();
  ASSERT_EQ(pty.MarkSimulatedLine(), 0);
  int32_t code = -1;
  provider = TCommProvider::GetProvider(pty.SlavePath(), 9600, code);
  ASSERT_NE(provider, nullptr);
  EXPECT_FALSE(provider->LinePauses());
  constexpr int kExchanges = 5;
  const uint64_t before = provider->PausedMs();
  const auto start = Clock::now();
  for (int i = 0; i < kExchanges; ++i) {
    std::string data(70, 'x');
    EXPECT_EQ(provider->Exchange(data, 0, 0, nullptr, 1, 0, cf::Pause50 | cf::PauseAfter50 | cf::ChunkedWrite), 0);
    EXPECT_EQ(MasterRead().size(), 70u);
  }
  const uint64_t counted = provider->PausedMs() - before;
  EXPECT_EQ(counted, kExchanges * (50u + 50u + 10u));
  EXPECT_LT(ElapsedMs(start), static_cast<double>(counted));
}

TEST_F(RawLineTest, QuietDataAndErrorLogging) {
  const uint32_t flags = core::App().Settings()->CommunicationFlags;
  core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags &= ~core::CommFlag::TraceAll; });
  std::string data = "quiet";
  ASSERT_EQ(provider->Exchange(data, 0, 0, nullptr, 1, 0, cf::QuietSend), 0);
  EXPECT_EQ(log.Count(";quiet"), 0u);
  core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags |= core::CommFlag::TraceAll; });
  data = "quiet";
  ASSERT_EQ(provider->Exchange(data, 0, 0, nullptr, 1, 0, cf::QuietSend), 0);
  EXPECT_EQ(log.Count(";quiet"), 1u);
  core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags = flags; });
  EXPECT_EQ(provider->RestoreRate(), ToInt(TCode::RestoreNotOpen));
  // A failing exchange logs its error text with cf::LogError only.
  provider->Close();
  data = "x";
  EXPECT_EQ(provider->Exchange(data, 1, 0, nullptr, 1, 0, 0), ToInt(TCode::NotOpen));
  EXPECT_EQ(log.Count("Comm port not open"), 0u);
  EXPECT_EQ(provider->Exchange(data, 1, 0, nullptr, 1, 0, cf::LogError), ToInt(TCode::NotOpen));
  EXPECT_EQ(log.Count(";80000000;" + pty.SlavePath() + ";Comm port not open"), 1u);
}

TEST_F(RawLineTest, ModbusFramesAreJudgedByStationFunctionCountAndCrc) {
  auto frame = [](std::string bytes) {
    link::AppendCrc16(bytes);
    return bytes;
  };
  const std::string good = frame("\x01\x20\x03>OK");
  std::string badCrc = good;
  badCrc.back() ^= 0x55;
  const std::string exception = frame(std::string("\x01\xA0\x02", 3));
  struct {
    const char* name;
    std::string request;
    std::string line;
    uint32_t timeoutMs;
    int32_t code;
    std::string reply;
  } cases[] = {
      {"good", frame("\x01\x20\x02~I"), good, 0, 0, good},
      {"bad crc", frame("\x01\x20\x02~I"), badCrc, 0, ToInt(TCode::InvalidResponse), ""},
      {"count beyond the data", frame("\x01\x20\x02~I"), frame("\x01\x20\x05>OK"), 0,
       ToInt(TCode::InvalidResponse), ""},
      {"silence", frame("\x01\x20\x02~I"), "", 0, ToInt(TCode::NoAnswer), ""},
      // Another station's frame is skipped; ours behind it is the reply.
      {"other station first", frame("\x01\x20\x02~I"), frame("\x07\x20\x02>X") + good, 0, 0, good},
      {"other station only", frame("\x01\x20\x02~I"), frame("\x07\x20\x03>OK"), 0,
       ToInt(TCode::InvalidResponse), ""},
      {"other function", frame("\x01\x20\x02~I"), frame("\x01\x03\x03>OK"), 0, ToInt(TCode::InvalidResponse), ""},
      // An exception reply fails at once, not at the caller's deadline.
      {"exception", frame("\x01\x20\x02~I"), exception, 3000, ToInt(TCode::InvalidResponse), ""},
      // The universal address is answered under the instrument's own.
      {"universal", frame("\x63\x20\x02~I"), frame("\x05\x20\x03>OK"), 0, 0, frame("\x05\x20\x03>OK")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (writer.joinable()) writer.join();
    MasterRead();
    if (!c.line.empty()) WriteLater({{20, c.line}});
    std::string data = c.request;
    const auto start = Clock::now();
    EXPECT_EQ(provider->Exchange(data, -1, 0, nullptr, 1, c.timeoutMs, cf::ModbusFrame), c.code);
    if (c.code == 0) {
      EXPECT_EQ(data, c.reply);
    }
    if (c.timeoutMs) {
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(c.timeoutMs / 2));
    }
  }
  EXPECT_EQ(log.Count("Reply of station 7 skipped; waiting for station 1"), 2u);
}

TEST_F(RawLineTest, ExchangeLogsTheDataInTheChosenForm) {
  std::string data = "~01I\r";
  WriteLater({{10, ">x\r"}});
  ASSERT_EQ(provider->Exchange(data, -1, 0, nullptr, 1, 0, cf::StopOnCR), 0);
  data = "\x01\x02";
  ASSERT_EQ(provider->Exchange(data, 0, 0, nullptr, 1, 0, cf::LogHex), 0);
  EXPECT_EQ(log.Count(";00020101;" + pty.SlavePath() + ";5;~01I"), 1u);
  EXPECT_EQ(log.Count(";00020102;" + pty.SlavePath() + ";3;>x"), 1u);
  EXPECT_EQ(log.Count(";00020101;" + pty.SlavePath() + ";(0x)0102"), 1u);
}

TEST_F(RawLineTest, ProgressCanStopTheReadingOrAbandonTheOperation) {
  WriteLater({{10, ">"}, {40, "0"}, {2000, "01\r"}});
  std::string data = "Q";
  link::TProgressFn stop = [](uint32_t p1, uint32_t) { return (p1 >> 16) >= 2 ? 1 : 0; };
  EXPECT_EQ(provider->Exchange(data, 6, 7, &stop, 1, 3000, cf::NoPurge), 0);
  EXPECT_EQ(data, ">0");
  writer.join();
  MasterRead();
  link::TProgressFn abandon = [](uint32_t, uint32_t) { return 2; };
  WriteLater({{10, ">"}});
  data = "Q";
  EXPECT_THROW(provider->Exchange(data, 6, 7, &abandon, 1, 3000, 0), core::ESilentAbort);
  // The port lock was given back.
  data = "Q";
  EXPECT_EQ(provider->Exchange(data, 0, 0, nullptr, 1, 0, cf::NoWait), 0);
}

TEST_F(RawLineTest, AnotherObjectWaitsForTheObjectLock) {
  ASSERT_EQ(provider->LockForObject(1, false), 0);
  std::atomic<bool> done{false};
  Clock::time_point finished;
  std::thread other([&] {
    std::string data = "other";
    EXPECT_EQ(provider->Exchange(data, 0, 0, nullptr, 2, 0, 0), 0);
    finished = Clock::now();
    done = true;
  });
  // The owner itself passes.
  std::string data = "owner";
  EXPECT_EQ(provider->Exchange(data, 0, 0, nullptr, 1, 0, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done);
  const auto unlocked = Clock::now();
  provider->UnlockObject();
  other.join();
  EXPECT_TRUE(done);
  EXPECT_GE(finished, unlocked);
  EXPECT_EQ(MasterRead(), "ownerother");
}

TEST_F(RawLineTest, TheObjectLockIsTakenByOneThreadAtATime) {
  // Many threads lock, bump a counter outside any other guard and unlock:
  // the lock alone must keep the counter consistent.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        link::TObjectLock lock(*provider, t + 1, false);
        ASSERT_EQ(lock.Code(), 0);
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800);
}

TEST_F(RawLineTest, TapReadingTakesWhatArrived) {
  MasterWrite("abc");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string tapped;
  // The first tap reading reopens the port and keeps what was waiting.
  EXPECT_EQ(provider->ReadAvailable(tapped, false), 0);
  EXPECT_EQ(tapped, "abc");
  MasterWrite("def");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(provider->ReadAvailable(tapped, false), 0);
  EXPECT_EQ(tapped, "def");

}

class SimChannelTest : public SimLineTest {};

TEST_F(SimChannelTest, RateSwitchTo76800IsSeenByTheInstrument) {
  StartLine({1});
  int32_t code = -1;
  TCommProvider* p = TCommProvider::GetProvider(line.Path(), 9600, code);
  ASSERT_EQ(code, 0);
  std::string data = "~01t00\r";
  ASSERT_EQ(p->Exchange(data, 0, 0, nullptr, 1, 0, cf::Rate76800), 0);
  EXPECT_EQ(p->Rate(), 76800u);
  data = "~01I\r";
  ASSERT_EQ(p->Exchange(data, 28, 0, nullptr, 1, 0, 0), 0);
  EXPECT_EQ(data.substr(0, 9), ">QX 640TK");
  ASSERT_EQ(p->Exchange(data = "~01t02\r", 0, 0, nullptr, 1, 0, cf::RestoreRate), 0);
  EXPECT_EQ(p->Rate(), 9600u);
  ASSERT_EQ(p->Exchange(data = "~01I\r", 28, 0, nullptr, 1, 0, 0), 0);
  const auto transcript = line.Transcript();
  std::vector<std::pair<std::string, uint32_t>> requests;
  for (const auto& e : transcript)
    if (e.toInstrument) requests.emplace_back(e.bytes, e.rate);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].second, 9600u);
  EXPECT_EQ(requests[1].second, 76800u);
  EXPECT_EQ(requests[3].second, 9600u);
  p->Release();
}

}  // namespace
}  // namespace tarvio::test
