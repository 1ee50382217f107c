#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ScriptTestUtil.h"
#include "TempDir.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "script/Host.h"

namespace tarvio::script {
namespace {

using test::Describe;

TEST(Program, RuntimeErrorsCarryTheLineSuffix) {
  TQXProgram p;
  p.LoadFromString("Body(x = 1\n\n\n\n\n\ny = x / 0)");
  try {
    p.Run();
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(e.Level(), 2);
    EXPECT_EQ(e.ErrorCode(), -1);
    EXPECT_EQ(std::string(e.what()),
              "Division by zero\r\nChyba při vykonávání příkazu na řádku 7.\r\nChyba vznikla v uživatelsky "
              "definovaných funkcích na řádku 0.\r\n(Pro uživatelsky definované funkce v Tarviou na řádku -2)");
  }
  // Inside a function the function's line is given too; the frames unwind
  // and the next run starts clean.
  TQXProgram f;
  f.LoadFromString("Function Bad(n) (\na = [1]\nIf n > 0 Then y = a[n]\nresult = 0)\nBody(\nresult = Bad(1))");
  try {
    f.Run();
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_NE(std::string(e.what()).find("na řádku 6.\r\nChyba vznikla v uživatelsky definovaných funkcích na řádku 3."),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(f.CallDepth(), 0);
}

TEST(Program, EnvelopeOfCompileErrors) {
  tarvio::test::TTempDir dir;
  const std::string file = dir.Write("bad.qxs", "Body(\n  x = y)");
  TQXProgram p;
  try {
    p.LoadFromFile(file);
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error processing script '" + file + "' on line 2 column 7:\r\nUnknown identifier 'y'");
    EXPECT_EQ(e.ErrorCode(), 15);
  }
  EXPECT_EQ(p.CurrentLine(), 2);
  try {
    p.LoadFromFile(dir / "missing.qxs");
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error loading script: Unable to open script file", 0), 0u) << e.what();
  }
  try {
    p.CompileExpression("1 +");
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(std::string(e.what()), "Error in expression at line 1 column 4:\r\nSyntax error");
  }
  // A message holding "%s" or "%d" is never used as a format.
  TQXProgram q;
  try {
    q.LoadFromString("Body(x = %d)");
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(std::string(e.what()), "Error processing script '' on line 1 column 10:\r\nSyntax error");
  }
  // Nothing of the failed statement was kept.
  EXPECT_EQ(Describe(q.Run()), "u:");
  EXPECT_EQ(q.ListingText(), "");
}

// An error inside an included file is reported in that file, with its line.
TEST(Program, ErrorInAnIncludedFileNamesThatFile) {
  tarvio::test::TTempDir dir;
  const std::string inc = dir.Write("inc.qxs", "Const a = 1\nConst b = )\n");
  const std::string main = dir.Write("main.qxs", "Include \"inc.qxs\"\nBody(result = a)\n");
  TQXProgram p;
  try {
    p.LoadFromFile(main);
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(std::string(e.what()), "Error processing script '" + inc + "' on line 2 column 11:\r\nSyntax error");
  }
  EXPECT_EQ(p.ErrorPos().FileName, inc);
  EXPECT_EQ(p.ErrorPos().Line, 2);
  // A missing include is reported where the directive stands.
  const std::string lost = dir.Write("lost.qxs", "\nInclude \"gone.qxs\"\nBody()\n");
  try {
    p.LoadFromFile(lost);
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(e.ErrorCode(), -2);
  }
  EXPECT_EQ(p.ErrorPos().FileName, lost);
  EXPECT_EQ(p.ErrorPos().Line, 2);
}

// Sources that once crashed the compiler: a look-ahead for a named argument
// at the end of an included file, a long run of INCLUDEs, and a constant that
// recurses without end.
TEST(Program, IncludesAndConstantsCannotCrashTheCompiler) {
  tarvio::test::TTempDir dir;
  dir.Write("b.qxs", "a                    ");
  dir.Write("c.qxs", "+ 1");
  TQXProgram split;
  split.LoadFromString("Function F(a, b) (Result = a - b)\nBody(a = 5; Result = F(Include \"" + (dir / "b.qxs") +
                       "\" Include \"" + (dir / "c.qxs") + "\", 1))");
  EXPECT_EQ(Describe(split.Run()), "i:5");

  dir.Write("empty.qxs", "");
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "Include \"" + (dir / "empty.qxs") + "\"\n";
  TQXProgram chain;
  chain.LoadFromString(many + "Body(Result = 1)");
  EXPECT_EQ(Describe(chain.Run()), "i:1");

  struct {
    const char* source;
    int code;
    const char* text;
  } cases[] = {
      {"Include Include Include \"x.qxs\"", 8, nullptr},
      {"Function F(n) (Result = F(n + 1))\nConst c = F(1)", -1, "nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TQXProgram p;
    try {
      p.LoadFromString(c.source);
      FAIL();
    } catch (const core::EQXError& e) {
      if (c.code != -1) {
        EXPECT_EQ(e.ErrorCode(), c.code) << e.what();
      }
      if (c.text) {
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      }
    }
  }
}

TEST(Program, ParametersAndRepeatedRuns) {
  TQXProgram p;
  p.LoadFromString("Parameters(a; b)\nBody(If b = 0 Then x = a Else x = a + b; result = x)", {TValue::Int(4)});
  EXPECT_EQ(Describe(p.Run()), "i:4");
  EXPECT_EQ(Describe(p.Run()), "i:4");
  TQXProgram s;
  s.LoadFromString("Parameters(p) Body(result = p)", {TValue::Str("text")});
  EXPECT_EQ(Describe(s.Run()), "s:text");
}

// Text values made on one thread live on after it and are freed on another;
// a run on a thread that then ends leaves nothing behind (the sanitizer
// build checks for leaks).
TEST(Program, TextOutlivesTheThreadThatMadeIt) {
  TQXProgram p;
  p.LoadFromString(
      "Body(s = \"\"\ni = 1\nWhile i <= 200 Do (s = s + TOSTRING(i, \";\")\ni = i + 1)\nresult = LEFTSTR(s, 6))");
  TValue result;
  std::thread worker([&] { result = p.Run(); });
  worker.join();
  EXPECT_EQ(Describe(result), "s:1;2;3;");
  EXPECT_EQ(Describe(p.Run()), "s:1;2;3;");
}

TEST(Program, HaltStopsTheRunForGood) {
  TQXProgram p;
  p.LoadFromString("Body(result = 1\nHALT\nresult = 2)");
  EXPECT_EQ(Describe(p.Run()), "u:");
  EXPECT_TRUE(p.Stopped());
  EXPECT_TRUE(p.DebugStop());
  EXPECT_EQ(p.StopLine(), 2);
  EXPECT_EQ(Describe(p.Run()), "u:");
  p.ClearStop();
  EXPECT_EQ(Describe(p.Run()), "u:");
}

TEST(Program, StopFromAnotherThreadEndsALoop) {
  TQXProgram p;
  p.LoadFromString("Body(While True Do x = 1)");
  std::thread stopper([&p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.Stop();
  });
  EXPECT_EQ(Describe(p.Run()), "u:");
  stopper.join();
  TQXProgram s;
  s.LoadFromString("Body(SLEEP(60000))");
  std::thread stopper2([&s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.Stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  s.Run();
  stopper2.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// What the values of one run take together is bounded, so nested arrays
// and doubling texts end with a script error instead of swapping; the
// limits here are small so the test itself stays small.
TEST(Program, ValuesOfARunAreBoundedInMemory) {
  const char* tooMuch[] = {
      // The inner array alone is larger than the limit.
      "Body(a = CREATEARRAY(0, 8388607, CREATEARRAY(0, 8388607, 0)))",
      // Each element is a copy of a 16 KB array.
      "Body(a = CREATEARRAY(0, 100000, CREATEARRAY(0, 1000, 0)))",
      // Copies by assignment and by growing elements one at a time.
      "Body(a = CREATEARRAY(0, 200000, 1); i = 0; While True Do (b[i] = a; i = i + 1))",
      "Body(a[0] = 1; i = 0; While True Do (a[i, 100000] = i; i = i + 1))",
      // Texts, alone and many.
      "Body(s = \"x\"; While True Do s = s + s)",
      "Body(s = LEFTSTR(TOSTRING(CREATEARRAY(0, 100000, 1)), 100000); a = CREATEARRAY(0, 1000, s))",
  };
  for (const char* source : tooMuch) {
    SCOPED_TRACE(source);
    TQXProgram p;
    p.SetMemoryLimit(16 << 20);
    p.LoadFromString(source);
    try {
      p.Run();
      FAIL();
    } catch (const core::EQXError& e) {
      EXPECT_EQ(test::WithoutSuffix(e.what()),
                "Out of memory: the values of the script would take more than 16 MB (setting ScriptMemoryLimit).");
      EXPECT_EQ(e.Level(), 2);
    }
  }
  // What a run frees is given back: a loop that makes and drops 5 MB arrays
  // goes on for as long as it likes.
  TQXProgram churn;
  churn.SetMemoryLimit(16 << 20);
  churn.LoadFromString("Body(i = 0; While i < 50 Do (a = CREATEARRAY(0, 300000, i); i = i + 1); result = LENGTH(a))");
  EXPECT_EQ(Describe(churn.Run()), "i:300001");
  EXPECT_LT(churn.MemoryInUse(), 1 << 20);
  // Without a limit of its own a program takes the ScriptMemoryLimit setting (MB).
  core::App().WriteInt("ScriptMemoryLimit", 4);
  TQXProgram bySetting;
  bySetting.LoadFromString("Body(a = CREATEARRAY(0, 300000, 0))");
  try {
    bySetting.Run();
    ADD_FAILURE() << "ran past the setting";
  } catch (const core::EQXError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 4 MB"), std::string::npos) << e.what();
  }
  core::App().WriteInt("ScriptMemoryLimit", 1024);  // the default again
  EXPECT_EQ(Describe(bySetting.Run()), "u:");
}

// A long built-in sees a stop request: copying a nested array a million
// times ends soon after Stop, as a stopped run.
TEST(Program, StopEndsALongBuiltin) {
  TQXProgram p;
  p.SetMemoryLimit(int64_t(512) << 20);
  p.LoadFromString("Body(a = CREATEARRAY(0, 8388607, CREATEARRAY(0, 7, 0)); result = 1)");
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Stop once the copying is well under way.
    while (!done && p.MemoryInUse() < (int64_t(32) << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.Stop();
  });
  TValue r;
  try {
    r = p.Run();
  } catch (...) {
    done = true;
    stopper.join();
    throw;
  }
  done = true;
  stopper.join();
  EXPECT_EQ(Describe(r), "u:");
  EXPECT_TRUE(p.Stopped());
}

TEST(Program, StepHookSeesEveryStatement) {
  TQXProgram p;
  p.LoadFromString("Function F() (\nresult = 1)\nBody(\nx = 1\nBREAK\ny = F())");
  std::vector<std::string> steps;
  p.SetOnStep([&steps](TQXProgram& prog) {
    steps.push_back(std::to_string(prog.CurrentLine()) + "/" + std::to_string(prog.FunctionLine()) +
                    (prog.PauseRequested() ? "p" : ""));
    prog.SetPauseRequested(false);
  });
  p.Run();
  EXPECT_EQ(steps, (std::vector<std::string>{"4/0", "5/0", "6/0p", "6/2"}));
  // A debugger reads and changes variables at a pause.
  TQXProgram d;
  d.LoadFromString("Function F(a) (\nb = a * 2\nresult = b)\nBody(\nx = 1\nresult = F(x))");
  d.SetOnStep([](TQXProgram& prog) {
    TValue v;
    if (prog.FunctionLine() == 3 && prog.TryGetVariable("B", v) && v.AsInt() == 2) prog.SetVariable("b", TValue::Int(40));
  });
  EXPECT_EQ(Describe(d.Run()), "i:40");
  // A host can stop the run from the hook.
  TQXProgram q;
  q.LoadFromString("Body(x = 1; result = 2)");
  q.SetOnStep([](TQXProgram& prog) { prog.Stop(); });
  EXPECT_EQ(Describe(q.Run()), "u:");
}

TEST(Program, ExpressionMode) {
  TQXProgram p;
  p.CompileExpression("A1 + B2 * 2");
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"A1", "B2"}));
  p.SetOnGetName([](const std::string& name, TValue& v) {
    v = TValue::Int(name == "A1" ? 1 : 10);
    return true;
  });
  EXPECT_EQ(Describe(p.EvaluateExpression(false)), "i:21");
  TQXProgram u;
  u.CompileExpression("FOO(1, 2)");
  EXPECT_EQ(u.UnresolvedFunctions(), std::vector<std::string>{"FOO"});
  EXPECT_EQ(Describe(u.EvaluateExpression(false)), "u:");
  EXPECT_EQ(Describe(u.EvaluateExpression(true)), "f:NAN");
  TQXProgram t;
  t.CompileExpression("\"12.5\"");
  EXPECT_EQ(Describe(t.EvaluateExpression(true)), "f:12.5");
  TQXProgram e;
  e.CompileExpression("");
  EXPECT_EQ(Describe(e.EvaluateExpression(false)), "u:");
  TQXProgram rest;
  rest.CompileExpression("1 + 1 ignored text");
  EXPECT_EQ(Describe(rest.EvaluateExpression(false)), "i:2");
}

TEST(Program, LibraryFunctionsSurviveLaterLoads) {
  TQXProgram p;
  p.LoadFromString("Function Twice(x) (result = x * 2)", {}, TProgramMode::ProducerLibrary);
  p.LoadFromString("Function Plus1(x) (result = x + 1)", {}, TProgramMode::UserLibrary);
  p.LoadFromString("Body(result = Plus1(Twice(5)))");
  EXPECT_EQ(Describe(p.Run()), "i:11");
  p.CompileExpression("Plus1(1)");
  EXPECT_EQ(p.UsedUserFunctions(), std::vector<std::string>{"Plus1"});
  EXPECT_EQ(Describe(p.EvaluateExpression(false)), "i:2");
  EXPECT_THROW(p.LoadFromString("Function Twice(x) (result = x)"), core::EQXError);
  // The wrapper of a user channel.
  TQXProgram ch;
  ch.LoadFromString("Parameters (pQX)\r\nFunction Func1 (QX) (\r\nresult = QX * 3\r\n)\r\nBody (QX=pQX; result=Func1(QX))",
                    {TValue::Int(7)});
  EXPECT_TRUE(ch.FunctionHasResult("func1"));
  EXPECT_EQ(Describe(ch.Run()), "i:21");
}

TEST(Program, ListingDescribesEachTopLevelItem) {
  TQXProgram p;
  p.LoadFromString(
      "Function F() (result = 1)\nBody(x = 1; a[1] = 2; If x = 1 Then x = 2; Case x Of (1: x = 3); While False Do x = 1;"
      " Do x = 1 Until True; F; SHOWINFO(\"a\"); LOG(\"b\"); INC(x); DEC(x); HALT; y = SIN(1); y = RANDOM();"
      " c.CONNECTQX(Port = 1); SLEEP(0))");
  EXPECT_EQ(p.ListingText(),
            "x = Expr\na[Expr] = Expr\nIf..then..else\nCase..of\nWhile..do\nDo..until\nF\nMessageBox\nLog\nInc\nDec\n"
            "Halt\ny = Expr\ny = Expr\nc.ConnectQX\nSleep\n");
}

TEST(Program, MessagesQuestionsAndLog) {
  core::TScriptedUI ui;
  core::SetUI(&ui);
  ui.QueueAnswer(core::TAnswer::Yes);
  std::vector<std::string> lines;
  core::EventLog().SetSink([&lines](const std::string& l) { lines.push_back(l); });
  TQXProgram p;
  p.LoadFromString("Body(a = YESNO(\"Go \", 1, \"?\"); b = YESNO(\"Again?\"); SHOWWARNING(\"w\"); LOG(\"n=\", 5);"
                   " BEGINWAIT(\"busy\"); ENDWAIT; result = [a, b, SHOWINFO(\"i\")])");
  EXPECT_EQ(Describe(p.Run()), "a:[True, False, 1]");
  core::EventLog().SetSink(nullptr);
  core::SetUI(nullptr);
  const auto shown = ui.Messages();
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown[0].text, "Go 1?");
  EXPECT_EQ(shown[2].text, "w");
  bool logged = false;
  for (const auto& l : lines) logged |= l.find(";00080000;;n=5") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(ui.WaitShown());
}

TEST(Program, LaterStatementsAreRefusedClearly) {
  // A host of the value functions only: no family registered the statement.
  const THost bare;
  TQXProgram p;
  bare.Use(p);
  p.LoadFromString("Body(g.CONNECTGPIB(5); x = 1)");
  try {
    p.Run();
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(test::WithoutSuffix(e.what()), "The statement 'CONNECTGPIB' is not available in this version of Tarvio.");
  }
}

}  // namespace
}  // namespace tarvio::script

namespace tarvio::script {
namespace {

TEST(Program, TheSampleProgramRuns) {
  core::TScriptedUI ui;
  core::SetUI(&ui);
  ui.QueueAnswer(core::TAnswer::Yes);
  TQXProgram p;
  p.LoadFromFile(std::string(TARVIO_SOURCE_DATA_DIR) + "/samples/first-steps.qxs", {TValue::Int(30)});
  const TValue r = p.Run();
  core::SetUI(nullptr);
  EXPECT_EQ(DisplayText(r), "panel, day 6 is a weekend, 255 = $000000FF");
  const auto shown = ui.Messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].text.find("30 C = 86 F (hot)"), std::string::npos);
  EXPECT_EQ(shown[1].text, "Factorials 1 to 6: [1, 2, 6, 24, 120, 720]");
}

}  // namespace
}  // namespace tarvio::script
