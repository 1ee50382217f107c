// The workspace file: save and load, the autosave and its protection of a
// file that was not loaded, previous.cfg, damaged files and paths that
// leave the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/resource.h>

#include "FakeLink.h"
#include "TempDir.h"
#include "measure/Measurement.h"
#include "measure/Session.h"
#include "measure/Workspace.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;

// A workspace of two instruments (one MODBUS), a computed value, two
// measurements and two windows.
const char* const kWorkspace = R"(<?xml version="1.0" encoding="UTF-8"?>
<TarvioConfig>
  <Header DateTime="2026-01-02 3:04:05"/>
  <Sessions>
    <Session Name="boiler" Mode="1" Operand="A" QXID="QX FAKE 0001 meter" CommPort="/dev/p1" BaudRate="9600" DeviceMode="0" DeviceID="5" QXCableVersion="1"/>
    <Session Name="pump" Mode="1" Operand="B" QXID="QX FAKE 0001 meter" CommPort="sim:uni" BaudRate="19200" DeviceMode="1" DeviceID="7" QXCableVersion="1"/>
    <Session Name="sum" Mode="3" Operand="C" Expression="A0 + B0"/>
  </Sessions>
  <Measurements>
    <Measurement Name="m1" MSR="m1.msf"/>
    <Measurement Name="m2"/>
  </Measurements>
  <Windows>
    <ConnectionManager Left="1" Top="2" Width="300" Height="200"/>
    <MeasurementManager Left="5" Top="6" Width="310" Height="210"/>
  </Windows>
</TarvioConfig>
)";

// Fixture for the workspace tests. Each test gets a fresh temporary folder, a session manager and
// a workspace rooted in that folder. `now` is the workspace's clock in milliseconds, so a test
// moves time forward by adding to it instead of waiting. Setting `reachable` to false makes every
// instrument connection fail.
struct WorkspaceTest : ::testing::Test {
  TTempDir dir;
  TSessionManager sessions;
  // Declared after `dir` and `sessions` because members are built in declaration order, and this
  // constructor reads both of them.
  TWorkspace ws{sessions, dir.Path()};
  int64_t now = 1000;
  bool reachable = true;
  void SetUp() override {
    // With `reachable` false the connector returns no link and fills the error text, which stands
    // for instruments that do not answer. Otherwise it builds a TFakeLink from the parameters read
    // from the file.
    sessions.SetConnector(
        [this](const TLinkParams& p, TSessionKind, std::string& error) -> std::unique_ptr<TInstrumentLink> {
          if (!reachable) {
            error = "no answer";
            return nullptr;
          }
          return std::make_unique<TFakeLink>(p);
        });
    // Every autosave check reads `now` through this clock, so timer tests stay deterministic.
    ws.SetClock([this] { return now; });
  }
  // Session names of the three listed kinds, in the order the manager returns them; tests compare
  // this against the expected load order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto* s : sessions.ListSessions({TSessionKind::Online, TSessionKind::Computed, TSessionKind::Tapping}))
      out.push_back(s->Name);
    return out;
  }
  // Substring match over all lines, so an expected message only needs a fragment, such as a file
  // path or a phrase.
  static bool Has(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

TEST_F(WorkspaceTest, SavedWorkspaceLoadsBackTheSame) {
  dir.Write("station.cfg", kWorkspace);
  // A bare name is resolved to the data folder plus ".cfg", as NamesOfWorkspaceFiles lists case by
  // case.
  const auto loaded = ws.Load("station");  // a bare name: ".cfg" in the folder
  ASSERT_TRUE(loaded.complete()) << (loaded.errors.empty() ? "" : loaded.errors[0]);
  EXPECT_EQ(Names(), (std::vector<std::string>{"boiler", "pump", "sum"}));
  EXPECT_EQ(ws.LastName(), "station");
  // The sim: port is kept as written.
  EXPECT_EQ(sessions.FindSessionByName("pump")->Link()->Params().port, "sim:uni");

  // Saving and then loading the copy with a second manager checks that a saved file is itself a
  // complete workspace.
  ASSERT_TRUE(ws.Save("copy.cfg"));
  const std::string saved = ReadFile(dir / "copy.cfg");
  // The hour may have one or two digits, so the pattern matches the format the header is written
  // in.
  EXPECT_TRUE(std::regex_search(saved, std::regex(R"(<Header DateTime="\d{4}-\d\d-\d\d \d{1,2}:\d\d:\d\d" />)")))
      << saved;
  // Measurements and windows that no model takes yet survive the round.
  EXPECT_NE(saved.find(R"(<Measurement Name="m1" MSR="m1.msf" />)"), std::string::npos);
  EXPECT_NE(saved.find(R"(<MeasurementManager Left="5")"), std::string::npos);

  TSessionManager again;
  again.SetConnector([](const TLinkParams& p, TSessionKind, std::string&) -> std::unique_ptr<TInstrumentLink> {
    return std::make_unique<TFakeLink>(p);
  });
  TWorkspace ws2(again, dir.Path());
  ASSERT_TRUE(ws2.Load("copy.cfg").complete());
  ASSERT_TRUE(ws2.Save("copy2.cfg"));
  // Each save stamps its own time, so both DateTime attributes are removed before the texts are
  // compared; everything else must match byte for byte.
  std::string a = saved, b = ReadFile(dir / "copy2.cfg");
  const std::regex header(R"(DateTime="[^"]*")");
  EXPECT_EQ(std::regex_replace(a, header, ""), std::regex_replace(b, header, ""));
}

// The file lists ConnectionManager before MeasurementManager, and the apply order returned is the
// reverse.
TEST_F(WorkspaceTest, WindowsAreAppliedLastToFirst) {
  dir.Write("default.cfg", kWorkspace);
  ws.Load("default.cfg");
  const auto order = ws.WindowsInApplyOrder();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_STREQ(order[0].name(), "MeasurementManager");
  EXPECT_STREQ(order[1].name(), "ConnectionManager");
}

// A front end's windows: cleared before a load, handed the list after the
// sessions (which the windows show) and written by it on save.
struct TWindowsProbe : TWorkspaceSection {
  // Set by the test so that Read can count the sessions already present when the windows are read.
  const TSessionManager* sessions = nullptr;
  std::vector<std::string> log;
  std::vector<std::string> open;
  void Clear() override {
    log.push_back("clear");
    open.clear();
  }
  // Writes one element per open window, in the order of `open`, each with Left="7", so the saved
  // order and attribute can be checked.
  void Write(pugi::xml_node parent) const override {
    for (const auto& w : open) parent.append_child(w.c_str()).append_attribute("Left") = 7;
  }
  void Read(const pugi::xml_node& parent, const std::string&, std::vector<std::string>& errors) override {
    // Only the two Mode="1" sessions are Online; "sum" is computed. A count of 2 shows that the
    // sessions were created before the windows section was read.
    log.push_back("read with " + std::to_string(sessions->ListSessions({TSessionKind::Online}).size()) + " sessions");
    // The list comes last-to-first and each name is inserted at the front, so `open` ends up in
    // file order. A "Bogus" element adds an error line instead of a window.
    for (const auto& n : TWorkspace::WindowsInApplyOrder(parent)) {
      if (std::string(n.name()) == "Bogus") errors.push_back("unknown window");
      else open.insert(open.begin(), n.name());
    }
  }
};

TEST_F(WorkspaceTest, AFrontEndWritesAndRestoresTheWindows) {
  TWindowsProbe windows;
  windows.sessions = &sessions;
  ws.SetWindows(&windows);
  dir.Write("a.cfg", kWorkspace);
  ASSERT_TRUE(ws.Load("a").complete());
  // "clear" is logged before "read", so windows from an earlier workspace are gone before the new
  // list is applied.
  EXPECT_EQ(windows.log, (std::vector<std::string>{"clear", "read with 2 sessions"}));
  EXPECT_EQ(windows.open, (std::vector<std::string>{"ConnectionManager", "MeasurementManager"}));
  EXPECT_EQ(ws.WindowsInApplyOrder().size(), 2u);  // the list as read stays readable

  // A new window order; the saved Windows list must follow it rather than the order that was
  // loaded.
  windows.open = {"Measurement", "ConnectionManager"};
  ASSERT_TRUE(ws.Save("b"));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((dir / "b.cfg").c_str()));
  const auto list = doc.child("TarvioConfig").child("Windows");
  EXPECT_STREQ(list.first_child().name(), "Measurement");
  EXPECT_EQ(list.first_child().attribute("Left").as_int(), 7);
  EXPECT_STREQ(list.last_child().name(), "ConnectionManager");

  // A window the front end cannot open is one more line of the load's
  // errors; the file is then kept from the autosave.
  dir.Write("default.cfg", std::regex_replace(std::string(kWorkspace), std::regex("<MeasurementManager"), "<Bogus"));
  const auto load = ws.Load("default.cfg");
  EXPECT_TRUE(Has(load.errors, "unknown window"));
  // One refused window is enough to make the load incomplete, and that keeps the file from the
  // autosave.
  EXPECT_TRUE(ws.Protected(ws.PathOf("default.cfg")));
  // Clear emptied `open` first, so only the accepted window remains.
  EXPECT_EQ(windows.open, (std::vector<std::string>{"ConnectionManager"}));
}

TEST_F(WorkspaceTest, NamesOfWorkspaceFiles) {
  const std::string d = dir.Path();
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"default.cfg", d + "/default.cfg"},
      {"station", d + "/station.cfg"},
      {"sub/line2", d + "/sub/line2.cfg"},
      {"/srv/x.cfg", "/srv/x.cfg"},
      {"plant.xml", d + "/plant.xml"},
  };
  // A relative name is joined to the folder, ".cfg" is added only when the name has no extension,
  // and an absolute path is kept as given.
  for (const auto& c : cases) EXPECT_EQ(ws.PathOf(c.name), c.path) << c.name;
}

// A save cut off midway (here: the file-size limit stops the write, as a
// crash or a full disk would) leaves the workspace on the disk as it was.
TEST_F(WorkspaceTest, ASaveCutOffMidwayLeavesThePreviousFile) {
  dir.Write("default.cfg", kWorkspace);
  ASSERT_TRUE(ws.Load("default.cfg").complete());
  // Sixty computed sessions make the new file much larger than the one on disk, so the size limit
  // cuts the write partway through.
  for (int i = 0; i < 60; ++i) {
    auto s = std::make_unique<TSession>(sessions);
    s->SetKind(TSessionKind::Computed);
    s->SetName("computed value number " + std::to_string(i));
    s->Expression = "A0 * " + std::to_string(i);
    s->Init("", false);
    sessions.AddSession(std::move(s));
  }
  const std::string before = ReadFile(dir / "default.cfg");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that going over the limit makes the write fail with an error instead of
  // ending the test process.
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit cut = old;
  // The limit is the old file's size plus 100 bytes; the old content fits, the new one does not.
  cut.rlim_cur = before.size() + 100;  // the new file is far larger
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
  std::string error;
  const bool saved = ws.Save("default.cfg", &error);
  // The limit and the handler are restored straight after the save, before any check, so later
  // writes in this process are not cut.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_NE(error.find("default.cfg"), std::string::npos) << error;
  // The file still holds exactly its old text.
  EXPECT_EQ(ReadFile(dir / "default.cfg"), before);
  // No temporary file is left beside it.
  int files = 0;
  // Counting regular files shows that no partial temporary file was left beside default.cfg.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// A file that did not load completely still holds what the user had: the
// autosave must not replace it with the little that was loaded.
TEST_F(WorkspaceTest, AutosaveNeverOverwritesAWorkspaceThatWasNotLoaded) {
  std::string full = kWorkspace;
  const struct {
    const char* what;
    std::string content;
    bool reachable;
  } cases[] = {
      {"not XML", "this is not a workspace\n", true},
      {"cut off", full.substr(0, full.find("<Session Name=\"sum\"") + 30), true},
      {"another root", "<QXConfiguration/>", true},
      {"instruments unreachable", full, false},
  };
  for (const auto& c : cases) {
    // A fresh manager and workspace per case, with a connector that takes reachability from the
    // case.
    TSessionManager m;
    m.SetConnector([&c](const TLinkParams& p, TSessionKind, std::string& error) -> std::unique_ptr<TInstrumentLink> {
      if (!c.reachable) {
        error = "no answer";
        return nullptr;
      }
      return std::make_unique<TFakeLink>(p);
    });
    TWorkspace w(m, dir.Path());
    dir.Write("default.cfg", c.content);
    EXPECT_FALSE(w.Load("default.cfg").complete()) << c.what;
    EXPECT_TRUE(w.Protected(w.PathOf("default.cfg"))) << c.what;
    // Autosave refuses a protected file and leaves its content as it was, even when that content
    // is not XML at all.
    EXPECT_FALSE(w.Autosave()) << c.what;
    EXPECT_EQ(ReadFile(dir / "default.cfg"), c.content) << c.what;
    // The user's explicit save is the one that replaces it.
    EXPECT_TRUE(w.Save("default.cfg")) << c.what;
    EXPECT_NE(ReadFile(dir / "default.cfg"), c.content) << c.what;
    EXPECT_TRUE(w.Autosave()) << c.what;
  }
}

TEST_F(WorkspaceTest, DamagedFilesNameTheFileAndTheElementAndLoadTheRest) {
  std::string full = kWorkspace;
  // Cut just before the computed session's Expression attribute, so boiler and pump are whole and
  // "sum" is broken.
  const std::string cutInSum = full.substr(0, full.find("Expression=\"A0"));
  std::string badMode = full;
  // Only the first Mode="1", which is boiler's, becomes 9.
  badMode.replace(badMode.find("Mode=\"1\""), 8, "Mode=\"9\"");
  const struct {
    const char* what;
    std::string content;
    bool read;
    std::vector<std::string> sessions;
    std::vector<std::string> messages;
  } cases[] = {
      {"not XML", "hello\n", false, {}, {"not an XML document"}},
      {"empty", "", false, {}, {"not an XML document"}},
      {"binary", std::string("\0\x01\xff\xfe<\0", 6), false, {}, {"not an XML document"}},
      {"another root", "<Foo><Sessions/></Foo>", false, {}, {"not a workspace: the root element is \"Foo\""}},
      {"cut in a session", cutInSum, true, {"boiler", "pump"},
       {"damaged at line 7", "\"Sessions\" element \"Session\" is cut off"}},
      {"cut after the sessions", full.substr(0, full.find("<Windows>")), true, {"boiler", "pump", "sum"},
       {"damaged at line"}},
      {"a bad session", badMode, true, {"pump"},  // "sum" names the missing A0
       {"in \"Sessions\":", "invalid Mode (session \"boiler\")"}},
      {"no lists", "<TarvioConfig><Header/></TarvioConfig>", true, {}, {}},
  };
  for (const auto& c : cases) {
    TSessionManager m;
    m.SetConnector([](const TLinkParams& p, TSessionKind, std::string&) -> std::unique_ptr<TInstrumentLink> {
      return std::make_unique<TFakeLink>(p);
    });
    TWorkspace w(m, dir.Path());
    const std::string path = dir.Write("w.cfg", c.content);
    const auto r = w.Load("w.cfg");
    EXPECT_EQ(r.read, c.read) << c.what;
    std::vector<std::string> names;
    // Collects Online and Computed sessions only, the kinds this workspace contains.
    for (auto* s : m.ListSessions({TSessionKind::Online, TSessionKind::Computed})) names.push_back(s->Name);
    EXPECT_EQ(names, c.sessions) << c.what;
    for (const auto& message : c.messages) EXPECT_TRUE(Has(r.errors, message)) << c.what << ": " << message;
    if (!c.messages.empty()) {
      // Every case that reports an error must also name the file's full path.
      EXPECT_TRUE(Has(r.errors, path)) << c.what << ": the file is named";
    }
    // Errors appear exactly when messages are expected; "no lists" loads with no sessions and no
    // errors.
    EXPECT_EQ(r.errors.empty(), c.messages.empty()) << c.what;
  }
  // A missing file.
  const auto r = ws.Load("nowhere.cfg");
  // A missing file is reported as not read, with its full path followed by "cannot be read".
  EXPECT_FALSE(r.read);
  EXPECT_TRUE(Has(r.errors, dir / "nowhere.cfg: cannot be read"));
}

TEST_F(WorkspaceTest, AFileThatCannotBeReadLeavesTheSessionsAsTheyWere) {
  dir.Write("good.cfg", kWorkspace);
  dir.Write("bad.cfg", "no XML here");
  ASSERT_TRUE(ws.Load("good.cfg").complete());
  EXPECT_FALSE(ws.Load("bad.cfg").read);
  // The failed load leaves the three sessions from good.cfg in place.
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(WorkspaceTest, AutosaveTimerStartsWithTheFirstLoadAndEveryAutosave) {
  // The timer does not run before a load, so a tick even ten intervals later does nothing.
  EXPECT_FALSE(ws.Timer().Running());  // off at start
  now += 10 * TAutosaveTimer::kIntervalMs;
  EXPECT_FALSE(ws.Tick());
  dir.Write("default.cfg", kWorkspace);
  ASSERT_TRUE(ws.Load("default.cfg").complete());
  EXPECT_TRUE(ws.Timer().Running());
  // One millisecond short of a full interval after the load, no autosave happens yet.
  now += TAutosaveTimer::kIntervalMs - 1;
  EXPECT_FALSE(ws.Tick());
  now += 1;
  EXPECT_TRUE(ws.Tick());  // 600000 ms after the load
  // An immediate second tick is false because the autosave restarted the interval.
  EXPECT_FALSE(ws.Tick());
  now += TAutosaveTimer::kIntervalMs;
  EXPECT_TRUE(ws.Tick());  // and again after the autosave
}

TEST_F(WorkspaceTest, PreviousHoldsTheWorkspaceOfTheStartOfTheRun) {
  // With no default.cfg, KeepPrevious succeeds and creates no previous.cfg.
  EXPECT_TRUE(ws.KeepPrevious());  // no default.cfg yet: nothing to keep
  EXPECT_FALSE(std::filesystem::exists(dir / "previous.cfg"));
  dir.Write("default.cfg", kWorkspace);
  ASSERT_TRUE(ws.KeepPrevious());
  ASSERT_TRUE(ws.Load("default.cfg").complete());
  // Ending "sum" changes the workspace, so the autosave writes a default.cfg without it, while
  // previous.cfg keeps the text from the start of the run.
  sessions.EndSession(sessions.FindSessionByName("sum")->Id, false);
  ASSERT_TRUE(ws.Autosave());
  // SaveAs changes the remembered name, which LastName then reports.
  ASSERT_TRUE(ws.SaveAs("other"));
  EXPECT_EQ(ReadFile(dir / "previous.cfg"), kWorkspace);
  EXPECT_EQ(ReadFile(dir / "default.cfg").find("\"sum\""), std::string::npos);
  EXPECT_EQ(ws.LastName(), "other");
}

// Measurements through the measurement manager: written and read back, a
// recording link that leaves the data folder refused, a missing recording
// named, the other measurements loaded.
TEST_F(WorkspaceTest, MeasurementsRoundTripAndBadLinksAreNamed) {
  dir.Write("default.cfg", kWorkspace);
  TMsrEnvironment env;
  // The folder is given with a trailing slash; recordings are resolved inside it.
  env.DataFolder = dir.Path() + "/data/";
  std::filesystem::create_directories(env.DataFolder);
  // Only "kept" exists, so it is the one recording that resolves without error.
  dir.Write("data/kept.msr", "");
  TMsrManager measurements(env, &sessions);
  TMeasurementsSection section(measurements);
  ws.SetMeasurements(&section);
  // `%s` is replaced by each measurement's recording name before the element is built.
  const std::string value = R"(<Graph Name="g"><Value Session="boiler" ValueID="1X" MSR="%s"/></Graph>)";
  auto measurement = [&](const std::string& name, const std::string& msr) {
    std::string graph = value;
    graph.replace(graph.find("%s"), 2, msr);
    return "<Measurement Name=\"" + name + "\" InternalName=\"" + name + "\">" + graph + "</Measurement>";
  };
  std::string xml = kWorkspace;
  const size_t at = xml.find("<Measurement Name=\"m1\"");
  // The two original measurements are replaced by three: one valid, one whose recording path
  // leaves the data folder, and one whose recording is missing.
  xml.replace(at, xml.find("</Measurements>") - at,
              measurement("good", "kept") + measurement("escape", "../../etc/passwd") + measurement("gone", "nothere"));
  dir.Write("w.cfg", xml);
  const auto r = ws.Load("w.cfg");
  EXPECT_TRUE(r.read);
  // All three measurements load even though two of their values are reported.
  EXPECT_EQ(measurements.Count(), 3u);
  // A path that leaves the folder is named by its Graph and Value position; a missing file is
  // named by measurement, session and value ID, with ".msr" added to its name.
  EXPECT_TRUE(Has(r.errors, "w.cfg: Graph 1, Value 1: the recording file \"../../etc/passwd\"")) << r.errors.size();
  EXPECT_TRUE(Has(r.errors, "w.cfg: measurement \"gone\", value boiler 1X: the recording file"));
  EXPECT_TRUE(Has(r.errors, "nothere.msr is missing"));
  EXPECT_FALSE(Has(r.errors, "kept"));
  // The valid recording adds nothing, so there are exactly two error lines.
  EXPECT_EQ(r.errors.size(), 2u);

  ASSERT_TRUE(ws.Save("again.cfg"));
  TMsrManager other(env, &sessions);
  TLoadMessages messages;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((dir / "again.cfg").c_str()));
  // Reading the saved list with a second manager gives all three measurements back, with the first
  // meter still linked to "kept".
  EXPECT_EQ(other.LoadMeasurements(doc.child("TarvioConfig").child("Measurements"), "again.cfg", messages), 3);
  EXPECT_EQ(other.Get(0).Meters().at(0)->FileName(), "kept");
}

TEST_F(WorkspaceTest, LoadingOverOpenSessionsAsksFirst) {
  dir.Write("a.cfg", kWorkspace);
  std::string other = kWorkspace;
  other.replace(other.find("Name=\"sum\""), 10, "Name=\"total\"");
  dir.Write("b.cfg", other);
  // With no sessions open, the question callback may be null and is not needed.
  ASSERT_TRUE(ws.LoadReplacing("a.cfg", nullptr).has_value());  // nothing open: no question
  const struct {
    bool agree;
    std::vector<std::string> names;
  } cases[] = {
      {false, {"boiler", "pump", "sum"}},  // declined: everything as it was
      {true, {"boiler", "pump", "total"}},
  };
  // The cases run in order on the same workspace, so the agreeing case starts from the a.cfg
  // sessions the declined case left in place.
  for (const auto& c : cases) {
    int asked = 0;
    const auto r = ws.LoadReplacing("b.cfg", [&] {
      ++asked;
      return c.agree;
    });
    EXPECT_EQ(asked, 1);
    // Declining returns no value and leaves both the sessions and LastName unchanged.
    EXPECT_EQ(r.has_value(), c.agree);
    EXPECT_EQ(Names(), c.names);
    EXPECT_EQ(ws.LastName(), c.agree ? "b.cfg" : "a.cfg");
  }
}

TEST_F(WorkspaceTest, StartUpLoadsTheLastWorkspaceAsTheSettingsSay) {
  const struct {
    uint32_t flags;
    bool agree;
    bool loaded;
    int asked;
  } cases[] = {
      {0x7, true, false, 0},
      {0x8, false, true, 0},
      {0x18, false, false, 1},
      {0x18, true, true, 1},
  };
  for (const auto& c : cases) {
    TSessionManager m;
    m.SetConnector([](const TLinkParams& p, TSessionKind, std::string&) -> std::unique_ptr<TInstrumentLink> {
      return std::make_unique<TFakeLink>(p);
    });
    TWorkspace w(m, dir.Path());
    dir.Write("default.cfg", kWorkspace);
    // previous.cfg is removed so each case shows that StartUp writes it again.
    std::filesystem::remove(dir / "previous.cfg");
    int asked = 0;
    const auto r = w.StartUp(c.flags, [&] {
      ++asked;
      return c.agree;
    });
    EXPECT_EQ(r.has_value(), c.loaded) << c.flags;
    EXPECT_EQ(asked, c.asked) << c.flags;
    EXPECT_EQ(m.FindSessionByName("sum") != nullptr, c.loaded) << c.flags;
    // previous.cfg equals default.cfg in every case, including those where nothing is loaded.
    EXPECT_EQ(ReadFile(dir / "previous.cfg"), kWorkspace) << c.flags;  // kept before anything is loaded
  }
}

TEST(DataPathTest, PathsThatLeaveTheDataFolderAreRefused) {
  TTempDir dir;
  // `base` is the data folder; writing data/x only creates it.
  const std::string data = dir.Write("data/x", "") , base = dir / "data";
  dir.Write("data2/y.msr", "");
  // data/out is a link to /tmp, so "out/rec.msr" is inside the folder by name but outside it on
  // disk.
  std::filesystem::create_directory_symlink("/tmp", dir / "data/out");
  const struct {
    std::string path;
    bool accepted;
  } cases[] = {
      {"rec.msr", true},
      {"sub/rec.msr", true},
      {base + "/rec.msr", true},
      {"sub/../rec.msr", true},
      {"../rec.msr", false},
      {"sub/../../rec.msr", false},
      {"/etc/passwd", false},
      {dir / "data2/y.msr", false},  // a sibling whose name starts the same
      {"out/rec.msr", false},        // a symbolic link out of the folder
      {"", false},
  };
  for (const auto& c : cases) {
    std::string error;
    // The base ends in a slash; "sub/../rec.msr" is accepted because it stays inside once
    // normalised, and data2 is refused although its path begins with the folder's text.
    const auto resolved = ResolveDataPath(base + "/", c.path, error);
    EXPECT_EQ(resolved.has_value(), c.accepted) << c.path << ": " << error;
    if (!c.accepted) {
      // Every refused path must come with an error text.
      EXPECT_FALSE(error.empty()) << c.path;
    }
  }
}

}  // namespace
}  // namespace tarvio::test
