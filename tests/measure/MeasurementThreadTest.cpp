// The measurement thread (one poller per port) against the user-interface
// side: the pause counter and its log lines, busy and failing sessions,
// silent instruments, and pauses while values are attached and read. These
// tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "FakeLink.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/MeasurementPause.h"
#include "measure/MeasurementThread.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;
using namespace std::chrono_literals;

struct TThreadFixture : ::testing::Test {
  TSessionManager m;
  std::vector<TFakeLink*> links;
  std::vector<std::unique_ptr<TValueClient>> clients;

  TSession& AddOnline(const std::string& port) {
    auto s = std::make_unique<TSession>(m);
    s->SetKind(TSessionKind::Online);
    auto link = std::make_unique<TFakeLink>(port);
    links.push_back(link.get());
    s->SetLink(std::move(link));
    s->SetName(port);
    s->Init("", false);
    const int32_t id = m.AddSession(std::move(s));
    return *m.Session(id);
  }
  TValueClient& Watch(TSession& s, const std::string& name) {
    clients.push_back(std::make_unique<TValueClient>(s, true, false, name));
    clients.back()->SetInterval(0);
    return *clients.back();
  }
  // Waits until pred holds (at most 5 s).
  template <class F>
  bool WaitFor(F pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  void TearDown() override {
    link::Measurement().Stop(false);
    clients.clear();
  }
};

TEST_F(TThreadFixture, PauseLevelsAndTheirLogLines) {
  TSession& a = AddOnline("/dev/p1");
  Watch(a, "1X");
  TMeasureThread thread(m);
  link::Measurement().Stop(false);  // from stopped: the first start is "MT started"
  std::vector<std::string> lines;
  std::mutex linesMutex;
  core::EventLog().SetSink([&](const std::string& l) {
    if (l.find(";MT ") == std::string::npos && l.find("MT ") == std::string::npos) return;
    std::lock_guard lock(linesMutex);
    lines.push_back(l.substr(l.rfind(';') + 1));
  });
  link::Measurement().Start();
  EXPECT_EQ(thread.PollerCount(), 1u);
  link::Measurement().Pause();
  EXPECT_EQ(thread.PollerCount(), 0u);
  link::Measurement().Pause();
  link::Measurement().Resume();
  EXPECT_EQ(thread.PollerCount(), 0u);  // only the last resume starts it
  link::Measurement().Resume();
  EXPECT_EQ(thread.PollerCount(), 1u);
  link::Measurement().Stop(false);
  // Pause while stopped: nothing happens, and the resume does nothing.
  link::Measurement().Pause();
  link::Measurement().Resume();
  EXPECT_EQ(link::Measurement().Level(), -1);
  core::EventLog().SetSink(nullptr);
  std::vector<std::string> trimmed;
  for (auto l : lines) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    trimmed.push_back(l);
  }
  const std::vector<std::string> expected = {
      "MT starting (checkpoint)", "MT started",   "MT pause level: 1", "MT pause level: 2",
      "MT pause level: 1",        "MT starting (checkpoint)", "MT continues", "MT stopped"};
  EXPECT_EQ(trimmed, expected);
}

// A tapping session parsed on its port's poller while the user-interface
// side reads its channel's value and saves the session list.
TEST_F(TThreadFixture, TappedLineIsParsedOnItsPollerWhileTheListIsSaved) {
  auto s = std::make_unique<TSession>(m);
  s->SetKind(TSessionKind::Tapping);
  TLinkParams params;
  params.port = "/dev/tap0";
  auto link = std::make_unique<TTapLink>(params);
  TTapLink* tap = link.get();
  s->SetLink(std::move(link));
  s->SetName("line");
  TTapChannel channel;
  channel.Name = "temp";
  channel.MsgStart = "#02\r>";
  s->AddTapChannel(channel);
  s->Init("", false);
  TSession& line = *m.Session(m.AddSession(std::move(s)));
  TValueClient& client = Watch(line, "temp");
  std::atomic<int> seen{0};
  client.OnChange = [&](TValueClient& c) {
    if (c.GetValue().State == state::kValid) ++seen;
  };
  TMeasureThread thread(m);
  link::Measurement().Start();
  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    tap->Feed("#02\r> " + std::to_string(20 + i % 5) + ".5 C\r");
    pugi::xml_document doc;
    m.WriteSessions(doc.append_child("Sessions"));
    EXPECT_STREQ(doc.child("Sessions").child("Session").child("TapChannel").attribute("Name").value(), "temp");
    (void)client.GetValue();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(WaitFor([&] { return seen >= kMessages; }));
  link::Measurement().Stop(false);
  EXPECT_EQ(seen, kMessages) << "every message once";
}

TEST_F(TThreadFixture, NothingStartsWithoutMeasurableSessions) {
  auto offline = std::make_unique<TSession>(m);
  offline->SetKind(TSessionKind::Offline);
  m.AddSession(std::move(offline));
  TMeasureThread thread(m);
  const int level = link::Measurement().Level();
  link::Measurement().Start();
  EXPECT_EQ(thread.PollerCount(), 0u);
  EXPECT_EQ(link::Measurement().Level(), level) << "the level stays as it was";
}

TEST_F(TThreadFixture, OnePollerPerPortAndPauseStopsThemAll) {
  TSession& a = AddOnline("/dev/p1");
  TSession& b = AddOnline("/dev/p1");
  TSession& c = AddOnline("/dev/p2");
  Watch(a, "1X");
  Watch(b, "1X");
  Watch(c, "1X");
  TMeasureThread thread(m);
  link::Measurement().Start();
  EXPECT_EQ(thread.PollerCount(), 2u);
  ASSERT_TRUE(WaitFor([&] { return links[0]->reads > 5 && links[1]->reads > 5 && links[2]->reads > 5; }));
  for (int round = 0; round < 20; ++round) {
    const link::TMeasurementPause pause;
    // Every poller has stopped when the pause returns: nothing reads now.
    const int r0 = links[0]->reads, r1 = links[1]->reads, r2 = links[2]->reads;
    std::this_thread::sleep_for(3ms);
    EXPECT_EQ(links[0]->reads, r0);
    EXPECT_EQ(links[1]->reads, r1);
    EXPECT_EQ(links[2]->reads, r2);
  }
}

TEST_F(TThreadFixture, BusyFailingAndSilentSessions) {
  TSession& a = AddOnline("/dev/p1");
  TSession& b = AddOnline("/dev/p1");
  TSession& c = AddOnline("/dev/p1");
  auto& va = Watch(a, "1X");
  Watch(b, "1X");
  auto& vc = Watch(c, "1X");
  core::TScriptedUI ui;
  core::SetUI(&ui);
  b.Busy = true;
  links[0]->throwOnRead = true;  // a communication error in every pass
  TMeasureThread thread(m);
  link::Measurement().Start();
  const int busyReads = links[1]->reads;
  ASSERT_TRUE(WaitFor([&] { return links[2]->reads > 20; }));
  EXPECT_EQ(links[1]->reads, busyReads);  // skipped while Busy
  EXPECT_GT(links[0]->reads, 5);          // the failing one is tried on
  // The warning is shown once, not on every pass.
  EXPECT_EQ(ui.Messages().size(), 1u);
  // An unknown function in the menu is told each time it comes (the same
  // one again comes with another code and shows nothing).
  links[0]->throwCode = 0x2000E;
  ASSERT_TRUE(WaitFor([&] { return ui.Messages().size() >= 3; }));
  links[0]->throwCode = 0x2000F;
  const size_t told = ui.Messages().size();
  const int failing = links[0]->reads;
  ASSERT_TRUE(WaitFor([&] { return links[0]->reads > failing + 5; }));
  links[0]->throwCode = 0x2000D;
  EXPECT_LE(ui.Messages().size(), told + 1);  // at most one that was on its way
  // A silent instrument gives error values; the others go on; it is picked
  // up again when it answers.
  link::Measurement().Pause();
  links[0]->throwOnRead = false;
  links[2]->silent = true;
  link::Measurement().Resume();
  ASSERT_TRUE(WaitFor([&] { return vc.GetValue().State == state::kError; }));
  const int aReads = links[0]->reads;
  ASSERT_TRUE(WaitFor([&] { return links[0]->reads > aReads + 10; }));
  EXPECT_EQ(va.GetValue().State, state::kValid);
  links[2]->silent = false;
  ASSERT_TRUE(WaitFor([&] { return vc.GetValue().State == state::kValid; }));
  link::Measurement().Stop(false);
  core::SetUI(nullptr);
}

TEST_F(TThreadFixture, ConnectionChecksOfIdleSessions) {
  TSession& a = AddOnline("/dev/p1");  // no clients: idle
  links[0]->SetIdentity("QX FAKE 0001 meter  rev B");
  const uint32_t period = core::App().Settings()->CheckConnectionPeriod;
  core::App().ChangeSettings([&](core::TSettings& s) { s.CheckConnectionPeriod = 50; });
  TMeasureThread thread(m);
  link::Measurement().Start();
  ASSERT_TRUE(WaitFor([&] { return links[0]->identifies >= 2; }));
  link::Measurement().Stop(false);
  // The same instrument (first 19 characters) with a new tail: its
  // identity is taken.
  EXPECT_EQ(a.InstrumentId, "QX FAKE 0001 meter  rev B");
  core::App().ChangeSettings([&](core::TSettings& s) { s.CheckConnectionPeriod = period; });
}

TEST_F(TThreadFixture, ASilentIdleInstrumentIsCheckedOncePerPeriod) {
  AddOnline("/dev/p1");
  links[0]->silent = true;
  const uint32_t period = core::App().Settings()->CheckConnectionPeriod;
  core::App().ChangeSettings([&](core::TSettings& s) { s.CheckConnectionPeriod = 100; });
  TMeasureThread thread(m);
  link::Measurement().Start();
  std::this_thread::sleep_for(550ms);
  link::Measurement().Stop(false);
  core::App().ChangeSettings([&](core::TSettings& s) { s.CheckConnectionPeriod = period; });
  EXPECT_GE(links[0]->identifies, 3);
  EXPECT_LE(links[0]->identifies, 7);  // not one per pass
}

// The user-interface side attaching, detaching and reading values while the
// pollers of two ports and a computed session across both run.
TEST_F(TThreadFixture, UserInterfaceSideAgainstThePollers) {
  TSession& a = AddOnline("/dev/p1");
  TSession& b = AddOnline("/dev/p2");
  Watch(a, "1X");
  Watch(b, "1x");
  auto computed = std::make_unique<TSession>(m);
  computed->SetKind(TSessionKind::Computed);
  computed->Expression = "A0 + B1";
  computed->Init("", false);
  TSession& c = *m.Session(m.AddSession(std::move(computed)));
  auto& sum = Watch(c, "1X");
  TMeasureThread thread(m);
  link::Measurement().Start();
  EXPECT_EQ(thread.PollerCount(), 3u);
  for (int i = 0; i < 50; ++i) {
    {
      TValueClient extra(a, true, true, "2x");  // attach and detach pause
      (void)extra.GetValue();
    }
    (void)sum.GetValue();
    (void)sum.GetText();
    (void)thread.Passes();
    if (i % 10 == 0) {
      const link::TMeasurementPause pause;
      b.CheckRequested = true;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return sum.GetValue().State == state::kValid; }));
  EXPECT_FLOAT_EQ(sum.GetValue().Value, 2.0f);
}

// A computed value over values of two ports that nothing else watches
// follows them: each operand is read on the poller of its own port, and the
// computed value takes what they hold.
TEST_F(TThreadFixture, ComputedValueOverIdleValuesOfTwoPortsFollowsThem) {
  TSession& a = AddOnline("/dev/p1");
  TSession& b = AddOnline("/dev/p2");
  links[0]->SetText("1X", "1.5");
  links[1]->SetText("1X", "2.0");
  auto computed = std::make_unique<TSession>(m);
  computed->SetKind(TSessionKind::Computed);
  computed->Expression = "A0 + B0";
  computed->Init("", false);
  TSession& c = *m.Session(m.AddSession(std::move(computed)));
  auto& sum = Watch(c, "1X");
  for (auto* s : {&a, &b}) s->FindProvider("1X")->SetInterval(0);
  TMeasureThread thread(m);
  link::Measurement().Start();
  EXPECT_EQ(thread.PollerCount(), 3u);
  ASSERT_TRUE(WaitFor([&] { return sum.GetValue().Value == 3.5f; })) << sum.GetValue().Value;
  links[0]->SetText("1X", "10");
  ASSERT_TRUE(WaitFor([&] { return sum.GetValue().Value == 12.0f; })) << sum.GetValue().Value;
  links[1]->SetText("1X", "20");
  ASSERT_TRUE(WaitFor([&] { return sum.GetValue().Value == 30.0f; })) << sum.GetValue().Value;
  EXPECT_EQ(a.FindProvider("1X")->Status(), provider::kIdle) << "read for the computed value, not attached";
}

}  // namespace
}  // namespace tarvio::test
