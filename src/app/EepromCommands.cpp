// tarvio eeprom: back up an instrument's EEPROM to a ".qxee" file and
// restore it.
#include <csignal>
#include <ctime>
#include <iostream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "app/Progress.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "firmware/EepromBackup.h"

namespace tarvio::app {

namespace {

// Set by OnStop and polled by the progress callback of the running job; RunJob clears it before
// each job. A volatile sig_atomic_t is the type a signal handler may write.
volatile sig_atomic_t gStop = 0;

// The first Ctrl+C or SIGTERM asks the job to stop between two bytes; a
// second one ends the program.
void OnStop(int signal) {
  if (gStop) EndBySignal(signal);
  gStop = 1;
}

// Maps the job's outcome to an exit code and ends the progress bar with a matching word. Stopped
// returns StoppedExitCode(), Abandoned and Failed return kExitFailed, and only Failed names the
// job through what.
int Finish(const firmware::TBackupResult& result, TProgress& progress, const std::string& what) {
  switch (result.outcome) {
    case firmware::TBackupOutcome::Done:
      progress.Finish("done");
      return kExitOk;
    case firmware::TBackupOutcome::Stopped:
      progress.Finish("stopped");
      std::cerr << "tarvio: " << result.message << "\n";
      return StoppedExitCode();
    case firmware::TBackupOutcome::Abandoned:
      progress.Finish("abandoned");
      std::cerr << "tarvio: " << result.message << "\n";
      return kExitFailed;
    case firmware::TBackupOutcome::Failed:
      progress.Finish("failed");
      std::cerr << "tarvio: the " << what << " failed: " << result.message << "\n";
      return kExitFailed;
  }
  // Reached only by an outcome value outside the four cases above.
  return kExitFailed;
}

int RunJob(const TLinkOptions& link, const std::string& file, bool restore) {
  link::TQXComm comm;
  if (!ConnectOrPrint(link, comm)) return kExitFailed;
  try {
    // If the instrument's basic data cannot be read, the job ends here, before any file name is
    // made or backup object built.
    comm.InitBasicData();
  } catch (const std::exception& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitFailed;
  }
  std::string fileName = file;
  // Without a FILE, the name is made from the instrument's identification, its product number and
  // the local time now. localtime_r fills the local struct tm.
  if (fileName.empty()) {
    std::string number;
    comm.ReadProductNumber(number);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    fileName = firmware::DefaultBackupName(comm.Identification(), number, local);
  }
  firmware::TEepromBackup backup(comm, core::UI());
  // Cleared before the handler is installed, so a stop left from an earlier job does not end this
  // one at its first byte.
  gStop = 0;
  const TInterruptGuard guard(OnStop);
  // The total starts at 0 and is set from each progress call, since the byte count is known only
  // to the backup object.
  TProgress progress(restore ? "Restoring the EEPROM" : "Backing up the EEPROM", 0);
  backup.SetProgress([&progress](uint64_t done, uint64_t total) {
    progress.SetTotal(total);
    progress.Update(done);
    // Returning false asks the backup to stop; that happens after the first Ctrl+C or SIGTERM.
    return !gStop;
  });
  if (restore) return Finish(backup.RestoreBackup(fileName), progress, "restore");
  const auto result = backup.WriteBackup(fileName);
  const int rc = Finish(result, progress, "backup");
  // Only a backup names its file. A restore reads the FILE that was given, which is required for
  // restore.
  if (rc == kExitOk) std::cout << "The EEPROM is backed up in file: " << fileName << "\n";
  return rc;
}

}  // namespace

void RegisterEepromCommands(CLI::App& app, TAction& action) {
  auto* eeprom = app.add_subcommand("eeprom", "Back up an instrument's EEPROM to a .qxee file and restore it");
  eeprom->require_subcommand(1);
  // Both subcommands bind their link options to this one object; only the options of the
  // subcommand that runs are parsed into it.
  static TLinkOptions link;
  static std::string backupFile, restoreFile;
  static bool yes = false;

  auto* backup = eeprom->add_subcommand(
      "backup", "Read the EEPROM and the factory calibration into a .qxee file (written whole or not at all)");
  AddLinkOptions(backup, link, false);
  backup->add_option("FILE", backupFile,
                     "The backup file; default: IDENTIFICATION_PRODUCT_yyyymmddhhnnss.qxee in the current folder");
  backup->callback([&action] { action = [] { return RunJob(link, backupFile, false); }; });

  auto* restore = eeprom->add_subcommand(
      "restore", "Check a .qxee file against the connected instrument and write it back, then restart the instrument");
  AddLinkOptions(restore, link, false);
  restore->add_option("FILE", restoreFile, "The backup file (.qxee)")->required();
  restore->add_flag("--yes", yes,
                    "Answer the questions with yes: restore to an instrument whose identification differs from the "
                    "file's, and use the calibration data as factory data (without it, a question off a terminal "
                    "is answered no)");
  restore->callback([&action] {
    action = [] {
      // --yes forces the answers only when the user interface is the terminal one; with any other
      // interface the flag has no effect here.
      if (auto* term = dynamic_cast<core::TTerminalUI*>(&core::UI()); term && yes) term->ForceAnswer(core::TAnswer::Yes);
      return RunJob(link, restoreFile, true);
    };
  });
}

}  // namespace tarvio::app
