// The command console and the tapping connection against pseudo-terminals.
#include <gtest/gtest.h>

#include <thread>

#include "SimFixture.h"
#include "TempDir.h"
#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "link/CommandConsole.h"
#include "link/Crc16.h"

namespace tarvio::test {
namespace {

using link::TCommandConsole;
using link::TQXComm;

// Fixture with one simulated instrument at address 12, connected in standard mode before each
// test. Its profile sets a short restart time and a reply to ~99X.
class ConsoleTest : public SimLineTest {
 protected:
  void SetUp() override {
    line.AddInstrument(sim::ParseProfile("identification = QX CONSOLE\nrestart-ms = 100\nreply ~99X = >X\n", "c"),
                       12);
    ASSERT_EQ(line.Start({}), 0);
    ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 12, link::TDeviceMode::Standard), 0);
    // Clears what Connect exchanged, so Requests() in a test holds only what that test sends.
    line.ClearTranscript();
  }
  // Shared by the tests; ConsoleTest::TheRestartOnALineWithoutAPortEndsAtOnce closes and
  // reconnects it.
  TQXComm comm;
  // Holds the history file cmddlg.hst, so runs do not share history.
  TTempDir dir;
};

// Hex CRC of the text, as the expected values are built. "%.4X" pads to at least four uppercase
// digits, so a value of 0x00AB becomes "00AB". Eight bytes hold the four digits and the
// terminator.
std::string Crc(const std::string& text) {
  char crc[8];
  std::snprintf(crc, sizeof crc, "%.4X", link::Crc16Modbus(text));
  return crc;
}

TEST_F(ConsoleTest, CommandsGetTheAddressPrefixAndTheCrcOfWhatIsTyped) {
  TCommandConsole console(comm, dir / "cmddlg.hst");
  // A bare command gets the connection's address as "~12", while a '#' command is left as typed.
  EXPECT_EQ(console.Prepare("I", false), "~12I");
  EXPECT_EQ(console.Prepare("#996S", false), "#996S");
  EXPECT_EQ(console.Prepare("I", true), "~12I" + Crc("~12I"));
  // The CRC covers the template as typed; the address goes in afterwards.
  EXPECT_EQ(console.Prepare("~99I", true), "~99I" + Crc("~99I"));
  // Only the first ten characters are compared: '>' followed by the start of the profile's
  // identification.
  EXPECT_EQ(console.Send("I", false, false).substr(0, 10), ">QX CONSOL");
  // Surrounding spaces are dropped: the wire text matches the bare "I" sent with a CRC.
  EXPECT_EQ(console.Send("  I  ", true, false).substr(0, 10), ">QX CONSOL");
  EXPECT_EQ(Requests().back(), "~12I" + Crc("~12I") + "\r");
  EXPECT_EQ(console.Send("~99I", true, false).substr(0, 10), ">QX CONSOL");
  EXPECT_EQ(Requests().back(), "~12I" + Crc("~99I") + "\r");
}

TEST_F(ConsoleTest, ModbusCommandsCarryTheModbusAddressRule) {
  TQXComm modbus;
  ASSERT_EQ(modbus.Connect(line.Path(), 9600, true, 0, 12, link::TDeviceMode::Modbus), 0);
  TCommandConsole console(modbus, dir / "cmddlg.hst");
  // In Modbus mode Prepare still writes the two-digit address, so the CRC covers "~12I".
  EXPECT_EQ(console.Prepare("I", true), "~12I" + Crc("~12I"));
  EXPECT_EQ(console.Send("I", true, false).substr(0, 10), ">QX CONSOL");
  EXPECT_EQ(console.Send("~99I", true, false).substr(0, 10), ">QX CONSOL");
}

// The CRC covers the text as typed (with the address prefix the console
// adds); on the wire the text carries the connection's address rule.
TEST_F(ConsoleTest, TheCrcIsTakenBeforeTheAddressRule) {
  // Each case gives the address, the text typed, the text on the wire and the text its CRC covers.
  // Addresses above 99 fall back to "~99" in both places, for example 120. In Modbus mode the wire
  // always shows "~00", while the covered text uses the address, for example 5 gives "~05I" and
  // 247 gives "~99I".
  struct {
    uint8_t address;
    link::TDeviceMode mode;
    const char* typed;
    const char* wire;     // the text on the wire without its CRC
    const char* covered;  // the text the CRC covers
  } cases[] = {
      {1, link::TDeviceMode::Standard, "I", "~01I", "~01I"},
      {1, link::TDeviceMode::Standard, "~99V", "~01V", "~99V"},
      {9, link::TDeviceMode::Standard, "~99I", "~09I", "~99I"},
      {10, link::TDeviceMode::Standard, "~99I", "~10I", "~99I"},
      {99, link::TDeviceMode::Standard, "I", "~99I", "~99I"},
      {120, link::TDeviceMode::Standard, "~99I", "~99I", "~99I"},
      {120, link::TDeviceMode::Standard, "I", "~99I", "~99I"},
      {1, link::TDeviceMode::Modbus, "~99I", "~00I", "~99I"},
      {5, link::TDeviceMode::Modbus, "I", "~00I", "~05I"},
      {247, link::TDeviceMode::Modbus, "I", "~00I", "~99I"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.address) + " " + c.typed);
    TQXComm other;
    Attach(other, c.address, c.mode);
    TCommandConsole console(other, dir / "cmddlg.hst");
    std::string command = console.Prepare(c.typed, true);
    line.ClearTranscript();
    ASSERT_EQ(other.Transact(command, 0), 0);
    std::vector<std::string> requests;
    // Polls the transcript for up to two seconds, because the request may be recorded after
    // Transact returns.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         requests.empty() && std::chrono::steady_clock::now() < until;)
      requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string wire = requests[0];
    // The Modbus frame must start with the address byte. Three bytes are cut from the front and
    // two from the back, so a frame of length N keeps N-5 bytes.
    if (c.mode == link::TDeviceMode::Modbus) {
      ASSERT_EQ(static_cast<uint8_t>(wire[0]), c.address);
      wire = wire.substr(3, wire.size() - 5);
    } else {
      // A standard request ends in a carriage return, which is stripped before comparing.
      ASSERT_EQ(wire.back(), '\r');
      wire.pop_back();
    }
    EXPECT_EQ(wire, c.wire + Crc(c.covered));
  }
  // Pins the helper to one known value, so a change in Crc16Modbus or its formatting fails here
  // too.
  EXPECT_EQ(Crc("~99V"), "6F5A");
}

TEST_F(ConsoleTest, TheRestartCommandRunsTheRestartProcedure) {
  TCommandConsole console(comm, dir / "cmddlg.hst");
  // Both "S" and "~12S" run the restart procedure and return an empty reply. Each one adds one
  // "Device restarted" line.
  EXPECT_EQ(console.Send("S", false, false), "");
  EXPECT_EQ(log.Count("Device restarted"), 1u);
  EXPECT_EQ(console.Send("~12S", false, false), "");
  EXPECT_EQ(log.Count("Device restarted"), 2u);
  // The template form is another command: it is sent as it stands (to an
  // instrument that answers it, so the console need not wait it out).
  sim::TSimLine answering;
  answering.AddInstrument(sim::ParseProfile("identification = QX CONSOLE\nreply ~99S = !\n", "a"), 12);
  ASSERT_EQ(answering.Start({}), 0);
  TQXComm other;
  ASSERT_EQ(other.Connect(answering.Path(), 9600, true, 0, 12, link::TDeviceMode::Standard), 0);
  TCommandConsole second(other, dir / "cmddlg.hst");
  // The "~99S" template is sent as it stands and returns the instrument's "!". The restart count
  // stays at two.
  EXPECT_EQ(second.Send("~99S", false, false), "!");
  EXPECT_EQ(log.Count("Device restarted"), 2u);
  EXPECT_EQ(answering.CountRequests("~99S"), 1u);
}

TEST_F(ConsoleTest, TheRestartOnALineWithoutAPortEndsAtOnce) {
  TCommandConsole console(comm, dir / "cmddlg.hst");
  // First the port is closed under a live provider, then the connection is dropped entirely. Each
  // case must end within two seconds and log one reconnection failure.
  for (const bool disconnected : {false, true}) {
    SCOPED_TRACE(disconnected ? "no provider" : "port closed");
    log.Clear();
    if (disconnected) comm.Disconnect();
    else comm.Provider()->Close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(console.Send("S", false, false), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(log.Count("Reconnection failed after device restart"), 1u);
    EXPECT_LE(log.Count("Device identification failed"), 1u);
  }
  // A live line restarts as before.
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 12, link::TDeviceMode::Standard), 0);
  EXPECT_TRUE(comm.RestartDevice(core::HeadlessAsker()));
}

TEST_F(ConsoleTest, HistoryIsKeptBetweenRuns) {
  std::string many;
  // Writes 150 entries, C0 to C149, one per line.
  for (int i = 0; i < 150; ++i) many += "C" + std::to_string(i) + "\n";
  dir.Write("cmddlg.hst", many);
  {
    TCommandConsole console(comm, dir / "cmddlg.hst");
    console.LoadHistory();
    // Loading keeps the first 100 lines in file order, so C99 is last.
    ASSERT_EQ(console.History().size(), 100u);
    EXPECT_EQ(console.History().back(), "C99");
    // The new entry goes to the front, and the list stays at 100 by dropping C99.
    console.Send("X", false, false);
    EXPECT_EQ(console.History().front(), "X");
    EXPECT_EQ(console.History().size(), 100u);
    console.Send("X", false, false);
    // The list is [X, C0, C1, ...]. A second X does not add a duplicate, and C1 at index 2 moves
    // to the top, giving [C1, X, C0, ...].
    console.Send("C1", false, false);  // the third entry moves to the top
    EXPECT_EQ(console.History()[0], "C1");
    EXPECT_EQ(console.History()[1], "X");
    EXPECT_EQ(console.History()[2], "C0");
    ASSERT_TRUE(console.SaveHistory());
  }
  // A fresh console reloads the saved order.
  TCommandConsole again(comm, dir / "cmddlg.hst");
  again.LoadHistory();
  EXPECT_EQ(again.History().size(), 100u);
  EXPECT_EQ(again.History()[0], "C1");
  EXPECT_EQ(again.History()[1], "X");
}

// The traffic line has no instruments and is only written to raw, while the tap reads it.
TEST(TapTest, CaptureFromASecondLineWithArrivalTimes) {
  TLogCapture log;
  sim::TSimLine traffic;
  ASSERT_EQ(traffic.Start({}), 0);
  TQXComm tap;
  const double before = core::NowDays();
  ASSERT_EQ(tap.ConnectTap(traffic.Path(), 9600, 0, platform::TParity::None, 0), 0);
  EXPECT_EQ(tap.Status(), link::TStatus::Connected);
  // Connecting sets a first timing mark, so even position 1 has a time no earlier than the
  // connect.
  EXPECT_GE(tap.Tap().TimeOfPosition(1), before);
  traffic.WriteRaw(std::string("0123456789"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(tap.ReadTap(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  traffic.WriteRaw(std::string("abcdefghi\x01", 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(tap.ReadTap(), 0);
  ASSERT_EQ(tap.Tap().Data(), std::string("0123456789abcdefghi\x01", 20));
  // Three marks: one at connect and one for each read that brought data.
  ASSERT_EQ(tap.Tap().TimingMarks(), 3u);
  // Position 15 lies halfway between the two reads.
  const double t10 = tap.Tap().TimeOfPosition(10), t20 = tap.Tap().TimeOfPosition(20), t15 = tap.Tap().TimeOfPosition(15);
  // Positions between marks are timed by straight-line interpolation.
  EXPECT_NEAR(t15, (t10 + t20) / 2, 1e-9);
  // Times are in days, so multiplying by 86400 gives seconds. The 200 ms sleep must show as more
  // than 0.15 s.
  EXPECT_GT((t20 - t10) * 86400, 0.15);
  // Positions past the data take the last mark's time.
  EXPECT_EQ(tap.Tap().TimeOfPosition(99), t20);
  // A quiet read marks new data and leaves one quiet mark, which the next
  // quiet read moves on.
  tap.Tap().TakeNews();
  ASSERT_EQ(tap.ReadTap(), 0);
  EXPECT_TRUE(tap.Tap().TakeNews());
  EXPECT_EQ(tap.Tap().TimingMarks(), 4u);
  ASSERT_EQ(tap.ReadTap(), 0);
  EXPECT_EQ(tap.Tap().TimingMarks(), 4u);
  // Consuming keeps the times of the bytes that remain.
  EXPECT_FALSE(tap.Tap().Consume(1));
  EXPECT_FALSE(tap.Tap().Consume(30));
  EXPECT_TRUE(tap.Tap().Consume(11));
  // After consuming, the times move with the bytes: old position 15 is now 5 and old 20 is now 10.
  EXPECT_EQ(tap.Tap().Data(), std::string("abcdefghi\x01", 10));
  EXPECT_NEAR(tap.Tap().TimeOfPosition(5), t15, 1e-9);
  EXPECT_NEAR(tap.Tap().TimeOfPosition(10), t20, 1e-9);
  // Bytes after a silence are timed from its end, not from the data before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The quiet read marks the end of the silence, and the XY read afterward is timed from it.
  ASSERT_EQ(tap.ReadTap(), 0);
  traffic.WriteRaw(std::string("XY"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(tap.ReadTap(), 0);
  ASSERT_EQ(tap.Tap().Data().size(), 12u);
  EXPECT_GT((tap.Tap().TimeOfPosition(11) - t20) * 86400, 0.15);
  // The link remembers nothing: the tap command does.
  EXPECT_EQ(core::App().ReadString("Tap_Port", ""), "");
}

TEST(TapTest, TappedBytesAreLoggedAsHexadecimal) {
  TLogCapture log;
  const uint32_t flags = core::App().Settings()->CommunicationFlags;
  // TraceAll makes the tap read log its bytes.
  core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags |= core::CommFlag::TraceAll; });
  sim::TSimLine traffic;
  ASSERT_EQ(traffic.Start({}), 0);
  TQXComm tap;
  ASSERT_EQ(tap.ConnectTap(traffic.Path(), 9600, 0, platform::TParity::None, 0), 0);
  // The length of 3 keeps the trailing NUL in the string.
  traffic.WriteRaw(std::string("A\r\x00", 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(tap.ReadTap(), 0);
  // Restores the flags right after the read, so tests that follow see the saved value.
  core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags = flags; });
  // Each byte is logged as two uppercase hex digits: 'A' is 41, '\r' is 0D and NUL is 00.
  EXPECT_EQ(log.Count("Read to tap-buffer (3 bytes): (0x)41 0D 00"), 1u);
}

// A port that cannot be opened is reported alike by both kinds of
// connection, the port's name as it is even when it holds "%s".
TEST(TapTest, APortThatCannotBeOpenedIsNamedInTheError) {
  TLogCapture log;
  // "%s" in the name checks that the port text is not taken as a format directive.
  const std::string port = "/nonexistent/tty%sQX";
  TQXComm comm, tap;
  EXPECT_NE(comm.Connect(port, 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
  EXPECT_NE(tap.ConnectTap(port, 9600, 0, platform::TParity::None, 0), 0);
  EXPECT_NE(comm.LastError().find(port), std::string::npos) << comm.LastError();
  EXPECT_NE(comm.LastError().find(link::ErrorText(link::TCode::OpenFailed)), std::string::npos) << comm.LastError();
  // Both kinds of connection give the same error text.
  EXPECT_EQ(tap.LastError(), comm.LastError());
}

}  // namespace
}  // namespace tarvio::test
