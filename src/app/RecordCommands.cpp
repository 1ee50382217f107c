// tarvio record: one session per instrument, every chosen value recorded
// into a recording file of its own in the measurement-data folder, live
// values on the terminal (plain lines when piped), a clean stop on Ctrl+C or
// SIGTERM that marks the end of each recording and flushes every file.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "app/LinkOptions.h"
#include "app/Recording.h"
#include "measure/Recorder.h"
#include "measure/Session.h"

namespace tarvio::app {

namespace {

// Parsed options of "record"; the registration keeps one static instance that RunRecord reads.
struct TRecordOptions {
  std::vector<std::string> ports;
  std::vector<std::string> values;
  std::vector<std::string> computed;
  uint32_t baud = 9600;
  int64_t intervalMs = 1000;
  double durationS = 0;
  // Only "all", "first" and "first-last" pass the check; empty keeps the mode from
  // RecorderOptionsFromSettings.
  std::string mode;  // "" the settings' storage mode
  std::string folder;
};

int RunRecord(const TRecordOptions& o) {
  using namespace measure;
  TRecorder::TOptions options = RecorderOptionsFromSettings();
  // Any other non-empty mode, which can only be "all", maps to All.
  if (!o.mode.empty())
    options.Mode = o.mode == "first"        ? TStorageMode::FirstOnly
                   : o.mode == "first-last" ? TStorageMode::FirstAndLast
                                            : TStorageMode::All;
  // An empty result means the helper could not provide a folder and already printed why.
  const std::string folder = RecordingFolderOrPrint(o.folder);
  if (folder.empty()) return kExitFailed;

  TSessionManager manager;
  std::vector<TSession*> online;
  for (const auto& text : o.ports) {
    int rc = kExitOk;
    // On failure the helper sets rc, and that code is returned unchanged.
    TSession* session = AddOnlineSessionOrPrint(manager, text, o.baud, rc);
    if (!session) return rc;
    online.push_back(session);
  }
  std::vector<TSession*> computed;
  for (const auto& expression : o.computed) {
    TSession* session = AddComputedSessionOrPrint(manager, expression);
    // An expression that gives no session counts as a usage error.
    if (!session) return kExitUsage;
    computed.push_back(session);
  }

  // One recording per value of every instrument, and per computed value.
  std::vector<std::unique_ptr<TRecordingClient>> clients;
  // Each opened recording is owned by clients; a failed open stops the whole run with kExitFailed.
  auto addClient = [&](TValueProvider& provider) -> bool {
    auto client = OpenRecordingOrPrint(provider, options, folder, o.intervalMs);
    if (!client) return false;
    clients.push_back(std::move(client));
    return true;
  };
  for (auto* s : online) {
    for (const auto& name : o.values) {
      auto* p = s->FindProvider(name);
      // A value that an instrument lacks, or whose provider is unavailable, ends the run.
      if (!p || p->Status() == provider::kUnavailable) {
        std::cerr << "tarvio: " << s->Name << " does not offer the value " << name << "\n";
        return kExitFailed;
      }
      if (!addClient(*p)) return kExitFailed;
    }
  }
  for (auto* s : computed)
    if (!addClient(*s->Providers().at(0))) return kExitFailed;
  // --port is required but --value and --computed are not, so both can be missing here.
  if (clients.empty()) {
    std::cerr << "tarvio: nothing to record: give --value or --computed\n";
    return kExitUsage;
  }

  // The client set refers to clients, which stays alive until RecordUntilStopped returns.
  TClientSet set(clients);
  return RecordUntilStopped(manager, set, o.durationS, "recording");
}

}  // namespace

void RegisterRecordCommands(CLI::App& app, TAction& action) {
  // The static options outlive registration, so the deferred action reads the parsed values.
  static TRecordOptions o;
  auto* cmd = app.add_subcommand("record", "Record instruments' values into recording files (.msr)");
  cmd->add_option("--port", o.ports,
                  "Instrument as PORT[:ADDRESS] (a device path or sim:PROFILE; sim:A@1,B@2 is one multi-drop line); "
                  "repeat for more instruments")
      ->required();
  cmd->add_option("--value", o.values, "Value to record from every instrument (1X, 1x, 2x, ...); repeatable");
  cmd->add_option("--computed", o.computed,
                  "Computed value to record: an expression over value IDs (\"A1 * 2\"); repeatable");
  cmd->add_option("--baud", o.baud, "Line rate in Bd")->check(CLI::Range(300u, 921600u));
  cmd->add_option("--interval", o.intervalMs, "Minimum time between two reads of a value, ms (0: as fast as possible)")
      ->check(CLI::Range(int64_t(0), int64_t(86400000)));
  cmd->add_option("--duration", o.durationS, "Seconds to record (default: until Ctrl+C or SIGTERM)")
      ->check(CLI::Range(0.0, 1e9));
  cmd->add_option("--mode", o.mode,
                  "Sample storage: all, first (one sample per run of equal values), first-last "
                  "(default: the settings' mode)")
      ->check(CLI::IsMember({"all", "first", "first-last"}));
  cmd->add_option("--folder", o.folder, "Folder for the recording files (default: the measurement-data folder)");
  cmd->callback([&action] { action = [] { return RunRecord(o); }; });
}

}  // namespace tarvio::app
