/*
 * Runs a session's menu reading and storing with terminal feedback. ReadWholeMenuOrPrint first
 * opens reading, then drives the configuration's read step with the UI wait indicator. RunStore
 * drives the store sequence with a TProgress bar, while an interrupt handler raises gStopStoring,
 * which the progress callback turns into a stop request. gStopStoring is cleared at the start of
 * each RunStore, and the menu-access wrapper is only built when an access is given.
 */
#include "app/SessionMenu.h"

#include <atomic>
#include <iostream>
#include <optional>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/Progress.h"
#include "app/common/StoreAccess.h"
#include "config/Storing.h"
#include "core/UserInterface.h"

namespace tarvio::app {

namespace {

// Raised by the interrupt handler and read by the store callback.
std::atomic<bool> gStopStoring{false};
void OnStoreInterrupt(int) { gStopStoring = true; }

}  // namespace

int ReadWholeMenuOrPrint(config::TSessionConfig& config, const std::function<void()>& tick) {
  std::string error;
  if (!config.StartReading(&error)) {
    std::cerr << "tarvio: " << error << "\n";
    return kExitFailed;
  }
  config::TMenuRead read = config::TMenuRead::NoMenu;
  {
    core::UI().ShowWait("Reading the menu", config.Items().MaxIndex(), true);
    struct THide {
      // Hides the wait indicator when the block ends, including when ReadWholeMenu throws.
      ~THide() { core::UI().HideWait(); }
    } hide;
    read = config.ReadWholeMenu([&tick](int index, int max) {
      if (tick) tick();
      core::UI().SetWaitMax(max);
      // The position call's result is returned to the read step as the callback's answer.
      return core::UI().SetWaitPosition(index);
    });
  }
  if (read != config::TMenuRead::Complete) {
    std::cerr << "tarvio: reading the menu was stopped\n";
    // Any result other than Complete counts as stopped.
    return StoppedExitCode();
  }
  return 0;
}

TStoreRun RunStore(config::TSessionConfig& config, config::TMItem* item, access::TMenuAccess* access,
                   access::IMenuAccessPrompt* prompt, std::vector<std::string>* notStored) {
  TProgress progress("Storing", 100);
  gStopStoring = false;
  std::optional<TMenuAccessAroundStore> around;
  if (access) around.emplace(*access, prompt);
  config::TStoreRun run;
  {
    const TInterruptGuard interrupt(OnStoreInterrupt);
    run = config.Store(
        item, notStored,
        [&progress](config::TStorePass pass, int percent) {
          progress.Update(static_cast<uint64_t>(percent), config::PassName(pass));
          // Returns false once an interrupt was seen, which asks the store sequence to stop.
          return !gStopStoring;
        },
        around ? &*around : nullptr);
  }
  progress.Finish(run.ok ? "done" : run.stopped ? "stopped" : "failed");
  return run;
}

void PrintNewLinkParameters(const link::TQXComm& comm, const TLinkOptions& link) {
  // Compared only while a port is open; the address and rate are checked against the command's own
  // options.
  if (comm.HasPort() && comm.Address() != link.address)
    std::cout << "The instrument now answers at address " << static_cast<int>(comm.Address()) << ": use --address "
              << static_cast<int>(comm.Address()) << " next time\n";
  if (comm.HasPort() && comm.Rate() != link.baud)
    std::cout << "The instrument now talks at " << comm.Rate() << " Bd: use --baud " << comm.Rate() << " next time\n";
}

}  // namespace tarvio::app
