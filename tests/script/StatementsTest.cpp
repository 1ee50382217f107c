/*
 * Runs script statements through a TRunner whose context points at a temporary data folder, a
 * scripted UI and a fake front end, and compares each result's Describe form, or the error text
 * with its line suffix removed, against the expected text. TFakeFront stands in for the shell: its
 * fields, set before a run, decide what INPUTBOX, SHOWHTML/SHOWURL, GETFILENAME and SETWINDOW get
 * back, and it keeps every page it was given for later checks. The fixture builds the context
 * before the runner, so both fakes are in place for every Run. Two free-standing tests cover
 * shared values used from two threads at once and the terminal front's text rendering and
 * line-based answers.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ScriptTestUtil.h"
#include "TempDir.h"
#include "core/DayTime.h"
#include "core/UserInterface.h"
#include "platform/Files.h"
#include "script/Host.h"
#include "script/statements/Statements.h"
#include "script/statements/TerminalFront.h"

namespace tarvio::script {
namespace {

using test::Describe;

// A front end that records pages and answers them from a queue.
struct TFakeFront : IScriptFront {
  // The hook lets a test do work while a run is paused inside INPUTBOX; returning false gives no
  // answer, so the statement falls back to its default.
  std::function<void()> onInput;  // INPUTBOX runs this, then gives its default
  bool InputText(const std::string&, const std::string&, const std::string&, std::string&) override {
    if (onInput) onInput();
    return false;
  }
  bool pages = true, window = false;
  std::vector<TPage> shown;
  std::deque<std::string> answers;
  bool ShowsPages() const override { return pages; }
  // Every page is recorded, noWait ones included, but only a waiting page takes an answer from the
  // queue; an empty queue answers with the empty string.
  std::string ShowPage(const TPage& page, const std::atomic<bool>&) override {
    shown.push_back(page);
    if (page.noWait || answers.empty()) return {};
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string file;  // GETFILENAME's choice; empty: cancelled
  // An empty file field stands for a cancelled dialog, so false is returned and f holds "".
  bool ChooseFile(std::string& f) override {
    f = file;
    return !file.empty();
  }
  bool HasWindow() const override { return window; }
  // From (1, 2, 3, 4) this gives left 2, top 3 and -1 for both sizes, which SETWINDOW reports as
  // "2;3;-1;-1".
  void SetWindow(int& l, int& t, int& w, int& h) override {
    l += 1, t += 1, w = -1, h = -1;
  }
};

class Statements : public ::testing::Test {
 protected:
  // The context is complete before the runner is made from it, so every run sees the temporary
  // folder, the UI and the fake front.
  Statements() {
    context.dataFolder = dir.Path() + "/";
    context.ui = &ui;
    context.front = &front;
    runner = std::make_unique<TRunner>(context);
  }
  // The result of the script, or its error without the line suffix.
  std::string Run(const std::string& body) {
    // The body is wrapped in Body(...) to form a whole program; results come back prefixed by
    // kind, such as "s:" or "i:".
    try {
      runner->LoadText("Body(" + body + ")");
      return Describe(runner->Run());
    } catch (const core::EQXError& e) {
      return test::WithoutSuffix(e.what());
    }
  }
  std::string ParamFile() const { return dir / statements::kParamFileName; }
  std::string Read(const std::string& path) const { return platform::ReadWholeFile(path).value_or("<none>"); }

  tarvio::test::TTempDir dir;
  core::TScriptedUI ui;
  TFakeFront front;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
};

// The second run ends with a division-by-zero error, yet its saved values show up in the file, so
// the write-back also happens when a run ends on an error.
TEST_F(Statements, ParametersKeepTheirPathAndAreWrittenBackAtTheEndOfTheRun) {
  // A missing file is created with an empty root by the first read.
  EXPECT_EQ(Run("result = LOADPARAM(\"Cal\", \"Offset\", 2.5)"), "f:2.5");
  EXPECT_EQ(Read(ParamFile()), "<?xml version=\"1.0\"?><QXScriptParamDB/>");
  // "a/ b /": pieces a and b, the empty last one skipped; no name: __default__.
  EXPECT_EQ(Run("SAVEPARAM(\"a/ b /\", \"\", 5); SAVEPARAM(\"a\\\\b\", \"t\", True); x = 1 / 0"),
            "Division by zero");
  // "a/ b /" and "a\\b" (a backslash once the C++ and script escapes are removed) both lead to the
  // same a/b element, so both values share one <b>.
  EXPECT_NE(Read(ParamFile()).find("<a><b><__default__>5</__default__><t>True</t></b></a>"), std::string::npos);
  // Stored values come back as strings; a default is used only when the name is absent, and
  // without one the result is "".
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"LOADPARAM(\"a/b\", \"\")", "s:5"},          // read back as a string
      {"LOADPARAM(\" a / b\")", "s:5"},
      {"LOADPARAM(\"a/b\", \"never\", 7)", "i:7"},  // the default
      {"LOADPARAM(\"a/b\", \"never\")", "s:"},      // no default: the empty string
      {"LOADPARAM(\"x/y\", \"t\")", "s:"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(std::string("result = ") + c.expr), c.want) << c.expr;
  // Spaces around a path piece are trimmed, as " a / b" shows, but a space inside a piece makes
  // the name invalid.
  EXPECT_EQ(Run("SAVEPARAM(\"a b\", \"x\", 1)"), "Invalid parameter name 'a b'.");
}

// This checks that the first run's write-back merges with the file instead of overwriting it with
// the copy it loaded before the second program saved.
TEST_F(Statements, ProgramsWhoseRunsOverlapKeepEachOthersParameters) {
  // While the first program's run holds the file open, a second program
  // saves its own value; the first saves after it.
  TRunContext other;
  other.dataFolder = context.dataFolder;
  TRunner second(other);
  second.LoadText("Body(SAVEPARAM(\"s\", \"y\", 2))");
  front.onInput = [&second] { second.Run(); };
  // INPUTBOX calls onInput, which runs the second program on this thread in the middle of the
  // first run; x was read as 0 before y was saved.
  EXPECT_EQ(Run("x = LOADPARAM(\"s\", \"y\", 0); INPUTBOX; SAVEPARAM(\"s\", \"x\", 1); result = x"), "i:0");
  const std::string file = Read(ParamFile());
  EXPECT_NE(file.find("<y>2</y>"), std::string::npos) << file;
  EXPECT_NE(file.find("<x>1</x>"), std::string::npos) << file;
}

// Neither bad syntax nor a wrong root element is repaired: the run fails and the broken bytes stay
// on disk.
TEST_F(Statements, AnUnreadableParameterFileIsAnErrorAndStaysAsItWas) {
  const std::string broken = "<QXScriptParamDB><a>1</a";
  dir.Write(statements::kParamFileName, broken);
  EXPECT_NE(Run("SAVEPARAM(\"p\", \"n\", 1)").find("is not valid XML"), std::string::npos);
  EXPECT_EQ(Read(ParamFile()), broken);
  dir.Write(statements::kParamFileName, "<other/>");
  EXPECT_NE(Run("result = LOADPARAM(\"p\", \"n\")").find("has no root element 'QXScriptParamDB'"), std::string::npos);
}

// READLN past the end gives "", and WRITELN returns the bytes written: "x" plus CRLF makes 3.
TEST_F(Statements, TextFiles) {
  const std::string in = dir.Write("in.txt", "ab\r\ncd");
  const std::string out = dir / "out.txt";
  EXPECT_EQ(Run("f.FILEOPEN(\"" + in + "\", F_fmRead); result = [f.READLN, f.READLN, f.READLN]; f.FILECLOSE"),
            "a:[ab, cd, ]");
  EXPECT_EQ(Run("f.FILEOPEN(\"" + out + "\", F_fmWrite, F_faRewrite); result = f.WRITELN(\"x\")"), "i:3");
  EXPECT_EQ(Read(out), "x\r\n");
  // Files still open at the end of a run are closed with it.
  EXPECT_EQ(runner->Program().Objects().Count(), 0u);
  // Mode 1 is the numeric form of write and F_faAppend adds after the existing line.
  EXPECT_EQ(Run("f.FILEOPEN(\"" + out + "\", 1, F_faAppend); n = f.WRITELN(\"y\"); f.FILECLOSE; result = n"),
            "i:3");
  EXPECT_EQ(Read(out), "x\r\ny\r\n");
  // Missing files are errors for reading and for appending; rewriting into a missing folder gives
  // handle -1, an unknown mode gives 0, and a -1 handle reads "" and writes 0 bytes.
  const struct {
    std::string body, want;
  } cases[] = {
      {"f.FILEOPEN(\"" + dir / "none.txt" + "\", 0)", "File '" + dir / "none.txt" + "' doesn't exist."},
      {"f.FILEOPEN(\"" + dir / "none.txt" + "\", 1, 1)", "File '" + dir / "none.txt" + "' doesn't exist."},
      {"f.FILEOPEN(\"" + dir / "no/dir.txt" + "\", 1, 0); result = f", "i:-1"},
      {"f.FILEOPEN(\"" + in + "\", 5); result = f", "i:0"},
      {"f = \"x\"; result = f.READLN", "'f' is not a valid File handle."},
      {"f = -1; result = [f.READLN, f.WRITELN(\"a\")]", "a:[, 0]"},
      {"f.WRITELN(\"a\")", "Reading from unassigned variable 'f' is hazardous. Process stoped."},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.body), c.want) << c.body;
}

// The queued No keeps the file; with True as the second argument no answer is queued, so that form
// removes the file without asking, and the second attempt returns 0 because the file is already
// gone.
TEST_F(Statements, FileDialogs) {
  const std::string f = dir.Write("d.txt", "x");
  ui.QueueAnswer(core::TAnswer::No);
  EXPECT_EQ(Run("result = DELETEFILE(\"" + f + "\")"), "i:0");
  EXPECT_TRUE(std::filesystem::exists(f));
  EXPECT_EQ(Run("result = [DELETEFILE(\"" + f + "\", True), DELETEFILE(\"" + f + "\", True)]"), "a:[1, 0]");
  EXPECT_FALSE(std::filesystem::exists(f));
  // The chosen name gets ".txt" when it has no extension; cancelling gives "".
  EXPECT_EQ(Run("result = GETFILENAME"), "s:");
  front.file = "/tmp/x";
  EXPECT_EQ(Run("result = GETFILENAME"), "s:/tmp/x.txt");
  front.file = "/tmp/x.csv";
  EXPECT_EQ(Run("result = GETFILENAME"), "s:/tmp/x.csv");
  // A front that asks nothing: INPUTBOX gives its default.
  EXPECT_EQ(Run("result = INPUTBOX(Default = \"d\")"), "s:d");
}

// The "value:" prefix is matched in any case; what follows becomes an integer or a float only when
// it reads as a number, so " 7" with its space stays a string, and other links come back whole.
TEST_F(Statements, AFollowedLinkGivesANumberWhenItReadsAsOne) {
  const struct {
    const char* answer;
    const char* want;
  } cases[] = {
      {"value:42", "i:42"}, {"value:4.5", "f:4.5"}, {"VALUE:abc", "s:abc"}, {"value:", "s:"},
      {"http://h/p?q=1", "s:http://h/p?q=1"}, {"value: 7", "s: 7"},
  };
  for (const auto& c : cases) {
    front.answers = {c.answer};
    EXPECT_EQ(Run("result = SHOWHTML(\"x\")"), c.want) << c.answer;
  }
  // Without pages in the front the statements do nothing.
  front.pages = false;
  // "u:" means the result was never assigned; the page count still equals the number of cases, so
  // SHOWURL added no page.
  EXPECT_EQ(Run("result = SHOWURL(\"x\")"), "u:");
  EXPECT_TRUE(front.shown.size() == std::size(cases));
}

TEST_F(Statements, PagesGetPlaceholdersFilledAndFileUrlsFromTheScriptFolder) {
  const std::string script = dir.Write("s/page.qxs",
                                       "Parameters(Who)\nConst Max = 3\n"
                                       "Body(Count = 5; SHOWHTML(\" <b><:Count>/<:Max> <:Who> <:Nope> <:1x> <:Count </b> \");"
                                       " SHOWURL(\"file://page.html?x=1\", F_NoWait); SHOWURL(\"file:///abs.html\");"
                                       " BLANKUI)");
  context.params = {TValue::Str("me")};
  runner->Load(script);
  runner->Run();
  ASSERT_EQ(front.shown.size(), 4u);
  EXPECT_EQ(front.shown[0].mode, TPage::EMode::Html);
  EXPECT_EQ(front.shown[0].text, "<b>5/3 me <:Nope> <:1x> <:Count </b>");
  EXPECT_EQ(front.shown[1].text, "file://" + dir.Path() + "/s/page.html?x=1");
  EXPECT_TRUE(front.shown[1].noWait);
  EXPECT_EQ(front.shown[2].text, "file:///abs.html");
  EXPECT_EQ(front.shown[3].mode, TPage::EMode::Blank);
}

// The constant is evaluated while compiling, so the page shows the parameter's value and the
// "value:9" answer becomes c.
TEST_F(Statements, APageOfAConstantIsShownWhileCompiling) {
  context.params = {TValue::Str("p")};
  front.answers = {"value:9"};
  runner->LoadText("Parameters(a)\nConst c = SHOWHTML(\"<:a>\")\nBody(result = c)");
  EXPECT_EQ(Describe(runner->Run()), "i:9");
  ASSERT_FALSE(front.shown.empty());
  EXPECT_EQ(front.shown.back().text, "p");
}

// Names match in any case and are trimmed, and + decodes to a space. Without the parameter or
// without a query the base is returned; a parameter with no value, or an empty name, gives "".
// Broken escapes are kept literally, and two %u surrogates join into one four-byte UTF-8 sequence.
TEST_F(Statements, UriParameters) {
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"GETURIPARAM(\"a.html?X=1&y=%41+b\", \"Y\")", "s:A b"},
      {"GETURIPARAM(\"a.html?X=1&y=%41+b\", \" x \")", "s:1"},
      {"GETURIPARAM(\"a.html\", \"y\")", "s:a.html"},
      {"GETURIPARAM(\"a.html?\", \"y\")", "s:a.html"},
      {"GETURIPARAM(\"a.html?y\", \"y\")", "s:"},
      {"GETURIPARAM(\"a.html?y=1\", \"\")", "s:"},
      {"GETURIPARAM(\"a?v=%u0041%C3%A9%E9%zz%4\", \"v\")", "s:Aéé%zz%4"},
      {"GETURIPARAM(\"a?v=%uD83D%uDE00\", \"v\")", "s:\xF0\x9F\x98\x80"},
      {"GETURIBASE(\"a.html?x\")", "s:a.html"},
      {"GETURIBASE(\"\")", "s:"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(std::string("result = ") + c.expr), c.want) << c.expr;
}

// Without a window SETWINDOW returns "". SAVESHAREDVAR with one argument returns a new index, and
// with a value and an index it stores the value; index -1 reads as empty.
TEST_F(Statements, WindowSleepSharedValuesAndClock) {
  EXPECT_EQ(Run("result = SETWINDOW(1, 2, 3, 4)"), "s:");
  front.window = true;
  EXPECT_EQ(Run("result = SETWINDOW(1, 2, 3, 4)"), "s:2;3;-1;-1");
  EXPECT_EQ(Run("i = SAVESHAREDVAR(\"v\"); SAVESHAREDVAR(7, i); result = [LOADSHAREDVAR(i), LOADSHAREDVAR(-1)]"),
            "a:[7, ]");
  // Today through the program's one clock (the tests run in a zone that is not UTC).
  const auto today = core::SplitDayCount(core::NowDays());
  // "s:" plus ten date characters plus the terminator needs 13 bytes, so 16 is enough.
  char want[16];
  std::snprintf(want, sizeof want, "s:%04d-%02d-%02d", today.Year, today.Month, today.Day);
  EXPECT_EQ(Run("result = GETSYSDATESTR(\"yyyy-mm-dd\")"), want);
  // h is unpadded and hh is padded, quoted text is copied as is, and mm after hh is taken as
  // minutes.
  EXPECT_EQ(statements::FormatDayPattern("d.m.yy h:nn:ss.zzz 'at' hh:mm", 46086.2973263889),
            "5.3.26 7:08:09.000 at 07:08");
  EXPECT_EQ(Run("SLEEP(5); result = 1"), "i:1");
}

// The 600-second sleep is cut short by RequestStop from another thread after 50 ms; result = 1
// never runs, so the result is unassigned.
TEST_F(Statements, SleepEndsWhenTheRunIsStopped) {
  runner->LoadText("Body(SLEEP(600000); result = 1)");
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runner->RequestStop();
  });
  EXPECT_EQ(Describe(runner->Run()), "u:");
  stopper.join();
}

// A user channel on the measurement thread and a script of the shell share
// the values at the same time (run under ThreadSanitizer too).
TEST(SharedValues, TwoThreadsAtOnce) {
  // Each thread builds its own program with its own tag, and both run 300 rounds of saving and
  // loading shared values at the same time.
  auto worker = [](const char* tag, std::string& out) {
    TQXProgram p;
    p.LoadFromString(std::string("Body(i = 0; While i < 300 Do (k = SAVESHAREDVAR(\"") + tag +
                     "\"); ok = LOADSHAREDVAR(k) <> \"\"; v = LOADSHAREDVAR(0); i = i + 1); result = ok)");
    out = Describe(p.Run());
  };
  std::string a, b;
  std::thread ta(worker, "a", std::ref(a)), tb(worker, "b", std::ref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(a, "b:True");
  EXPECT_EQ(b, "b:True");
}

// Head and style are dropped, headings and <br> end lines, and each link is numbered in order of
// appearance.
TEST(TerminalFront, PagesAsTextAnsweredByFollowThenByTheUser) {
  const auto page = statements::RenderPage(
      "<html><head><style>x{}</style></head><body><h1>Pick</h1><p>one <a href='value:1'>first</a>"
      "<br>two <a href=\"value:2\">second</a></p></body></html>");
  EXPECT_EQ(page.text, "Pick\none first [1]\ntwo second [2]");
  EXPECT_EQ(page.links, (std::vector<std::string>{"value:1", "value:2"}));

  // Answers given up front are used before any input is read; after that, "9" is refused because
  // the page has only two links, and "2" picks the second link.
  std::istringstream in("9\n2\n");
  std::ostringstream out;
  statements::TTerminalFront term({"value:42"}, true, in, out);
  std::atomic<bool> stop{false};
  TPage p;
  p.mode = TPage::EMode::Html;
  p.text = "<a href='value:1'>a</a> <a href='value:2'>b</a>";
  EXPECT_EQ(term.ShowPage(p, stop), "value:42");  // the --follow answer first
  EXPECT_EQ(term.ShowPage(p, stop), "value:2");   // then the user: 9 is no link, 2 is
  EXPECT_NE(out.str().find("No link 9."), std::string::npos);

  // INPUTBOX and GETFILENAME read a line; an empty one keeps the default or cancels.
  std::istringstream typed("\nname\nlog\n");
  statements::TTerminalFront asks({}, true, typed, out);
  std::string text;
  EXPECT_TRUE(asks.InputText("Input Box", "Enter input string:", "dflt", text));
  EXPECT_EQ(text, "dflt");
  EXPECT_TRUE(asks.InputText("Input Box", "Enter input string:", "dflt", text));
  EXPECT_EQ(text, "name");
  EXPECT_TRUE(asks.ChooseFile(text));
  EXPECT_EQ(text, "log");

  // With the second argument false, nothing is asked: input gives false, a page that waits throws,
  // and a noWait page returns "".
  statements::TTerminalFront unattended({}, false, in, out);
  EXPECT_FALSE(unattended.InputText("c", "p", "d", text));
  try {
    unattended.ShowPage(p, stop);
    FAIL();
  } catch (...) {
  }
  p.noWait = true;
  EXPECT_EQ(unattended.ShowPage(p, stop), "");
}

}  // namespace
}  // namespace tarvio::script
