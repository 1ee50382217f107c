// The settings changed as the desktop program's settings dialog changes them
// (each value stored, then all of them read again) while the measurement
// thread polls a simulated instrument and reads the communication flags,
// the check period and texts. Runs under ThreadSanitizer too: a reader must
// see whole snapshots, and a language table it holds must outlive the
// switch to another language.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "TempDir.h"
#include "core/AppInfo.h"
#include "core/Language.h"
#include "core/SettingsCatalogue.h"
#include "link/MeasurementPause.h"
#include "measure/MeasurementThread.h"
#include "measure/Session.h"
#include "sim/Profile.h"
#include "sim/SimLine.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;
using namespace std::chrono_literals;

constexpr uint32_t kCaptionOf1X = 0x1040000;  // the caption text of the value "1X"

// Puts the settings in use back as they were, store and snapshot.
class TSettingsKept {
 public:
  TSettingsKept()
      : snapshot_(core::App().Settings()),
        store_(core::App().WithSettings([](const platform::TSettingsFile& f) { return f; })) {}
  ~TSettingsKept() {
    core::App().ReplaceSettings(store_);
    core::App().ChangeSettings([this](core::TSettings& s) { s = *snapshot_; });
  }

 private:
  std::shared_ptr<const core::TSettings> snapshot_;
  platform::TSettingsFile store_;
};

bool WaitForValues(const std::atomic<int>& values, int count) {
  for (int i = 0; i < 1000 && values < count; ++i) std::this_thread::sleep_for(10ms);
  return values >= count;
}

void Set(const char* name, const std::string& text) {
  const core::TSettingInfo* info = core::FindSetting(name);
  ASSERT_NE(info, nullptr) << name;
  const auto error = core::SetSettingFromText(*info, text);
  ASSERT_FALSE(error) << name << ": " << error->text;
}

TEST(SettingsUnderPolling, TheDialogChangesSettingsWhileValuesArePolled) {
  const TSettingsKept kept;
  // A language file of two languages: switching builds a new text table.
  core::TLanguageSource source;
  source.codes = {"CZE", "ENG"};
  source.rows = {{kCaptionOf1X, {"Hodnota", "Value"}}};
  TTempDir dir;
  auto file = std::make_shared<core::TLanguageFile>();
  file->Open(dir.Write("Tarvio.lng", core::BuildLanguageFile(source)));
  core::App().ChangeSettings([&file](core::TSettings& s) { s.Language = file; });
  Set("Language", "ENG");

  sim::TSimLine line;
  line.AddInstrument(
      sim::ParseProfile("identification = QX SETTINGS 0001\nproduct = 640100107\nwave 1X = constant 5 0 5 2\n",
                        "s.prof"),
      1);
  ASSERT_EQ(line.Start({}), 0);
  TSessionManager m;
  TLinkParams params;
  params.port = line.Path();
  params.address = 1;
  std::string error;
  auto link = ConnectInstrument(params, TSessionKind::Online, error);
  ASSERT_TRUE(link) << error;
  auto owned = std::make_unique<TSession>(m);
  owned->SetKind(TSessionKind::Online);
  owned->SetLink(std::move(link));
  owned->SetName("settings");
  owned->Init("", false);
  TSession& session = *m.Session(m.AddSession(std::move(owned)));

  // What the poller reads with every value: the caption (a text), the
  // flags and the period, as a view's listener or a recorder would.
  TValueClient client(session, true, true, "1X");
  std::mutex seenMutex;
  std::set<std::string> captions;
  std::atomic<int> values{0};
  client.AddListener({&client, [&](TValueClient& c) {
                        const std::string caption = c.GetValueCaption();
                        const auto s = core::App().Settings();
                        if (s->CheckConnectionPeriod < 1000 || s->Text(kCaptionOf1X).empty()) return;
                        core::App().IsFlag(core::CommFlag::TraceAll);
                        std::lock_guard lock(seenMutex);
                        captions.insert(caption);
                        ++values;
                      }});
  TMeasureThread thread(m);
  link::Measurement().Start();
  ASSERT_EQ(thread.PollerCount(), 1u);

  for (int round = 0; round < 40 || values < 20; ++round) {
    ASSERT_LT(round, 2000) << "no values polled";
    Set("Language", round % 2 ? "CZE" : "ENG");
    Set("CheckConnectionPeriod", std::to_string(1000 + round));
    Set("CommunicationFlags", round % 2 ? "7" : "6");
    std::this_thread::sleep_for(1ms);
  }
  Set("Language", "ENG");
  Set("CheckConnectionPeriod", "2500");
  Set("CommunicationFlags", "6");
  ASSERT_TRUE(WaitForValues(values, values + 3));
  link::Measurement().Stop(false);
  client.RemoveListener(&client);

  for (const auto& caption : captions) EXPECT_TRUE(caption == "Value" || caption == "Hodnota") << caption;
  EXPECT_TRUE(captions.count("Value"));
  // The last reading is whole: every value as last set.
  const auto last = core::App().Settings();
  EXPECT_EQ(last->LanguageCode(), "ENG");
  EXPECT_EQ(last->Text(kCaptionOf1X), "Value");
  EXPECT_EQ(last->CheckConnectionPeriod, 2500u);
  EXPECT_EQ(last->CommunicationFlags, 6u);
  // A snapshot taken before a switch keeps its texts.
  Set("Language", "CZE");
  EXPECT_EQ(last->Text(kCaptionOf1X), "Value");
  EXPECT_EQ(core::App().Text(kCaptionOf1X), "Hodnota");
}

}  // namespace
}  // namespace tarvio::test
