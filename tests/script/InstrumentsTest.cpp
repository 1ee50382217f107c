// The instrument statements against simulated meters on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>
#include <tuple>

#include "ScriptTestUtil.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/CommProvider.h"
#include "link/QXComm.h"
#include "script/Host.h"
#include "sim/Profile.h"
#include "sim/SimLine.h"

namespace tarvio::script {
namespace {

using test::Describe;

// INPUTBOX runs a hook: the test looks at the line between statements.
struct THookFront : IScriptFront {
  std::function<void()> onInput;
  bool InputText(const std::string&, const std::string&, const std::string&, std::string&) override {
    if (onInput) onInput();
    return false;
  }
};

sim::TProfile Meter() { return sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni640.prof"); }

// Meters at addresses 1 and 2 on one line.
class Instruments : public ::testing::Test {
 protected:
  void SetUp() override {
    line.AddInstrument(Meter(), 1);
    line.AddInstrument(Meter(), 2);
    ASSERT_EQ(line.Start({}), 0);
    context.ui = &ui;
    context.front = &front;
    context.defaultPort = line.Path();
    runner = std::make_unique<TRunner>(context);
  }
  // The result, the error without its line suffix, or "aborted" for a run
  // a failed connect ended.
  std::string Run(const std::string& body) { return RunText("Body(" + body + ")"); }
  std::string RunText(const std::string& text) {
    try {
      runner->LoadText(text);
      return Describe(runner->Run());
    } catch (const core::EQXError& e) {
      return test::WithoutSuffix(e.what());
    } catch (const core::ESilentAbort&) {
      return "aborted";
    }
  }
  // The requests the instruments received since the last call.
  std::vector<std::string> TakeRequests() {
    std::vector<std::string> out;
    for (const auto& e : line.Transcript())
      if (e.toInstrument) out.push_back(e.bytes);
    line.ClearTranscript();
    return out;
  }

  sim::TSimLine line;
  core::TScriptedUI ui;
  THookFront front;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
};

TEST_F(Instruments, ValuesOfTwoMetersOnOneLine) {
  EXPECT_EQ(Run("A.ConnectQX(DeviceAddress = 1); B.ConnectQX(Addr = 2);"
                "va = A.GetChannelValue(\"2X\"); vb = B.GetDisplay(\"2X\"); vc = A.GetChannelValue(\"1Z\");"
                "result = TOSTRING(va, \" \", vb, \" \", vc)"),
            "s:0.015 0.0150 35200");
  // An item the meter refuses has no value.
  EXPECT_EQ(Run("B.ConnectQX(Addr = 2); result = B.GetChannelValue(\"9Q\")"), "u:");
  // Every request went to one of the two addresses (none to the universal one after connecting).
  for (const auto& r : TakeRequests()) EXPECT_TRUE(r.find("~99") == std::string::npos || r == "~99I\r") << r;
}

TEST_F(Instruments, CommandTemplatesAndAddressQueries) {
  // The script's statements, each followed by the first request it put on the line.
  const struct {
    const char* statement;
    const char* wire;
  } cases[] = {
      {"Q.SendCommand(\"6S\")", "#016S"},
      {"Q.SendCommand(\"6S\", -1, 0, F_DontInsertAddress)", "#6S"},
      {"Q.SendCommand(\"~I\")", "~01I"},
      {"Q.SendCommand(\"~01I\")", "~0101I"},  // the address goes in even when one is there
      {"Q.GetAddress(5)", "~01a05"},
      {"Q.GetAddress(\"0D\")", "~01a0D"},
      {"Q.GetAddress(\"R1\")", "~01R1"},
      {"Q.GetAddress(\"~I\")", "~01I"},
  };
  std::string body = "Q.ConnectQX(DeviceAddress = 1); INPUTBOX;";
  for (const auto& c : cases) body += std::string(c.statement) + "; INPUTBOX;";
  std::vector<std::string> seen;
  front.onInput = [&] {
    const auto requests = TakeRequests();
    seen.push_back(requests.empty() ? "<none>" : requests.front());
  };
  EXPECT_EQ(Run(body + "result = Q.GetAddress(1)"), "i:100");  // param 01 = 0064
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(seen[i + 1].substr(0, seen[i + 1].find('\r')), cases[i].wire) << cases[i].statement;
  // The reply of a refused command is what the transaction left; an address read that fails gives 0.
  EXPECT_EQ(Run("Q.ConnectQX(DeviceAddress = 2); result = TOSTRING(Q.SendCommand(\"~99I\", -1, 0, 4), \"|\","
                "Q.GetAddress(\"7E\"))"),
            "s:>QX 640TK  UNI  V1.07|0");
}

TEST_F(Instruments, PollingModeKeepsCommandsAndRepliesOutOfTheLog) {
  std::vector<std::string> lines;
  core::EventLog().SetSink([&lines](const std::string& text) { lines.push_back(text); });
  const auto logged = [&](bool polling) {
    lines.clear();
    runner->LoadText("Body(Q.ConnectQX(DeviceAddress = 1); result = Q.SendCommand(\"~a02\"))");
    runner->Program().SetPollingMode(polling);
    EXPECT_EQ(Describe(runner->Run()), "s:>0200");
    // What the statement sent and got, after the connect's own queries.
    auto from = lines.begin();
    for (auto it = lines.begin(); it != lines.end(); ++it)
      if (it->find("Basic QX data initialized") != std::string::npos) from = it;
    return std::count_if(from, lines.end(), [](const std::string& l) {
      return l.find("~01a02") != std::string::npos || l.find(">0200") != std::string::npos;
    });
  };
  EXPECT_EQ(logged(false), 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(logged(true), 0) << ::testing::PrintToString(lines);
  core::EventLog().SetSink(nullptr);
}

// A session's connection lent to a user channel's program: the program
// talks through it, and neither its DISCONNECT nor the end of the run
// closes it; connecting it elsewhere gives the variable a connection of
// its own and leaves the session's as it is.
TEST_F(Instruments, ALentConnectionIsUsedButNeitherClosedNorMoved) {
  link::TQXComm session;
  ASSERT_EQ(session.Connect(line.Path(), 9600, true, 1, 1, link::TDeviceMode::Standard), 0);
  auto run = [&](const std::string& body) {
    TQXProgram program;
    program.SetContext(&context);
    program.LoadFromString("Parameters (pQX)\r\nBody (QX = pQX; " + body + ")",
                           {TValue::Object(uint32_t(TObjectTable::kLentHandle))});
    program.Objects().AddLent(LendConnection(session, "QX"));
    try {
      return Describe(program.Run());
    } catch (const core::EQXError& e) {
      return test::WithoutSuffix(e.what());
    }
  };
  EXPECT_EQ(run("a = QX.SendCommand(\"~a02\"); QX.Disconnect; result = a"), "s:>0200");
  EXPECT_EQ(session.Status(), link::TStatus::Connected);
  EXPECT_EQ(run("result = QX.SendCommand(\"~a02\")"), "s:>0200") << "the next run has it again";
  run("QX.ConnectQX(DeviceAddress = 2)");
  EXPECT_EQ(session.Status(), link::TStatus::Connected);
}

TEST_F(Instruments, AScriptAndAnotherUserOfTheLineTakeTurns) {
  // Another connection on the same line (a recording's) transacts all the
  // while from its own thread; neither sees the other's replies.
  link::TQXComm other;
  ASSERT_EQ(other.AttachPort(line.Path(), 9600, 2), 0);
  std::atomic<bool> done{false};
  std::atomic<int> good{0}, bad{0};
  std::thread recorder([&] {
    while (!done) {
      std::string text = "~99a01";
      (other.Transact(text, -1) == 0 && text == ">0064" ? good : bad)++;
    }
  });
  const std::string got = Run(
      "Q.ConnectQX(DeviceAddress = 1); N = 0; I = 0;"
      "While I < 40 Do (If Q.SendCommand(\"~a02\") = \">0200\" Then INC(N); INC(I)); result = N");
  done = true;
  recorder.join();
  other.DetachPort();
  EXPECT_EQ(got, "i:40");
  EXPECT_GT(good.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Instruments, DeviceModeAndAddressRules) {
  const struct {
    const char* args;
    bool valid;
  } cases[] = {
      {"DeviceMode = DevModeModbus, DeviceAddress = 0", false},
      {"DeviceMode = DevModeModbus, DeviceAddress = 248", false},
      {"DeviceMode = DevModeModbus", false},  // Universal is for standard mode only
      {"DeviceMode = DevModeModbus, DeviceAddress = 247", true},
      {"DeviceAddress = 32", false},
      {"DeviceAddress = -1", false},
      {"DeviceAddress = 99", true},
      {"DeviceAddress = Universal", true},
      {"DeviceAddress = 31", true},
      {"DeviceAddress = \"1\"", false},
      {"DeviceMode = ChipTypeAuto", false},
  };
  for (const auto& c : cases) {
    const std::string got = Run(std::string("Q.ConnectQX(") + c.args + ")");
    const bool attrError = got.rfind("Invalid value for attribute 'Device", 0) == 0;
    EXPECT_EQ(attrError, !c.valid) << c.args << ": " << got;
  }
  // A connect that fails ends the run quietly after showing why.
  const size_t shown = ui.Messages().size();
  EXPECT_EQ(Run("Q.ConnectQX(DeviceAddress = 31); result = 1"), "aborted");
  ASSERT_GT(ui.Messages().size(), shown);
  EXPECT_EQ(ui.Messages().back().kind, core::TMessageKind::Error);
}

TEST_F(Instruments, RawLineReopensAndReleasesByTheVariablesValue) {
  sim::TSimLine other;
  other.AddInstrument(Meter(), 1);
  ASSERT_EQ(other.Start({}), 0);
  // The test holds its own reference, as a session on the line would.
  int32_t code = 0;
  link::TCommProvider* mine = link::TCommProvider::GetProvider(line.Path(), 9600, 0, code);
  ASSERT_NE(mine, nullptr);
  std::vector<std::string> states;
  front.onInput = [&] {
    states.push_back(std::to_string(mine->RefCount()) + "/" + std::to_string(mine->Rate()) + "/" +
                     std::to_string(mine->StopBits()));
  };
  const std::string reply = Run(
      "P.Connect(); r = P.SendCommand(\"~01I\", -1, 0, F_AppendCR + F_StopOnCR); INPUTBOX;"
      "P.Connect(BaudRate = 19200, StopBits = 1.5); INPUTBOX;"
      "P.Connect(\"" + other.Path() + "\"); INPUTBOX;"
      "P.Disconnect; INPUTBOX; result = r");
  EXPECT_EQ(reply, "s:>QX 640TK  UNI  V1.07      \r");  // the raw reply, up to and with the CR
  EXPECT_EQ(states, (std::vector<std::string>{"2/9600/0", "2/19200/1", "1/19200/1", "1/19200/1"}));
  mine->Release();

  // StopBits out of the three, and objects that are no connection.
  EXPECT_EQ(Run("P.Connect(StopBits = 3)"), "Invalid value for attribute 'StopBits'.");
  EXPECT_EQ(Run("P = 5; P.Connect()"), "'P' is not a connection object.");
  EXPECT_EQ(Run("P = 5; P.ConnectQX()"), "'P' is not an QX connection object.");
  EXPECT_EQ(Run("P.Connect(); result = P.GetDisplay(\"1X\")"), "'P' is not an QX connection object.");
  // A port that cannot be had names the port and the reason.
  const std::string failed = Run("P.Connect(\"/nonexistent/tty\")");
  EXPECT_EQ(failed.rfind("Cannot open the port /nonexistent/tty at 9600 Bd: ", 0), 0u) << failed;
}

// Records what QXUPLOAD asks for and answers with a backup file.
struct TFakeUploader : IScriptUploader {
  std::vector<TUploadRequest> requests;
  int32_t Upload(TUploadRequest& r) override {
    requests.push_back(r);
    r.backupFile = "/backups/meter.qxee";
    return 0x30005;
  }
};

TEST_F(Instruments, UploadTakesItsSettingsFromTheConnectionOrItsArguments) {
  TFakeUploader uploader;
  context.uploader = &uploader;
  context.scriptFolder = "/scripts/";
  // Without a connection: every argument, and the backup's name into the VAR-declared variable.
  EXPECT_EQ(RunText("Var (B) Body(B = \"in\"; Bench.QXUpload(\"fw.hex\", Port = \"/dev/ttyX\", CurrentRate = 19200, "
                    "UploadRate = 57600, DeviceMode = DevModeModbus, DeviceAddress = 247, ChipType = ChipTypeNec78K, "
                    "ActionFlags = F_Program + F_BackupEE, Flags = F_SecondaryChip + F_SilentMode, EEBackup = B); result = B)"),
            "s:/backups/meter.qxee");
  ASSERT_EQ(uploader.requests.size(), 1u);
  const TUploadRequest& r = uploader.requests[0];
  EXPECT_EQ(r.hexFile, "/scripts/fw.hex");
  EXPECT_EQ(r.port, "/dev/ttyX");
  EXPECT_EQ(r.backupFile, "in");
  EXPECT_EQ(std::tie(r.currentRate, r.uploadRate, r.deviceMode, r.address, r.chipType, r.actionFlags),
            std::make_tuple(19200u, 57600u, uint8_t(1), uint8_t(247), 2, 20));
  EXPECT_TRUE(r.secondaryChip && r.silent && !r.autoRun && !r.autoClose);
  // The name is kept only with F_BackupEE and in a variable declared with VAR.
  EXPECT_EQ(RunText("Var (B) Body(B = \"in\"; Bench.QXUpload(\"/fw.hex\", EEBackup = B); result = B)"), "s:in");
  EXPECT_EQ(RunText("Body(B = \"in\"; Bench.QXUpload(\"/fw.hex\", ActionFlags = 16, EEBackup = B); result = B)"),
            "s:in");
  // The defaults: the run's port, 9600 Bd, the universal address, the chip detected, actions 7.
  const TUploadRequest& d = uploader.requests.back();
  EXPECT_EQ(std::tie(d.port, d.currentRate, d.uploadRate, d.address, d.chipType, d.actionFlags),
            std::make_tuple(line.Path(), 9600u, 115200u, uint8_t(99), 128, 16));
  // With a connection: its line and address; it is connected again afterwards.
  EXPECT_EQ(Run("M.ConnectQX(Addr = 2); R = M.QXUpload(\"/fw.hex\", Port = \"/elsewhere\"); "
                "result = TOSTRING(R, \" \", M.GetDisplay(\"2X\"))"),
            "s:196613 0.0150");
  EXPECT_EQ(std::tie(uploader.requests.back().port, uploader.requests.back().address),
            std::make_tuple(line.Path(), uint8_t(2)));
  // Errors come before anything runs.
  const size_t runs = uploader.requests.size();
  EXPECT_EQ(Run("Bench.QXUpload(\"/fw.hex\", ChipType = DevModeStandard)"), "Invalid value for attribute 'ChipType'.");
  EXPECT_EQ(Run("B = 5; Bench.QXUpload(\"/fw.hex\", EEBackup = B)"), "Incompatible operand type(s).");
  EXPECT_EQ(Run("P.Connect(); P.QXUpload(\"/fw.hex\")"), "'P' is not an QX connection object.");
  EXPECT_EQ(uploader.requests.size(), runs);
  context.uploader = nullptr;
  EXPECT_EQ(Run("Bench.QXUpload(\"/fw.hex\")"), "The statement 'QXUPLOAD' is not available in this version of Tarvio.");
}

TEST_F(Instruments, CardStatementsNameTheFunctionToUse) {
  EXPECT_EQ(Run("Q.ConnectQX(DeviceAddress = 1); Q.WriteByte(1, 255, 0)"),
            "Function 'WriteByte()' is not aplicable to connection of type 'Q'.\r\nUse function 'SendCommand()' "
            "instead.\r\n\r\n");
  EXPECT_EQ(Run("P.Connect(); P.ReadByte(0)"),
            "Function 'ReadByte()' is not aplicable to connection of type 'P'.\r\nUse function 'Receive()' "
            "instead.\r\n\r\n");
  EXPECT_EQ(Run("P.Connect(); P.GetBitState(0, 8)"),
            "Function 'GetBitState()' is not aplicable to connection of type 'P'.\r\nUse function '** No available "
            "function **' instead.\r\n\r\n");
  EXPECT_EQ(Run("P.Connect(); P.Receive(10)"), "'P' is not a connection object.");
  EXPECT_EQ(Run("P = 3; P.ReadByte(0)"), "'P' is not a connection object.");
}

}  // namespace
}  // namespace tarvio::script
