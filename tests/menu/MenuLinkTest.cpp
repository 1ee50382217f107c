// Reading the menu of a simulated instrument over a pseudo-terminal: the
// connection's menu memory against the instrument's real menu tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "MenuExpect.h"
#include "config/CommMenuMemory.h"
#include "config/MenuPrint.h"
#include "config/MenuReader.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "link/QXComm.h"
#include "sim/ImageMemory.h"
#include "sim/SimLine.h"

namespace tarvio::test {
namespace {

sim::TProfile ShippedProfile(const std::string& name) {
  return sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/" + name + ".prof");
}

struct TLinkRig {
  sim::TSimLine Line;
  link::TQXComm Comm;
  config::TCommMenuMemory Memory{Comm};
  config::TMenuReader Reader{Memory};

  explicit TLinkRig(const std::string& profile, bool pace = false, uint32_t baud = 9600, int address = -1,
                    link::TDeviceMode mode = link::TDeviceMode::Standard) {
    auto p = ShippedProfile(profile);
    if (pace) p.turbo.clear();  // stays at the rate under test
    Line.AddInstrument(p, p.address);
    EXPECT_EQ(Line.Start({pace, "", ""}), 0);
    const uint8_t at = address < 0 ? p.address : static_cast<uint8_t>(address);
    EXPECT_EQ(Comm.Connect(Line.Path(), baud, true, 0, at, mode), 0) << Comm.LastError();
    Reader.Base().SetPauseMs(0);
    config::StartMenuReading(Reader, Memory);
  }
  const sim::TMenuImage& Image() const { return *Line.Instruments()[0]->MenuImage(); }
};

struct TLinkCase {
  const char* profile;
  link::TDeviceMode mode;
};
void PrintTo(const TLinkCase& c, std::ostream* os) {
  *os << c.profile << (c.mode == link::TDeviceMode::Modbus ? " MODBUS" : "");
}

class MenuOverLink : public ::testing::TestWithParam<TLinkCase> {};

TEST_P(MenuOverLink, ReadsTheDeclaredMenuAndNeverATableTwice) {
  TLinkRig rig(GetParam().profile, false, 9600, -1, GetParam().mode);
  const size_t before = sim::MemoryReads(rig.Line.Transcript()).size();
  ASSERT_NE(rig.Line.Instruments()[0]->MenuImage(), nullptr);
  const auto& decl = rig.Image().Decl();
  const bool g2 = decl.Generation == 2;
  EXPECT_EQ(rig.Reader.Base().SecondGen(), g2);
  EXPECT_EQ(rig.Reader.Base().Links10(), g2);
  EXPECT_EQ(rig.Comm.HasCaps(link::cap::SecondGeneration), g2);

  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  ExpectMenuAsDeclared(decl, rig.Reader.Items(), rig.Image());
  const auto reads = sim::MemoryReads(rig.Line.Transcript());
  EXPECT_GT(reads.size(), before);
  EXPECT_EQ(sim::TablesReadTwice(rig.Image(), reads), std::vector<std::string>{});

  // Everything is known now: a second full read and a read of every item
  // afresh (values again) read no table again.
  for (const bool afresh : {false, true}) {
    SCOPED_TRACE(afresh ? "afresh" : "again");
    rig.Line.ClearTranscript();
    if (afresh) rig.Reader.ResetMenu(false);
    ASSERT_TRUE(rig.Reader.ReadWholeMenu());
    ExpectMenuAsDeclared(decl, rig.Reader.Items(), rig.Image());
    for (const auto& r : sim::MemoryReads(rig.Line.Transcript()))
      EXPECT_NE(r.Type, 0) << "program memory read again at " << std::hex << r.Address;
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, MenuOverLink,
                         ::testing::Values(TLinkCase{"uni", link::TDeviceMode::Standard},
                                           TLinkCase{"thermometer", link::TDeviceMode::Standard},
                                           TLinkCase{"uni", link::TDeviceMode::Modbus}));

// On a paced line replies end a character time after their first byte: a
// reply read short or a byte left over shows as a command sent again.
TEST(MenuOverLink, PacedLineNeedsNoCommandTwice) {
  TLinkRig rig("uni", true, 115200);
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  ExpectMenuAsDeclared(rig.Image().Decl(), rig.Reader.Items(), rig.Image());
  std::string previous;
  for (const auto& e : rig.Line.Transcript()) {
    if (!e.toInstrument || e.bytes.find("6S\r") == 3) continue;  // checksum queries
    EXPECT_NE(e.bytes, previous) << "sent again at " << e.time << " s";
    previous = e.bytes;
  }
}

TEST(MenuOverLink, RestoringDefaultsRunsOnTheInstrumentAndConnectsAgain) {
  TLinkRig rig("uni", false, 9600, link::TQXComm::kUniversalAddress);
  const sim::TDeclItem* restore = nullptr;
  for (const auto& x : rig.Image().Decl().Items)
    if (x.Kind == "restore") restore = &x;
  ASSERT_NE(restore, nullptr);
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  config::TMItem* item = rig.Reader.Items().Get(restore->Index);
  ASSERT_NE(item, nullptr);
  const size_t identifications = rig.Line.CountRequests("~99I");
  rig.Reader.ExecuteItem(*item);
  EXPECT_EQ(rig.Image().Executions(restore->Index), 1);
  EXPECT_GT(rig.Line.CountRequests("~99I"), identifications);
  EXPECT_EQ(rig.Comm.Status(), link::TStatus::Connected);
  EXPECT_EQ(rig.Comm.Address(), link::TQXComm::kUniversalAddress);
}

struct TLineFault {
  const char* name;
  sim::TFault fault;
  int32_t code;         // expected error code (0: any)
  const char* message;  // part of the expected message ("text|number")
};

void PrintTo(const TLineFault& f, std::ostream* os) { *os << f.name; }

class MenuLinkFaults : public ::testing::TestWithParam<TLineFault> {};

TEST_P(MenuLinkFaults, GiveTheErrorAndTheReadCanBeRepeated) {
  TLinkRig rig("uni");
  rig.Line.Faults().Add(GetParam().fault);
  try {
    rig.Reader.ReadWholeMenu();
    FAIL() << "no error";
  } catch (const core::EQXError& e) {
    if (GetParam().code) {
      EXPECT_EQ(e.ErrorCode(), GetParam().code) << e.what();
    }
    // The message is the language's text, or its number where no language is loaded.
    const std::string message = GetParam().message, what = e.what();
    const size_t bar = message.find('|');
    EXPECT_TRUE(what.find(message.substr(0, bar)) != std::string::npos ||
                (bar != std::string::npos && what.find(message.substr(bar + 1)) != std::string::npos))
        << what;
  }
  rig.Line.Faults().Clear();
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  ExpectMenuAsDeclared(rig.Image().Decl(), rig.Reader.Items(), rig.Image());
}

using K = sim::TFaultKind;
INSTANTIATE_TEST_SUITE_P(
    Injected, MenuLinkFaults,
    ::testing::Values(
        TLineFault{"refused block reads", {K::Question, 0, "~99R", 0}, 0x2000D, "Error reading a block"},
        TLineFault{"silent block reads", {K::Silence, 0, "~99R", 0}, 0x2000D, "Error reading a block"},
        TLineFault{"garbled block reads", {K::Garble, 0, "~99R", 0}, 0, "Error reading a block"},
        TLineFault{"refused pre-function", {K::Question, 0, "~99p", 0}, -1, "pre-function failed|01080203"}),
    [](const auto& testInfo) {
      std::string n = testInfo.param.name;
      for (char& c : n)
        if (c == ' ' || c == '-') c = '_';
      return n;
    });

// The background reader of the measurement thread and the user-interface
// side share one menu. While the user-interface side holds the model a
// background step does nothing and does not wait; otherwise both read the
// instrument in turns, the user-interface side walking and reading items
// under the lock, and the menu ends as the instrument declares it.
TEST(MenuModelLock, BackgroundReadingBesideTheUserInterface) {
  TLinkRig rig("uni");
  rig.Reader.ResetMenu(false);
  {
    const auto held = rig.Reader.LockModel();
    rig.Line.ClearTranscript();
    bool did = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread step([&] {
      core::SetBackgroundThread(true);
      did = rig.Reader.ReadMenuStep();
    });
    step.join();
    EXPECT_FALSE(did);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(rig.Reader.Items().Count(), 0u);
    EXPECT_TRUE(rig.Line.Transcript().empty());
  }

  std::atomic<bool> stop{false};
  std::atomic<int> steps{0};
  std::thread background([&] {
    core::SetBackgroundThread(true);
    while (!stop) {
      if (rig.Reader.ReadMenuStep()) ++steps;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int walks = 0;
  size_t shown = 0;
  for (bool complete = false; !complete && std::chrono::steady_clock::now() < deadline; ++walks) {
    const auto lock = rig.Reader.LockModel();
    config::TMItemList& items = rig.Reader.Items();
    // A walk over what is there, showing what is complete.
    std::vector<config::TMItem*> todo = items.Children(nullptr);
    for (size_t i = 0; i < todo.size() && i < 4096; ++i) {
      config::TMItem& item = *todo[i];
      if ((item.State & 3) == 3) shown += config::ItemValueText(item).size();
      for (config::TMItem* child : items.Children(&item)) todo.push_back(child);
    }
    // The last known item read on this side, beside the background's walk.
    if (!items.Get(items.MaxIndex())) items.GetItem(items.MaxIndex(), true);
    complete = steps > 30;
  }
  stop = true;
  background.join();
  EXPECT_GT(steps.load(), 30);
  EXPECT_GT(walks, 1);
  EXPECT_GT(shown, 0u);
  ASSERT_TRUE(rig.Reader.ReadWholeMenu());
  ExpectMenuAsDeclared(rig.Image().Decl(), rig.Reader.Items(), rig.Image());
}

}  // namespace
}  // namespace tarvio::test
