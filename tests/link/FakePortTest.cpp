// The link against an in-process fake port: identification, queries, the
// "1Z" text and memory reads from scripted replies, and replies of any
// bytes at all, without a pseudo-terminal.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "SimFixture.h"
#include "link/BasicData.h"
#include "core/UserInterface.h"
#include "platform/FakeSerialPort.h"

namespace tarvio::test {
namespace {

using link::TCode;
using link::ToInt;
using link::TQXComm;

class FakePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int count = 0;
    name = "fake-instrument-" + std::to_string(++count);
    link::TCommProvider::SetPortFactory(
        [n = name, l = line](const std::string& port) -> std::unique_ptr<platform::ISerialPort> {
          if (port != n) return nullptr;
          return std::make_unique<platform::TFakeSerialPort>(l);
        });
    // Requests without their CR get the scripted reply, others '?'.
    line->SetResponder([this](const std::string& request) {
      const std::string text = request.substr(0, request.size() - 1);
      const auto it = replies.find(text);
      return it == replies.end() ? std::string("?\r") : it->second;
    });
    replies["~01I"] = ">QX FAKE INSTRUMENT        \r";
  }
  void TearDown() override { link::TCommProvider::SetPortFactory(nullptr); }
  void Connect() {
    ASSERT_EQ(comm.Connect(name, 9600, true, 0, 1, link::TDeviceMode::Standard), 0) << comm.LastError();
    comm.SetDataOutputKind(2);  // no pause before each command
  }

  TLogCapture log;
  std::shared_ptr<platform::TFakeLine> line = std::make_shared<platform::TFakeLine>();
  std::string name;
  std::map<std::string, std::string> replies;
  TQXComm comm;
};

TEST_F(FakePortTest, ScriptedRepliesReachIdentificationQueriesItemsAndMemory) {
  replies["~01a01"] = ">0064\r";
  replies["~01R01000001"] = ">5A\r";
  replies["#011Z"] = "!1Z\r";
  replies["#01"] = "> 35200\r";
  Connect();
  EXPECT_EQ(comm.Identification(), "QX FAKE INSTRUMENT");
  int32_t value = 0;
  EXPECT_TRUE(comm.Query("~99a01", value));
  EXPECT_EQ(value, 0x64);
  EXPECT_FALSE(comm.Query("~99a02", value));  // refused
  EXPECT_EQ(comm.Memory().ReadByte0(0x100), 0x5A);
  std::string text;
  ASSERT_EQ(comm.Items().Read("1Z", text, false), 0);
  link::TBasicConfig config;
  ASSERT_TRUE(link::ParseBasicConfig(text, config));
  EXPECT_EQ(config.dataOutputKind, 1);
  EXPECT_EQ(line->Requests().front(), "~01I\r");
}

// A cut-off or damaged reply is never a value, whatever bytes it holds.
TEST_F(FakePortTest, DamagedRepliesAreNoValues) {
  Connect();
  for (const char* reply : {">00\r", ">\r", "0064\r", ">00G4\r", "\r", "", ">0064", "\x00\x00\x00\x00\x00\r"}) {
    SCOPED_TRACE(reply);
    replies["~01a01"] = std::string(reply);
    int32_t value = 7;
    EXPECT_FALSE(comm.Query("~99a01", value));
    EXPECT_EQ(value, 0);
  }
  replies["~01R01000001"] = ">5\r";
  EXPECT_THROW(comm.Memory().ReadByte0(0x100), link::EQXCommError);
}

// The link shows nothing: a reply it cannot read is an error its caller
// gets, with the text the user is to see, and the user interface of the
// process hears nothing of it.
TEST_F(FakePortTest, UnreadableRepliesAreReturnedErrorsNotMessages) {
  core::TScriptedUI ui;
  core::SetUI(&ui);
  Connect();
  struct TCase {
    const char* name;
    const char* request;
    const char* reply;
    std::function<void()> read;
    int32_t code;
    const char* text;
  };
  const std::vector<TCase> cases = {
      {"a byte that is no number", "~01R01000001", ">XY\r", [this] { comm.Memory().ReadByte0(0x100); },
       ToInt(TCode::InvalidResponse), "not a hexadecimal number"},
      {"a memory byte refused twice", "~01R010001", "?\r",
       [this] {
         std::string cache;
         comm.Memory().ReadMemByte(1, 0x100, 1, cache, 0);
       },
       ToInt(TCode::CommandError), "QX reading error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies[c.request] = c.reply;
    try {
      c.read();
      ADD_FAILURE() << "no error";
    } catch (const link::EQXCommError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  int32_t value = 0;
  replies["~01a01"] = ">00G4\r";
  EXPECT_FALSE(comm.Query("~99a01", value));
  core::SetUI(nullptr);
  EXPECT_TRUE(ui.Messages().empty());
}

// An instrument silent after the restart: the caller's asker decides
// whether to wait on, and a "no" (the headless default) is a failed
// restart, never a success.
TEST_F(FakePortTest, TheRestartAsksTheCallersAsker) {
  core::TScriptedUI global;
  core::SetUI(&global);
  Connect();
  comm.SetRestartWaits(0, 0);
  replies["~01S"] = "";
  replies.erase("~01I");  // silent from now on: refused
  core::TScriptedUI asker;
  asker.QueueAnswer(core::TAnswer::Yes);
  EXPECT_FALSE(comm.RestartDevice(asker));
  ASSERT_EQ(asker.Messages().size(), 2u);  // yes, then the default no
  EXPECT_EQ(asker.Messages()[0].kind, core::TMessageKind::Question);
  EXPECT_EQ(log.Count("Reconnection failed after device restart"), 1u);

  log.Clear();
  EXPECT_FALSE(comm.RestartDevice(core::HeadlessAsker()));
  EXPECT_EQ(log.Count("Keep waiting?"), 1u);  // asked once, answered no
  EXPECT_EQ(log.Count("Reconnection failed after device restart"), 1u);

  // Answering again: no question at all.
  replies["~01I"] = ">QX FAKE INSTRUMENT        \r";
  core::TScriptedUI unasked;
  EXPECT_TRUE(comm.RestartDevice(unasked));
  EXPECT_TRUE(unasked.Messages().empty());
  core::SetUI(nullptr);
  EXPECT_TRUE(global.Messages().empty());
}

// Replies of any bytes end in a result or an error, never a crash: the
// way a fuzzer drives the link through this port (each failed transaction
// waits out its retry pause, so a few rounds here).
TEST_F(FakePortTest, RepliesOfAnyBytes) {
  Connect();
  std::mt19937 random(11);
  for (int round = 0; round < 30; ++round) {
    std::string reply(random() % 40, '\0');
    for (char& c : reply) c = static_cast<char>(random() % 8 == 0 ? '\r' : random() % 256);
    for (const char* request : {"~01a01", "~01I", "#011Z", "#01", "~01R01000001"}) replies[request] = reply;
    int32_t value = 0;
    comm.Query("~99a01", value);
    std::string text;
    comm.Items().Read("1Z", text, false);
    link::TBasicConfig config;
    link::ParseBasicConfig(text, config);
    try {
      comm.Memory().ReadByte0(0x100);
    } catch (const link::EQXCommError&) {
    } catch (const core::ESilentAbort&) {
    }
    comm.Identify();
  }
}

}  // namespace
}  // namespace tarvio::test
