// tarvio firmware: look into Intel HEX firmware files.
#include <cstdio>
#include <iostream>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "app/Progress.h"
#include "app/common/FirmwareStart.h"
#include "core/AppInfo.h"
#include "core/UserInterface.h"
#include "firmware/HexImage.h"
#include "firmware/Upload.h"

namespace tarvio::app {

namespace {

// Loads the HEX file and prints its sizes, address ranges, frames, CRC-32 and second-phase
// summary. A load error with a line number is printed with the file name and the error text;
// otherwise only the detail is printed.
int PrintInfo(const std::string& fileName) {
  firmware::THexImage image;
  if (!image.LoadFile(fileName)) {
    if (image.ErrorLine() > 0)
      std::cerr << "tarvio: " << fileName << ": " << image.ErrorText() << ": " << image.ErrorDetail() << "\n";
    else
      std::cerr << "tarvio: " << image.ErrorDetail() << "\n";
    return kExitFailed;
  }
  std::printf("file:        %s\n", fileName.c_str());
  std::printf("size:        %u bytes of data (%s)\n", image.Total(), image.SizeText().c_str());
  const auto ranges = image.Ranges();
  std::printf("ranges:      %zu\n", ranges.size());
  for (const auto& [first, last] : ranges)
    std::printf("  %.4X-%.4X  %u bytes\n", first, last, last - first + 1);
  // MaxFrame is the last frame's index, so MaxFrame 3 means 4 frames, 0 to 3.
  std::printf("frames:      %u of %u bytes (0 to %u)\n", image.MaxFrame() + 1, firmware::kFrameSize, image.MaxFrame());
  std::printf("crc32:       %.8X (frames 0 to %u)\n", image.FramesCrc32(), image.MaxFrame());
  const std::string phase2 = image.Phase2Text();
  // A file without second-phase data still counts as valid and ends with kExitOk.
  if (phase2.empty()) {
    std::printf("phase 2:     no data\n");
    return kExitOk;
  }
  const auto commands = image.Phase2Commands();
  // Lists 0, 1 and 2 give the item counts printed under the three labels, in that order.
  std::printf("phase 2:     %zu characters (E_IndexTexty %zu, DATA_S %zu, Public E_IndexTexty %zu items), %zu commands\n",
              phase2.size(), image.Phase2List(0).size(), image.Phase2List(1).size(), image.Phase2List(2).size(),
              commands.size());
  return kExitOk;
}

// The upload command's options. Zero rates and the address -1 mean "keep the remembered value";
// RunUpload lays only the set fields over the stored upload parameters.
struct TUploadArgs {
  std::string file;
  std::string port;
  uint32_t rate = 0;          // 0: the remembered upload rate
  uint32_t baud = 0;          // the instrument program's rate (0: remembered)
  int address = -1;           // -1: remembered
  std::string chip = "auto";
  bool secondary = false;
  bool blank = false;
  bool noBackup = false;
  bool noVerify = false;
  bool noRestore = false;
  bool norun = false;
  std::string backup;         // backup file or folder
};

// Shows the steps: a line per step, a bar while frames go, and the stop
// request of Ctrl+C passed on to the run.
class TUploadDisplay : public firmware::IUploadObserver {
 public:
  // A Running mark drops the bar of the step before and prints the step's line, except for Done. A
  // Failed mark drops the bar and prints the failure. Other marks print nothing.
  void StepMarked(firmware::TStep step, firmware::TStepMark mark) override {
    using firmware::TStepMark;
    if (mark == TStepMark::Running) {
      bar_.reset();
      const int n = static_cast<int>(step);
      if (step == firmware::TStep::Done) return;
      std::fprintf(stderr, "step %d: %s\n", n, firmware::StepName(step));
    } else if (mark == TStepMark::Failed) {
      bar_.reset();
      std::fprintf(stderr, "step %d: %s failed\n", static_cast<int>(step), firmware::StepName(step));
    }
  }
  // The bar is made on a step's first progress call, sized by its total. Once done reaches total
  // it is finished and dropped, so the next step starts a new bar. The return value is what
  // SetWaitPosition(0) reports, which carries the stop request.
  bool Progress(firmware::TStep step, uint64_t done, uint64_t total) override {
    if (!bar_) bar_ = std::make_unique<TProgress>(firmware::StepName(step), total);
    bar_->Update(done, std::to_string(done) + "/" + std::to_string(total) + " frames");
    if (done >= total) {
      bar_->Finish();
      bar_.reset();
    }
    return core::UI().SetWaitPosition(0);
  }

 private:
  std::unique_ptr<TProgress> bar_;
};

// "atmel", "nec" and "nec-native" map to their chip types; anything else, which the option check
// leaves as "auto", means Detect. --blank adds the Empty flag and turns auto into Atmel: --blank
// alone gives Atmel | Empty, and --blank --chip nec gives Nec | Empty.
int32_t ChipTypeOf(const TUploadArgs& a) {
  int32_t t = a.chip == "atmel" ? firmware::chiptype::Atmel
              : a.chip == "nec" ? firmware::chiptype::Nec
              : a.chip == "nec-native" ? firmware::chiptype::NecNative
                                       : firmware::chiptype::Detect;
  if (a.blank) t = (a.chip == "auto" ? firmware::chiptype::Atmel : t) | firmware::chiptype::Empty;
  return t;
}

int RunUpload(const TUploadArgs& a) {
  firmware::THexImage hex;
  std::string message;
  // Nothing goes to the line before the image is valid.
  // The second-phase lists go to DataOut.txt and DataOutAfter.txt in the
  // data folder.
  if (!firmware::LoadHexFile(hex, a.file, true, core::App().DataFolder, &message)) {
    // LoadHexFile's own message takes the place of the image's error text, and the detail is added
    // only for an error tied to a line of the file.
    std::cerr << "tarvio: " << a.file << ": " << (message.empty() ? hex.ErrorText() : message);
    if (hex.ErrorLine() > 0) std::cerr << ": " << hex.ErrorDetail();
    std::cerr << "\n";
    return kExitFailed;
  }
  // The remembered parameters come first, and each option given on the command line overrides its
  // field.
  auto params = LoadUploadParams();
  params.hexFile = std::filesystem::absolute(a.file).string();
  params.hexDir = std::filesystem::path(params.hexFile).parent_path().string();
  if (!a.port.empty()) params.port = a.port;
  // An empty result means the port could not be resolved and a message was already printed.
  const std::string device = ResolvePortOrPrint(params.port);
  if (device.empty()) return kExitFailed;
  if (a.rate) params.uploadRate = a.rate;
  // The check runs after the overlay, so a remembered rate that is not an upload rate is refused
  // too, as a usage error.
  if (firmware::RateIndex(params.uploadRate) < 0) {
    std::cerr << "tarvio: --rate " << params.uploadRate << " is not one of the upload rates\n";
    return kExitUsage;
  }
  if (a.baud) params.currRate = a.baud;
  // The cast is within range because the option is checked to 0 to 99.
  if (a.address >= 0) params.deviceId = static_cast<uint8_t>(a.address);
  params.chipType = ChipTypeOf(a);
  using namespace firmware::action;
  // An empty chip runs no program that could answer for its EEPROM.
  const bool noBackup = a.noBackup || a.blank;
  // Erase, blank check, program and second phase always run. Verify, backup and restore can each
  // be left out, and no backup also means no restore.
  params.actionFilter = Erase | BlankCheck | Program | Phase2 | (a.noVerify ? 0 : Verify) |
                        (noBackup ? 0 : Backup) | (a.noRestore || noBackup ? 0 : Restore);
  // Saved before the --norun exit, so a check-only run still remembers the parameters, as its help
  // says.
  SaveUploadParams(params);
  RememberHexFile(params.hexFile);
  std::printf("image: %s, %u bytes, frames 0 to %u\n", a.file.c_str(), hex.Total(), hex.MaxFrame());
  if (a.norun) {
    std::printf("not started (--norun): port %s, upload rate %u Bd, chip %s\n", params.port.c_str(),
                params.uploadRate, a.chip.c_str());
    return kExitOk;
  }
  firmware::TUploadImage image;
  image.bytes.assign(hex.Bytes().begin(), hex.Bytes().end());
  image.maxFrame = hex.MaxFrame();
  image.phase2 = hex.Phase2Commands();
  TUploadDisplay display;
  firmware::TUploadOptions options;
  options.secondary = a.secondary;
  options.tarvioCable = IsTarvioCable(device);
  options.observer = &display;
  options.asker = &core::UI();
  options.eeprom = UploadEepromHooks();
  // The run gets the resolved device, while params keeps the port as written (for example
  // sim:PROFILE), so that form is what is saved.
  auto run = params;
  run.port = device;
  firmware::TUploader uploader(run, std::move(image), options);
  // --backup wins; otherwise the remembered backup folder is passed.
  uploader.SetBackupFile(!a.backup.empty() ? a.backup : params.eeBackupDir);
  core::UI().ShowWait("Uploading firmware; Ctrl+C stops after the current frame", 0, true);
  const int32_t rc = uploader.Run();
  core::UI().HideWait();
  // Reported only when a backup was asked for and its file exists. The file's folder is then
  // remembered for the next upload.
  if (!uploader.BackupFile().empty() && (params.actionFilter & Backup) && std::filesystem::is_regular_file(uploader.BackupFile())) {
    std::printf("The EEPROM is backed up in file: %s\n", uploader.BackupFile().c_str());
    params.eeBackupDir = std::filesystem::absolute(uploader.BackupFile()).parent_path().string();
    SaveUploadParams(params);
  }
  if (rc == 0) {
    std::printf("firmware uploaded (%s), %u frames\n", firmware::ChipKindName(uploader.Kind()), hex.MaxFrame() + 1);
    return kExitOk;
  }
  // A stopped upload prints a command that runs it again with chip detection, and returns the stop
  // exit code.
  if (rc == firmware::code::Cancelled) {
    std::cerr << "tarvio: " << uploader.Message() << " (tarvio firmware upload " << a.file << " --port "
              << params.port << " --chip auto)\n";
    return StoppedExitCode();
  }
  std::cerr << "tarvio: firmware upload failed: " << uploader.Message() << "\n";
  return kExitFailed;
}

}  // namespace

void RegisterFirmwareCommands(CLI::App& app, TAction& action) {
  auto* firmware = app.add_subcommand("firmware", "Firmware files and uploads");
  firmware->require_subcommand(1);
  auto* info = firmware->add_subcommand("info", "Show what an Intel HEX firmware file holds: address ranges, size, "
                                                "frames, second-phase data and the image's CRC-32");
  static std::string file;
  info->add_option("FILE", file, "The Intel HEX file (.hex)")->required();
  info->callback([&action] { action = [] { return PrintInfo(file); }; });

  // Static because the upload action reads it after parsing.
  static TUploadArgs up;
  auto* upload = firmware->add_subcommand(
      "upload", "Upload an Intel HEX firmware file through the instrument's boot loader: back up the EEPROM, "
                "erase, blank-check, program and verify the flash, start the program, restore the EEPROM");
  upload->add_option("FILE", up.file, "The Intel HEX file (.hex)")->required();
  upload->add_option("--port", up.port, "Serial port (a device path, or sim:PROFILE); default: the remembered one");
  upload->add_option("--rate", up.rate, "Upload rate in Bd (1200 to 460800; default: the remembered one, 115200)");
  upload->add_option("--baud", up.baud, "The instrument program's rate in Bd (default: the remembered one, 9600)");
  upload->add_option("--address", up.address, "Instrument address (default: the remembered one, 99)")
      ->check(CLI::Range(0, 99));
  upload->add_option("--chip", up.chip, "Processor: auto (detect), atmel, nec (the instrument's loader), "
                                        "nec-native (NEC 78K0/Kx2)")
      ->check(CLI::IsMember({"auto", "atmel", "nec", "nec-native"}));
  upload->add_flag("--secondary", up.secondary, "Upload to the chip behind the main one");
  upload->add_flag("--blank", up.blank, "The chip is empty, in its factory state (its boot loader runs)");
  upload->add_flag("--no-backup", up.noBackup, "Do not back up the EEPROM first (nor restore it)");
  upload->add_flag("--no-verify", up.noVerify, "Do not read the flash back to verify it");
  upload->add_flag("--no-restore", up.noRestore, "Do not restore the EEPROM afterwards");
  upload->add_flag("--norun", up.norun, "Check the file and remember the parameters, but do not upload");
  upload->add_option("--backup", up.backup, "The EEPROM backup file (default: a name from the instrument and time)");
  upload->callback([&action] { action = [] { return RunUpload(up); }; });
}

// Handles a command line that names a firmware file instead of a command. It returns kExitUsage
// when ParseFirmwareStart reports an error and -1 otherwise. When a file is found it also sets
// action, which uploads with the stored parameters or, without the run flag, only checks the file.
int FirmwareCommandLine(const CLI::App& app, int argc, char** argv, TAction& action) {
  if (argc < 2) return -1;
  const std::string first = argv[1];
  // A command, or an option of the parser ("--help"): not the firmware mode.
  if (first.rfind("--", 0) == 0) return -1;
  // The always-true filter lists every subcommand, so a first word that names a command is left to
  // the normal parser.
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (sub->get_name() == first) return -1;
  const auto start = ParseFirmwareStart(std::vector<std::string>(argv + 1, argv + argc));
  if (!start.error.empty()) {
    std::cerr << "tarvio: " << start.error << "\n";
    return kExitUsage;
  }
  const std::string file = start.file;
  const bool run = start.run;
  if (file.empty()) return -1;
  // The stored upload parameters, with the file and the run flag.
  action = [file, run] {
    TUploadArgs a;
    a.file = file;
    a.norun = !run;
    const auto stored = LoadUploadParams();
    static constexpr const char* kChips[] = {"atmel", "nec", "nec-native"};
    // The mask keeps the value in 0 to 255. Only 0, 1 and 2 pick a name from kChips, in table
    // order; any other low byte means auto.
    const int32_t low = stored.chipType & 0xFF;
    a.chip = low <= 2 ? kChips[low] : "auto";
    a.blank = (stored.chipType & firmware::chiptype::Empty) != 0;
    // Each flag is the inverse of its bit in the stored action filter; a missing Backup bit also
    // makes RunUpload drop the restore.
    a.noBackup = !(stored.actionFilter & firmware::action::Backup);
    a.noRestore = !(stored.actionFilter & firmware::action::Restore);
    a.noVerify = !(stored.actionFilter & firmware::action::Verify);
    return RunUpload(a);
  };
  return -1;
}

}  // namespace tarvio::app
