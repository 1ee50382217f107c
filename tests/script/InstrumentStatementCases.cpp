// The instrument statements as tables of cases (statement, arguments,
// expected value or error text) against simulated meters at addresses 1
// and 2 on a pseudo-terminal, and the waits a stop must cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ScriptTestUtil.h"
#include "core/UserInterface.h"
#include "script/Host.h"
#include "sim/Profile.h"
#include "sim/SimLine.h"

namespace tarvio::script {
namespace {

// A run-time error without the line suffix, keeping what follows it (the
// "Error detail" of an argument).
std::string Plain(std::string msg) {
  const size_t from = msg.find("\r\nChyba při");
  if (from == std::string::npos) return msg;
  const size_t to = msg.find(')', from);
  return msg.erase(from, to == std::string::npos ? std::string::npos : to + 1 - from);
}

// Replaces every "$PORT" of a text by the port.
std::string WithPort(std::string text, const std::string& port) {
  for (size_t p; (p = text.find("$PORT")) != std::string::npos;) text.replace(p, 5, port);
  return text;
}

class InstrumentCases : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto meter = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni640.prof");
    line.AddInstrument(meter, 1);
    line.AddInstrument(meter, 2);
    ASSERT_EQ(line.Start({}), 0);
    context.ui = &ui;
    context.defaultPort = line.Path();
    runner = std::make_unique<TRunner>(context);
  }
  // The result, the error, or "aborted: " and the message a failed
  // connect showed before it ended the run.
  std::string Run(const std::string& body) {
    try {
      runner->LoadText("Body(" + WithPort(body, line.Path()) + ")");
      return test::Describe(runner->Run());
    } catch (const core::EQXError& e) {
      return Plain(e.what());
    } catch (const core::ESilentAbort&) {
      return "aborted: " + (ui.Messages().empty() ? std::string() : ui.Messages().back().text);
    }
  }
  struct TCase {
    const char* statement;
    const char* expected;  // "$PORT" stands for the line
  };
  void Check(std::initializer_list<TCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(Run(c.statement), WithPort(c.expected, line.Path())) << c.statement;
  }

  sim::TSimLine line;
  core::TScriptedUI ui;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
};

// Connections, their display names, SENDCOMMAND and LASTRESULT.
TEST_F(InstrumentCases, ConnectionsAndCommands) {
  Check({
      // A connection shows as its variable's name, a raw line as its port.
      {"Meter.ConnectQX(Addr = 1); result = TOSTRING(Meter, \"|\", Meter)", "s:Meter|Meter"},
      {"P.Connect(\"$PORT\"); result = TOSTRING(\"on \", P)", "s:on $PORT"},
      // After DISCONNECT nothing is sent and nothing comes back: not the template.
      {"Q.ConnectQX(Addr = 1); Q.Disconnect; r = Q.SendCommand(\"I\");"
       "result = TOSTRING(\"[\", r, \"] \", LASTRESULT(), \" \", LASTRESULT(True))",
       "s:[] 131074 No COMM provider"},
      {"P.Connect(); P.Disconnect; result = TOSTRING(\"[\", P.SendCommand(\"x\"), \"] \", LASTRESULT())",
       "s:[] 65546"},
      // LASTRESULT tells an answer from silence.
      {"Q.ConnectQX(Addr = 1); r = Q.SendCommand(\"~I\", -1); result = TOSTRING(LASTRESULT(), \" \", LASTRESULT(True))",
       "s:0 OK"},
      {"Q.ConnectQX(Addr = 1); r = Q.SendCommand(\"~05I\", -1, 0, F_DontInsertAddress);"
       "result = TOSTRING(\"[\", r, \"] \", LASTRESULT(AsText = True))",
       "s:[] No answer from device"},
      {"P.Connect(); r = P.SendCommand(\"~05I\", -1, 100, F_AppendCR + F_StopOnCR); result = LASTRESULT()", "i:131075"},
      {"result = TOSTRING(LASTRESULT(), LASTRESULT(True))", "s:0OK"},  // before any exchange
  });
}

// Address reads and the values of the arguments.
TEST_F(InstrumentCases, AddressReadsAndArguments) {
  Check({
      {"Q.ConnectQX(Addr = 1); result = TOSTRING(Q.GetAddress(1), \" \", LASTRESULT())", "s:100 0"},
      // A parameter code is two hexadecimal digits.
      {"Q.ConnectQX(Addr = 1); Q.GetAddress(-5)",
       "Invalid argument value.\r\n\r\n Error detail: The parameter code is 0 to 255 (two hexadecimal digits)."},
      {"Q.ConnectQX(Addr = 1); Q.GetAddress(300)",
       "Invalid argument value.\r\n\r\n Error detail: The parameter code is 0 to 255 (two hexadecimal digits)."},
      {"Q.ConnectQX(Addr = 1); Q.GetAddress(1.5)", "Invalid argument value.\r\n\r\n Error detail: Integer value expected."},
      {"Q.ConnectQX(Addr = 1); Q.GetAddress(True)", "Invalid argument value.\r\n\r\n Error detail: Integer value expected."},
  });
}

// Connections that cannot be made say which, where and why.
TEST_F(InstrumentCases, FailedConnectionsNameWhatFailed) {
  Check({
      {"P.Connect(\"/nonexistent/tty\", 19200)",
       "Cannot open the port /nonexistent/tty at 19200 Bd: Error openning comm port: No such file or directory"},
      // Of two connections the one that failed is named with its port and address.
      {"A.ConnectQX(Addr = 1); B.ConnectQX(Addr = 31); result = 1",
       "aborted: 'B' (port $PORT, address 31): The instrument does not answer."},
      {"A.ConnectQX(Port = \"/nonexistent/tty\")",
       "aborted: 'A' (port /nonexistent/tty, address 99 (universal)): Cannot open the port /nonexistent/tty: "
       "Error openning comm port"},
  });
}

// A raw line with its own framing (our addition): parity, data bits and
// flow control reach the line; values outside their sets are refused.
TEST_F(InstrumentCases, ARawLineTakesItsFraming) {
  Check({
      {"P.Connect(\"$PORT\", 19200, 2, \"Even\", 7, \"XonXoff\"); result = P.SendCommand(\"x\", 0)", "s:"},
      {"P.Connect(Parity = \"Q\")", "Invalid value for attribute 'Parity'."},
      {"P.Connect(DataBits = 9)", "Invalid value for attribute 'DataBits'."},
      {"P.Connect(FlowControl = \"Maybe\")", "Invalid value for attribute 'FlowControl'."},
  });
  // A pseudo-terminal keeps 8 data bits and no parity: the line runs on
  // with them; rate, stop bits and flow control arrive.
  platform::TLineSettings seen;
  for (int i = 0; i < 100 && (seen = line.Line()).rate != 19200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen.rate, 19200u);
  EXPECT_EQ(seen.stopBits, 2);
  EXPECT_EQ(seen.flow, platform::TFlowControl::XonXoff);
}

// A line another program holds: CONNECT names the holder as CONNECTQX does.
TEST_F(InstrumentCases, ABusyLineNamesItsHolder) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // holds the line as another program would
    const int fd = ::open(line.Path().c_str(), O_RDWR | O_NOCTTY);
    const char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  const std::string raw = Run("P.Connect(\"$PORT\")");
  const std::string qx = Run("Q.ConnectQX(Port = \"$PORT\")");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_NE(raw.find("at 9600 Bd: Error openning comm port: " + line.Path() + " is in use by "), std::string::npos)
      << raw;
  EXPECT_NE(qx.find(line.Path() + " is in use by "), std::string::npos) << qx;
}

// A stop (Ctrl+C) while SENDCOMMAND waits for a silent instrument, with its
// retry still to come, ends the wait at once, not after 2 x 20 s.
TEST_F(InstrumentCases, AStopEndsTheWaitForAReply) {
  for (const char* statement : {"Q.ConnectQX(Addr = 1); r = Q.SendCommand(\"~05I\", -1, 20000, F_DontInsertAddress)",
                                "P.Connect(); r = P.SendCommand(\"~05I\", 100, 20000, F_AppendCR)"}) {
    std::atomic<int64_t> stoppedAt{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));  // connected and waiting by then
      stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
      runner->RequestStop();
    });
    EXPECT_EQ(Run(std::string(statement) + "; result = 1"), "u:") << statement;
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    stopper.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::duration(ended - stoppedAt.load()));
    // The wait looks at the stop every 50 ms; the bound leaves room for a
    // busy machine.
    EXPECT_LT(ms.count(), 300) << statement;
    runner = std::make_unique<TRunner>(context);
  }
}

}  // namespace
}  // namespace tarvio::script
