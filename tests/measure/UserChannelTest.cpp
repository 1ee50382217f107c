// User channels and user actions: compiling a body, values as the poller
// records them, the stored form in the session list, and a user channel
// evaluated by the measurement thread while the user-interface side reads
// and edits the session (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "FakeLink.h"
#include "core/Errors.h"
#include "link/MeasurementPause.h"
#include "measure/MeasurementThread.h"
#include "measure/UserScript.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;
using namespace std::chrono_literals;

TEST(UserScript, BodiesThatCannotBeUsedAreRefused) {
  const struct {
    const char* body;
    bool action;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"result = 6 * 7", false, ""},
      {"x = 1", false, "gives no result"},                 // a channel needs a value
      {"x = 1", true, ""},                                 // an action does not
      {"result = 1 +* 2", false, "(line 1, column"},      // the position inside the body
      {"a = 1\r\nresult = 1 +* 2", true, "(line 2, column"},
      {"result = (", false, "at the end of the function"},
      {"", false, "gives no result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      auto s = MakeUserScript("QX", c.body, c.action, "lib item");
      EXPECT_STREQ(c.reason, "");
      EXPECT_EQ(s->FuncDef, c.body);
      EXPECT_EQ(s->LibItemName, "lib item");
    } catch (const core::EQXError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(c.reason), "");
    }
  }
  EXPECT_TRUE(IsStandardValueName("5Z"));
  EXPECT_FALSE(IsStandardValueName("5z"));
}

struct TSessionFixture : ::testing::Test {
  TSessionManager m;
  TFakeLink* link = nullptr;
  TSession& AddOnline() {
    auto s = std::make_unique<TSession>(m);
    s->SetKind(TSessionKind::Online);
    auto l = std::make_unique<TFakeLink>("/dev/uc0");
    link = l.get();
    s->SetLink(std::move(l));
    s->SetName("meter");
    s->Init("", false);
    return *m.Session(m.AddSession(std::move(s)));
  }
  void TearDown() override { link::Measurement().Stop(false); }
};

TEST_F(TSessionFixture, ResultsBecomeValuesAsTheScriptGivesThem) {
  TSession& s = AddOnline();
  const struct {
    const char* body;
    uint8_t state;
    float value;
    const char* text;
  } cases[] = {
      {"result = 1 / 3", state::kValid, 0.33333f, "0.33333"},
      {"result = 123456789", state::kValid, 123456789.0f, "1.23457e+08"},  // the number, not its text
      {"result = -0.000012345", state::kValid, -0.00001f, "-0.00001"},
      {"result = \"12.5~C\"", state::kValid, 12.5f, "12.5°C"},
      {"result = \"open\"", state::kText, 0, "open"},
      {"a = [1]\r\nresult = a[5]", state::kError, 0, ""},  // a run-time error
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto* p = s.AddUserChannel("U" + std::to_string(i++), MakeUserScript("QX", c.body, false, ""), "");
    ASSERT_EQ(p->Kind(), TProviderKind::UserChannel);
    TValueClient client(*p, true, false);
    const auto v = p->Current();
    EXPECT_EQ(v.State, c.state);
    if (c.state != state::kError) {
      EXPECT_FLOAT_EQ(v.Value, c.value);
      EXPECT_EQ(p->Text(), c.text);
    }
  }
  // A connection that is not connected gives no value: nothing is stored.
  auto* p = s.AddUserChannel("Quiet", MakeUserScript("QX", "result = 5", false, ""), "");
  link->silent = true;
  TValueClient client(*p, true, false);
  EXPECT_EQ(p->Current().State, state::kNoValue);
}

TEST_F(TSessionFixture, TheSessionListKeepsChannelsAndActions) {
  TSession& s = AddOnline();
  s.AddUserChannel("Twice", MakeUserScript("QX", "result = 2 * 21", false, "twice"), "A9");
  s.AddUserAction("Tare", MakeUserScript("QX", "x = 1 < 2", true, "tare it"));
  EXPECT_EQ(s.RunUserAction("Tare").Kind(), script::QXVT_UNASSIGNED);
  EXPECT_THROW(s.RunUserAction("nothing"), core::EQXError);
  pugi::xml_document doc;
  auto sessions = doc.append_child("Sessions");
  m.WriteSessions(sessions);
  auto node = sessions.child("Session");
  auto channel = node.child("UserChannel");
  EXPECT_STREQ(channel.attribute("Name").value(), "Twice");
  EXPECT_STREQ(channel.attribute("Operand").value(), "A9");
  EXPECT_STREQ(channel.attribute("ConnObjIdent").value(), "QX");
  EXPECT_STREQ(channel.attribute("LibItemName").value(), "twice");
  EXPECT_STREQ(channel.child("FuncDef").text().get(), "result = 2 * 21");
  const auto action = node.child("UserAction");
  EXPECT_STREQ(action.attribute("Name").value(), "Tare");
  EXPECT_STREQ(action.attribute("LibItemName").value(), "tare it");
  EXPECT_FALSE(action.attribute("Operand"));

  // Loaded again: the channel under its value ID, before the instrument's values.
  TSessionManager again;
  again.SetConnector([](const TLinkParams& p, TSessionKind, std::string&) -> std::unique_ptr<TInstrumentLink> {
    return std::make_unique<TFakeLink>(p);
  });
  std::vector<std::string> errors;
  EXPECT_EQ(again.ConfigureSessions(sessions, errors), 1);
  EXPECT_TRUE(errors.empty()) << errors.front();
  TSession& loaded = *again.Session(0);
  ASSERT_EQ(loaded.UserChannels().size(), 1u);
  EXPECT_EQ(loaded.UserChannels()[0]->Id(), "A9");
  EXPECT_EQ(loaded.Providers().front()->Name(), "Twice");
  EXPECT_NE(loaded.FindProvider("1X"), nullptr);
  ASSERT_EQ(loaded.UserActions().size(), 1u);
  EXPECT_EQ(loaded.UserActions()[0].script->FuncDef, "x = 1 < 2");

  // A definition that does not compile refuses the session with the reason;
  // an old list without definitions loads as before.
  channel.child("FuncDef").text() = "result = (";
  TSessionManager broken;
  broken.SetConnector([](const TLinkParams& p, TSessionKind, std::string&) -> std::unique_ptr<TInstrumentLink> {
    return std::make_unique<TFakeLink>(p);
  });
  EXPECT_EQ(broken.ConfigureSessions(sessions, errors), 0);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("usable function"), std::string::npos) << errors.back();
  node.remove_child("UserChannel");
  node.remove_child("UserAction");
  EXPECT_EQ(broken.ConfigureSessions(sessions, errors), 1);
  EXPECT_TRUE(broken.Session(0)->UserChannels().empty());
}

TEST_F(TSessionFixture, TheDialogsNameRulesAndEdits) {
  TSession& s = AddOnline();
  ApplyUserScriptEdit(s, {false, "", "  Twice ", "result = 2", "lib", "QX"});
  ApplyUserScriptEdit(s, {true, "", "Tare", "x = 1", "", "QX"});
  const struct {
    TUserScriptEdit edit;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {{false, "", "5Z", "result = 1", "", "QX"}, "instrument's value"},
      {{false, "", "5z", "result = 1", "", "QX"}, ""},           // exact comparison
      {{false, "", "Twice", "result = 1", "", "QX"}, "already"},  // a new channel of a used name
      {{false, "", "1x", "result = 1", "", "QX"}, "instrument's value"},
      {{false, "", "Twice2", "x = 1", "", "QX"}, "usable function"},
      {{true, "", "Tare", "x = 1", "", "QX"}, "already"},
      {{true, "", "Twice", "x = 1", "", "QX"}, ""},  // actions and channels have names of their own
      {{false, "Twice", "Twice", "result = 3", "lib 2", "QX"}, ""},  // the edited one keeps its name
      {{false, "Twice", "  ", "result = 3", "", "QX"}, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit.name);
    try {
      ApplyUserScriptEdit(s, c.edit);
      EXPECT_STREQ(c.refusal, "");
    } catch (const core::EQXError& e) {
      EXPECT_NE(std::string(c.refusal), "");
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
  TValueProvider* twice = s.FindProvider("Twice");
  ASSERT_NE(twice, nullptr);
  const std::string id = twice->Id();
  EXPECT_EQ(twice->UserScript()->LibItemName, "lib 2");
  // Renamed: the provider and its value ID stay.
  ApplyUserScriptEdit(s, {false, "Twice", "Thrice", "result = 3", "", "QX"});
  EXPECT_EQ(s.FindProvider("Twice"), nullptr);
  EXPECT_EQ(s.FindProvider("Thrice"), twice);
  EXPECT_EQ(twice->Id(), id);
  ApplyUserScriptEdit(s, {true, "Tare", "Zero", "y = 2", "", "QX"});
  EXPECT_EQ(s.UserActions().size(), 2u);
  EXPECT_EQ(s.UserActions()[0].name, "Zero");
  EXPECT_EQ(s.UserChannels().size(), 2u);
}

// The poller evaluates the channel at every pass while the user-interface
// side reads its value, writes the session list, runs and edits actions,
// and swaps channels under a pause.
TEST_F(TSessionFixture, PollerEvaluatesWhileTheInterfaceWorks) {
  TSession& s = AddOnline();
  auto* p = s.AddUserChannel("Count", MakeUserScript("QX", "result = 100 + 5", false, ""), "");
  auto client = std::make_unique<TValueClient>(*p, true, false);
  client->SetInterval(0);
  std::atomic<int> seen{0};
  client->OnChange = [&](TValueClient&) { seen.fetch_add(1); };
  TMeasureThread thread(m);
  link::Measurement().Start();
  for (int i = 0; i < 200 && seen.load() < 50; ++i) {
    (void)p->Current();
    (void)p->Text();
    pugi::xml_document doc;
    m.WriteSessions(doc.append_child("Sessions"));
    s.AddUserAction("A" + std::to_string(i), MakeUserScript("QX", "result = 1", true, ""));
    s.RunUserAction("A" + std::to_string(i));
    if (i % 10 == 0) {
      const link::TMeasurementPause pause;
      s.RemoveUserChannel("Extra");
      s.AddUserChannel("Extra", MakeUserScript("QX", "result = 7", false, ""), "");
    }
    std::this_thread::sleep_for(2ms);
  }
  link::Measurement().Stop(false);
  EXPECT_GE(seen.load(), 50);
  const float v = p->Current().Value;
  EXPECT_EQ(v, 105.0f);
  client.reset();
}

}  // namespace
}  // namespace tarvio::test
