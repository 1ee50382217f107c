/*
 * RunStore stores the session's menu items through its storer while showing a progress bar, and
 * PrintNewLinkParameters tells the user when the connected instrument now answers at another
 * address or rate than the link options gave. RunStore wires the storer's progress callback to a
 * flag that a Ctrl+C handler sets. It brackets the store with the access object's BeforeStore and
 * AfterStore calls and then reports done, stopped or failed.
 */
#include "app/StoreRun.h"

#include <atomic>
#include <iostream>

#include "app/Interrupt.h"
#include "app/Progress.h"
#include "config/Storing.h"

namespace tarvio::app {

namespace {

std::atomic<bool> gStopStoring{false};
void OnStoreInterrupt(int) { gStopStoring = true; }

}  // namespace

TStoreRun RunStore(config::TSessionConfig& config, config::TMItem* item, access::TMenuAccess* access,
                   access::IMenuAccessPrompt* prompt, std::vector<std::string>* notStored) {
  config::TMenuStorer& storer = *config.Storer();
  storer.ShowFailure = false;  // the caller prints the failure, once
  TProgress progress("Storing", 100);
  // The flag is file-wide and outlives a run, so a stop from an earlier run would otherwise end
  // this one at its first progress report.
  gStopStoring = false;
  storer.Progress = [&progress](config::TStorePass pass, int percent) {
    progress.Update(static_cast<uint64_t>(percent), config::PassName(pass));
    // Returning false asks the storer to stop; the callback is the only place the Ctrl+C flag is
    // read.
    return !gStopStoring;
  };
  TStoreRun run;
  if (access) access->BeforeStore();
  {
    // The handler is installed only for the store itself; outside this block Ctrl+C keeps its
    // usual effect.
    const TInterruptGuard interrupt(OnStoreInterrupt);
    run.ok = config.StoreItems(item, notStored);
  }
  // stillOpen is only set when both access and prompt are given.
  if (access && prompt) run.stillOpen = access->AfterStore(*prompt);
  run.stopped = storer.Stopped();
  // ok wins over stopped, so a store that finished after a stop request still reports "done".
  progress.Finish(run.ok ? "done" : run.stopped ? "stopped" : "failed");
  return run;
}

void PrintNewLinkParameters(const link::TQXComm& comm, const TLinkOptions& link) {
  if (comm.HasPort() && comm.Address() != link.address)
    std::cout << "The instrument now answers at address " << static_cast<int>(comm.Address()) << ": use --address "
              << static_cast<int>(comm.Address()) << " next time\n";
  if (comm.HasPort() && comm.Rate() != link.baud)
    std::cout << "The instrument now talks at " << comm.Rate() << " Bd: use --baud " << comm.Rate() << " next time\n";
}

}  // namespace tarvio::app
