// The instrument commands the windows need besides the menu, over a
// simulated instrument: the layout parameter, the larger-flash flag, the
// range calibration, the tare, and a PID program written by its store
// sequence and read back from the program memory.
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "link/InstrumentCommands.h"
#include "sim/Profile.h"

namespace tarvio::test {
namespace {

sim::TProfile Controller(const std::string& params) {
  return sim::ParseProfile("identification = QX PID 0001\nproduct = 640100107\n"
                           "wave 1X = constant 11 0 5 2\n" + params,
                           "pid.prof");
}

class InstrumentCommands : public SimLineTest {
 protected:
  void Start(const std::string& params) {
    line.AddInstrument(Controller(params), 1);
    ASSERT_EQ(line.Start({}), 0);
    Attach(comm, 1);
  }
  sim::TInstrument& Instrument() { return *line.Instruments()[0]; }
  link::TQXComm comm;
};

TEST_F(InstrumentCommands, LayoutFlashCalibrationAndTare) {
  Start("param 8E = 0304\nparam 54 = 4000\n");
  std::string reply;
  EXPECT_EQ(link::ReadSetupLayout(comm, reply), 0);
  EXPECT_EQ(reply, ">0304");
  EXPECT_TRUE(link::HasLargeFlash(comm));
  EXPECT_EQ(link::CalibrateLowPoint(comm), 0);
  EXPECT_EQ(link::CalibrateHighPoint(comm), 0);
  EXPECT_EQ(Instrument().Calibrations(), "LH");
  EXPECT_TRUE(link::Tare(comm, false));
  EXPECT_TRUE(link::Tare(comm, true));
}

// An instrument without the parameters refuses the layout query (the view
// keeps its defaults) and has the standard flash sizes; a silent one gives
// no reply at all.
TEST_F(InstrumentCommands, ParametersTheInstrumentDoesNotHave) {
  Start("param 54 = 0100\n");
  std::string reply = "stale";
  EXPECT_EQ(link::ReadSetupLayout(comm, reply), 0);
  EXPECT_EQ(reply, "?");
  EXPECT_FALSE(link::HasLargeFlash(comm));
  link::TQXComm nobody;
  ASSERT_EQ(nobody.AttachPort(line.Path(), 9600, 7, link::TDeviceMode::Standard), 0);
  EXPECT_NE(link::ReadSetupLayout(nobody, reply), 0);
  EXPECT_EQ(reply, "");
}

TEST(PidProgramCommands, StepsAsTheInstrumentTakesThem) {
  link::TPidStep step;
  step.command = 0x02, step.value = 1.5f, step.hours = 1, step.minutes = 2, step.seconds = 3;
  EXPECT_EQ(link::PidProgramCommands(3, {step}),
            (std::vector<std::string>{"~99F02", "~99f023FC000", "~99f00010203", "~99FFF"}));
  EXPECT_TRUE(link::PidProgramCommands(0, {step}).empty());
  EXPECT_TRUE(link::PidProgramCommands(257, {step}).empty());
}

// What the store sequence writes is what the block reads give back, in
// step order, and another program's memory is left alone.
TEST_F(InstrumentCommands, PidProgramWrittenAndReadBack) {
  Start("");
  Instrument().SetPidStep(1, 0, "0142C80000000000");
  std::vector<link::TPidStep> steps(link::kPidSteps);
  for (int i = 0; i < link::kPidSteps; ++i) {
    steps[size_t(i)].command = static_cast<uint8_t>(i % 5);
    steps[size_t(i)].value = static_cast<float>(i) * 0.25f;
    steps[size_t(i)].hours = static_cast<uint8_t>(i);
    steps[size_t(i)].minutes = 59;
    steps[size_t(i)].seconds = static_cast<uint8_t>(i % 60);
  }
  for (const std::string& c : link::PidProgramCommands(2, steps)) {
    std::string reply = c;
    ASSERT_EQ(comm.Transact(reply, 3), 0) << c;
    ASSERT_EQ(reply[0], '!') << c;
  }
  std::vector<std::string> rows;
  ASSERT_TRUE(link::ReadPidProgram(comm, 2, rows));
  ASSERT_EQ(rows.size(), size_t(link::kPidSteps));
  EXPECT_EQ(rows[0], "0000000000003B00");
  EXPECT_EQ(rows[63], "03417C00003F3B03");  // 15.75, 63:59:03
  EXPECT_EQ(Instrument().PidStep(2, 63), rows[63]);
  rows.clear();
  ASSERT_TRUE(link::ReadPidProgram(comm, 1, rows));
  EXPECT_EQ(rows[0], "0142C80000000000");
  EXPECT_FALSE(link::ReadPidProgram(comm, 0, rows));
}

}  // namespace
}  // namespace tarvio::test
