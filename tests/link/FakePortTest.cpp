// The link against an in-process fake port: identification, queries, the
// "1Z" text and memory reads from scripted replies, and replies of any
// bytes at all, without a pseudo-terminal.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "SimFixture.h"
#include "link/BasicData.h"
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
