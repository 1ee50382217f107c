// Connecting and identifying instruments of every family, the validated
// identification, turbo switching and restarting, against the simulator.
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "core/AppInfo.h"
#include "link/MeasurementPause.h"

namespace tarvio::test {
namespace {

using link::TCode;
using link::TDeviceMode;
using link::ToInt;
using link::TQXComm;
namespace cap = link::cap;

sim::TProfile Shipped(const std::string& name) {
  return sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/" + name + ".prof");
}

class ConnectTest : public SimLineTest {
 protected:
  void StartWith(const std::string& profile, int address) {
    line.AddInstrument(Shipped(profile), address);
    ASSERT_EQ(line.Start({}), 0);
  }
  // Restores the settings the tests change.
  void TearDown() override {
    core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags = savedFlags_; });
    core::App().ChangeSettings([&](core::TSettings& s) { s.MaxTurboRate = savedMaxTurbo_; });
  }
  uint32_t savedFlags_ = core::App().Settings()->CommunicationFlags;
  uint32_t savedMaxTurbo_ = core::App().Settings()->MaxTurboRate;
};

TEST_F(ConnectTest, EveryFamilyInStandardAndModbusMode) {
  struct {
    const char* profile;
    const char* identification;
    uint32_t expected;  // capability bits that must be set
    uint32_t absent;    // and those that must not
  } families[] = {
      {"uni640", "QX 640TK  UNI  V1.07", cap::Family640TK | cap::MenuBase, cap::SecondGeneration},
      {"qx2", "QX 2 PROCESS  V2.10", cap::MenuBase | cap::WideLinks | cap::SecondGeneration, cap::Family640TK},
      {"simple846", "846 SIMPLE METER 1.02", cap::Simple | cap::NoExtendedQueries, cap::MenuBase},
      {"qxrv", "QXRV TRANSDUCER 1.00", cap::NoTurbo | cap::MenuBase, 0},
  };
  sim::TSimLine lines[4];
  int address = 1;
  for (const auto& f : families) {
    lines[address - 1].AddInstrument(Shipped(f.profile), address);
    ASSERT_EQ(lines[address - 1].Start({}), 0);
    for (const auto mode : {TDeviceMode::Standard, TDeviceMode::Modbus}) {
      SCOPED_TRACE(std::string(f.profile) + (mode == TDeviceMode::Modbus ? " MODBUS" : " standard"));
      TQXComm comm;
      ASSERT_EQ(comm.Connect(lines[address - 1].Path(), 9600, true, 0, static_cast<uint8_t>(address), mode), 0);
      EXPECT_EQ(comm.Identification().substr(0, std::string(f.identification).size()), f.identification);
      EXPECT_EQ(comm.Status(), link::TStatus::Connected);
      comm.InitBasicData();
      EXPECT_EQ(comm.Capabilities() & f.expected, f.expected);
      EXPECT_EQ(comm.Capabilities() & f.absent, 0u);
      // The running checksum exists only in standard mode with extended queries.
      EXPECT_EQ((comm.Capabilities() & cap::ChecksumMode) != 0,
                mode == TDeviceMode::Standard && !(f.expected & cap::NoExtendedQueries));
      comm.Disconnect();
      EXPECT_EQ(comm.Provider(), nullptr);
      EXPECT_EQ(comm.Address(), TQXComm::kNoAddress);
    }
    ++address;
  }
}

// Connecting remembers nothing in the settings (the command that connected
// does), and the product number is read afresh for another instrument.
TEST_F(ConnectTest, NothingIsSavedAndTheProductIsReadAfresh) {
  StartWith("uni640", 1);
  sim::TSimLine other;
  other.AddInstrument(Shipped("qx2"), 2);
  ASSERT_EQ(other.Start({}), 0);
  TQXComm comm;
  core::App().WriteString("Port", "before");
  core::App().WriteInt("DeviceID", 42);
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, TDeviceMode::Standard), 0);
  EXPECT_EQ(core::App().ReadString("Port", ""), "before");
  EXPECT_EQ(core::App().ReadInt("DeviceID", -1), 42);
  std::string product;
  ASSERT_EQ(comm.ReadProductNumber(product), 0);
  EXPECT_EQ(product, "640100107");
  comm.RememberProductNumber();
  EXPECT_TRUE(comm.IsSameProduct());
  ASSERT_EQ(comm.Connect(other.Path(), 9600, true, 0, 2, TDeviceMode::Standard), 0);
  ASSERT_EQ(comm.ReadProductNumber(product), 0);
  EXPECT_EQ(product, "650200210");
  EXPECT_FALSE(comm.IsSameProduct());
}

TEST_F(ConnectTest, IdentificationRetriesAndFailure) {
  line.AddInstrument(sim::ParseProfile("identification = ACME THING\n", "acme"), 1);
  line.AddInstrument(Shipped("uni640"), 2);
  ASSERT_EQ(line.Start({}), 0);
  // An unknown family is accepted once it answers the same twice.
  TQXComm comm;
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, TDeviceMode::Standard), 0);
  EXPECT_EQ(log.Count("Device identification suspicious - trying again"), 1u);
  EXPECT_EQ(line.CountRequests("~99I"), 2u);
  // Four refusals fail the device test and leave the connection closed.
  line.Faults().Add({sim::TFaultKind::Question, 0, "~99I", 0});
  TQXComm refused;
  EXPECT_EQ(refused.Connect(line.Path(), 9600, true, 0, 2, TDeviceMode::Standard), ToInt(TCode::DeviceTestFailed));
  EXPECT_FALSE(refused.HasPort());
  EXPECT_EQ(log.Count("Device identification wrong - trying again"), 3u);
  EXPECT_EQ(log.Count("Device identification failed"), 1u);
  EXPECT_FALSE(refused.LastError().empty());
  // A port that cannot be opened says so.
  TQXComm nowhere;
  EXPECT_EQ(nowhere.Connect("/nonexistent/ttyQX0", 9600, true, 0, 1, TDeviceMode::Standard),
            ToInt(TCode::OpenFailed));
  EXPECT_NE(nowhere.LastError().find("/nonexistent/ttyQX0"), std::string::npos);
}

TEST_F(ConnectTest, ValidatedIdentification) {
  StartWith("uni640", 1);
  core::App().ChangeSettings([&](core::TSettings& s) { s.CommunicationFlags |= core::CommFlag::Validated; });
  TQXComm comm;
  ASSERT_EQ(comm.Connect(line.Path(), 9600, false, 0, 1, TDeviceMode::Standard), 0);
  EXPECT_TRUE(comm.Model().validatedIdAvailable);
  EXPECT_EQ(comm.Model().productNumber, "640100107");
  EXPECT_EQ(comm.Model().programCrc, 0x1A2B);
  EXPECT_EQ(comm.Model().dataCrc, 0x3C4D);
  EXPECT_EQ(comm.Model().accessCounter, 7);
  // Validated channel lists carry the product number.
  comm.InitBasicData();
  std::vector<std::string> channels;
  comm.Items().ReadChannels(channels);
  std::string text;
  EXPECT_EQ(comm.Items().Read("2x", text, false), 0);
  EXPECT_EQ(line.CountRequests("#999W"), 1u);
  EXPECT_NE(text.find('%'), std::string::npos);
}

TEST_F(ConnectTest, TurboProbingAndSwitchingFollowedByTheInstrument) {
  StartWith("uni640", 1);
  core::App().ChangeSettings([&](core::TSettings& s) { s.MaxTurboRate = 115200; });
  for (const auto mode : {TDeviceMode::Standard, TDeviceMode::Modbus}) {
    SCOPED_TRACE(mode == TDeviceMode::Modbus ? "MODBUS" : "standard");
    TQXComm comm;
    ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, mode), 0);
    line.ClearTranscript();
    comm.InitBasicData();
    // Indexes 5 and 4 exceed the limit: probing starts at 3.
    EXPECT_EQ(line.CountRequests("~99t8"), 1u);
    EXPECT_EQ(line.CountRequests("~99t83"), 1u);
    ASSERT_EQ(comm.TurboIndex(), 3);
    ASSERT_EQ(comm.SwitchTurboOn(false), 0);
    EXPECT_TRUE(comm.TurboOn());
    EXPECT_EQ(comm.Provider()->Rate(), 115200u);
    // Already at the turbo rate: nothing is sent.
    line.ClearTranscript();
    EXPECT_EQ(comm.SwitchTurboOn(false), 0);
    EXPECT_TRUE(line.Transcript().empty());
    // The instrument now hears only the turbo rate.
    EXPECT_TRUE(comm.Identify());
    EXPECT_EQ(line.Transcript().front().rate, 115200u);
    // Text items are refused while the turbo is on.
    std::string text;
    EXPECT_EQ(comm.Items().Read("1X", text, false), ToInt(TCode::LockFailed));
    ASSERT_EQ(comm.SwitchTurboOff(), 0);
    EXPECT_EQ(comm.Provider()->Rate(), 9600u);
    EXPECT_TRUE(comm.Identify());
    EXPECT_EQ(line.Transcript().back().rate, 9600u);
    comm.Disconnect();
  }
}

TEST_F(ConnectTest, AnInstrumentLeftAtTheTurboRateDoesNotHearTheBaseRate) {
  StartWith("uni640", 1);
  TQXComm comm;
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, TDeviceMode::Standard), 0);
  std::string text = "~99t03";
  ASSERT_EQ(comm.Transact(text, 0), 0);  // the instrument switches, the port does not
  EXPECT_FALSE(comm.Identify());
}

TEST_F(ConnectTest, RestartWaitsForTheInstrumentToAnswerAgain) {
  line.AddInstrument(sim::ParseProfile("identification = QX RESTART\nrestart-ms = 500\n", "r"), 1);
  ASSERT_EQ(line.Start({}), 0);
  TQXComm comm;
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, TDeviceMode::Standard), 0);
  EXPECT_TRUE(comm.RestartDevice(core::HeadlessAsker()));
  EXPECT_EQ(log.Count("Device restarted"), 1u);
  EXPECT_EQ(line.CountRequests("~99S"), 1u);
}

TEST(MeasurementPause, NestingLevels) {
  link::TMeasurementControl control;
  int starts = 0, stops = 0;
  bool measurable = true;
  control.SetActions([&] { ++stops; }, [&] {
    ++starts;
    return measurable;
  });
  // The level starts at 0: a pause before the first start counts, and its
  // resume starts the thread.
  EXPECT_EQ(control.Level(), 0);
  EXPECT_FALSE(control.Running());
  control.Pause();
  EXPECT_EQ(control.Level(), 1);
  control.Resume();
  EXPECT_EQ(control.Level(), 0);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(control.Running());
  control.Stop(false);
  stops = 0;
  starts = 0;
  control.Pause();  // stopped: nothing happens
  EXPECT_EQ(control.Level(), -1);
  control.Start();
  EXPECT_EQ(control.Level(), 0);
  {
    link::TMeasurementPause outer;  // global control: unaffected
  }
  control.Pause();
  EXPECT_EQ(stops, 1);
  control.Pause();
  EXPECT_EQ(control.Level(), 2);
  control.Resume();
  EXPECT_EQ(control.Level(), 1);
  EXPECT_EQ(starts, 1);
  control.Resume();
  EXPECT_EQ(control.Level(), 0);
  EXPECT_EQ(starts, 2);
  // Nothing to measure: the level stays at 1.
  measurable = false;
  control.Pause();
  control.Resume();
  EXPECT_EQ(control.Level(), 1);
  control.Stop(false);
  EXPECT_EQ(control.Level(), -1);
}

}  // namespace
}  // namespace tarvio::test
