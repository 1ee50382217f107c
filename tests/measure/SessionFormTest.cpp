// The session dialog's model: defaults and limits from the settings, what
// is stored back, the enabling of the confirmation, the proposed names,
// the off-line device tree, the expression check; and what ending a
// session does to the measurements.
#include <gtest/gtest.h>

#include <memory>

#include "TempDir.h"
#include "measure/Measurement.h"
#include "measure/SessionEnd.h"
#include "measure/SessionForm.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;

const std::vector<std::string> kPorts = {"/dev/ttyS0", "/dev/ttyUSB0", "sim:uni"};

// Each case loads one stored record into a fresh form and checks the online fields it derives.
// Traced: modbus0 stores MODBUS with address 0, below the MODBUS floor, so the form shows 1.
// ascii40 stores 40, outside the ASCII range, so it shows 0 with universal off. ascii99 turns
// universal on instead of showing 99. The last three cases show that an unknown rate, an unknown
// port or no record at all each fall back to a list entry.
TEST(SessionFormTest, DefaultsAndLimitsFromTheSettings) {
  struct Case {
    const char* what;
    TSessionSettings stored;
    std::string port;
    uint32_t rate;
    bool modbus, universal;
    int address;
  };
  // Each record sets only the fields its case is about; every other field keeps its default, which
  // the case named "none" shows alone.
  TSessionSettings modbus0, ascii40, ascii99, ascii7, modbus248, badRate, unknownPort, none;
  modbus0.deviceMode = 1, modbus0.deviceId = 0;
  ascii40.deviceMode = 0, ascii40.deviceId = 40;
  ascii99.deviceMode = 0, ascii99.deviceId = 99;
  ascii7.deviceMode = 0, ascii7.deviceId = 7, ascii7.port = "/dev/ttyUSB0", ascii7.baudRate = 460800;
  modbus248.deviceMode = 1, modbus248.deviceId = 248;
  // 14400 is not in the form's rate list, so the expected rate is the list's first entry, 600.
  badRate.baudRate = 14400;
  unknownPort.port = "/dev/ttyGONE";
  const Case cases[] = {
      {"MODBUS with address 0 shows 1", modbus0, "/dev/ttyS0", 9600, true, false, 1},
      {"ASCII with address 40 shows the fixed 0", ascii40, "/dev/ttyS0", 9600, false, false, 0},
      {"ASCII 99 is universal", ascii99, "/dev/ttyS0", 9600, false, true, 0},
      {"a fixed ASCII address and the top rate", ascii7, "/dev/ttyUSB0", 460800, false, false, 7},
      {"MODBUS above 247 shows 1", modbus248, "/dev/ttyS0", 9600, true, false, 1},
      {"a rate not in the list selects the first", badRate, "/dev/ttyS0", 600, false, true, 0},
      {"a port not in the list selects the first", unknownPort, "/dev/ttyS0", 9600, false, true, 0},
      {"nothing stored: COM1 is not in the list, 9600, universal", none, "/dev/ttyS0", 9600, false, true, 0},
  };
  // A new form per case keeps one case's loaded fields from reaching the next.
  for (const auto& c : cases) {
    TSessionForm form(kPorts);
    form.LoadSettings(c.stored);
    // No case stores a connectionMode, and every one expects the online kind.
    EXPECT_EQ(form.kind, TSessionKind::Online) << c.what;
    EXPECT_EQ(form.online.port, c.port) << c.what;
    EXPECT_EQ(form.online.rate, c.rate) << c.what;
    EXPECT_EQ(form.online.modbus, c.modbus) << c.what;
    EXPECT_EQ(form.online.universal, c.universal) << c.what;
    EXPECT_EQ(form.online.address, c.address) << c.what;
  }
}

// A connectionMode of 4 selects the tapping kind, which keeps its own port, rate, parity and stop
// bits apart from the online fields.
TEST(SessionFormTest, TappingDefaultsAndTheKindCode) {
  TSessionSettings s;
  s.tapPort = "sim:uni";
  s.tapRate = 600;  // an instrument rate, but no tapping rate
  s.tapParity = 7;
  s.tapStopBits = 2;
  s.connectionMode = 4;
  TSessionForm form(kPorts);
  form.LoadSettings(s);
  EXPECT_EQ(form.kind, TSessionKind::Tapping);
  EXPECT_EQ(form.tapping.port, "sim:uni");
  // 600 is in the instrument list (RateIndex(600, false) is 0) but not in the tapping list
  // (RateIndex(600, true) is -1), so the tapping rate falls back to 1200.
  EXPECT_EQ(form.tapping.rate, 1200u);
  EXPECT_EQ(form.tapping.parity, 0);  // unreadable: its default
  EXPECT_EQ(form.tapping.stopBits, 2);
  EXPECT_EQ(TSessionForm::RateIndex(600, true), -1);
  EXPECT_EQ(TSessionForm::RateIndex(600, false), 0);

  // The same form is loaded again for each mode; 0, 5 and -1 all end as online, so LoadSettings
  // sets the kind on every call rather than keeping the tapping one.
  for (int mode : {0, 5, -1}) {
    s.connectionMode = mode;
    form.LoadSettings(s);
    EXPECT_EQ(form.kind, TSessionKind::Online) << mode;
  }
}

// SetModbus pulls the address into the new protocol's range. Traced: 0 rises to 1 on MODBUS, 200
// drops to 0 on ASCII, and 31 fits both, so it stays.
TEST(SessionFormTest, SwitchingTheProtocolKeepsTheAddressInItsLimits) {
  TOnlineFields f;
  f.universal = false;
  f.address = 0;
  f.SetModbus(true);
  EXPECT_EQ(f.address, 1);
  f.address = 200;
  f.SetModbus(false);
  EXPECT_EQ(f.address, 0);
  f.address = 31;
  f.SetModbus(true);
  EXPECT_EQ(f.address, 31);
  // Universal is an ASCII address only.
  f.universal = true;
  // While MODBUS is on, LinkAddress ignores the universal flag and gives the plain 31; after the
  // switch to ASCII the same flag makes it kUniversalAddress.
  EXPECT_EQ(f.LinkAddress(), 31);
  f.SetModbus(false);
  EXPECT_EQ(f.LinkAddress(), kUniversalAddress);
}

// CanConfirm asks each kind for the field it cannot do without: a port for online, an
// identification for off-line, a non-blank expression for computed, and a port plus at least one
// channel for tapping.
TEST(SessionFormTest, ConfirmationEnablingAndTheSettingsStoredBack) {
  // An empty port list and empty settings leave the online port empty, which is why confirmation
  // starts disabled.
  TSessionForm form({});
  form.LoadSettings({});
  EXPECT_FALSE(form.CanConfirm());  // online without a port
  form.online.port = "sim:uni";
  EXPECT_TRUE(form.CanConfirm());

  form.kind = TSessionKind::Offline;
  EXPECT_FALSE(form.CanConfirm());
  form.offlineId = "QX 200     V1.0";
  EXPECT_TRUE(form.CanConfirm());

  form.kind = TSessionKind::Computed;
  form.expression = "   ";
  EXPECT_FALSE(form.CanConfirm());
  form.expression = "1+1";
  EXPECT_TRUE(form.CanConfirm());

  form.kind = TSessionKind::Tapping;
  form.tapping.port = "sim:uni";
  EXPECT_FALSE(form.CanConfirm());  // no channel yet
  form.tapping.channels.push_back({});
  EXPECT_TRUE(form.CanConfirm());
  form.tapping.parity = 2;
  form.tapping.rate = 19200;
  // SettingsToStore fills only the chosen kind's fields plus connectionMode: tapping stores 4 with
  // its port, rate and parity.
  auto stored = form.SettingsToStore();
  EXPECT_EQ(stored.connectionMode, 4);
  EXPECT_EQ(stored.tapPort, "sim:uni");
  EXPECT_EQ(stored.tapRate, 19200);
  EXPECT_EQ(stored.tapParity, 2);
  EXPECT_FALSE(stored.port.has_value());  // the other kinds' fields stay as they are

  form.kind = TSessionKind::Online;
  form.online.SetModbus(true);
  form.online.address = 17;
  // Online stores mode 1, turns the MODBUS flag into deviceMode 1 and stores the address as
  // deviceId; the tapping fields stay unset.
  stored = form.SettingsToStore();
  EXPECT_EQ(stored.connectionMode, 1);
  EXPECT_EQ(stored.deviceMode, 1);
  EXPECT_EQ(stored.deviceId, 17);
  EXPECT_FALSE(stored.tapPort.has_value());
  // OnlineParams hands the link the same address and device mode that are stored.
  EXPECT_EQ(form.OnlineParams().address, 17);
  EXPECT_EQ(form.OnlineParams().deviceMode, 1);
}

// Online names use the trimmed first 12 characters of the identification, then the port and the
// address: "UNI" for 99 on ASCII, two digits on ASCII (07) and three on MODBUS (017). Off-line and
// computed names carry three-digit run counters.
TEST(SessionFormTest, ProposedNamesAndTheRunCounters) {
  TSessionNamer namer;
  EXPECT_EQ(namer.Online("QX 200 THERMO V2.1", "sim:uni", false, 99), "QX 200 THERM (sim:uni_UNI)");
  EXPECT_EQ(namer.Online("  QX 5      V1", "/dev/ttyS0", false, 7), "QX 5 (/dev/ttyS0_07)");
  EXPECT_EQ(namer.Online("QX 5", "/dev/ttyS0", true, 17), "QX 5 (/dev/ttyS0_017)");
  EXPECT_EQ(namer.Tapping("/dev/ttyUSB0"), "LT_/dev/ttyUSB0");

  EXPECT_EQ(namer.Offline("QX 200 THERMO V2.1"), "QX 200 THERMO (OFFLINE001)");
  EXPECT_EQ(namer.Computed(), "CALC_001");
  // A proposal does not count; a created session does.
  EXPECT_EQ(namer.Computed(), "CALC_001");
  // Created advances only the counter of the kind it is given: Computed moves to 002, Offline
  // stays at 001 until its own Created, and Online moves neither.
  namer.Created(TSessionKind::Computed);
  EXPECT_EQ(namer.Computed(), "CALC_002");
  EXPECT_EQ(namer.Offline("X"), "X (OFFLINE001)");
  namer.Created(TSessionKind::Offline);
  namer.Created(TSessionKind::Online);
  EXPECT_EQ(namer.Offline("X"), "X (OFFLINE002)");
  EXPECT_EQ(namer.Computed(), "CALC_002");
}

TEST(SessionFormTest, NameRule) {
  // Each ';' becomes '_', and the blank inside the name is kept.
  EXPECT_EQ(CleanSessionName("boiler;hall 2;"), "boiler_hall 2_");
  // Names are cut to 50 characters.
  EXPECT_EQ(CleanSessionName(std::string(60, 'x')), std::string(50, 'x'));
  // Characters, not bytes: 50 two-byte letters stay whole.
  std::string wide;
  // 55 two-byte letters make 110 bytes; cut to 50 letters they are 100 bytes, and no letter is
  // split.
  for (int i = 0; i < 55; ++i) wide += "\xC5\xA1";  // š
  EXPECT_EQ(CleanSessionName(wide).size(), 100u);
}

// Gathers one tree level's texts in order, so a whole level is compared in one assertion.
std::vector<std::string> Texts(const std::vector<TDeviceNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.text);
  return out;
}

TEST(SessionFormTest, OfflineDeviceTree) {
  // Types are the first 12 characters, trimmed.
  const std::vector<std::string> ids = {"QX 210      V2.0", "QX 200      V1.0", "QX 210      V1.5",
                                        "MP 10       V1.0", "QX 200      V1.0"};
  using V = std::vector<std::string>;

  // With both flags off, each type is one leaf, sorted by text. QX 210's two identifications
  // collapse to V2.0, and the repeated QX 200 V1.0 appears once.
  auto flat = OfflineDeviceTree(ids, false, false);
  EXPECT_EQ(Texts(flat), (V{"MP 10       V1.0", "QX 200      V1.0", "QX 210      V2.0"}));
  EXPECT_EQ(flat[2].identification, "QX 210      V2.0");  // the one that sorts last

  // The third flag turns a type with several identifications into a node titled by the type, with
  // no identification, listing them with the last-sorting one first; types with one identification
  // stay leaves.
  auto older = OfflineDeviceTree(ids, false, true);
  ASSERT_EQ(Texts(older), (V{"MP 10       V1.0", "QX 200      V1.0", "QX 210"}));
  EXPECT_TRUE(older[2].identification.empty());
  EXPECT_EQ(Texts(older[2].children), (V{"QX 210      V2.0", "QX 210      V1.5"}));  // last first

  // The second flag gives each series its own node, even when it holds a single device.
  auto series = OfflineDeviceTree(ids, true, false);
  ASSERT_EQ(Texts(series), (V{"MP 10", "QX 200", "QX 210"}));
  EXPECT_EQ(Texts(series[0].children), (V{"MP 10       V1.0"}));

  // The series is the first 6 characters of the type.
  auto grouped = OfflineDeviceTree({"QX 2001     V1", "QX 2002     V1", "QX 2002     V2"}, true, true);
  // QX 2001 and QX 2002 share the series "QX 200". With both flags on, QX 2002's two versions get
  // their own node under it, V2 first.
  ASSERT_EQ(Texts(grouped), (V{"QX 200"}));
  EXPECT_EQ(Texts(grouped[0].children), (V{"QX 2001     V1", "QX 2002"}));
  EXPECT_EQ(Texts(grouped[0].children[1].children), (V{"QX 2002     V2", "QX 2002     V1"}));

  // No identifications give no nodes.
  EXPECT_TRUE(OfflineDeviceTree({}, true, true).empty());
}

TEST(SessionFormTest, ExpressionVerdicts) {
  // A computed session is registered so that its operand counts as a known value in the checks
  // below.
  TSessionManager m;
  auto s = std::make_unique<TSession>(m);
  s->SetKind(TSessionKind::Computed);
  s->Expression = "2";
  s->Init("", false);
  // The operand is read before the move hands the session to the manager.
  const std::string id = s->Operand;
  m.AddSession(std::move(s));

  EXPECT_EQ(CheckExpression("  ", m).verdict, TExpressionVerdict::None);
  EXPECT_EQ(CheckExpression("1 + 2*3", m).verdict, TExpressionVerdict::Valid);
  EXPECT_EQ(CheckExpression(id + " * 2", m).verdict, TExpressionVerdict::Valid);

  // Only names the manager cannot resolve are listed: ZQ1 is, but the registered id is not.
  const auto unknown = CheckExpression("ZQ1 + " + id, m);
  EXPECT_EQ(unknown.verdict, TExpressionVerdict::UnknownValues);
  EXPECT_EQ(unknown.unknownValues, std::vector<std::string>{"ZQ1"});

  // The position is where the text box shows it: leading blanks count.
  const auto bad = CheckExpression("  1 + * 2", m);
  // Traced: "  1 + * 2" has blanks at columns 1 and 2, '1' at 3 and '+' at 5, so the stray '*' is
  // at column 7.
  EXPECT_EQ(bad.verdict, TExpressionVerdict::CompileError);
  EXPECT_FALSE(bad.message.empty());
  EXPECT_EQ(bad.line, 1);
  EXPECT_EQ(bad.column, 7);
}

// Ending a session: the recorders it feeds leave the measurements, the
// rest lose the link and keep their caption.
class TEndFixture : public ::testing::Test {
 protected:
  // The measurement manager gets the session manager's address, and the session is added after it.
  // The raw pointer stays usable while the manager owns the session, until that session ends.
  TEndFixture() {
    TMsrEnvironment env;
    env.DataFolder = dir.Path() + "/data/";
    env.RecorderOptions.FlushInterval = std::chrono::milliseconds(0);
    measurements = std::make_unique<TMsrManager>(env, &sessions);
    auto s = std::make_unique<TSession>(sessions);
    s->SetKind(TSessionKind::Computed);
    s->SetName("calc");
    s->Expression = "1";
    s->Init("", false);
    session = s.get();
    id = sessions.AddSession(std::move(s));
  }
  ~TEndFixture() override { measurements.reset(); }

  // Declared first, so it is destroyed after the managers that write into its folder.
  TTempDir dir;
  TSessionManager sessions;
  std::unique_ptr<TMsrManager> measurements;
  // Borrowed from sessions; it dangles once the session ends.
  TSession* session = nullptr;
  int32_t id = -1;
};

// A New and a Stopped measurement both read the session. The meter built off-line under the same
// name has no session link, so ending the session removes the two values but leaves it with its
// caption.
TEST_F(TEndFixture, ValuesLeaveTheMeasurementsAndOthersKeepTheirCaption) {
  TMeasurement& fresh = measurements->AddMeasurement(TMsrState::New);
  fresh.AddValue(*session, "1X", false, nullptr);
  TMeasurement& stopped = measurements->AddMeasurement(TMsrState::Stopped);
  stopped.AddValue(*session, "1X", false, nullptr);
  auto offline = std::make_unique<TValueMeter>("calc", TMeterState::Offline, "1X", measurements->Environment());
  offline->Caption = "kept";
  fresh.AddMeter(std::move(offline), nullptr);

  // A New measurement still counts here as one the session is used in.
  EXPECT_TRUE(SessionInRunningMeasurement(*measurements, *session));
  ASSERT_TRUE(EndSessionAndValues(sessions, *measurements, id, true));
  EXPECT_EQ(sessions.Session(id), nullptr);
  ASSERT_EQ(fresh.Meters().size(), 1u);
  EXPECT_EQ(fresh.Meters()[0]->Caption, "kept");
  EXPECT_TRUE(stopped.Meters().empty());
  // A second end of the same id fails, because its slot is already empty.
  EXPECT_FALSE(EndSessionAndValues(sessions, *measurements, id, true));
}

// With false, ReleaseSession empties the New measurement. The Stopped one keeps its value added
// with the flag set, but that value drops its session pointer.
TEST_F(TEndFixture, WithoutARunningMeasurementOnlyNewAndRtcOnesLoseTheValues) {
  TMeasurement& fresh = measurements->AddMeasurement(TMsrState::New);
  fresh.AddValue(*session, "1X", false, nullptr);
  TMeasurement& recording = measurements->AddMeasurement(TMsrState::Stopped);
  TValueMeter& kept = recording.AddValue(*session, "1X", true, nullptr);
  ReleaseSession(*measurements, *session, false);
  EXPECT_TRUE(fresh.Meters().empty());
  ASSERT_EQ(recording.Meters().size(), 1u);
  // It stays, but no longer points at the session about to end.
  EXPECT_EQ(kept.Session(), nullptr);
  // With nothing pointing at it any more, the session can end on its own.
  EXPECT_TRUE(sessions.EndSession(id, true));
}

// EndAllSessions takes out even a Recording measurement that reads a session, and then ends the
// computed session.
TEST_F(TEndFixture, EndingAllRemovesTheMeasurementsFirst) {
  measurements->AddMeasurement(TMsrState::Recording).AddValue(*session, "1X", false, nullptr);
  EndAllSessions(sessions, *measurements);
  EXPECT_EQ(measurements->Count(), 0u);
  EXPECT_EQ(sessions.CountSessions({TSessionKind::Computed}), 0);
}

}  // namespace
}  // namespace tarvio::test
