// Command transactions against the simulated instrument over a pty: frames
// on the wire, reply checks, retries, status, faults and the running
// checksum.
#include <gtest/gtest.h>

#include <thread>

#include "SimFixture.h"
#include "core/Notify.h"
#include "link/Crc16.h"

namespace tarvio::test {
namespace {

using link::TCode;
using link::TDeviceMode;
using link::ToInt;
using link::TQXComm;
namespace cf = link::cf;
using sim::TFault;
using sim::TFaultKind;

// Each test gets a fresh simulated line and log capture from SimLineTest, so faults, transcripts
// and log lines never carry over between tests.
class TransactTest : public SimLineTest {};

// Builds the Modbus frame a test expects: the address byte, the function byte 0x20, one byte
// giving the text length, the text, then the CRC16 that AppendCrc16 adds. The length has to fit in
// that one byte, so texts stay under 256 bytes.
std::string Modbus(uint8_t address, const std::string& text) {
  std::string f;
  f.push_back(static_cast<char>(address));
  f.push_back('\x20');
  f.push_back(static_cast<char>(text.size()));
  f += text;
  link::AppendCrc16(f);
  return f;
}

// In Standard mode "99" in the command becomes the two-digit address, or stays "99" at address 99,
// and a CR is added. In Modbus mode it becomes "00" inside the binary frame.
TEST_F(TransactTest, FramesOnTheWire) {
  StartLine({1, 7});
  struct {
    uint8_t address;
    TDeviceMode mode;
    std::string command;
    std::string wire;
  } cases[] = {
      {7, TDeviceMode::Standard, "~99I", "~07I\r"},
      {99, TDeviceMode::Standard, "~99I", "~99I\r"},
      {1, TDeviceMode::Standard, "#996S", "#016S\r"},
      {7, TDeviceMode::Standard, "~12I", "~12I\r"},  // no "99": sent as it is
      {3, TDeviceMode::Modbus, "~99I", std::string("\x03\x20\x04~00I\x13\x71", 9)},
      {7, TDeviceMode::Modbus, "~99V", Modbus(7, "~00V")},
  };
  // Each case gets its own connection, so the address and mode of one case cannot leak into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " at " + std::to_string(c.address));
    TQXComm comm;
    Attach(comm, c.address, c.mode);
    std::string frame;
    // BuildFrame only builds the frame. The Transact call below checks that the same bytes are
    // what actually reach the line.
    ASSERT_TRUE(comm.BuildFrame(c.command, frame));
    EXPECT_EQ(frame, c.wire);
    // Cleared so that Requests() holds only this case's send.
    line.ClearTranscript();
    std::string text = c.command;
    // The result is ignored because only the request matters here. NoRetry keeps it to a single
    // send, even at addresses 99 and 3, where no instrument was started and nothing answers.
    comm.Transact(text, -1, cf::NoRetry);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], c.wire);
  }
}

// A template too short to frame is refused with CommandError before anything is sent, and the text
// comes back empty.
TEST_F(TransactTest, TemplatesThatCannotBeFramedAreRefused) {
  StartLine();
  TQXComm comm;
  Attach(comm, 1);
  for (const char* command : {"~", "~9"}) {
    std::string text = command;
    EXPECT_EQ(comm.Transact(text, 4), ToInt(TCode::CommandError));
    EXPECT_EQ(text, "");  // the template does not come back as a reply
  }
  std::string text;
  TQXComm modbus;
  Attach(modbus, 1, TDeviceMode::Modbus);
  // 3 + 253 = 256 characters cannot be counted by the one-byte Modbus length. The 255-character
  // text below still frames: 255 + address + function + length + 2 CRC bytes = 260.
  text = "~99" + std::string(253, 'x');
  EXPECT_EQ(modbus.Transact(text, 4), ToInt(TCode::CommandError));
  std::string frame;
  EXPECT_TRUE(modbus.BuildFrame("~99" + std::string(252, 'x'), frame));
  EXPECT_EQ(frame.size(), 260u);
  // The pause gives any wrongly sent request time to reach the transcript before it is checked to
  // be empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Requests().empty());
}

// The 28-byte identity reply is trimmed to the 21 characters below, while NoTrim returns all 28.
TEST_F(TransactTest, RepliesAreCheckedAndTrimmed) {
  StartLine();
  TQXComm comm;
  Attach(comm, 1);
  std::string text = "~99I";
  ASSERT_EQ(comm.Transact(text, 28), 0);
  EXPECT_EQ(text, ">QX 640TK  UNI  V1.07");
  text = "~99I";
  ASSERT_EQ(comm.Transact(text, 28, cf::NoTrim), 0);
  EXPECT_EQ(text.size(), 28u);
  // Text items: "#99" alone is read up to the CR whatever its length.
  text = "#992X";
  ASSERT_EQ(comm.Transact(text, 4), 0);
  EXPECT_EQ(text, "!2X");
  text = "#99";
  ASSERT_EQ(comm.Transact(text, 258), 0);
  EXPECT_EQ(text, ">0.0150");
  // A refusal ends the reading at once (not after the 209 ms a 6-byte
  // read waits) and is a valid reply.
  const double ms = QuickestOf(3, 150, [&] {
    text = "~99aFF";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.Transact(text, 6), 0);
    EXPECT_EQ(text, "?");
    return ElapsedMs(start);
  });
  EXPECT_LT(ms, 150);
  int32_t value = -1;
  // "?" is a valid reply for Transact, but ParseHexCode still rejects it as CommandError.
  EXPECT_EQ(comm.ParseHexCode(text, value), ToInt(TCode::CommandError));
}

// A length-prefixed reply is binary: its length byte (and a CRC byte) can be
// a control byte or a space, and all of it is the reply.
TEST_F(TransactTest, LengthPrefixedRepliesKeepEveryByte) {
  // The reply holds a control byte and a space, which trimming would drop. With LengthPrefixed
  // every byte, CRC included, must come back unchanged.
  auto profile = DemoProfile();
  std::string binary("\x02\x20\x41", 3);
  link::AppendCrc16(binary);
  profile.replies["~99B"] = binary;
  line.AddInstrument(profile, 1);
  ASSERT_EQ(line.Start({}), 0);
  TQXComm comm;
  Attach(comm, 1);
  std::string text = "~99B";
  // The expected length is the whole binary reply, CRC bytes included.
  ASSERT_EQ(comm.Transact(text, static_cast<int32_t>(binary.size()), cf::LengthPrefixed), 0);
  EXPECT_EQ(text, binary);
}

// The demo profile answers "~99a01" with 0x64 and refuses "~99a7F". A refused Query returns false
// and leaves the value at 0.
TEST_F(TransactTest, ValueQueriesAndHexParsing) {
  StartLine();
  TQXComm comm;
  Attach(comm, 1);
  int32_t value = 0;
  EXPECT_TRUE(comm.Query("~99a01", value));
  EXPECT_EQ(value, 0x64);
  EXPECT_FALSE(comm.Query("~99a7F", value));  // refused
  EXPECT_EQ(value, 0);
  struct {
    std::string reply;
    int32_t code;
    int32_t value;
  } cases[] = {{">00FF", 0, 255}, {">abcd", 0, 0xABCD}, {"", 0x20003, 0}, {"?", 0x20007, 0},
               {">12G4", 0x20008, 0}, {">", 0x20008, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(comm.ParseHexCode(c.reply, value), c.code);
    EXPECT_EQ(value, c.value);
  }
  // ParseHex returns 0 for a refusal but throws EQXCommError for text that is not hex.
  EXPECT_EQ(comm.ParseHex("?"), 0);
  EXPECT_EQ(comm.ParseHex(">1A"), 0x1A);
  EXPECT_THROW(comm.ParseHex(">xyz"), link::EQXCommError);
}

// A fault's last field limits how many matching requests it hits, and 0 hits all of them. One
// silence is covered by the single retry, but two exhaust it.
TEST_F(TransactTest, MissedAnswerIsRetriedOnceAndStatusFollows) {
  StartLine();
  TQXComm comm;
  Attach(comm, 1);
  std::vector<int> broadcast;
  const std::string source = comm.LogSource();
  // Only status broadcasts whose connection matches this connection's LogSource are collected.
  core::TSubscription sub(core::Bus(), [&](const core::TEvent& e) {
    auto* s = std::get_if<core::Event::ConnectionStatusChanged>(&e);
    if (s && s->connection == source) broadcast.push_back(s->status);
  });
  line.Faults().Add({TFaultKind::Silence, 0, "~99I", 1});
  std::string text = "~99I";
  EXPECT_EQ(comm.Transact(text, 28), 0);
  EXPECT_EQ(line.CountRequests("~99I"), 2u);
  EXPECT_EQ(log.Count("No answer from device - trying again"), 1u);
  EXPECT_EQ(comm.Status(), link::TStatus::Connected);

  line.Faults().Add({TFaultKind::Silence, 0, "~99I", 2});
  text = "~99I";
  EXPECT_EQ(comm.Transact(text, 28), ToInt(TCode::NoAnswer));
  EXPECT_EQ(comm.Status(), link::TStatus::NotResponding);
  // The logged command shows the address put in place of "99".
  EXPECT_EQ(log.Count("QX command sending error: No answer from device; command: ~01I"), 1u);
  text = "~99I";
  EXPECT_EQ(comm.Transact(text, 28), 0);
  // The subscription starts after Attach, so the three broadcasts follow the first success, the
  // failure and the recovery: Connected, NotResponding, Connected.
  EXPECT_EQ(broadcast, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(log.Count("Connection status changed: "), 3u);
}

// TolerateMiss lets one miss keep the status Connected and sets MissTolerated. A second miss in a
// row turns NotResponding and clears that flag.
TEST_F(TransactTest, ToleratedMissNeedsTwoInARow) {
  StartLine();
  TQXComm comm;
  Attach(comm, 1);
  std::string text = "~99I";
  // A first success makes the status Connected before any miss.
  ASSERT_EQ(comm.Transact(text, 28), 0);
  line.Faults().Add({TFaultKind::Silence, 0, "~99I", 0});
  text = "~99I";
  EXPECT_EQ(comm.Transact(text, 28, cf::TolerateMiss | cf::NoRetry), ToInt(TCode::NoAnswer));
  EXPECT_EQ(comm.Status(), link::TStatus::Connected);
  EXPECT_TRUE(comm.Capabilities() & link::cap::MissTolerated);
  text = "~99I";
  EXPECT_EQ(comm.Transact(text, 28, cf::TolerateMiss | cf::NoRetry), ToInt(TCode::NoAnswer));
  EXPECT_EQ(comm.Status(), link::TStatus::NotResponding);
  EXPECT_FALSE(comm.Capabilities() & link::cap::MissTolerated);
}

// Every fault ends in a defined result, and nothing hangs.
TEST_F(TransactTest, InjectedFaultsEndInTheirResults) {
  // Standard mode sends a request at most twice and Modbus at most four times. A refusal or a
  // reply that keeps its form is accepted after one send.
  StartLine();
  struct {
    const char* name;
    TDeviceMode mode;
    TFault fault;
    int32_t code;
    size_t sends;
    std::string reply;
  } cases[] = {
      {"silence", TDeviceMode::Standard, {TFaultKind::Silence, 0, "", 0}, 0x20003, 2, ""},
      {"question", TDeviceMode::Standard, {TFaultKind::Question, 0, "", 0}, 0, 1, "?"},
      {"wrong first", TDeviceMode::Standard, {TFaultKind::WrongFirst, 0, "", 0}, 0x20008, 2, ""},
      {"wrong first once", TDeviceMode::Standard, {TFaultKind::WrongFirst, 0, "", 1}, 0, 2, ">0064"},
      {"short", TDeviceMode::Standard, {TFaultKind::Short, 0, "", 0}, 0x20008, 2, ""},
      // A changed byte keeps the reply's form: only the checksum sees it.
      {"corrupt", TDeviceMode::Standard, {TFaultKind::Corrupt, 0, "", 0}, 0, 1, ">0164"},
      // A late reply: the first read gives up, the retry finds it.
      {"delay", TDeviceMode::Standard, {TFaultKind::Delay, 400, "", 1}, 0, 2, ">0064"},
      // A 300 ms pause inside the reply: the gap rule splits the reading
      // and the next read takes the rest.
      {"gap", TDeviceMode::Standard, {TFaultKind::Gap, 300, "", 1}, 0, 1, ">0064"},
      {"modbus silence", TDeviceMode::Modbus, {TFaultKind::Silence, 0, "", 0}, 0x20003, 4, ""},
      {"modbus bad crc", TDeviceMode::Modbus, {TFaultKind::BadCrc, 0, "", 0}, 0x20008, 4, ""},
      {"modbus corrupt once", TDeviceMode::Modbus, {TFaultKind::Corrupt, 0, "", 1}, 0, 2, ">0064"},
      {"modbus short", TDeviceMode::Modbus, {TFaultKind::Short, 0, "", 0}, 0x20008, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQXComm comm;
    Attach(comm, 1, c.mode);
    line.Faults().Clear();
    line.Faults().Add(c.fault);
    line.ClearTranscript();
    std::string text = "~99a01";
    const auto start = std::chrono::steady_clock::now();
    const int32_t code = comm.Transact(text, 6);
    EXPECT_EQ(code, c.code);
    // The 5 s bound catches a read that never ends.
    EXPECT_LT(ElapsedMs(start), 5000);
    EXPECT_EQ(line.CountRequests("~99a01"), c.sends);
    // The reply text is compared only on success, because failing cases leave it undefined for
    // this test.
    if (code == 0) {
      EXPECT_EQ(text, c.reply);
    }
    // Faults are cleared before the pause so a late reply lands without a fault still armed.
    line.Faults().Clear();
    // Let a late reply land before the next case starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.fault.kind == TFaultKind::Delay ? 300 : 0));
  }
}

// In checksum mode, checked writes and plain reads are interleaved for three rounds. Both kinds of
// exchange must keep the running checksum in step, because any mismatch would log "Checksum
// error".
TEST_F(TransactTest, RunningChecksumConfirmsCommands) {
  StartLine();
  TQXComm comm;
  Attach(comm, 1);
  comm.StartChecksumMode();
  ASSERT_TRUE(comm.Capabilities() & link::cap::ChecksumMode);
  for (int i = 0; i < 3; ++i) {
    std::string text = "~99d1";
    EXPECT_EQ(comm.TransactChecked(text, 4), 0);
    EXPECT_EQ(text, "!00");
    text = "~99a02";
    EXPECT_EQ(comm.Transact(text, 6), 0);
  }
  EXPECT_EQ(log.Count("Checksum error"), 0u);
}

// A write garbled once costs one checksum error and one retry, so the device sees it twice before
// the checksums agree.
TEST_F(TransactTest, CorruptedWriteIsRepeatedUntilTheChecksumAgrees) {
  StartLine();
  TQXComm comm;
  Attach(comm, 1);
  comm.StartChecksumMode();
  line.Faults().Add({TFaultKind::Garble, 0, "~99d1", 1});
  std::string text = "~99d1";
  EXPECT_EQ(comm.TransactChecked(text, 4), 0);
  EXPECT_EQ(text, "!00");
  EXPECT_EQ(line.CountRequests("~99d1"), 2u);
  EXPECT_EQ(log.Count("- trying again"), 1u);
  EXPECT_EQ(log.Count("Checksum error (device: "), 1u);
}

// A reply corrupted every time is tried four times. Each attempt logs a checksum error, and only
// the first three announce a retry before ChecksumError is returned.
TEST_F(TransactTest, PersistentChecksumMismatchGivesUpAfterFourAttempts) {
  StartLine();
  TQXComm comm;
  Attach(comm, 1);
  comm.StartChecksumMode();
  line.Faults().Add({TFaultKind::Corrupt, 0, "~99a01", 0});
  std::string text = "~99a01";
  EXPECT_EQ(comm.TransactChecked(text, 6), ToInt(TCode::ChecksumError));
  EXPECT_EQ(line.CountRequests("~99a01"), 4u);
  EXPECT_EQ(log.Count("Checksum error (device: "), 4u);
  EXPECT_EQ(log.Count(") - trying again"), 3u);
  // The object lock was released.
  EXPECT_EQ(comm.Provider()->LockForObject(5, false), 0);
  comm.Provider()->UnlockObject();
}

TEST_F(TransactTest, ValidatedRepliesMustCarryTheProductNumber) {
  auto other = DemoProfile();
  other.product = "999999999";
  line.AddInstrument(DemoProfile(), 1);
  line.AddInstrument(other, 2);
  ASSERT_EQ(line.Start({}), 0);
  TQXComm comm;
  Attach(comm, 1);
  std::string product;
  ASSERT_EQ(comm.ReadProductNumber(product), 0);
  EXPECT_EQ(comm.Model().productNumber, "640100107");
  std::string text = "~99V";
  // Product number at position 2 of ">640100107".
  EXPECT_EQ(comm.TransactValidated(text, 11, 0, "", 0, 0, 2, product), 0);
  // The instrument at address 2 carries another product number.
  text = "~02V";
  // Without Silent a mismatch throws EQXCommError, while with cf::Silent the same mismatch returns
  // ValidityCheckFailed.
  try {
    comm.TransactValidated(text, 11, 0, "", 0, 0, 2, product);
    ADD_FAILURE() << "no validation error";
  } catch (const link::EQXCommError& e) {
    EXPECT_NE(std::string(e.what()).find("The product number in the response doesn't match"), std::string::npos);
  }
  text = "~02V";
  EXPECT_EQ(comm.TransactValidated(text, 11, 0, "", cf::Silent, 0, 2, product), ToInt(TCode::ValidityCheckFailed));
}

// Two connections on one port share a single provider, held twice, so the exchanges of both
// threads must not interleave on the wire.
TEST_F(TransactTest, TwoThreadsDriveTwoAddressesOnOneSharedPort) {
  StartLine({1, 2});
  TQXComm first, second;
  Attach(first, 1);
  Attach(second, 2);
  ASSERT_EQ(first.Provider(), second.Provider());
  EXPECT_EQ(first.Provider()->RefCount(), 2);
  first.StartChecksumMode();
  second.StartChecksumMode();
  // Each thread counts into its own integer, and the counts are checked only after both joins.
  auto drive = [](TQXComm& comm, int& failures) {
    for (int i = 0; i < 15; ++i) {
      std::string text = "~99d1";
      if (comm.TransactChecked(text, 4) != 0 || text != "!00") ++failures;
      text = "~99a01";
      if (comm.Transact(text, 6) != 0 || text != ">0064") ++failures;
    }
  };
  int failures1 = 0, failures2 = 0;
  std::thread a([&] { drive(first, failures1); });
  std::thread b([&] { drive(second, failures2); });
  a.join();
  b.join();
  EXPECT_EQ(failures1, 0);
  EXPECT_EQ(failures2, 0);
  EXPECT_EQ(log.Count("Checksum error"), 0u);
  // Each instrument saw only its own address.
  for (const auto& r : Requests()) EXPECT_TRUE(r.compare(1, 2, "01") == 0 || r.compare(1, 2, "02") == 0) << r;
}

// With no Attach there is no provider: Transact returns NoProvider and logs it once.
TEST_F(TransactTest, DisconnectedConnectionHasNoProvider) {
  TQXComm comm;
  std::string text = "~99I";
  EXPECT_EQ(comm.Transact(text, 28), ToInt(TCode::NoProvider));
  EXPECT_EQ(log.Count("No COMM provider"), 1u);
}

}  // namespace
}  // namespace tarvio::test
