// Whole uploads over a pseudo-terminal against the simulated processor and
// its boot loaders: every protocol ends with the flash equal to the image,
// faults in the middle end in a clear failure, and a rerun completes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/UserInterface.h"
#include "firmware/Upload.h"
#include "sim/SimLine.h"

namespace tarvio::firmware {
namespace {

using sim::TBootKind;
using sim::TBootOptions;

constexpr uint8_t kAddress = 1;

TBootOptions Boot(TBootKind kind, bool empty) {
  TBootOptions boot;
  boot.kind = kind;
  boot.empty = empty;
  return boot;
}

sim::TProfile Profile() {
  return sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni640.prof");
}

// An image with data up to frame maxFrame, a gap of 0xFF in the middle.
TUploadImage Image(uint32_t maxFrame, uint32_t seed = 1) {
  TUploadImage image;
  image.bytes.assign(0x10000, 0xFF);
  image.maxFrame = maxFrame;
  uint32_t x = seed;
  for (uint32_t a = 0; a < (maxFrame + 1) * 128; ++a) {
    x = x * 1103515245u + 12345u;
    if (a / 128 != 3) image.bytes[a] = static_cast<uint8_t>(x >> 16);
  }
  return image;
}

// Stops a run after a number of progress calls.
class TStopAfter : public IUploadObserver {
 public:
  explicit TStopAfter(uint64_t calls) : left_(calls) {}
  void StepMarked(TStep step, TStepMark mark) override {
    if (mark == TStepMark::Failed) failed.push_back(step);
  }
  bool Progress(TStep, uint64_t, uint64_t) override { return left_ == 0 || --left_ > 0; }
  std::vector<TStep> failed;

 private:
  uint64_t left_;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { core::SetUI(&ui_); }
  void TearDown() override { core::SetUI(nullptr); }

  void StartLine(TBootOptions boot, std::shared_ptr<sim::TBootChip> chip = nullptr) {
    line_ = std::make_unique<sim::TSimLine>();
    line_->AddInstrument(Profile(), kAddress);
    chip_ = chip ? chip : std::make_shared<sim::TBootChip>(boot);
    line_->SetBootChip(chip_);
    ASSERT_EQ(line_->Start({false, "", ""}), 0);
  }
  TUploadParams Params(int32_t chipType, int32_t actions = action::Default & ~action::Restore) const {
    TUploadParams p;
    p.port = line_->Path();
    p.deviceId = kAddress;
    p.chipType = chipType;
    p.actionFilter = actions;
    return p;
  }
  int32_t Upload(int32_t chipType, const TUploadImage& image, IUploadObserver* observer = nullptr,
                 int32_t actions = action::Default & ~action::Restore) {
    TUploadOptions options;
    options.timing = {0, 0, 0, 0, 0, 0};
    options.observer = observer;
    TUploader uploader(Params(chipType, actions), image, options);
    const int32_t rc = uploader.Run();
    kind_ = uploader.Kind();
    message_ = uploader.Message();
    stats_ = uploader.Stats();
    return rc;
  }
  bool FlashIs(const TUploadImage& image) const {
    const auto flash = chip_->Flash();
    return std::equal(flash.begin(), flash.end(), image.bytes.begin());
  }
  size_t Requests(char first) const {
    size_t n = 0;
    for (const auto& e : line_->Transcript()) n += e.toInstrument && !e.bytes.empty() && e.bytes[0] == first;
    return n;
  }

  core::TScriptedUI ui_;
  std::unique_ptr<sim::TSimLine> line_;
  std::shared_ptr<sim::TBootChip> chip_;
  TChipKind kind_ = TChipKind::Unknown;
  std::string message_;
  TUploadStats stats_;
};

TEST_F(UploadTest, EveryProtocolLeavesTheFlashEqualToTheImage) {
  struct Case {
    const char* name;
    TBootOptions boot;
    int32_t chipType;
    TChipKind kind;
  } cases[] = {
      {"ATMEL live", Boot(TBootKind::Atmel, false), chiptype::Atmel, TChipKind::AtmelLive},
      {"ATMEL live, detected", Boot(TBootKind::Atmel, false), chiptype::Detect, TChipKind::AtmelLive},
      {"ATMEL empty", Boot(TBootKind::Atmel, true), chiptype::Atmel | chiptype::Empty, TChipKind::AtmelEmpty},
      {"ATMEL empty, detected", Boot(TBootKind::Atmel, true), chiptype::Detect, TChipKind::AtmelEmpty},
      {"NEC loader", Boot(TBootKind::NecLoader, false), chiptype::Nec, TChipKind::NecLoader},
      // A running NEC instrument answers like an ATMEL one: only a chip
      // without a program is found through the cable.
      {"NEC loader, detected", Boot(TBootKind::NecLoader, true), chiptype::Detect, TChipKind::NecLoader},
      {"NEC 78K0/Kx2", Boot(TBootKind::NecNative, false), chiptype::NecNative, TChipKind::NecNative},
      {"NEC 78K0/Kx2, detected", Boot(TBootKind::NecNative, true), chiptype::Detect, TChipKind::NecNative},
  };
  const auto image = Image(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartLine(c.boot);
    EXPECT_EQ(Upload(c.chipType, image), 0) << message_;
    EXPECT_EQ(kind_, c.kind);
    EXPECT_TRUE(FlashIs(image));
    EXPECT_TRUE(chip_->ProgramRuns());
    EXPECT_EQ(stats_.framesRepeated, 0u);
    line_->Stop();
  }
}

TEST_F(UploadTest, AnEmptyAtmelChipIsFoundWithoutAnyInstrumentCommand) {
  StartLine(Boot(TBootKind::Atmel, true));
  ASSERT_EQ(Upload(chiptype::Detect, Image(20)), 0) << message_;
  EXPECT_EQ(Requests('~') + Requests('#'), 0u);
}

TEST_F(UploadTest, NoActionsMeansSuccessWithoutTouchingTheLine) {
  StartLine(Boot(TBootKind::Atmel, false));
  EXPECT_EQ(Upload(chiptype::Detect, Image(20), nullptr, 0), 0);
  EXPECT_TRUE(line_->Transcript().empty());
}

TEST_F(UploadTest, AFailedVerificationFailsTheRunAndNamesTheByte) {
  // Without the erase a live chip's flash (all 0x00) keeps its zero bits:
  // the first byte of the image that is not zero differs.
  StartLine(Boot(TBootKind::Atmel, false));
  auto image = Image(8);
  image.bytes[0] = 0x00;
  image.bytes[1] = 0x00;
  image.bytes[2] = 0x5A;
  const int32_t rc = Upload(chiptype::Atmel, image, nullptr, action::Program | action::Verify);
  EXPECT_EQ(rc, code::VerifyFailed);
  EXPECT_EQ(message_, "Verification failed at address 0002");
  // The program is still started.
  EXPECT_TRUE(chip_->ProgramRuns());
}

TEST_F(UploadTest, NecVerificationFailureIsAFailureToo) {
  StartLine(Boot(TBootKind::NecLoader, false));
  // Without the erase the chip's zero bits stay: only the byte at 0x100
  // of an otherwise zero image differs.
  auto image = Image(4);
  std::fill(image.bytes.begin(), image.bytes.begin() + 5 * 128, 0x00);
  image.bytes[0x100] = 0x5A;
  // The NEC instruments' loader checks each frame as it programs it.
  EXPECT_EQ(Upload(chiptype::Nec, image, nullptr, action::Program | action::Verify), code::CommandProcess);
  EXPECT_NE(message_.find("address 0100"), std::string::npos) << message_;
  StartLine(Boot(TBootKind::NecNative, false));
  EXPECT_EQ(Upload(chiptype::NecNative, image, nullptr, action::Program | action::Verify), code::VerifyFailed);
  EXPECT_EQ(message_, "Verification failed at address 0100");
}

TEST_F(UploadTest, ANecFlashTooSmallIsRefusedBeforeAnythingIsErased) {
  TBootOptions boot = Boot(TBootKind::NecNative, false);
  boot.flashSize = 0x8000;
  StartLine(boot);
  const auto before = chip_->Flash();
  EXPECT_NE(Upload(chiptype::NecNative, Image(256)), 0);
  EXPECT_NE(message_.find("Memory end address: 00007FFF; program end address: 0000807F"), std::string::npos)
      << message_;
  EXPECT_EQ(chip_->Flash(), before);
}

TEST_F(UploadTest, FaultsInTheMiddleFailClearlyAndARerunCompletes) {
  struct Case {
    const char* name;
    sim::TFaultKind kind;
    int32_t code;
  } cases[] = {
      {"silence", sim::TFaultKind::Silence, code::NoAnswerFrame},
      {"corrupted answer", sim::TFaultKind::Corrupt, code::Frame},
      {"cut answer", sim::TFaultKind::Short, code::NoAnswerFrame},
  };
  const auto image = Image(47);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartLine(Boot(TBootKind::Atmel, false));
    line_->Faults().Add({c.kind, 0, ":801000", 1});
    EXPECT_EQ(Upload(chiptype::Atmel, image), c.code);
    EXPECT_NE(message_.find("address 1000"), std::string::npos) << message_;
    // Half-programmed: the chip stays in its loader, and the next run
    // (with detection) completes.
    EXPECT_FALSE(chip_->ProgramRuns());
    EXPECT_EQ(Upload(chiptype::Detect, image), 0) << message_;
    EXPECT_EQ(kind_, TChipKind::AtmelEmpty);
    EXPECT_TRUE(FlashIs(image));
    line_->Stop();
  }
}

TEST_F(UploadTest, TheLineDroppedMidUploadFailsAndTheRerunCompletes) {
  const auto image = Image(95);
  StartLine(Boot(TBootKind::Atmel, false));
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    // Drops the line once programming is under way.
    while (!stop) {
      const auto flash = chip_->Flash();
      if (flash[0x1000] == image.bytes[0x1000]) {
        line_->Stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int32_t rc = Upload(chiptype::Atmel, image);
  stop = true;
  dropper.join();
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(message_.empty());
  // The same processor on a new line: the rerun completes.
  auto chip = chip_;
  StartLine(TBootOptions(), chip);
  EXPECT_EQ(Upload(chiptype::Detect, image), 0) << message_;
  EXPECT_TRUE(FlashIs(image));
}

TEST_F(UploadTest, AStopLeavesTheChipInItsLoaderAndSaysHowToResume) {
  const auto image = Image(95);
  StartLine(Boot(TBootKind::Atmel, false));
  TStopAfter stopper(40);
  EXPECT_EQ(Upload(chiptype::Atmel, image, &stopper), code::Cancelled);
  EXPECT_NE(message_.find("Run the upload again"), std::string::npos) << message_;
  EXPECT_FALSE(chip_->ProgramRuns());
  // Exactly the frames up to the stop went out, none twice.
  EXPECT_EQ(stats_.framesRepeated, 0u);
  EXPECT_EQ(Upload(chiptype::Detect, image), 0) << message_;
  EXPECT_TRUE(FlashIs(image));
}

}  // namespace
}  // namespace tarvio::firmware
