// Whole uploads over a pseudo-terminal against the simulated processor and
// its boot loaders: every protocol ends with the flash equal to the image,
// faults in the middle end in a clear failure, and a rerun completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/Log.h"
#include "core/UserInterface.h"
#include "firmware/HexImage.h"
#include "firmware/Upload.h"
#include "sim/SimLine.h"

namespace tarvio::firmware {
namespace {

using sim::TBootKind;
using sim::TBootOptions;

// The same address is given to the simulated instrument and, as deviceId, to every upload, so
// requests reach it.
constexpr uint8_t kAddress = 1;

TBootOptions Boot(TBootKind kind, bool empty) {
  TBootOptions boot;
  boot.kind = kind;
  boot.empty = empty;
  return boot;
}

sim::TProfile Profile() {
  // TARVIO_SOURCE_DATA_DIR comes from the build, so the profile is read from the source tree's
  // data directory.
  return sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni640.prof");
}

// An image with data up to frame maxFrame, a gap of 0xFF in the middle.
TUploadImage Image(uint32_t maxFrame, uint32_t seed = 1) {
  TUploadImage image;
  image.bytes.assign(0x10000, 0xFF);
  image.maxFrame = maxFrame;
  uint32_t x = seed;
  // Frames are 128 bytes, so maxFrame 40 fills addresses 0x0000 to 0x147F and leaves everything
  // above at 0xFF.
  for (uint32_t a = 0; a < (maxFrame + 1) * 128; ++a) {
    x = x * 1103515245u + 12345u;
    // The generator still advances inside frame 3 (0x180 to 0x1FF). Each address's byte therefore
    // depends only on the seed and the address.
    if (a / 128 != 3) image.bytes[a] = static_cast<uint8_t>(x >> 16);
  }
  return image;
}

// Stops a run after a number of progress calls.
class TStopAfter : public IUploadObserver {
 public:
  explicit TStopAfter(uint64_t calls) : left_(calls) {}
  void StepMarked(TStep step, TStepMark mark) override {
    // Collects every step the uploader marks as failed, in order.
    if (mark == TStepMark::Failed) failed.push_back(step);
  }
  // With calls = 40, the 40th call brings left_ to zero and returns false, which stops the run.
  // Later calls see zero and return true. With calls = 0 the run is never stopped.
  bool Progress(TStep, uint64_t, uint64_t) override { return left_ == 0 || --left_ > 0; }
  std::vector<TStep> failed;

 private:
  uint64_t left_;
};

class UploadTest : public ::testing::Test {
 protected:
  // Questions and messages of the code under test go to ui_. TearDown clears this so no later test
  // sees the fixture's object.
  void SetUp() override { core::SetUI(&ui_); }
  void TearDown() override { core::SetUI(nullptr); }

  // Each call replaces line_ and chip_. A chip passed in is reused as it is and boot is ignored,
  // so a processor keeps its flash across a new line.
  void StartLine(TBootOptions boot, std::shared_ptr<sim::TBootChip> chip = nullptr) {
    line_ = std::make_unique<sim::TSimLine>();
    line_->AddInstrument(Profile(), kAddress);
    chip_ = chip ? chip : std::make_shared<sim::TBootChip>(boot);
    line_->SetBootChip(chip_);
    ASSERT_EQ(line_->Start({false, "", ""}), 0);
  }
  // The default leaves out Restore, so the restore step and its warning question are skipped
  // unless a test asks for them.
  TUploadParams Params(int32_t chipType, int32_t actions = action::Default & ~action::Restore) const {
    TUploadParams p;
    p.port = line_->Path();
    p.deviceId = kAddress;
    p.chipType = chipType;
    p.actionFilter = actions;
    return p;
  }
  // Kind, message and statistics are copied into fields before the uploader goes out of scope, so
  // the tests can check them after the call.
  int32_t Upload(int32_t chipType, const TUploadImage& image, IUploadObserver* observer = nullptr,
                 int32_t actions = action::Default & ~action::Restore) {
    TUploadOptions options;
    options.timing = {0, 0, 0, 0, 0, 0};
    options.observer = observer;
    options.asker = &ui_;
    TUploader uploader(Params(chipType, actions), image, options);
    const int32_t rc = uploader.Run();
    kind_ = uploader.Kind();
    message_ = uploader.Message();
    stats_ = uploader.Stats();
    return rc;
  }
  // Compares the whole simulated flash with the image's leading bytes. The flash must be no longer
  // than image.bytes (0x10000).
  bool FlashIs(const TUploadImage& image) const {
    const auto flash = chip_->Flash();
    return std::equal(flash.begin(), flash.end(), image.bytes.begin());
  }
  size_t Requests(char first) const {
    size_t n = 0;
    // The bool adds 0 or 1. Only bytes sent toward the instrument that start with the given
    // character count.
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
  // 41 frames of data, the same for every case.
  const auto image = Image(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartLine(c.boot);
    // On failure the uploader's message is printed with the return code.
    EXPECT_EQ(Upload(c.chipType, image), 0) << message_;
    EXPECT_EQ(kind_, c.kind);
    EXPECT_TRUE(FlashIs(image));
    EXPECT_TRUE(chip_->ProgramRuns());
    // A clean line needs no frame sent twice.
    EXPECT_EQ(stats_.framesRepeated, 0u);
    line_->Stop();
  }
}

TEST_F(UploadTest, AnEmptyAtmelChipIsFoundWithoutAnyInstrumentCommand) {
  StartLine(Boot(TBootKind::Atmel, true));
  ASSERT_EQ(Upload(chiptype::Detect, Image(20)), 0) << message_;
  // No request starting with '~' or '#' went out during detection.
  EXPECT_EQ(Requests('~') + Requests('#'), 0u);
}

TEST_F(UploadTest, NoActionsMeansSuccessWithoutTouchingTheLine) {
  StartLine(Boot(TBootKind::Atmel, false));
  EXPECT_EQ(Upload(chiptype::Detect, Image(20), nullptr, 0), 0);
  // With an action filter of zero not one byte is written or read.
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
  // Only Program and Verify run, without Erase. Bytes 0 and 1 match the zero flash, and byte 2
  // (0x5A) is the first to differ, so the address is reported as four hex digits.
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
  // Zeroes frames 0 to 4 (640 bytes, 0x000 to 0x27F), which is all the data Image(4) holds. 0x100
  // lies in frame 2.
  std::fill(image.bytes.begin(), image.bytes.begin() + 5 * 128, 0x00);
  image.bytes[0x100] = 0x5A;
  // The NEC instruments' loader checks each frame as it programs it.
  EXPECT_EQ(Upload(chiptype::Nec, image, nullptr, action::Program | action::Verify), code::CommandProcess);
  EXPECT_NE(message_.find("address 0100"), std::string::npos) << message_;
  // The same image on the native protocol fails in the uploader's own verification, with the exact
  // message.
  StartLine(Boot(TBootKind::NecNative, false));
  EXPECT_EQ(Upload(chiptype::NecNative, image, nullptr, action::Program | action::Verify), code::VerifyFailed);
  EXPECT_EQ(message_, "Verification failed at address 0100");
}

TEST_F(UploadTest, ANecFlashTooSmallIsRefusedBeforeAnythingIsErased) {
  TBootOptions boot = Boot(TBootKind::NecNative, false);
  // With Image(256) the program spans 257 frames, 257 * 128 = 0x8080 bytes, so its end address is
  // 0x807F. A 0x8000-byte flash ends at 0x7FFF, which gives the two numbers expected in the
  // message.
  boot.flashSize = 0x8000;
  StartLine(boot);
  const auto before = chip_->Flash();
  EXPECT_NE(Upload(chiptype::NecNative, Image(256)), 0);
  EXPECT_NE(message_.find("Memory end address: 00007FFF; program end address: 0000807F"), std::string::npos)
      << message_;
  // The refusal comes before any erase or write, so the flash is unchanged byte for byte.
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
  // 48 frames reach 0x17FF, so the record at 0x1000 lies well inside the data.
  const auto image = Image(47);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartLine(Boot(TBootKind::Atmel, false));
    // The fault attaches to the request starting ":801000", a record of 0x80 bytes at address
    // 0x1000 in the form HexRecord builds.
    line_->Faults().Add({c.kind, 0, ":801000", 1});
    EXPECT_EQ(Upload(chiptype::Atmel, image), c.code);
    EXPECT_NE(message_.find("address 1000"), std::string::npos) << message_;
    // Half-programmed: the chip stays in its loader, and the next run
    // (with detection) completes.
    EXPECT_FALSE(chip_->ProgramRuns());
    // The chip left in its loader is detected as an empty ATMEL chip, and the full image is
    // programmed over the partial one.
    EXPECT_EQ(Upload(chiptype::Detect, image), 0) << message_;
    EXPECT_EQ(kind_, TChipKind::AtmelEmpty);
    EXPECT_TRUE(FlashIs(image));
    line_->Stop();
  }
}

TEST_F(UploadTest, TheLineDroppedMidUploadFailsAndTheRerunCompletes) {
  // 96 frames (0x3000 bytes), so programming passes 0x1000 well before it ends.
  const auto image = Image(95);
  StartLine(Boot(TBootKind::Atmel, false));
  // Lets the dropper thread end if the upload finishes before the trigger byte appears.
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    // Drops the line once programming is under way.
    while (!stop) {
      const auto flash = chip_->Flash();
      // Once the byte at 0x1000 matches the image, programming has reached that address, and the
      // line is stopped under the running upload.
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
  // Boot options are ignored because the chip is passed in. The new line serves the same
  // half-programmed processor.
  StartLine(TBootOptions(), chip);
  EXPECT_EQ(Upload(chiptype::Detect, image), 0) << message_;
  EXPECT_TRUE(FlashIs(image));
}

TEST_F(UploadTest, AStopLeavesTheChipInItsLoaderAndSaysHowToResume) {
  const auto image = Image(95);
  StartLine(Boot(TBootKind::Atmel, false));
  // The 40th progress call stops the run.
  TStopAfter stopper(40);
  EXPECT_EQ(Upload(chiptype::Atmel, image, &stopper), code::Cancelled);
  EXPECT_NE(message_.find("Run the upload again"), std::string::npos) << message_;
  EXPECT_FALSE(chip_->ProgramRuns());
  // Exactly the frames up to the stop went out, none twice.
  EXPECT_EQ(stats_.framesRepeated, 0u);
  // Detection finds the chip in its loader, and the rerun writes the full image.
  EXPECT_EQ(Upload(chiptype::Detect, image), 0) << message_;
  EXPECT_TRUE(FlashIs(image));
}

// Marks of the steps, in order.
class TMarks : public IUploadObserver {
 public:
  // Records every mark in arrival order, duplicates included.
  void StepMarked(TStep step, TStepMark mark) override { marks.emplace_back(step, mark); }
  bool Progress(TStep, uint64_t, uint64_t) override { return true; }
  // Looks for an exact pair of step and mark anywhere in the recorded list.
  bool Has(TStep step, TStepMark mark) const {
    return std::find(marks.begin(), marks.end(), std::make_pair(step, mark)) != marks.end();
  }
  std::vector<std::pair<TStep, TStepMark>> marks;
};

TEST_F(UploadTest, TheDefaultActionsRestoreABackupChosenAfterTheWarning) {
  // The stored default: restore on, backup off. The run made no backup, so
  // the restore takes one from the backup location, after the warning.
  struct Case {
    const char* what;
    core::TAnswer answer;
    std::string chosen;
    bool restored;
  } cases[] = {
      {"confirmed, a backup found", core::TAnswer::Yes, "/backups/last.qxee", true},
      {"confirmed, none found", core::TAnswer::Yes, "", false},
      {"not confirmed", core::TAnswer::No, "/backups/last.qxee", false},
  };
  const auto image = Image(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartLine(Boot(TBootKind::Atmel, false));
    std::vector<std::string> restored, looked;
    TUploadOptions options;
    options.timing = {0, 0, 0, 0, 0, 0};
    // Records which file the restore was given. Its other arguments are not checked here.
    options.eeprom.restore = [&](const std::string&, uint32_t, uint8_t, uint8_t, const std::string& file) {
      restored.push_back(file);
      return std::string();
    };
    // Records the location searched and returns the case's file. An empty name stands for no
    // backup found.
    options.eeprom.chooseRestore = [&](const std::string& location) {
      looked.push_back(location);
      return c.chosen;
    };
    TMarks marks;
    options.observer = &marks;
    // The question goes to the caller's asker; the process's user
    // interface hears nothing.
    core::TScriptedUI asker;
    // Exactly one answer is queued, for the single restore warning the run asks.
    asker.QueueAnswer(c.answer);
    options.asker = &asker;
    TUploader uploader(Params(chiptype::Atmel, action::Default), image, options);
    // The backup location set here is the one passed to chooseRestore, as the check on looked
    // expects.
    uploader.SetBackupFile("/backups");
    EXPECT_EQ(uploader.Run(), 0) << uploader.Message();
    EXPECT_TRUE(FlashIs(image));
    ASSERT_EQ(asker.Messages().size(), 1u);
    // rfind with position 0 returns 0 only when the message starts with the warning text.
    EXPECT_EQ(asker.Messages().back().text.rfind("Restore will erase the current EEPROM content!!!", 0), 0u);
    EXPECT_TRUE(ui_.Messages().empty());
    // The location is searched only after a Yes. A No skips the search and the restore alike.
    EXPECT_EQ(looked, c.answer == core::TAnswer::Yes ? std::vector<std::string>{"/backups"}
                                                     : std::vector<std::string>{});
    EXPECT_EQ(restored, c.restored ? std::vector<std::string>{c.chosen} : std::vector<std::string>{});
    // Each case leaves a mark on Restore: Done when a file was restored, NotDone otherwise.
    EXPECT_TRUE(marks.Has(TStep::Restore, c.restored ? TStepMark::Done : TStepMark::NotDone));
    // After a restore the processor is restarted.
    EXPECT_EQ(marks.Has(TStep::Restart, TStepMark::Done), c.restored);
    line_->Stop();
  }
}

TEST_F(UploadTest, BackupAndRestoreUseTheStoredDeviceMode) {
  StartLine(Boot(TBootKind::Atmel, false));
  std::vector<uint8_t> modes;
  TUploadOptions options;
  // The callback hands back a file name through its out parameter and records the mode it was
  // called with.
  options.eeprom.backup = [&](const std::string&, uint32_t, uint8_t, uint8_t mode, std::string& file) {
    modes.push_back(mode);
    file = "backup.qxee";
    return std::string();
  };
  auto params = Params(chiptype::Atmel, action::Backup);
  // The stored device mode 1 must reach the backup callback as its mode argument.
  params.deviceMode = 1;
  TUploader uploader(params, Image(2), options);
  EXPECT_EQ(uploader.Run(), 0) << uploader.Message();
  EXPECT_EQ(modes, std::vector<uint8_t>{1});
  // The uploader keeps the name the backup callback wrote.
  EXPECT_EQ(uploader.BackupFile(), "backup.qxee");
}

TEST_F(UploadTest, TheSecondChipBehindAnInstrumentAtAddressOne) {
  auto boot = Boot(TBootKind::Atmel, false);
  boot.secondChip = true;
  StartLine(boot);
  const auto mainBefore = chip_->Flash();
  const auto image = Image(12);
  TUploadOptions options;
  options.timing = {0, 0, 0, 0, 0, 0};
  // Targets the second chip, whose flash is checked below, while the main flash must stay as it
  // was.
  options.secondary = true;
  TUploader uploader(Params(chiptype::Atmel), image, options);
  ASSERT_EQ(uploader.Run(), 0) << uploader.Message();
  const auto second = chip_->SecondFlash();
  EXPECT_TRUE(std::equal(second.begin(), second.end(), image.bytes.begin()));
  EXPECT_EQ(chip_->Flash(), mainBefore);
  EXPECT_TRUE(chip_->ProgramRuns());
}

TEST_F(UploadTest, PhaseTwoAtTheTurboRateAndItsStop) {
  auto image = Image(2);
  image.phase2 = Phase2CommandsOf(std::string(40 * 8, 'A'));
  const int32_t actions = action::Erase | action::Program | action::Verify | action::Phase2;
  {
    StartLine(Boot(TBootKind::Atmel, false));
    EXPECT_EQ(Upload(chiptype::Atmel, image, nullptr, actions), 0) << message_;
    auto received = chip_->Phase2();
    // Besides the image's texts the chip receives one opening text before them and one finishing
    // text after them.
    ASSERT_EQ(received.size(), image.phase2.size() + 2);
    EXPECT_EQ(received.front(), "#999dUPLOAD ");
    EXPECT_EQ(received.back(), "#999dFINISH");
    // 115200 Bd uploads send the texts at the turbo rate of 115200 Bd.
    size_t turbo = 0;
    // Counts requests that equal the turbo-rate command exactly.
    for (const auto& e : line_->Transcript()) turbo += e.toInstrument && e.bytes == "~01t03\r";
    EXPECT_EQ(turbo, 1u);
    line_->Stop();
  }
  {
    // Ctrl+C at the 5th text of the second phase.
    class TStopInPhase2 : public IUploadObserver {
     public:
      void StepMarked(TStep, TStepMark) override {}
      // The first four Phase2 calls return true, and the fifth returns false and stops. Calls for
      // other steps always continue.
      bool Progress(TStep step, uint64_t, uint64_t) override { return step != TStep::Phase2 || ++texts_ < 5; }

     private:
      int texts_ = 0;
    } stopper;
    StartLine(Boot(TBootKind::Atmel, false));
    EXPECT_EQ(Upload(chiptype::Atmel, image, &stopper, actions), code::Cancelled);
    // Only the opening text and five texts arrived, and no finishing text.
    EXPECT_EQ(chip_->Phase2().size(), 1u + 5u);
    EXPECT_NE(message_.find("second phase"), std::string::npos) << message_;
    // Stopping in the second phase still leaves the program running.
    EXPECT_TRUE(chip_->ProgramRuns());
  }
}

TEST_F(UploadTest, TheCableAlertLedIsOnWhileAnAtmelChipIsProgrammed) {
  struct Case {
    const char* what;
    TBootOptions boot;
    int32_t chipType;
  } cases[] = {
      {"ATMEL live", Boot(TBootKind::Atmel, false), chiptype::Atmel},
      {"ATMEL empty", Boot(TBootKind::Atmel, true), chiptype::Atmel | chiptype::Empty},
  };
  const auto image = Image(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartLine(c.boot);
    TUploadOptions options;
    options.timing = {0, 0, 0, 0, 0, 0};
    // Sends the two records checked below during programming.
    options.tarvioCable = true;
    TUploader uploader(Params(c.chipType), image, options);
    ASSERT_EQ(uploader.Run(), 0) << uploader.Message();
    EXPECT_TRUE(FlashIs(image));
    std::vector<std::string> records;
    for (const auto& e : line_->Transcript())
      if (e.toInstrument && (e.bytes == ":00000012EE" || e.bytes == ":00000013ED")) records.push_back(e.bytes);
    // Each record appears once, the 0x12 record before the 0x13 record.
    EXPECT_EQ(records, (std::vector<std::string>{":00000012EE", ":00000013ED"}));
    line_->Stop();
  }
}

TEST_F(UploadTest, AD78F0485DeafAt922MHzIsProgrammedAt10MHz) {
  auto boot = Boot(TBootKind::NecNative, false);
  boot.deviceName = "D78F0485";
  StartLine(boot);
  std::vector<std::string> log;
  // Captures every event log line during the upload. The sink is cleared before any assertion can
  // end the test.
  core::EventLog().SetSink([&](const std::string& line) { log.push_back(line); });
  const auto image = Image(10);
  const int32_t rc = Upload(chiptype::NecNative, image);
  core::EventLog().SetSink(nullptr);
  ASSERT_EQ(rc, 0) << message_;
  EXPECT_TRUE(FlashIs(image));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("Error in communication on 9.216 Mhz; retrying on 10 MHz.") != std::string::npos;
  }));
  // The frequency set went out twice: 9.22 MHz (9, 2, 2, 4), then 10 MHz (1, 0, 0, 5).
  size_t at922 = 0, at10 = 0;
  for (const auto& e : line_->Transcript()) {
    if (!e.toInstrument) continue;
    // The length 7 is given because the sequences contain zero bytes, which would cut a plain
    // C-string constructor short.
    at922 += e.bytes.find(std::string("\x01\x05\x90\x09\x02\x02\x04", 7)) != std::string::npos;
    at10 += e.bytes.find(std::string("\x01\x05\x90\x01\x00\x00\x05", 7)) != std::string::npos;
  }
  // Each frequency setting goes out once: one attempt at 9.216 MHz, then one at 10 MHz.
  EXPECT_EQ(at922, 1u);
  EXPECT_EQ(at10, 1u);
}

}  // namespace
}  // namespace tarvio::firmware
