// The GPIB statements as a table of cases against the simulated bench
// through this computer's device-connector service, the bounds of their
// exchanges, and a connector service (tarvio-sim --gpib) killed and
// started again between two commands of one script.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "GpibStandIn.h"
#include "TempDir.h"
#include "core/UserInterface.h"
#include "script/Host.h"
#include "script/ScriptTestUtil.h"
#include "sim/gpib/Bench.h"
#include "sim/gpib/Service.h"

extern char** environ;

namespace tarvio::script {
namespace {

// INPUTBOX runs a hook: the test acts between two statements.
struct THookFront : IScriptFront {
  std::function<void()> onInput;
  bool InputText(const std::string&, const std::string&, const std::string&, std::string&) override {
    if (onInput) onInput();
    return false;
  }
};

class GpibCases : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
    context.ui = &ui;
    context.front = &front;
    runner = std::make_unique<TRunner>(context);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  std::string Run(const std::string& body) { return test::RunBody(*runner, "W = GETCOMPUTERNAME(); " + body); }

  tarvio::test::TTempDir dir;
  core::TScriptedUI ui;
  THookFront front;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
};

TEST_F(GpibCases, StatementsOnTheBench) {
  sim::gpib::TBench bench;
  sim::gpib::TConnectorService service{bench};
  ASSERT_EQ(service.Start(""), 0);

  // A reply longer than a connector message: its first 1024 bytes.
  const std::string trace = Run("M.ConnectGpib(7, W); result = M.SendCommand(\"TRAC:DATA?\", -1, 500)");
  ASSERT_EQ(trace.rfind("s:1.200000E-04,1.200000E-04,", 0), 0u) << trace;
  const std::string data = trace.substr(2);
  std::string full;
  for (int i = 0; i < sim::gpib::kTraceReadings; ++i) full += (i ? "," : "") + std::string("1.200000E-04");
  EXPECT_EQ(full.rfind(data, 0), 0u);  // a beginning of the whole answer
  EXPECT_GT(data.size(), 600u);
  EXPECT_LE(sim::gpib::FormEncode(data).size() + 5, 1024u);

  // A command longer than a connector message is refused, not cut and sent.
  EXPECT_EQ(Run("S.ConnectGpib(5, W); c = \"VOLT 1\"; I = 0; While I < 1100 Do (c = c + \" \"; INC(I));"
                "result = S.SendCommand(c)"),
            "The GPIB command is too long: its request takes 1128 bytes, a message to the device connector holds "
            "at most 1024.");
  EXPECT_EQ(bench.SourceVolts(), 0.0);  // nothing of it reached the source

  // A new query drops the answer another client left unread.
  bench.Write(5, "*IDN?");
  EXPECT_EQ(Run("S.ConnectGpib(5, W); result = S.SendCommand(\"*OPC?\", -1, 200)"), "s:1");

  const struct {
    const char *statement, *expected;
  } cases[] = {
      // A device shows as the resource it is.
      {"S.ConnectGpib(5, W); result = TOSTRING(S)", "s:GPIB0::5::INSTR"},
      {"S.ConnectGpib(5, W); r = S.SendCommand(\"*OPC?\", -1, 200); result = TOSTRING(r, \" \", LASTRESULT())", "s:1 0"},
      // No answer within the time, and a closed device: empty, and LASTRESULT says why.
      {"S.ConnectGpib(5, W); r = S.SendCommand(\"VOLT 2\", -1, 100); result = TOSTRING(\"[\", r, \"] \", LASTRESULT(True))",
       "s:[] No answer from device"},
      {"S.ConnectGpib(5, W); S.Disconnect; r = S.Receive(100); result = TOSTRING(\"[\", r, \"] \", LASTRESULT(True))",
       "s:[] The GPIB device is not connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.statement), c.expected) << c.statement;
}

// Device clear, serial poll and the read character (our additions), through
// the service and directly on board 0: a read ends at ',' and leaves the
// rest of the answer waiting (the status byte's MAV, 16) until the clear.
TEST_F(GpibCases, ClearPollAndTermination) {
  sim::gpib::TBench bench;
  sim::gpib::TConnectorService service{bench};
  ASSERT_EQ(service.Start(""), 0);
  const std::string steps = "M.SetTermination(44); r = M.SendCommand(\"TRAC:DATA?\", -1, 200); p = M.SerialPoll();"
                            "M.DeviceClear; result = TOSTRING(RIGHTSTR(r, 1), \" \", LENGTH(r), \" \", p, \" \", M.SerialPoll())";
  EXPECT_EQ(Run("M.ConnectGpib(7, W); " + steps), "s:, 13 16 0");
  EXPECT_EQ(Run("M.ConnectGpib(7); " + steps), "s:, 13 16 0");
  // A device opened again reads whole answers up to their LF.
  EXPECT_EQ(Run("M.ConnectGpib(7); result = M.SendCommand(\"*IDN?\", -1, 200)"), "s:TARVIO SIM,BENCH METER,0,1.0");
  EXPECT_EQ(Run("X = 5; X.DeviceClear"), "'X' is not a GPIB device.");
  EXPECT_EQ(Run("M.ConnectGpib(7, W); M.SetTermination(300)"), "Invalid value for attribute 'ReadChar'.");
}

// A service that takes requests and never answers: the script's Timeout
// bounds the whole statement.
TEST_F(GpibCases, TheTimeoutBoundsTheWholeStatement) {
  const std::string folder = dir.Path() + "/tarvio/DeviceConnector/Gpib0/";
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, (folder + "5").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(listener, 1);
  std::thread silent([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    ::send(c, "Status=Ready\r\n\r\n", 16, MSG_NOSIGNAL);
    char buffer[2048];
    while (::recv(c, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(c);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("S.ConnectGpib(5, W); result = S.SendCommand(\"*IDN?\", -1, 300)"),
            "Connection error number. 110.\r\nReason: Connection timed out");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 2000);  // one bound of 300 ms, not 10 s for the write and 10 s for the read
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  runner.reset();  // closes the device, which ends the silent service's client
  silent.join();
}

// tarvio-sim --gpib as its own process.
class TSimProcess {
 public:
  explicit TSimProcess(std::string folder) : folder_(std::move(folder)) {}
  ~TSimProcess() { Kill(); }
  bool Start() {
    ::unlink((folder_ + "5").c_str());
    const char* argv[] = {TARVIO_SIM, "--gpib", "--gpib-dir", folder_.c_str(), nullptr};
    if (::posix_spawn(&pid_, TARVIO_SIM, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    for (int i = 0; i < 200; ++i) {  // serving once its socket is there
      if (::access((folder_ + "5").c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string folder_;
  pid_t pid_ = 0;
};

TEST_F(GpibCases, ACommandAfterTheServiceRestartedIsNotLost) {
  TSimProcess sim(dir.Path() + "/tarvio/DeviceConnector/Gpib0/");
  ASSERT_TRUE(sim.Start());
  front.onInput = [&] {
    sim.Kill();
    ASSERT_TRUE(sim.Start());
  };
  // The question asked again on the new connection gets its answer; a
  // setting sent on it arrives (the restarted source starts at 0 V).
  EXPECT_EQ(Run("S.ConnectGpib(5, W); a = S.SendCommand(\"*IDN?\", -1, 500); INPUTBOX;"
                "b = S.SendCommand(\"*IDN?\", -1, 500); INPUTBOX; S.SendCommand(\"VOLT 10\");"
                "result = TOSTRING(a = b, \" \", b, \" \", S.SendCommand(\"VOLT?\", -1, 500))"),
            "s:True TARVIO SIM,BENCH SOURCE,0,1.0 1.000000E+01");
  // A service that stays away is an error, not an empty answer.
  front.onInput = [&] { sim.Kill(); };
  EXPECT_EQ(Run("S.ConnectGpib(5, W); INPUTBOX; result = S.SendCommand(\"VOLT 10\")"),
            "Connection error number. 107.\r\nReason: Transport endpoint is not connected");
}

}  // namespace
}  // namespace tarvio::script
