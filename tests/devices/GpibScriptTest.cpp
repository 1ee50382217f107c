// CONNECTGPIB, SENDCOMMAND, RECEIVE and DISCONNECT in scripts against the
// simulated bench: through this computer's device-connector service (the
// workstation named as this computer) and directly on board 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "GpibStandIn.h"
#include "TempDir.h"
#include "core/UserInterface.h"
#include "script/Host.h"
#include "script/ScriptTestUtil.h"
#include "sim/gpib/Bench.h"
#include "sim/gpib/Service.h"

namespace tarvio::script {
namespace {

class GpibScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
    ASSERT_EQ(service.Start(""), 0);
    context.ui = &ui;
    runner = std::make_unique<TRunner>(context);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  std::string Run(const std::string& body) { return test::RunBody(*runner, "W = GETCOMPUTERNAME(); " + body); }

  tarvio::test::TTempDir dir;
  sim::gpib::TBench bench;
  sim::gpib::TConnectorService service{bench};
  core::TScriptedUI ui;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
};

TEST_F(GpibScripts, ACalibrationStepSetsTheSourceAndReadsTheMeter) {
  EXPECT_EQ(Run("S.ConnectGpib(Address = 5, ISAWorkstation = W); M.ConnectGpib(7, W);"
                "ok = S.SendCommand(\"VOLT 1.5;*OPC?\", -1, 500);"
                "v = TONUMBER(M.SendCommand(\"MEAS:VOLT?\"));"
                "result = TOSTRING(ok, \" \", v - 1.5 < 0.001)"),
            "s:1 True");
  EXPECT_DOUBLE_EQ(bench.SourceVolts(), 1.5);
  // A command without an answer gives an empty reply once the time is up.
  EXPECT_EQ(Run("S.ConnectGpib(5, W); result = S.SendCommand(\"VOLT 2\", -1, 100)"), "s:");
  // RECEIVE takes an answer that is waiting.
  bench.Write(5, "*IDN?");
  EXPECT_EQ(Run("S.ConnectGpib(5, W); result = S.Receive(100)"), "s:TARVIO SIM,BENCH SOURCE,0,1.0");
}

TEST_F(GpibScripts, DevicesAreReleasedAndConnectedAgain) {
  // DISCONNECT frees the instrument for another client; connecting the
  // same variable again replaces its device instead of holding two.
  EXPECT_EQ(Run("S.ConnectGpib(5, W); S.Disconnect; r1 = S.SendCommand(\"*OPC?\");"
                "S.ConnectGpib(5, W); S.ConnectGpib(5, W); result = TOSTRING(\"[\", r1, \"] \", S.SendCommand(\"*OPC?\"))"),
            "s:[] 1");
  // The run's end closes what it connected: the next run gets the source.
  EXPECT_EQ(Run("S.ConnectGpib(5, W); result = S.SendCommand(\"*OPC?\")"), "s:1");
}

TEST_F(GpibScripts, ErrorsNameTheirCause) {
  EXPECT_EQ(Run("S.ConnectGpib(9, W)"),
            "Cannot connect to GPIB device at address. Error number 9.\r\nCheck if the device is switched on.");
  EXPECT_EQ(Run("S = 3; result = S.Receive()"), "'S' is not a connection object.");
  EXPECT_EQ(Run("S.ConnectGpib(-1, W)"), "Invalid value for attribute 'DeviceAddress'.");
}

TEST_F(GpibScripts, DirectlyOnBoard0) {
  EXPECT_EQ(Run("S.ConnectGpib(5); M.ConnectGpib(Addr = 7); S.SendCommand(\"VOLT 0.25\");"
                "result = M.SendCommand(\"MEAS:VOLT?\")"),
            "s:2.501200E-01");
}

}  // namespace
}  // namespace tarvio::script
