// Sessions, operands, value IDs, the session list's XML form, and values:
// the value-text parser, intervals, clients and error values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "FakeLink.h"
#include "core/Errors.h"
#include "link/QXComm.h"
#include "measure/Session.h"
#include "measure/Value.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;

// Builds an initialized online session on a fake link but does not add it to the manager. Through
// the out pointer the caller can keep the fake to script its answers and count its reads.
std::unique_ptr<TSession> OnlineSession(TSessionManager& m, TFakeLink** fake = nullptr,
                                        const std::string& port = "/dev/fake0") {
  auto s = std::make_unique<TSession>(m);
  s->SetKind(TSessionKind::Online);
  auto link = std::make_unique<TFakeLink>(port);
  if (fake) *fake = link.get();
  s->SetLink(std::move(link));
  s->SetName("meter");
  s->Init("", false);
  return s;
}

// The manager owns the session; the returned pointer is only borrowed.
TSession* AddComputed(TSessionManager& m, const std::string& expression) {
  auto s = std::make_unique<TSession>(m);
  s->SetKind(TSessionKind::Computed);
  s->Expression = expression;
  s->Init("", false);
  TSession* raw = s.get();
  m.AddSession(std::move(s));
  return raw;
}

// StepOperand counts in letters like spreadsheet columns: Z rolls to AA and AZ to BA, and ZZ, the
// last two-letter name, gives an empty string.
TEST(OperandTest, Steps) {
  const struct {
    const char* from;
    const char* to;
  } cases[] = {{"", "A"}, {"A", "B"}, {"Y", "Z"}, {"Z", "AA"}, {"AA", "AB"}, {"AZ", "BA"}, {"ZY", "ZZ"}, {"ZZ", ""}};
  for (const auto& c : cases) EXPECT_EQ(StepOperand(c.from), c.to) << c.from;
}

// NextFreeOperand steps on from the last name it gave and skips names held by loaded sessions.
TEST(OperandTest, UsedOperandsAreSkippedAndTheEndIsAnError) {
  TSessionManager m;
  auto s = std::make_unique<TSession>(m);
  s->Operand = "B";
  m.AddSession(std::move(s));
  EXPECT_EQ(m.NextFreeOperand(), "A");
  EXPECT_EQ(m.NextFreeOperand(), "C");  // "B" belongs to a loaded session
  // Past "ZZ" nothing wraps: a clear error, not a search without end.
  for (int i = 0; i < 26 + 26 * 26 - 3; ++i) m.NextFreeOperand();
  EXPECT_THROW(m.NextFreeOperand(), core::EQXError);
}

// StepValueId appends a counter to the operand. A one-letter operand counts in decimal up to 99. A
// two-letter one goes 0–9 and then A–Z. Past A99 or ABZ it gives an empty string.
TEST(ValueIdTest, Steps) {
  const struct {
    const char* operand;
    const char* counter;
    const char* next;
  } cases[] = {{"A", "", "A0"},     {"A", "A0", "A1"},     {"A", "A9", "A10"},    {"A", "A10", "A11"},
               {"A", "A99", ""},    {"AB", "", "AB0"},     {"AB", "AB0", "AB1"},  {"AB", "AB9", "ABA"},
               {"AB", "ABA", "ABB"}, {"AB", "ABZ", ""}};
  for (const auto& c : cases) EXPECT_EQ(StepValueId(c.operand, c.counter), c.next) << c.operand << " " << c.counter;
}

// The three starting providers take A0 to A2, and the loop adds v3 to v99 as A3 to A99: all 100
// IDs. The values are registered with the manager even though the session was never added to it.
TEST(ValueIdTest, ASessionThatUsedUpItsIdsGetsAnError) {
  TSessionManager m;
  auto s = OnlineSession(m);  // "1X", "1x", "2x": A0..A2
  for (int i = 3; i < 100; ++i) s->AddValueProvider("v" + std::to_string(i), "", false);
  EXPECT_NE(m.FindValue("A99"), nullptr);
  try {
    s->AddValueProvider("one too many", "", false);
    FAIL() << "no error";
  } catch (const core::EQXError& e) {
    EXPECT_NE(std::string(e.what()).find("used up its value IDs"), std::string::npos);
  }
}

// Online providers get IDs made of the operand and a counter; a computed session's single value is
// the operand itself.
TEST(ValueIdTest, MainValueIdsWantedIdsAndTheRegistry) {
  TSessionManager m;
  auto online = OnlineSession(m);
  m.AddSession(std::move(online));
  TSession* a = m.Session(0);
  EXPECT_EQ(a->Operand, "A");
  EXPECT_EQ(a->FindProvider("1X")->Id(), "A0");  // online: a generated ID
  EXPECT_EQ(a->FindProvider("1x")->Id(), "A1");
  TSession* b = AddComputed(m, "A1 * 2");
  EXPECT_EQ(b->Providers().at(0)->Id(), "B");  // computed: the operand itself
  // A wanted ID already registered is replaced by a generated one.
  EXPECT_EQ(a->AddValueProvider("9x", "A1", false)->Id(), "A3");
  // A free wanted ID is used as given, even one outside the session's operand.
  EXPECT_EQ(a->AddValueProvider("8x", "Q7", false)->Id(), "Q7");
  // With the last argument set, an existing provider of the same name is returned instead of a new
  // one being made.
  EXPECT_EQ(a->AddValueProvider("8x", "", true)->Id(), "Q7");  // search first finds it
  // Freeing the providers empties their registry entries.
  a->FreeValueProviders(false);
  EXPECT_FALSE(m.HasValue("A0"));
  EXPECT_FALSE(m.HasValue("Q7"));
}

// An ended session leaves a null slot, and slots are not reused, so the third session gets index
// 2. Ending twice, or ending an index that does not exist, returns false; a null session is
// refused with -1.
TEST(SessionManagerTest, EndedSlotsStayEmpty) {
  TSessionManager m;
  m.AddSession(OnlineSession(m));
  m.AddSession(OnlineSession(m));
  EXPECT_TRUE(m.EndSession(1, false));
  EXPECT_FALSE(m.EndSession(1, false));
  EXPECT_FALSE(m.EndSession(7, false));
  EXPECT_EQ(m.AddSession(OnlineSession(m)), 2);
  EXPECT_EQ(m.Session(1), nullptr);
  EXPECT_EQ(m.AddSession(nullptr), -1);
  // Slots 0 and 2 remain online.
  EXPECT_EQ(m.CountSessions({TSessionKind::Online}), 2);
}

// Init for an off-line session looks up a menu by the identification. When none exists it throws
// with that identification quoted, and the session stays without a menu.
TEST(SessionManagerTest, OfflineSessionWithoutAMenuInTheDatabaseIsRefused) {
  TSessionManager m;
  TSession s(m);
  s.SetKind(TSessionKind::Offline);
  try {
    s.Init("NO SUCH DEVICE 846", false);
    FAIL() << "no error";
  } catch (const core::EQXError& e) {
    EXPECT_NE(std::string(e.what()).find("no off-line menu for \"NO SUCH DEVICE 846\""), std::string::npos);
  }
  EXPECT_EQ(s.OfflineMenu(), nullptr);
  EXPECT_FALSE(s.HasMenu());
}

// The session list in XML

struct TXmlFixture : ::testing::Test {
  TSessionManager m;
  std::vector<TLinkParams> connected;
  std::vector<std::string> errors;
  void SetUp() override {
    // The connector records every link request and answers with a fake, so each test can see which
    // sessions reached connecting and with which parameters.
    m.SetConnector([this](const TLinkParams& p, TSessionKind, std::string&) -> std::unique_ptr<TInstrumentLink> {
      connected.push_back(p);
      return std::make_unique<TFakeLink>(p);
    });
  }
  // Returns the count of sessions ConfigureSessions accepts. errors and connected are cleared
  // first, so each call reports only its own list.
  int32_t Load(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    errors.clear();
    connected.clear();
    return m.ConfigureSessions(doc.document_element(), errors);
  }
};

// MODBUS accepts 1 to 247. ASCII accepts 31 and 99 but refuses 32. DeviceMode must be 0 or 1, and
// a non-numeric or missing BaudRate is refused. 4294967297 is 2^32 + 1 and is refused rather than
// wrapped, while 4294967295, the largest 32-bit unsigned value, passes.
TEST_F(TXmlFixture, DeviceAddressAndRateRules) {
  const struct {
    const char* attributes;
    bool accepted;
  } cases[] = {
      {R"(DeviceMode="1" DeviceID="0" BaudRate="9600")", false},
      {R"(DeviceMode="1" DeviceID="247" BaudRate="9600")", true},
      {R"(DeviceMode="1" DeviceID="248" BaudRate="9600")", false},
      {R"(DeviceMode="0" DeviceID="32" BaudRate="9600")", false},
      {R"(DeviceMode="0" DeviceID="99" BaudRate="9600")", true},
      {R"(DeviceMode="0" DeviceID="31" BaudRate="9600")", true},
      {R"(DeviceMode="2" BaudRate="9600")", false},
      {R"(DeviceID="x" BaudRate="9600")", false},
      {R"(DeviceMode="0")", false},  // no BaudRate
      {R"(BaudRate="fast")", false},
      {R"(BaudRate="19200")", true},
      {R"(BaudRate="4294967297")", false},  // not wrapped to 1 Bd
      {R"(BaudRate="4294967295")", true},
  };
  for (const auto& c : cases) {
    // Every case uses the same session and differs only in the attributes under test.
    const std::string xml = std::string(R"(<Sessions><Session Name="m" Mode="1" QXID="QX FAKE 0001 meter" CommPort="/dev/fake0" )") +
                            c.attributes + "/></Sessions>";
    EXPECT_EQ(Load(xml), c.accepted ? 1 : 0) << c.attributes;
  }
}

// A node rejected for itself, or one whose instrument answers wrongly, is reported and skipped;
// loading goes on with the next node.
TEST_F(TXmlFixture, DefaultsAndRejectedNodesDoNotStopTheList) {
  Load(R"(<Sessions>
    <Session Name="a" Mode="1" QXID="QX FAKE 0001" CommPort="/dev/p1" BaudRate="9600"/>
    <Session Name="bad" Mode="7"/>
    <Session Name="b" Mode="1" QXID="QX OTHER 0002" CommPort="/dev/p2" BaudRate="9600"/>
    <Session Name="c" Mode="3" Expression="A0 + 1"/>
    <Session Name="d" Mode="3" Expression="Q0 + 1"/>
    <Session Name="e" Mode="2" QXID="QX 846"/>
  </Sessions>)");
  // Only the two Mode 1 sessions ask for a link: the invalid node fails before connecting, the
  // computed ones need none, and the off-line one is refused.
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0].cableVersion, 1);  // no QXCableVersion: version 1
  // With no DeviceMode and no DeviceID, the link gets the ASCII address 99.
  EXPECT_EQ(connected[0].address, 99);      // ASCII default address
  // "b" answers with another identity: dropped and reported.
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Session: b"), errors.end());
  // The node that is wrong in itself is listed too.
  EXPECT_NE(errors[0].find("invalid Mode (session \"bad\")"), std::string::npos);
  EXPECT_NE(m.FindSessionByName("a"), nullptr);
  EXPECT_EQ(m.FindSessionByName("b"), nullptr);
  EXPECT_NE(m.FindSessionByName("c"), nullptr);
  // Q0 names no value in any session.
  EXPECT_EQ(m.FindSessionByName("d"), nullptr);  // unknown value
  EXPECT_EQ(m.FindSessionByName("e"), nullptr);  // off-line: not available yet
}

// Sessions that name an operand get it first, and the others are lettered afterwards from the free
// names. So "first" gets B while "second" keeps A, and the later node repeating C is refused.
TEST_F(TXmlFixture, NamedOperandsAreAssignedBeforeTheOthersAreLettered) {
  Load(R"(<Sessions>
    <Session Name="first" Mode="1" QXID="QX FAKE 0001" CommPort="/dev/p1" BaudRate="9600"/>
    <Session Name="second" Mode="1" Operand="A" QXID="QX FAKE 0001" CommPort="/dev/p2" BaudRate="9600"/>
    <Session Name="third" Mode="3" Operand="C" Expression="A0 + 1"/>
    <Session Name="fourth" Mode="1" Operand="C" QXID="QX FAKE 0001" CommPort="/dev/p3" BaudRate="9600"/>
  </Sessions>)");
  const TSession* first = m.FindSessionByName("first");
  const TSession* second = m.FindSessionByName("second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(m.FindSessionByName("third"), nullptr);
  EXPECT_EQ(second->Operand, "A");
  EXPECT_EQ(first->Operand, "B");
  EXPECT_EQ(m.FindSessionByName("third")->Operand, "C");
  ASSERT_NE(m.FindValue("A0"), nullptr);
  // A0 therefore resolves to the first value of "second", not of "first".
  EXPECT_EQ(&m.FindValue("A0")->Session(), second) << "the expression reads the session that named A";
  // The second node naming "C" is the one refused.
  EXPECT_EQ(m.FindSessionByName("fourth"), nullptr);
  EXPECT_NE(errors[0].find("Operand \"C\" is used twice"), std::string::npos) << errors[0];
}

// The loaded list is written, loaded into a second manager and written again; the two outputs must
// match byte for byte.
TEST_F(TXmlFixture, WrittenListReadsBackTheSame) {
  Load(R"(<Sessions>
    <Session Name="a" Mode="1" Operand="K" QXID="QX FAKE 0001 meter" CommPort="/dev/p1" BaudRate="38400" DeviceMode="1" DeviceID="7" QXCableVersion="2"/>
    <Session Name="sum" Mode="3" Expression="K0 * 2 + K1"/>
  </Sessions>)");
  pugi::xml_document out;
  auto root = out.append_child("Sessions");
  m.WriteSessions(root);
  const auto first = root.first_child();
  EXPECT_STREQ(first.attribute("Operand").value(), "K");
  EXPECT_STREQ(first.attribute("BaudRate").value(), "38400");
  EXPECT_STREQ(first.attribute("DeviceMode").value(), "1");
  EXPECT_STREQ(first.attribute("DeviceID").value(), "7");
  EXPECT_STREQ(first.attribute("QXCableVersion").value(), "2");
  EXPECT_STREQ(first.next_sibling().attribute("Expression").value(), "K0 * 2 + K1");
  EXPECT_STREQ(first.next_sibling().attribute("Mode").value(), "3");

  TSessionManager again;
  // This connector records nothing; it only supplies fakes so the second load can connect.
  again.SetConnector([](const TLinkParams& p, TSessionKind, std::string&) -> std::unique_ptr<TInstrumentLink> {
    return std::make_unique<TFakeLink>(p);
  });
  std::vector<std::string> errs;
  EXPECT_EQ(again.ConfigureSessions(root, errs), 2);
  pugi::xml_document out2;
  again.WriteSessions(out2.append_child("Sessions"));
  std::ostringstream a, b;
  out.save(a);
  out2.save(b);
  EXPECT_EQ(a.str(), b.str());
}

// A tapping session's channels and an instrument's user channels and
// actions survive a load and a save; the channels' providers carry their
// stored value IDs and give the values their channels find on the line.
TEST(TapSessionTest, ChannelsLoadSaveAndGiveTheirValues) {
  TSessionManager m;
  TTapLink* tap = nullptr;
  // Tapping sessions get a TTapLink whose pointer is kept so the test can feed line text; every
  // other kind gets a fake.
  m.SetConnector([&](const TLinkParams& p, TSessionKind kind, std::string&) -> std::unique_ptr<TInstrumentLink> {
    if (kind != TSessionKind::Tapping) return std::make_unique<TFakeLink>(p);
    auto link = std::make_unique<TTapLink>(p);
    tap = link.get();
    return link;
  });
  const char* xml = R"(<Sessions>
    <Session Name="meter" Mode="1" Operand="A" QXID="QX FAKE 0001 meter" CommPort="/dev/p1" BaudRate="9600">
      <UserChannel Name="uc" Operand="A7" ConnObjIdent="QX" LibItemName="lib"><FuncDef>result = 1</FuncDef></UserChannel>
      <UserAction Name="tare" ConnObjIdent="QX" LibItemName=""><FuncDef>QX.SendCommand("T")</FuncDef></UserAction>
    </Session>
    <Session Name="line" Mode="4" Operand="T" CommPort="/dev/p2" BaudRate="19200" StopBits="0" Parity="2">
      <TapChannel Name="temp" MsgStart="#02\r&gt;" MsgEnd="\r" Operand="T5"/>
      <TapChannel MsgStart="#05\r&gt;" ValueFormat="0"/>
    </Session>
  </Sessions>)";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml));
  std::vector<std::string> errors;
  // Both sessions load, together with their user channels, user action and tap channels, without
  // errors.
  ASSERT_EQ(m.ConfigureSessions(doc.document_element(), errors), 2);
  EXPECT_TRUE(errors.empty());
  TSession* line = m.FindSessionByName("line");
  ASSERT_NE(line, nullptr);
  ASSERT_NE(tap, nullptr);
  ASSERT_EQ(line->TapChannels().size(), 2u);
  TValueProvider* temp = line->FindProvider("temp");
  // The unnamed channel is found by "2", its place in the channel list.
  TValueProvider* second = line->FindProvider("2");
  ASSERT_NE(temp, nullptr);
  ASSERT_NE(second, nullptr) << "a channel without a name is named by its place";
  EXPECT_EQ(temp->Id(), "T5") << "the stored value ID";
  EXPECT_EQ(m.FindValue("T5"), temp);

  TValueClient client(*temp, true, false);
  TValueClient other(*second, true, false);
  // With interval 0, each Read below is due.
  temp->SetInterval(0);
  second->SetInterval(0);
  std::vector<float> seen;
  client.OnChange = [&](TValueClient& c) { seen.push_back(c.GetValue().Value); };
  // The text holds two complete "#02" messages, one "#05" message and a "#02" message cut off
  // after "2".
  tap->Feed("#02\r> 21.5 C\r#05\r>7\r#02\r> 22.0 C\r#02\r> 2");
  // Each read round is bracketed by BeforeRead and AfterRead.
  line->BeforeRead();
  for (const auto& p : line->Providers()) p->Read(0);
  line->AfterRead();
  EXPECT_EQ(seen, (std::vector<float>{21.5f, 22.0f})) << "every message one value, in order";
  EXPECT_EQ(second->Current().Value, 7.0f);
  // The rest, "2.5 C\r", completes the cut message as 22.5.
  tap->Feed("2.5 C\r");
  line->BeforeRead();
  temp->Read(0);
  ASSERT_EQ(seen.size(), 3u) << "a message completed by a later read";
  EXPECT_EQ(seen.back(), 22.5f);
  tap->failing = true;
  line->BeforeRead();
  temp->Read(0);
  EXPECT_EQ(temp->Current().State, state::kError) << "a line that cannot be read gives an error value";

  pugi::xml_document out;
  m.WriteSessions(out.append_child("Sessions"));
  const auto meter = out.child("Sessions").find_child_by_attribute("Session", "Name", "meter");
  EXPECT_STREQ(meter.child("UserChannel").child_value("FuncDef"), "result = 1");
  EXPECT_STREQ(meter.child("UserChannel").attribute("Operand").value(), "A7");
  EXPECT_STREQ(meter.child("UserAction").attribute("Name").value(), "tare");
  const auto tapped = out.child("Sessions").find_child_by_attribute("Session", "Name", "line");
  const auto first = tapped.child("TapChannel");
  EXPECT_STREQ(first.attribute("Name").value(), "temp");
  // The carriage return in MsgStart is written back as the escape text "\r", and the '>' as a
  // plain character.
  EXPECT_STREQ(first.attribute("MsgStart").value(), "#02\\r>");
  EXPECT_STREQ(first.attribute("Operand").value(), "T5");
  EXPECT_STREQ(first.next_sibling("TapChannel").attribute("Name").value(), "2");
  EXPECT_STREQ(first.next_sibling("TapChannel").attribute("ValueFormat").value(), "0");
  // The unnamed channel stores the ID it was given, so a reload finds it again.
  EXPECT_STREQ(first.next_sibling("TapChannel").attribute("Operand").value(), second->Id().c_str());
}

// Values

TEST(ValueTextTest, Parsing) {
  const struct {
    const char* text;
    bool ok;
    double value;
    int decimals;
    const char* unit;
  } cases[] = {
      {"  12.5~C", true, 12.5, 1, "\xC2\xB0" "C"},
      {"-3.25|", true, -3.25, 2, "\xCE\xA9"},
      {"1.5-3", true, 0.0015, 1, ""},
      {"1.5e3kW", true, 1500, 1, "kW"},
      {"vx 7 A", true, 7, 0, " A"},
      {"2.0:", true, 2, 1, "VA"},
      {"4;", true, 4, 0, "VAr"},
      {"----", false, 0, 0, ""},
      {"", false, 0, 0, ""},
      {"abc", false, 0, 0, ""},
      {".", false, 0, 0, ""},
  };
  // The cases show the number ending where the unit begins. "1.5-3" reads the trailing "-3" as an
  // exponent, giving 1.5 × 10^-3 = 0.0015. Decimals count the digits after the mantissa's point,
  // so "1.5e3" has 1. The unit symbols '~', '|', ':' and ';' are mapped by DisplayUnit, and " A"
  // keeps its blank.
  for (const auto& c : cases) {
    TParsedValue p;
    ASSERT_EQ(ParseValueText(c.text, p), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(p.value, c.value) << c.text;
    EXPECT_EQ(p.decimals, c.decimals) << c.text;
    // p.end is where parsing stopped; the rest of the text is the raw unit.
    EXPECT_EQ(DisplayUnit(std::string(c.text).substr(p.end)), c.unit) << c.text;
  }
}

// Six significant digits, with trailing zeros dropped. 0.000001 prints as "0", and 1234567
// switches to exponent form.
TEST(ValueTextTest, SixSignificantDigits) {
  EXPECT_EQ(FormatSignificant(123.456789), "123.457");
  EXPECT_EQ(FormatSignificant(0.5), "0.5");
  EXPECT_EQ(FormatSignificant(0.000001), "0");
  EXPECT_EQ(FormatSignificant(-0.25), "-0.25");
  EXPECT_EQ(FormatSignificant(1234567), "1.23457e+06");
}

// The fake answers "  12.5~C" for "1X". The client gets 12.5 with one decimal, the mapped unit and
// the text with its leading blanks. The status bytes 0x12 and 0x34 come from the fake link.
TEST(ValueTest, InstrumentValueTextUnitAndStatusBytes) {
  TSessionManager m;
  TFakeLink* fake = nullptr;
  m.AddSession(OnlineSession(m, &fake));
  fake->SetText("1X", "  12.5~C");
  TValueClient client(*m.Session(0), true, false, "1X");
  const auto v = client.GetValue();
  EXPECT_FLOAT_EQ(v.Value, 12.5f);
  EXPECT_EQ(v.State, state::kValid);
  EXPECT_EQ(v.Status, 0x12);
  EXPECT_EQ(v.Status2, 0x34);
  EXPECT_EQ(client.GetText(), "  12.5\xC2\xB0" "C");
  EXPECT_EQ(client.GetUnit(), "\xC2\xB0" "C");
  EXPECT_EQ(client.GetDecimals(), 1);
  // The caption starts with the session name followed by " / ".
  EXPECT_EQ(client.GetCaption().rfind("meter / ", 0), 0u);
}

// With a 1000 ms interval, twenty reads right after attaching are all not due and reach the link 0
// times. A client that wants every value makes each read reach the link, yet the ordinary client
// is told only of due values.
TEST(ValueTest, IntervalAndWantsEveryValue) {
  TSessionManager m;
  TFakeLink* fake = nullptr;
  m.AddSession(OnlineSession(m, &fake));
  int changes = 0;
  TValueClient client(*m.Session(0), true, false, "1x");
  client.OnChange = [&](TValueClient&) { ++changes; };
  client.SetInterval(1000);
  auto* p = client.Provider();
  const int before = fake->reads;
  for (int i = 0; i < 20; ++i) p->Read(0);  // just after the attach read: none due
  EXPECT_EQ(fake->reads, before);
  EXPECT_EQ(changes, 0);
  {
    TValueClient every(*m.Session(0), true, true, "1x");
    const int start = fake->reads;
    changes = 0;
    for (int i = 0; i < 5; ++i) p->Read(0);
    EXPECT_EQ(fake->reads - start, 5);
    EXPECT_EQ(changes, 0);  // the ordinary client hears only due values
  }
  // Leaving the block destroys the every-value client, and the provider works out its flag again
  // from the clients left.
  EXPECT_FALSE(p->WantsEveryValue());  // recomputed when that client left
}

// A silent link gives an error value holding NaN. "----" does not parse: the raw text is kept and
// the value is an error.
TEST(ValueTest, FailuresBecomeErrorValuesAndParseErrorsResetTheNames) {
  TSessionManager m;
  TFakeLink* fake = nullptr;
  m.AddSession(OnlineSession(m, &fake));
  TValueClient client(*m.Session(0), true, true, "1x");
  fake->silent = true;
  client.Provider()->Read(0);
  EXPECT_EQ(client.GetValue().State, state::kError);
  EXPECT_TRUE(std::isnan(client.GetValue().Value));
  fake->silent = false;
  fake->SetText("1x", "----");
  for (int i = 0; i < 5; ++i) client.Provider()->Read(0);
  EXPECT_EQ(client.GetValue().State, state::kError);
  EXPECT_EQ(client.GetText(), "----");
  // Five failed parses make the link forget exactly once.
  EXPECT_EQ(fake->forgets, 1);  // once after the third failure
  fake->SetText("1x", "3.5");
  client.Provider()->Read(0);
  // A good text after the errors makes the value valid again.
  EXPECT_EQ(client.GetValue().State, state::kValid);  // picked up again
}

TEST(ValueTest, ComputedValues) {
  TSessionManager m;
  TFakeLink* fake = nullptr;
  m.AddSession(OnlineSession(m, &fake));
  fake->SetText("1x", "4.0");
  // The computed session reads A1, the online session's "1x" value, which the fake gives as 4.0,
  // so its value is 8.
  TSession* c = AddComputed(m, "A1 * 2");
  TValueClient client(*c, true, true, "1X");
  EXPECT_FLOAT_EQ(client.GetValue().Value, 8.0f);  // the idle A1 was read at once
  EXPECT_EQ(client.GetText(), "8.00");
  // NaN keeps the previous value and tells nobody.
  int changes = 0;
  client.OnChange = [&](TValueClient&) { ++changes; };
  // Interval 0 makes A1 due on the next read, so the silent link turns it into an error at once.
  m.FindValue("A1")->SetInterval(0);
  fake->silent = true;  // A1 becomes an error value: NaN
  client.Provider()->Read(0);
  EXPECT_EQ(changes, 0);
  EXPECT_FLOAT_EQ(client.GetValue().Value, 8.0f);
  // An evaluation error stores an error value.
  TSession* d = AddComputed(m, "1 / 0");
  TValueClient failing(*d, true, true, "1X");
  EXPECT_EQ(failing.GetValue().State, state::kError);
}

// CompileExpression throws with the position counted from column 1. "A1 + ZZ9" has Z at column 6.
// In "A1 + (2 * A77)" the A of A77 is at column 11.
TEST(ValueTest, ExpressionErrorsNameThePosition) {
  TSessionManager m;
  m.AddSession(OnlineSession(m));
  const struct {
    const char* expression;
    const char* expected;
  } cases[] = {
      {"A1 * ", "does not compile at column"},
      {"A1 + ZZ9", "unknown value \"ZZ9\" at column 6"},
      {"A1 + (2 * A77)", "unknown value \"A77\" at column 11"},
  };
  for (const auto& c : cases) {
    // A fresh session per case, not added to the manager, so a failed compile leaves nothing
    // registered.
    TSession s(m);
    s.SetKind(TSessionKind::Computed);
    try {
      s.CompileExpression(c.expression);
      ADD_FAILURE() << c.expression;
    } catch (const core::EQXError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// After a rebuild, a provider whose name the instrument no longer offers is kept but marked
// unavailable. It reads nothing, even when asked to notify all, and stays unavailable when its
// last client leaves. It turns idle when the name returns, and new names gain providers.
TEST(ValueTest, UnavailableProvidersStayUnavailable) {
  TSessionManager m;
  TFakeLink* fake = nullptr;
  m.AddSession(OnlineSession(m, &fake));
  TSession& s = *m.Session(0);
  auto client = std::make_unique<TValueClient>(s, true, false, "2x");
  fake->SetNames({"1X", "1x"});  // the instrument no longer offers "2x"
  s.RebuildValueProviders(false);
  auto* p = s.FindProvider("2x");
  EXPECT_EQ(p->Status(), provider::kUnavailable);
  const int reads = fake->reads;
  p->Read(read::kNotifyAll);
  EXPECT_EQ(fake->reads, reads);  // a parked provider reads nothing
  client.reset();
  EXPECT_EQ(p->Status(), provider::kUnavailable);
  fake->SetNames({"1X", "1x", "2x", "3x"});
  s.RebuildValueProviders(false);
  EXPECT_EQ(p->Status(), provider::kIdle);
  EXPECT_NE(s.FindProvider("3x"), nullptr);
}

TEST(ValueTest, ListenersInOrderAndRemoved) {
  TSessionManager m;
  m.AddSession(OnlineSession(m));
  // The client is made with the second argument false, so no callback runs until Attach.
  TValueClient client(*m.Session(0), false, true, "1X");
  std::string order;
  int a = 0, b = 0;
  client.OnChange = [&](TValueClient&) { order += "c"; };
  client.AddListener({&a, [&](TValueClient&) { order += "a"; }});
  client.AddListener({&b, [&](TValueClient&) { order += "b"; }});
  // Attach calls OnChange first, then the listeners in the order they were added.
  client.Attach();
  EXPECT_EQ(order, "cab");
  // A listener is removed by the key pointer it was added with.
  client.RemoveListener(&a);
  client.Provider()->Read(0);
  EXPECT_EQ(order, "cabcb");
  // After Detach the provider falls back to idle.
  client.Detach();
  EXPECT_EQ(client.Provider()->Status(), provider::kIdle);
}

}  // namespace
}  // namespace tarvio::test
