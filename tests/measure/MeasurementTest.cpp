// Measurements: colours, captions, the measurement file read back, damaged
// and hostile files, recording states, the CSV export, the RTC import, and
// the measurement window's settings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "FakeLink.h"
#include "TempDir.h"
#include "link/RtcData.h"
#include "measure/GeneratedMeasurement.h"
#include "measure/Measurement.h"
#include "measure/RecordingFile.h"
#include "measure/MeasurementView.h"
#include "measure/Session.h"
#include "measure/Value.h"

namespace {

using namespace tarvio::measure;
using tarvio::test::ReadFile;
using tarvio::test::TFakeLink;
using tarvio::test::TTempDir;

// Times are day counts: one second is 1/86400 of a day.
constexpr double kSecond = 1.0 / 86400.0;
// A start on a whole hour makes the CSV rows read as plain times with milliseconds.
const double kT0 = JoinDayCount({2026, 3, 1, 10, 0, 0, 0});

// Gives each test a temporary data folder, with recordings in data/ and measurement files in
// data/msf/.
class TMsfFixture : public ::testing::Test {
 protected:
  TMsrEnvironment Env() const {
    TMsrEnvironment env;
    env.DataFolder = dir.Path() + "/data/";
    // A flush interval of 0 flushes each sample at once, so a file read right after recording
    // holds what was recorded.
    env.RecorderOptions.FlushInterval = std::chrono::milliseconds(0);
    return env;
  }
  // A measurement file as given, in the msf folder.
  std::string Msf(const std::string& name, const std::string& text) { return dir.Write("data/msf/" + name, text); }
  // A recording file of samples (value NaN = invalid) named name.msr.
  void Recording(const std::string& name, const std::vector<std::pair<double, float>>& samples) {
    // The data folder must exist before the recorder opens its file in it.
    std::filesystem::create_directories(dir.Path() + "/data");
    TRecorder r;
    TRecordingHeader h;
    h.SessionName = "S";
    h.ValueName = name;
    // The file is data/<name>.msr, the name a measurement's MSR attribute refers to.
    ASSERT_TRUE(r.Open(dir.Path() + "/data/" + name + ".msr", h));
    r.RequestStart();
    for (const auto& [t, v] : samples) {
      TValueRecord rec;
      rec.Time = t;
      rec.Value = v;
      rec.State = std::isnan(v) ? state::kNoValue : state::kValid;
      ASSERT_TRUE(r.Record(rec));
    }
    // Flushed at the end so that any reader opening the file sees every sample.
    ASSERT_TRUE(r.Flush());
  }
  bool HasMessage(const TLoadMessages& m, const std::string& part) const {
    // True if any message contains part anywhere in it.
    for (const auto& s : m)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  // All messages, one a line, for failure output.
  std::string Joined(const TLoadMessages& m) const {
    std::string all;
    for (const auto& s : m) all += s + "\n";
    return all;
  }

  TTempDir dir;
};

TEST(MeasurementColorTest, IndexTableAndRotations) {
  struct {
    int index;
    std::int32_t color;
  } const cases[] = {
      {0, 0x0000FF}, {1, 0x00FF00}, {2, 0xFF0000},  // red, rotated left, rotated right
      {3, 0x00FFFF}, {4, 0xFFFF00}, {5, 0xFF00FF},  {6, 0xFF9F9F}, {7, 0x9F9FFF},
      {8, 0x9FFF9F}, {21, 0xFFFF9F}, {24, 0x0000FF},  // the table repeats after 24
  };
  // Index 24 gives the colour of index 0, so the table wraps after 24 entries.
  for (const auto& c : cases) EXPECT_EQ(ColorOfIndex(c.index), c.color) << c.index;
}

TEST_F(TMsfFixture, ColoursGoToTheLowestFreeIndexFromTheNextIndex) {
  TMsrManager manager(Env());
  TMeasurement& m = manager.AddMeasurement(TMsrState::New);
  // Adds an off-line meter with the given colour and index, and returns the meter the measurement
  // keeps.
  auto add = [&](std::int32_t color, int index) -> TValueMeter& {
    auto meter = std::make_unique<TValueMeter>("S", TMeterState::Offline, "1X", manager.Environment());
    meter->Color = color;
    meter->ColorIndex = index;
    return m.AddMeter(std::move(meter), nullptr);
  };
  // kColorNotAssigned with index -1 asks for a colour: the lowest free index, 0, and its table
  // colour.
  TValueMeter& a = add(kColorNotAssigned, -1);
  EXPECT_EQ(a.ColorIndex, 0);
  EXPECT_EQ(a.Color, 0x0000FF);
  add(0x123456, 2);  // a colour of its own keeps index 2, unassigned
  // Index 0 and index 2 are taken, so the lowest free index is 1.
  EXPECT_EQ(add(kColorNotAssigned, -1).ColorIndex, 1);
  EXPECT_EQ(add(kColorNotAssigned, -1).ColorIndex, 3) << "index 2 is used";
  // Setting the index a meter already has frees nothing, so the next new meter goes on to 4.
  m.SetMeterColorIndex(a, 0);  // the index it already has: nothing changes
  EXPECT_EQ(add(kColorNotAssigned, -1).ColorIndex, 4);
}

TEST_F(TMsfFixture, OfflineCaptions) {
  // The value's caption is built by the code under test, so the expected texts are composed from
  // it.
  const std::string cap1X = ValueCaption(TProviderKind::Instrument, "1X");
  struct {
    const char* session;
    const char* value;
    const char* caption;
    std::string expected;
  } const cases[] = {
      {"Boiler", "1X", "", "Boiler / " + cap1X + " (Off-line)"},
      {"", "1X", "", cap1X + " (Off-line)"},
      {"Boiler", "", "", "Boiler (Off-line)"},
      {"", "", "", "Off-line"},
      {"Boiler", "1X", "Inlet", "Inlet"},
  };
  TMsrEnvironment env = Env();
  // Without a caption, the text joins the session and value caption with " / " and adds "
  // (Off-line)", dropping empty parts. A caption of its own replaces all of it.
  for (const auto& c : cases) {
    TValueMeter meter(std::string(c.session), TMeterState::Offline, c.value, env);
    meter.Caption = c.caption;
    EXPECT_EQ(meter.DisplayCaption(), c.expected) << c.session << "/" << c.value;
  }
}

TEST_F(TMsfFixture, SavedFileReadsBackTheSame) {
  // Two one-sample recordings that the saved meters refer to by name.
  Recording("rec1", {{kT0, 1.5f}});
  Recording("rec2", {{kT0, 2.5f}});
  // The reading manager is made first and outlives the writer. The writer's scope ends before the
  // load, so only the saved file carries the measurement over.
  TMsrManager manager(Env());
  std::string internal;
  {
    TMsrManager writer(Env());
    TMeasurement& m = writer.AddMeasurement(TMsrState::New);
    internal = m.InternalName();
    TFontInfo font;
    font.Name = "Arial";
    font.Size = 11;
    font.Color = 0x00FF00;
    // The style "ub" is expected back as "BU".
    font.Style = "ub";
    // The newline is expected back as \r\n.
    m.SetTitle("Line one\nLine two", font);
    TMsrGraph& g1 = m.AddGraph();
    g1.Name = "Temperatures";
    g1.ActualHeight = 321;
    auto a = std::make_unique<TValueMeter>("Boiler", TMeterState::Offline, "1X", writer.Environment());
    ASSERT_TRUE(a->SetFileName("rec1"));
    a->Caption = "Inlet";
    a->MinValue = -12.25f;
    a->MaxValue = 80.5f;
    a->DecCount = 2;
    a->Limits = 1;
    a->DisplayFlags = kShowDecimalsInLegend | kShowDecimalsInIndicators;
    a->IndicatorMode = 3;
    m.AddMeter(std::move(a), &g1);
    m.AddGraph();
    auto b = std::make_unique<TValueMeter>("", TMeterState::Offline, "", writer.Environment());
    ASSERT_TRUE(b->SetFileName("rec2"));
    b->RangeFromData = true;  // waits for its first samples: no range stored
    m.AddMeter(std::move(b), m.Graphs()[1].get());
    std::string error;
    // SaveFile with a bare name gives the measurement that name and clears its modified mark.
    ASSERT_TRUE(m.SaveFile("plant", error)) << error;
    EXPECT_FALSE(m.Modified());
    EXPECT_EQ(m.Name(), "plant");
  }
  TLoadMessages messages;
  TMeasurement* m = manager.LoadMeasurementFile("plant", messages);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(messages.empty()) << Joined(messages);
  EXPECT_EQ(m->Name(), "plant");
  // The internal name survives the file, which is what refuses the second load below.
  EXPECT_EQ(m->InternalName(), internal);
  EXPECT_EQ(m->Title(), "Line one\r\nLine two");
  EXPECT_EQ(m->TitleFont().Name, "Arial");
  EXPECT_EQ(m->TitleFont().Size, 11);
  EXPECT_EQ(m->TitleFont().Color, 0x00FF00);
  EXPECT_EQ(m->TitleFont().Style, "BU");
  EXPECT_FALSE(m->Modified());
  ASSERT_EQ(m->Graphs().size(), 2u);
  EXPECT_EQ(m->Graphs()[0]->Name, "Temperatures");
  EXPECT_EQ(m->Graphs()[0]->ActualHeight, 321);
  ASSERT_EQ(m->Meters().size(), 2u);
  const TValueMeter& a = *m->Meters()[0];
  EXPECT_EQ(a.State(), TMeterState::Offline);
  EXPECT_EQ(a.Caption, "Inlet");
  EXPECT_EQ(a.SessionName(), "Boiler");
  EXPECT_EQ(a.ValueName(), "1X");
  EXPECT_EQ(a.FileName(), "rec1");
  EXPECT_EQ(a.MinValue, -12.25f);
  EXPECT_EQ(a.MaxValue, 80.5f);
  EXPECT_FALSE(a.RangeFromData);
  EXPECT_TRUE(m->Meters()[1]->RangeFromData);
  EXPECT_EQ(a.DecCount, 2);
  EXPECT_EQ(a.Limits, 1);
  // The two display flags read back as their combined value, 0x300.
  EXPECT_EQ(a.DisplayFlags, 0x300);
  EXPECT_EQ(a.IndicatorMode, 3);
  // Colour indexes were handed out as 0 and 1, in the order the meters were added.
  EXPECT_EQ(a.ColorIndex, 0);
  // ContinueFiles was never set and reads back true.
  EXPECT_TRUE(a.ContinueFiles);
  EXPECT_EQ(m->Meters()[1]->FileName(), "rec2");
  EXPECT_EQ(m->Meters()[1]->ColorIndex, 1);
  // Loading the same file again: its internal name is taken.
  TLoadMessages again;
  // The internal name of a second load of the same file is taken: nothing is loaded, a message
  // names plant.msf, and there is still one measurement.
  EXPECT_EQ(manager.LoadMeasurementFile("plant", again), nullptr);
  EXPECT_TRUE(HasMessage(again, "plant.msf")) << Joined(again);
  EXPECT_EQ(manager.Count(), 1u);
}

// A workspace keeps the links of an unnamed measurement's recordings: one
// that dropped them would lose the recordings on the next load.
TEST_F(TMsfFixture, UnnamedMeasurementKeepsItsRecordingLinks) {
  Recording("kept", {{kT0, 1}});
  pugi::xml_document ws;
  {
    TMsrManager writer(Env());
    TMeasurement& m = writer.AddMeasurement(TMsrState::New);
    auto a = std::make_unique<TValueMeter>("S", TMeterState::Offline, "1X", writer.Environment());
    ASSERT_TRUE(a->SetFileName("kept"));
    m.AddMeter(std::move(a), nullptr);
    // Saves into the workspace element; the measurement has no file name of its own.
    m.Save(ws.append_child("Measurements"));
  }
  TMsrManager reader(Env());
  TLoadMessages messages;
  // LoadMeasurements returns how many measurements it loaded; ws.cfg only names the source in
  // messages.
  ASSERT_EQ(reader.LoadMeasurements(ws.child("Measurements"), "ws.cfg", messages), 1);
  EXPECT_EQ(reader.Get(0).Meters()[0]->FileName(), "kept");
  // The recording is reopened, and its first value is the 1 written above.
  EXPECT_EQ(reader.Get(0).Meters()[0]->Recorder().First().Value, 1.0f);
}

TEST_F(TMsfFixture, DamagedAndHostileFilesLoadWhatTheyCan) {
  Recording("good", {{kT0, 1}});
  // An open Graph holding one value on the good recording; the cases append more to it.
  const std::string value = "<Graph Name=\"G\"><Value MSR=\"good\" Session=\"S\" ValueID=\"1X\"/>";
  struct {
    const char* name;
    std::string text;
    bool loads;          // a measurement comes out
    size_t meters;       // recorders loaded
    const char* message; // part of a message ("" none expected)
  } const cases[] = {
      {"garbage", "\x01\x02 this is no XML at all", false, 0, "no Measurement element"},
      {"empty", "", false, 0, "no Measurement element"},
      {"other-root", "<Workspace/>", false, 0, "no Measurement element"},
      {"truncated", "<Measurement Name=\"t\">" + value + "<Value MSR=\"go", true, 2, "not a well-formed XML file"},
      {"missing-file", "<Measurement>" + value + "<Value MSR=\"gone\"/></Graph></Measurement>", true, 2,
       "Graph 1, Value 2: " },
      {"dotdot", "<Measurement><Graph><Value MSR=\"../../etc/passwd\"/></Graph></Measurement>", true, 1,
       "Graph 1, Value 1: the recording file \"../../etc/passwd\" is not a name in the data folder; refused"},
      {"absolute", "<Measurement><Graph><Value MSR=\"/etc/passwd\"/></Graph></Measurement>", true, 1,
       "lies outside the data folder; refused"},
      {"folder-part", "<Measurement><Graph><Value MSR=\"sub/x\"/></Graph></Measurement>", true, 1,
       "not a name in the data folder"},
      {"bad-numbers",
       "<Measurement><Graph ActualHeight=\"tall\"><Value MinValue=\"low\" MaxValue=\"1,5\" IndicatorMode=\"9\" "
       "DisplayedDecCount=\"-3\"/></Graph></Measurement>",
       true, 1, "Graph 1: attribute ActualHeight=\"tall\" cannot be read"},
      {"unknown-element", "<Measurement><Legend/>" + value + "</Graph></Measurement>", true, 1,
       "element Legend is not part of a measurement"},
  };
  // A fresh manager for each case, so internal names cannot clash between cases.
  for (const auto& c : cases) {
    TMsrManager manager(Env());
    const std::string path = Msf(std::string(c.name) + ".msf", c.text);
    TLoadMessages messages;
    TMeasurement* m = manager.LoadMeasurementFile(path, messages);
    // "truncated" still loads the two values read before the break. A missing file keeps its value
    // and adds a message. The refused paths (with .., absolute outside the folder, with a folder
    // part) still give a meter, with a message.
    EXPECT_EQ(m != nullptr, c.loads) << c.name;
    if (m) {
      EXPECT_EQ(m->Meters().size(), c.meters) << c.name;
    }
    if (*c.message) {
      EXPECT_TRUE(HasMessage(messages, c.message)) << c.name << ":\n" << Joined(messages);
      // rfind(path, 0) == 0 holds only when the message begins with the file's path.
      for (const auto& s : messages) EXPECT_EQ(s.rfind(path, 0), 0u) << "the message names the file: " << s;
    }
  }
  // Absolute paths inside the data folder are names in it; unreadable
  // numbers keep their defaults; an indicator mode outside 0..7 is the dial.
  TMsrManager manager(Env());
  TLoadMessages messages;
  // An absolute path that does lie inside the data folder.
  const std::string inside = Env().DataFolder + "good.msr";
  TMeasurement* m = manager.LoadMeasurementFile(
      Msf("mixed.msf", "<Measurement><Graph ActualHeight=\"tall\"><Value MSR=\"" + inside +
                           "\" MinValue=\"low\" MaxValue=\"1,5\" IndicatorMode=\"9\"/></Graph></Measurement>"),
      messages);
  ASSERT_NE(m, nullptr);
  const TValueMeter& v = *m->Meters()[0];
  // The absolute path is reduced to the plain name.
  EXPECT_EQ(v.FileName(), "good");
  EXPECT_EQ(v.MinValue, 0.0f);
  EXPECT_EQ(v.MaxValue, 1.5f) << "a decimal comma reads";
  // An indicator mode of 9 lies outside 0..7 and becomes 1.
  EXPECT_EQ(v.IndicatorMode, 1);
  EXPECT_EQ(m->Graphs()[0]->ActualHeight, kDefaultGraphHeight);
  // The missing "gone" recording was only reported, never created.
  EXPECT_FALSE(std::filesystem::exists(Env().DataFolder + "gone.msr")) << "a missing file is not created";
}

TEST_F(TMsfFixture, NotificationsAndTheModifiedMark) {
  TMsrManager manager(Env());
  std::vector<std::pair<int, int>> notes;
  // Records each notification code with its measurement number.
  manager.OnNotify = [&](int code, int number) { notes.emplace_back(code, number); };
  TMeasurement& m = manager.AddMeasurement(TMsrState::New);
  // Adding sends kAdded with the new number, and an unnamed measurement shows as "Measurement 1".
  EXPECT_EQ(notes.back(), std::make_pair(msrnote::kAdded, m.Number()));
  EXPECT_EQ(m.DisplayName(), "Measurement 1");
  struct {
    int code;
    bool modified;
  } const cases[] = {
      {msrnote::kGraphAdded, true},    {msrnote::kSaved, false},       {msrnote::kRecordingState, false},
      {msrnote::kMeterChanged, true},  {msrnote::kRenamed, true},      {msrnote::kSaved, false},
      {msrnote::kTitleChanged, true},  {msrnote::kSaved, false},       {msrnote::kGraphNotFound, true},
  };
  // Each code sets or clears the modified mark in turn. kSaved clears it, kRecordingState leaves
  // it false, and changes such as a rename or a missing graph set it.
  for (const auto& c : cases) {
    m.Notify(c.code);
    EXPECT_EQ(m.Modified(), c.modified) << c.code;
  }
  // A file load sends one notification; a workspace load one summary.
  Recording("r", {{kT0, 1}});
  const std::string file = Msf("n.msf", "<Measurement><Graph><Value MSR=\"r\"/><Value MSR=\"r\"/></Graph></Measurement>");
  notes.clear();
  TLoadMessages messages;
  TMeasurement* loaded = manager.LoadMeasurementFile(file, messages);
  ASSERT_NE(loaded, nullptr);
  // A file load sends a single kAdded for the whole measurement, not one per value, and leaves it
  // unmodified.
  EXPECT_EQ(notes, (std::vector<std::pair<int, int>>{{msrnote::kAdded, loaded->Number()}}));
  EXPECT_FALSE(loaded->Modified());
  pugi::xml_document ws;
  loaded->Save(ws.append_child("Measurements"));
  notes.clear();
  // The same measurement saved into a workspace has its internal name taken, so 0 are loaded. One
  // kWorkspaceLoaded summary with -1 still follows.
  EXPECT_EQ(manager.LoadMeasurements(ws.child("Measurements"), "ws.cfg", messages), 0) << "its internal name is taken";
  EXPECT_EQ(notes, (std::vector<std::pair<int, int>>{{msrnote::kWorkspaceLoaded, -1}}));
  notes.clear();
  manager.ClearMeasurements();
  // Clearing first announces the change and then that all are cleared, both with -1 as the number.
  EXPECT_EQ(notes, (std::vector<std::pair<int, int>>{{msrnote::kAboutToChange, -1}, {msrnote::kAllCleared, -1}}));
  EXPECT_EQ(manager.Count(), 0u);
}

TEST_F(TMsfFixture, StartPauseStopStates) {
  using S = TMsrState;
  struct {
    S from;
    char op;  // 's' start, 'p' pause, 'x' stop
    bool done;
    S to;
  } const cases[] = {
      {S::New, 's', true, S::Recording},     {S::Stopped, 's', true, S::Recording},
      {S::Paused, 's', true, S::Recording},  {S::Recording, 's', false, S::Recording},
      {S::Rtc, 's', false, S::Rtc},          {S::New, 'p', false, S::New},
      {S::Stopped, 'p', true, S::Paused},    {S::Recording, 'p', true, S::Paused},
      {S::Paused, 'p', false, S::Paused},    {S::Rtc, 'p', false, S::Rtc},
      {S::New, 'x', false, S::New},          {S::Stopped, 'x', false, S::Stopped},
      {S::Paused, 'x', true, S::Stopped},    {S::Recording, 'x', true, S::Stopped},
      {S::Rtc, 'x', false, S::Rtc},
  };
  for (const auto& c : cases) {
    TMsrManager manager(Env());
    // Rtc can only be made directly; every other starting state is reached from New through the
    // operations below.
    TMeasurement& m = manager.AddMeasurement(c.from == S::Rtc ? S::Rtc : S::New);
    // Reach the starting state through the operations themselves.
    if (c.from == S::Recording || c.from == S::Stopped || c.from == S::Paused) {
      ASSERT_TRUE(m.Start());
    }
    if (c.from == S::Stopped) {
      ASSERT_TRUE(m.Stop());
    }
    if (c.from == S::Paused) {
      ASSERT_TRUE(m.Pause());
    }
    ASSERT_EQ(m.State(), c.from);
    // Start, Pause and Stop return whether they changed the state, and a refused one leaves it as
    // it was. Rtc refuses all three; a Stopped measurement may be paused but a New one may not.
    const bool done = c.op == 's' ? m.Start() : c.op == 'p' ? m.Pause() : m.Stop();
    EXPECT_EQ(done, c.done) << int(c.from) << c.op;
    EXPECT_EQ(m.State(), c.to) << int(c.from) << c.op;
  }
}

TEST_F(TMsfFixture, LiveRecordingPausesIntoTheSameFileAndStopsIntoANewOne) {
  TSessionManager sessions;
  auto s = std::make_unique<TSession>(sessions);
  s->SetKind(TSessionKind::Online);
  auto link = std::make_unique<TFakeLink>();
  // Kept so the test can set the text the link returns.
  TFakeLink* fake = link.get();
  s->SetLink(std::move(link));
  s->SetName("meter");
  s->Init("", false);
  TSession& session = *s;
  sessions.AddSession(std::move(s));
  // Every read of 1X gives 21.5.
  fake->SetText("1X", "21.5");

  TMsrManager manager(Env(), &sessions);
  TMeasurement& m = manager.AddMeasurement(TMsrState::New);
  // Adding the same value again returns the meter already there, and the measurement still has one
  // graph.
  TValueMeter& meter = m.AddValue(session, "1X", false, nullptr);
  EXPECT_EQ(&m.AddValue(session, "1X", false, nullptr), &meter) << "the recorder is reused";
  EXPECT_EQ(m.Graphs().size(), 1u);
  // Forces n reads of the value, each passed on to the recording.
  auto tick = [&](int n) {
    for (int i = 0; i < n; ++i) meter.Provider()->Read(read::kForce | read::kNotifyAll);
  };
  ASSERT_TRUE(m.Start());
  tick(3);
  // Once started and read, the meter records; a pause then leaves it Attached.
  EXPECT_EQ(meter.State(), TMeterState::Recording);
  const std::string first = meter.FileName();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(m.Pause());
  EXPECT_EQ(meter.State(), TMeterState::Attached);
  ASSERT_TRUE(m.Start());
  tick(2);
  EXPECT_EQ(meter.FileName(), first) << "after a pause the same file goes on";
  ASSERT_TRUE(m.Stop());
  ASSERT_TRUE(m.Start());
  tick(1);
  EXPECT_NE(meter.FileName(), first) << "after a stop a new file";
  ASSERT_TRUE(m.Stop());

  // The first file: two runs, each opened by a start mark and closed by a stop mark.
  TRecordingReader reader;
  // The first file covers everything from the first start up to the first stop.
  ASSERT_TRUE(reader.Open(Env().DataFolder + first + ".msr"));
  int starts = 0, stops = 0, samples = 0;
  for (TValueRecord r = reader.First(); r.Time != 0; r = reader.Next()) {
    ++samples;
    starts += (r.State & state::kFirstMark) != 0;
    stops += (r.State & state::kLastMark) != 0;
    EXPECT_EQ(r.Value, 21.5f);
  }
  // Two starts and two stops: the paused run ended with a mark and its continuation opened with
  // one.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 2);
  EXPECT_GE(samples, 7);

  // The session ends: first its recorders go off-line over their files.
  ASSERT_TRUE(m.Start());
  tick(1);
  // ForgetSession reports one meter taken off-line. That meter loses its provider, and the
  // measurement is marked modified.
  EXPECT_EQ(manager.ForgetSession(session), 1);
  EXPECT_EQ(meter.State(), TMeterState::Offline);
  EXPECT_FALSE(meter.HasProvider());
  EXPECT_TRUE(m.Modified());
  // Even after the sessions are gone, the file stays readable and the caption still begins with
  // the session's name.
  sessions.ClearSessions(false);
  EXPECT_NE(meter.Recorder().First().Time, 0.0) << "the recording stays readable";
  EXPECT_EQ(meter.DisplayCaption().find("meter / "), 0u);
  m.Stop();
}

// From the workspace a value of an existing session opens live and the
// measurement records on into the stored file; from a measurement file it
// stays off-line (the live setting is off).
TEST_F(TMsfFixture, WorkspaceValuesOfExistingSessionsRecordOnIntoTheirFiles) {
  Recording("stored", {{kT0, 1}});
  Recording("other", {{kT0, 2}});
  TSessionManager sessions;
  auto s = std::make_unique<TSession>(sessions);
  s->SetKind(TSessionKind::Online);
  auto link = std::make_unique<TFakeLink>();
  link->SetText("1X", "7.25");
  s->SetLink(std::move(link));
  s->SetName("meter");
  s->Init("", false);
  sessions.AddSession(std::move(s));
  // The first value names an existing session and a read interval; the second names a session that
  // does not exist.
  const std::string text =
      "<Measurement Name=\"w\"><Graph><Value MSR=\"stored\" Session=\"meter\" ValueID=\"1X\" ReadInterval=\"250\"/>"
      "<Value MSR=\"other\" Session=\"nobody\" ValueID=\"1X\"/></Graph></Measurement>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  struct {
    bool fromWorkspace;
    TMsrState state;
    TMeterState first;
  } const cases[] = {
      {true, TMsrState::Recording, TMeterState::Recording},
      {false, TMsrState::New, TMeterState::Offline},
  };
  for (const auto& c : cases) {
    TMsrManager manager(Env(), &sessions);
    TLoadMessages messages;
    // The bool chooses a workspace load. From a workspace the live value starts and the
    // measurement records; from a file it stays off-line and New.
    TMeasurement* m = manager.LoadMeasurement(doc.first_child(), c.fromWorkspace, "ws.cfg", messages);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(messages.empty()) << Joined(messages);
    EXPECT_EQ(m->State(), c.state);
    EXPECT_FALSE(m->Modified());
    TValueMeter& live = *m->Meters()[0];
    EXPECT_EQ(live.State(), c.first);
    EXPECT_EQ(m->Meters()[1]->State(), TMeterState::Offline) << "no such session";
    if (c.fromWorkspace) {
      EXPECT_EQ(live.ReadInterval(), 250);
      // After the stop, the stored file holds the old 1 first and the live 7.25 last: recording
      // went on in that file rather than in a new one.
      m->Stop();
      EXPECT_EQ(live.FileName(), "stored") << "the stored file goes on";
      TRecordingReader reader;
      ASSERT_TRUE(reader.Open(Env().DataFolder + "stored.msr"));
      std::vector<float> values;
      for (TValueRecord r = reader.First(); r.Time != 0; r = reader.Next()) values.push_back(r.Value);
      ASSERT_GE(values.size(), 2u);
      EXPECT_EQ(values[0], 1.0f);
      EXPECT_EQ(values.back(), 7.25f);
    }
  }
}

// A running recorder given another file ends its run in the old one with
// the end mark, and starts a run in the new one.
TEST_F(TMsfFixture, ANewFileNameEndsTheRunningFileWithItsMark) {
  TSessionManager sessions;
  auto s = std::make_unique<TSession>(sessions);
  s->SetKind(TSessionKind::Online);
  s->SetLink(std::make_unique<TFakeLink>());
  s->SetName("meter");
  s->Init("", false);
  TSession& session = *s;
  sessions.AddSession(std::move(s));
  TMsrManager manager(Env(), &sessions);
  TMeasurement& m = manager.AddMeasurement(TMsrState::New);
  TValueMeter& meter = m.AddValue(session, "1X", false, nullptr);
  ASSERT_TRUE(m.Start());
  for (int i = 0; i < 3; ++i) meter.Provider()->Read(read::kForce | read::kNotifyAll);
  // The old path is taken before SetFileName switches files in the middle of the run.
  const std::string old = meter.FilePath();
  ASSERT_TRUE(meter.SetFileName("renamed"));
  for (int i = 0; i < 2; ++i) meter.Provider()->Read(read::kForce | read::kNotifyAll);
  m.Stop();
  // Both the old and the new file open with the start mark and end with the stop mark.
  for (const std::string& path : {old, meter.FilePath()}) {
    TRecordingReader reader;
    ASSERT_TRUE(reader.Open(path));
    TValueRecord first = reader.First(), last = first;
    for (TValueRecord r = first; r.Time != 0; r = reader.Next()) last = r;
    EXPECT_TRUE(first.State & state::kFirstMark) << path;
    EXPECT_TRUE(last.State & state::kLastMark) << path << ": the run ends with its mark";
  }
}

// Two values of one measurement naming one recording file: the second is
// refused (two writers would mix their samples in it).
TEST_F(TMsfFixture, ARecordingNamedTwiceIsRefused) {
  Recording("twice", {{kT0, 1}});
  const std::string msf = Msf("dup.msf",
                              "<Measurement Name=\"dup\"><Graph><Value MSR=\"twice\" ValueID=\"1X\"/>"
                              "<Value MSR=\"twice.msr\" ValueID=\"1x\"/></Graph></Measurement>");
  TMsrManager manager(Env());
  TLoadMessages messages;
  TMeasurement* m = manager.LoadMeasurementFile(msf, messages);
  ASSERT_NE(m, nullptr);
  // Exactly one message, for Value 2. The first value keeps the file, and the second's recorder
  // stays closed.
  ASSERT_EQ(messages.size(), 1u) << Joined(messages);
  EXPECT_TRUE(HasMessage(messages, "Value 2: the recording file twice.msr is named by another value")) << messages[0];
  EXPECT_EQ(m->Meters()[0]->FileName(), "twice");
  EXPECT_FALSE(m->Meters()[1]->Recorder().IsOpen());
}

// A measurement loaded to be checked only reads: its live values open
// their recordings read-only, nothing is started or created, and every
// file stays as it was.
TEST_F(TMsfFixture, AReadOnlyLoadChangesNoFile) {
  Recording("kept", {{kT0, 1}, {kT0 + kSecond, 2}});
  TSessionManager sessions;
  auto s = std::make_unique<TSession>(sessions);
  s->SetKind(TSessionKind::Online);
  s->SetLink(std::make_unique<TFakeLink>());
  s->SetName("meter");
  s->Init("", false);
  sessions.AddSession(std::move(s));
  // Three live values: one on an existing recording, one without a file, one on a missing file.
  const std::string text =
      "<Measurement Name=\"w\"><Graph><Value MSR=\"kept\" Session=\"meter\" ValueID=\"1X\"/>"
      "<Value Session=\"meter\" ValueID=\"1x\"/><Value MSR=\"gone\" Session=\"meter\" ValueID=\"2x\"/>"
      "</Graph></Measurement>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  // The bytes of kept.msr before loading, compared again after the clear.
  const std::string before = ReadFile(Env().DataFolder + "kept.msr");
  TMsrEnvironment env = Env();
  env.ReadOnly = true;
  TMsrManager manager(env, &sessions);
  TLoadMessages messages;
  TMeasurement* m = manager.LoadMeasurement(doc.first_child(), true, "ws.cfg", messages);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(messages.empty()) << Joined(messages);
  EXPECT_EQ(m->State(), TMsrState::New) << "not started";
  // The live value gets its provider even though nothing starts.
  EXPECT_TRUE(m->Meters()[0]->HasProvider()) << "opened as a run would open it";
  EXPECT_EQ(m->Meters()[0]->Recorder().First().Value, 1.0f) << "and its recording reads";
  manager.ClearMeasurements();
  EXPECT_EQ(ReadFile(Env().DataFolder + "kept.msr"), before);
  size_t files = 0;
  // Only kept.msr remains: neither the value without a file nor "gone" made one.
  for (const auto& e : std::filesystem::directory_iterator(Env().DataFolder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no recording made";
}

TEST_F(TMsfFixture, CsvExportRowsInTimeOrder) {
  // a has samples at 0, 1 and 3 s; b has a NaN at 1 s and -0.125 at 2.25 s.
  Recording("a", {{kT0, 1.5f}, {kT0 + kSecond, 2.25f}, {kT0 + 3 * kSecond, 1234567.8f}});
  Recording("b", {{kT0 + kSecond, std::nanf("")}, {kT0 + 2 * kSecond + 0.25 * kSecond, -0.125f}});
  TMsrManager manager(Env());
  TLoadMessages messages;
  TMeasurement* m = manager.LoadMeasurementFile(
      Msf("two.msf",
          "<Measurement><Graph><Value Name=\"A\" MSR=\"a\"/><Value Name=\"B;x\" MSR=\"b\"/></Graph></Measurement>"),
      messages);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(messages.empty()) << Joined(messages);
  struct {
    TCsvOptions options;
    std::string expected;
  } cases[] = {
      {TCsvOptions::FromBits(';'),
       "Date;Time;ms;A;\"B;x\"\r\n"
       "2026-03-01;10:00:00;000;1.5;\r\n"
       "2026-03-01;10:00:01;000;2.25;???\r\n"
       "2026-03-01;10:00:02;250;;-0.125\r\n"
       "2026-03-01;10:00:03;000;1234568;\r\n"},
      {TCsvOptions::FromBits(';' | kCsvQuote),
       "\"Date\";\"Time\";\"ms\";\"A\";\"B;x\"\r\n"
       "\"2026-03-01\";\"10:00:00\";\"000\";\"1.5\";\r\n"
       "\"2026-03-01\";\"10:00:01\";\"000\";\"2.25\";\"???\"\r\n"
       "\"2026-03-01\";\"10:00:02\";\"250\";;\"-0.125\"\r\n"
       "\"2026-03-01\";\"10:00:03\";\"000\";\"1234568\";\r\n"},
  };
  // DateLabel is set after FromBits, so the header begins with "Date".
  cases[0].options.DateLabel = "Date";
  cases[1].options.DateLabel = "Date";
  // With kCsvQuote every non-empty field is quoted, while empty cells stay bare.
  for (auto& c : cases) {
    const std::string out = dir / "out.csv";
    const auto r = m->ExportCsv(out, c.options);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(ReadFile(out), c.expected);
    EXPECT_EQ(r.Rows, 4);
  }
  // A tab separator with a decimal comma. From and To (0.5 to 2.5 s) keep only the rows at 1 s and
  // 2.25 s. "B;x" stays bare since ; is not the separator here.
  TCsvOptions comma = TCsvOptions::FromBits('\t' | kCsvLocaleDecimal);
  comma.DecimalSeparator = ',';
  comma.From = kT0 + 0.5 * kSecond;
  comma.To = kT0 + 2.5 * kSecond;
  ASSERT_TRUE(m->ExportCsv(dir / "c.csv", comma).Ok);
  EXPECT_EQ(ReadFile(dir / "c.csv"),
            "Date\tTime\tms\tA\tB;x\r\n2026-03-01\t10:00:01\t000\t2,25\t???\r\n2026-03-01\t10:00:02\t250\t\t-0,125\r\n");
  // A folder that does not exist makes the export fail, and the error names the path.
  const auto bad = m->ExportCsv(dir / "no/such/out.csv", comma);
  EXPECT_FALSE(bad.Ok);
  EXPECT_NE(bad.Error.find("no/such/out.csv"), std::string::npos) << bad.Error;
  // TimeRange spans the first and last samples of all recordings: 0 to 3 s.
  const auto [first, last] = m->TimeRange();
  EXPECT_DOUBLE_EQ(first, kT0);
  EXPECT_NEAR(last, kT0 + 3 * kSecond, 1e-9);
}

// Builds a download from (channel, time, value) triples. Channels count from 1, so channel c goes
// to channels[c - 1], and NaN values get the NaN status.
tarvio::link::TRtcResult RtcLog(std::initializer_list<std::tuple<int, double, float>> samples) {
  tarvio::link::TRtcResult r;
  for (const auto& [ch, t, v] : samples) {
    tarvio::link::TRtcSample s;
    s.time = t;
    s.value = v;
    s.status = std::isnan(v) ? tarvio::link::kRtcStatusNaN : tarvio::link::kRtcStatusValid;
    r.channels[static_cast<size_t>(ch - 1)].samples.push_back(s);
  }
  return r;
}

TEST_F(TMsfFixture, RtcImportMakesOneRecorderPerChannelAndUpdatesWithHistory) {
  TMsrManager manager(Env());
  std::vector<int> notes;
  manager.OnNotify = [&](int code, int) { notes.push_back(code); };
  // Six hours is a quarter of a day.
  const double sixHours = 0.25;
  // Channel 1 gets 10, 20 and 30 at 0 s, 60 s and 6 h; channel 3 gets one sample, and channel 2
  // none.
  const auto first = RtcLog({{1, kT0, 10}, {1, kT0 + 60 * kSecond, 20}, {1, kT0 + sixHours, 30}, {3, kT0, 5}});
  std::string error;
  // A null measurement asks for a new one, and true keeps history.
  TMeasurement* m = manager.ImportRtcData(first, nullptr, "logger", nullptr, true, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(notes, std::vector<int>{msrnote::kAdded}) << "one summary notification";
  EXPECT_EQ(m->State(), TMsrState::Rtc);
  EXPECT_FALSE(m->Start()) << "RTC data never record";
  // Two meters, RTC-1 and RTC-3, each with a graph of its own; the empty channel 2 gets none.
  ASSERT_EQ(m->Meters().size(), 2u);
  EXPECT_EQ(m->Graphs().size(), 2u) << "a graph per new recorder";
  TValueMeter& ch1 = *m->Meters()[0];
  EXPECT_EQ(ch1.ValueName(), "RTC-1");
  EXPECT_EQ(ch1.State(), TMeterState::Rtc);
  EXPECT_EQ(m->Meters()[1]->ValueName(), "RTC-3");
  // The values 10 to 30 span 20. Half of that, 10, is added below and above, plus 0.1, giving -0.1
  // to 40.1.
  EXPECT_FLOAT_EQ(ch1.MinValue, 10 - 10 - 0.1f) << "the range over the values, widened by half";
  EXPECT_FLOAT_EQ(ch1.MaxValue, 30 + 10 + 0.1f);
  // A sample after 6 hours starts a run: no value between it and the one before.
  EXPECT_TRUE(std::isnan(ch1.Recorder().ValueAt(kT0 + 0.1)));
  // At 30 s, halfway between 10 at 0 s and 20 at 60 s, the value interpolates to 15.
  EXPECT_FLOAT_EQ(ch1.Recorder().ValueAt(kT0 + 30 * kSecond), 15.0f);
  const std::string file1 = ch1.FileName();

  // The next download into the same measurement, keeping history: only
  // the newer samples are appended, to the same file.
  notes.clear();
  // Repeats the 6 h sample and adds one a second later.
  const auto second = RtcLog({{1, kT0 + sixHours, 30}, {1, kT0 + sixHours + kSecond, 31}});
  ASSERT_EQ(manager.ImportRtcData(second, nullptr, "logger", m, true, error), m) << error;
  EXPECT_EQ(m->Meters().size(), 2u);
  EXPECT_EQ(m->Graphs().size(), 2u);
  EXPECT_EQ(ch1.FileName(), file1);
  int count = 0;
  for (TValueRecord r = ch1.Recorder().First(); r.Time != 0; r = ch1.Recorder().Next()) ++count;
  // 3 old samples plus 1 new: the repeated sample is not appended again.
  EXPECT_EQ(count, 4);
  // Importing into an existing measurement sends kGraphAdded here rather than kAdded.
  EXPECT_EQ(notes, std::vector<int>{msrnote::kGraphAdded});
  // Saved before the import without history, so the file still names file1.
  ASSERT_TRUE(m->SaveFile("rtc", error)) << error;
  // Without history the samples go into a new file.
  ASSERT_EQ(manager.ImportRtcData(second, nullptr, "logger", m, false, error), m) << error;
  EXPECT_NE(ch1.FileName(), file1);
  EXPECT_EQ(manager.ListMeasurements(nullptr, TMsrState::Rtc).size(), 1u);

  // Loaded from its file (its recordings opened to be read), the
  // measurement keeps its history in the same files too.
  TMsrManager later(Env());
  TLoadMessages messages;
  // The saved measurement names file1 with its 4 samples; one more appended gives 5.
  TMeasurement* loaded = later.LoadMeasurementFile("rtc", messages);
  ASSERT_NE(loaded, nullptr) << Joined(messages);
  const auto third = RtcLog({{1, kT0 + sixHours + 2 * kSecond, 32}});
  ASSERT_EQ(later.ImportRtcData(third, nullptr, "logger", loaded, true, error), loaded) << error;
  TValueMeter* again = loaded->FindMeter("logger", "RTC-1");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->FileName(), file1);
  count = 0;
  for (TValueRecord r = again->Recorder().First(); r.Time != 0; r = again->Recorder().Next()) ++count;
  EXPECT_EQ(count, 5);
}

TEST(MeasurementViewTest, StoredWindowSettings) {
  struct {
    const char* attributes;
    std::int32_t tableFlags;
  } const modes[] = {
      {"TableMode=\"2\"", 1},  {"TableMode=\"0\"", 2}, {"TableMode=\"1\"", 4}, {"TableMode=\"7\"", 4},
      {"TableMode=\"x\"", 4},  {"", 4},                {"TableFlags=\"17\" TableMode=\"2\"", 17},
  };
  // TableMode 2, 0 and 1 map to flags 1, 2 and 4; any other, unreadable or absent mode gives 4. A
  // TableFlags attribute wins over TableMode.
  for (const auto& c : modes) {
    pugi::xml_document doc;
    doc.load_string((std::string("<Measurement ") + c.attributes + "/>").c_str());
    TLoadMessages messages;
    const auto s = TMsrWindowSettings::Load(doc.first_child(), "ws.cfg", messages);
    EXPECT_EQ(s.Params.TableFlags, c.tableFlags) << c.attributes;
  }
  TMsrWindowSettings s;
  s.Mode = TViewMode::Table;
  s.ActiveMsrIdx = 1;
  s.Params.TimeScope = 3600;
  s.Params.TableMinValue = -1e16f;
  s.Params.TablePoints = "08:00:00";
  s.Placement = TPlacement{10, 20, 300, 400};
  s.Tabs.resize(2);
  s.Tabs[1].Graphs.push_back(TGraphCfg{150, 0, 1, false, -4, -10, true, {}, {}, {}});
  pugi::xml_document doc;
  s.Save(doc.append_child("Measurement"));
  TLoadMessages messages;
  const auto back = TMsrWindowSettings::Load(doc.first_child(), "ws.cfg", messages);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(back.Mode, TViewMode::Table);
  EXPECT_EQ(back.ActiveMsrIdx, 1);
  EXPECT_EQ(back.Params.TimeScope, 3600);
  EXPECT_EQ(back.Params.TableMinValue, -1e16f);
  EXPECT_EQ(back.Params.TablePoints, "08:00:00");
  ASSERT_TRUE(back.Placement);
  EXPECT_EQ(back.Placement->Height, 400);
  ASSERT_EQ(back.Tabs.size(), 2u);
  ASSERT_EQ(back.Tabs[1].Graphs.size(), 1u);
  const TGraphCfg& g = back.Tabs[1].Graphs[0];
  EXPECT_EQ(g.Height, 150);
  EXPECT_EQ(g.RightValue, 1);
  EXPECT_FALSE(g.GridFollowsLeft);
  EXPECT_EQ(g.GridSegments, -4);
  EXPECT_EQ(g.GridUnits, -10);
  // An unreadable value keeps its default and is named.
  pugi::xml_document bad;
  bad.load_string("<Measurement TimeScope=\"long\" ViewMode=\"5\"/>");
  // messages is still empty from the round trip. TimeScope "long" keeps its default 60 and gives
  // the one message, while ViewMode 5 falls back to Graphs without one.
  const auto d = TMsrWindowSettings::Load(bad.first_child(), "ws.cfg", messages);
  EXPECT_EQ(d.Params.TimeScope, 60);
  EXPECT_EQ(d.Mode, TViewMode::Graphs);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("ws.cfg: Measurement window: attribute TimeScope=\"long\""), std::string::npos);
}

TEST(MsrManagerTest, TheListIsWholeWhileARemovedMeasurementIsFreed) {
  TMsrManager manager(TMsrEnvironment{});
  TMeasurement& first = manager.AddMeasurement(TMsrState::New);
  manager.AddMeasurement(TMsrState::New);
  manager.AddMeasurement(TMsrState::New);
  std::vector<int> seen;
  // Walks the list during kDestroyed: it already lacks the removed measurement and still holds the
  // other two.
  manager.OnNotify = [&](int code, int) {
    if (code != msrnote::kDestroyed) return;
    for (size_t i = 0; i < manager.Count(); ++i) seen.push_back(manager.Get(i).Number());
  };
  manager.RemoveMeasurement(first);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

// The line count is scope / step: 3600 / 3 = 1200 is over the limit and 3600 / 4 = 900 within it.
// A step of 0 is rejected.
TEST(MeasurementViewTest, GraphPageChecks) {
  TMsrViewParams p;
  EXPECT_EQ(CheckGraphParams(p), "");
  p.TimeScope = kMaxTimeScopeS + 1;
  EXPECT_NE(CheckGraphParams(p), "");
  p.TimeScope = 3600;
  p.XAuxStep = 3;  // 1200 lines
  EXPECT_NE(CheckGraphParams(p), "");
  p.XAuxStep = 4;  // 900 lines
  EXPECT_EQ(CheckGraphParams(p), "");
  p.XAuxStep = 0;  // endless lines
  EXPECT_NE(CheckGraphParams(p), "");
}

TEST(MeasurementViewTest, TimePoints) {
  struct {
    const char* text;
    std::int32_t mask;
    const char* written;  // nullptr: rejected
    const char* bad;
  } const cases[] = {
      {"8:00; 12:00;8:00", 0x40, "08:00:00;12:00:00", ""},
      {"25:00:00", 0x40, nullptr, "25:00:00"},
      {"59:59", 0x80, "59:59", ""},
      {"60:00", 0x80, nullptr, "60:00"},
      {"1:2:3", 0x80, nullptr, "1:2:3"},
      {"5.5;5,25;5", 0xC0, "05;05.250;05.500", ""},
      {"5.1234", 0xC0, nullptr, "5.1234"},
      {"", 0x40, "00:00:00", ""},
      {" ; ", 0x80, "00:00", ""},
      {"12:x", 0x40, nullptr, "12:x"},
  };
  // The mask sets the written form: 0x40 as hh:mm:ss, 0x80 as mm:ss, 0xC0 as seconds with
  // milliseconds. A decimal comma is read, points come out sorted and without duplicates, and more
  // than three decimals is rejected. An empty or blank text gives one zero point.
  for (const auto& c : cases) {
    std::string bad;
    const auto points = ParseTimePoints(c.text, c.mask, bad);
    ASSERT_EQ(points.has_value(), c.written != nullptr) << c.text;
    if (points) EXPECT_EQ(FormatTimePoints(*points, c.mask), c.written) << c.text;
    else EXPECT_EQ(bad, c.bad) << c.text;
  }
}

}  // namespace

TEST_F(TMsfFixture, GeneratedRecordingBecomesAMeasurementOfImportedData) {
  TMsrManager manager(Env());
  TGeneratorOptions o;
  o.Count = 500;
  o.MinPeriodMs = 50;
  o.MaxPeriodMs = 200;
  o.Seed = 7;
  std::string error;
  // Builds 500 samples 50 to 200 ms apart and adds them as imported data: state Rtc, no provider,
  // one graph.
  TMeasurement* m = AddGeneratedMeasurement(manager, o, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->State(), TMsrState::Rtc);
  ASSERT_EQ(m->Meters().size(), 1u);
  const TValueMeter& meter = *m->Meters()[0];
  EXPECT_EQ(meter.State(), TMeterState::Rtc);
  EXPECT_FALSE(meter.HasProvider());
  EXPECT_EQ(m->Graphs().size(), 1u);
  TRecordingReader reader;
  ASSERT_TRUE(reader.Open(meter.FilePath())) << reader.Error();
  int count = 0;
  for (auto r = reader.First(); r.Time != 0; r = reader.Next()) {
    // The low six bits of each state equal kGeneratedState.
    EXPECT_EQ(r.State & 0x3F, kGeneratedState);
    ++count;
  }
  EXPECT_EQ(count, 500);

  // Wrong options add nothing.
  o.MinPeriodMs = 10;
  EXPECT_EQ(AddGeneratedMeasurement(manager, o, error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(manager.Count(), 1u);
}
