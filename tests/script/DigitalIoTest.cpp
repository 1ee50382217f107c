// The card statements against the simulated digital I/O card.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ScriptTestUtil.h"
#include "TempDir.h"
#include "core/UserInterface.h"
#include "script/Host.h"
#include "sim/DioCard.h"

namespace tarvio::script {
namespace {

using test::Describe;

// Card 0 is a simulated card kept in a file, its outputs wired back:
// output port 0 to input port 0 (loopback), output 1.2 to input 1.0.
class CardStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::RegisterSimDio();
    dir.Write("bench.card", "wire 1.2 1.0\n");
    name = "sim:card,loopback,state=" + dir / "bench.card";
    ::setenv("TARVIO_DIO0", name.c_str(), 1);
    ::setenv("TARVIO_DIO1", "sim:card,absent", 1);
    context.ui = &ui;
    runner = std::make_unique<TRunner>(context);
  }
  void TearDown() override {
    ::unsetenv("TARVIO_DIO0");
    ::unsetenv("TARVIO_DIO1");
  }
  std::string Run(const std::string& body) {
    try {
      runner->LoadText("Body(" + body + ")");
      return Describe(runner->Run());
    } catch (const core::EQXError& e) {
      return ::tarvio::script::test::WithoutSuffix(e.what());
    }
  }

  ::tarvio::test::TTempDir dir;
  std::string name;
  core::TScriptedUI ui;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
};

TEST_F(CardStatements, ARelaySwitchedOnIsReadBackOnItsInput) {
  sim::SetSimDioInput(name, 2, 0x81);
  EXPECT_EQ(Run("C.ConnectAdvantech(0);"
                "w = C.WriteByte(Value = 4, Mask = 4, Port = 1);"  // relay K3 on
                "on = C.ReadByte(1); k = C.GetBitState(1, 2);"
                "C.WriteByte(0, 4, 1);"                          // and off again
                "off = C.ReadByte(Port = 1); ext = C.Receive(2);"
                "result = TOSTRING(w, \" \", on, \" \", k, \" \", off, \" \", ext, \" \", C.GetBitState(1, 2))"),
            "s:1 5 1 0 129 0");  // input 1: the loopback's 4 and the wired bit 0
  // What the script left on the card stays there after the run.
  EXPECT_EQ(sim::SimDioState(name).outputs[1], 0x00);
}

TEST_F(CardStatements, ValuesOfTheCardStatements) {
  const struct {
    const char* statements;
    const char* value;
  } cases[] = {
      {"C.WriteByte(5, 15); C.WriteByte(255, 240); result = C.ReadByte()", "i:245"},  // 0x05, then 0xF5
      {"result = C.SendCommand(0, 255, 66)", "s:1"},
      {"C.SendCommand(1, 511, 258); result = C.GetBitState(1, 1)", "i:1"},  // the low bytes: mask 255, value 2
      {"C.WriteByte(255, 255, 2); result = C.GetBitState(2, 0)", "i:255"},   // port 2 has no outputs
      {"result = C.GetBitState(0, 8)", "i:255"},
      {"result = C.GetBitState(-1, 0)", "i:255"},
      {"result = C.ReadByte(32)", "i:-1"},
      {"result = C.ReadByte(300)", "i:-1"},
      {"result = C.Receive(3)", "i:0"},
      {"C.WriteByte(1, 1); C.Disconnect; result = C.GetBitState(0, 0)", "i:1"},
      {"C.Disconnect; result = C.ReadByte(0)", "The digital I/O card 0 is not open."},
      {"result = C.ReadByte(4)", "Cannot read port 4 of the digital I/O card: the card has no input port 4"},
      {"result = C.WriteByte(\"1\")", "Invalid value for attribute 'Value'."},
  };
  for (const auto& c : cases) {
    // Each run starts afresh: the shadow of a new card object is 0.
    EXPECT_EQ(Run(std::string("C.ConnectAdvantech(Port = 0); ") + c.statements), c.value) << c.statements;
  }
  // Device numbers past 1 have a shadow of their own like any other.
  ::setenv("TARVIO_DIO5", "sim:card", 1);
  EXPECT_EQ(Run("C.ConnectAdvantech(5); C.WriteByte(2, 2, 1); result = TOSTRING(C.GetBitState(1, 1), C.GetBitState(0, 1))"),
            "s:10");
  ::unsetenv("TARVIO_DIO5");
  EXPECT_EQ(Run("C.ConnectAdvantech(1)"),
            "Cannot initialize the device on Advantech card at address 1. Error: no card answers at this device number");
  EXPECT_EQ(Run("C.ConnectAdvantech(7)").rfind("Cannot load the digital I/O driver library", 0), 0u)
      << "without TARVIO_DIO7 the card is comedi's, whose library the test machine lacks";
}

}  // namespace
}  // namespace tarvio::script
