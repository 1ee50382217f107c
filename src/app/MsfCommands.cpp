// tarvio msf: measurement files (.msf): what a measurement holds, and its
// CSV export (all recorders side by side, rows in time order).
//
// A measurement file refers to its recordings by name in the
// measurement-data folder: for a file DIR/msf/NAME.msf that is DIR/, for a
// file elsewhere the configured folder, unless --data names one.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/Commands.h"
#include "app/CsvArgs.h"
#include "app/Interrupt.h"
#include "app/Progress.h"
#include "core/AppInfo.h"
#include "measure/Measurement.h"
#include "platform/Folders.h"

namespace tarvio::app {

namespace {

// Runs the msf info and export subcommands on a measurement file, each registered so its callback
// stores a lambda in action that reads one shared static option set when the caller runs it. Both
// commands build a measurement manager from Environment, which picks the recordings' folder, and
// load through Load, where any load message marks the file damaged and turns an otherwise finished
// command's exit code into kExitFailed. Export keeps the interrupt handler only while ExportCsv
// runs; the handler sets gStopMsf, and the progress callback hands that back to the export as a
// stop request.
std::atomic<bool> gStopMsf{false};
// The handler does nothing but set the flag; Export clears it before each run and reads it in its
// progress callback.
void OnMsfInterrupt(int) { gStopMsf = true; }

struct TMsfOptions {
  std::string file;
  std::string data;  // the measurement-data folder ("" from the file's place)
  std::string csv;
  TCsvArgs format;
};

// Resolves the recordings' folder: --data wins; otherwise a file whose absolute parent folder is
// named exactly msf uses that folder's parent, e.g. /d/x/msf/run.msf gives /d/x/ through
// WithSlash, and a file anywhere else keeps the folder FromSettings gives.
measure::TMsrEnvironment Environment(const TMsfOptions& o) {
  measure::TMsrEnvironment env = measure::TMsrEnvironment::FromSettings();
  if (!o.data.empty()) {
    env.DataFolder = platform::WithSlash(o.data);
  } else {
    const std::filesystem::path folder = std::filesystem::absolute(o.file).parent_path();
    if (folder.filename() == "msf") env.DataFolder = platform::WithSlash(folder.parent_path().string());
  }
  env.OpenLive = false;  // the command line opens no instrument
  return env;
}

// Loads the file; the messages go to stderr. Null when nothing loaded.
measure::TMeasurement* Load(measure::TMsrManager& manager, const std::string& file, bool& damaged) {
  measure::TLoadMessages messages;
  measure::TMeasurement* m = manager.LoadMeasurementFile(file, messages);
  for (const auto& s : messages) std::cerr << "tarvio: " << s << "\n";
  // Any message marks the file damaged, even when a measurement came back; that measurement is
  // still used as far as it loaded.
  damaged = !messages.empty();
  return m;
}

const char* StateName(measure::TMsrState s) {
  switch (s) {
    case measure::TMsrState::New: return "new";
    case measure::TMsrState::Stopped: return "stopped";
    case measure::TMsrState::Paused: return "paused";
    case measure::TMsrState::Recording: return "recording";
    case measure::TMsrState::Rtc: return "RTC data";
  }
  return "?";
}

int Info(const TMsfOptions& o) {
  measure::TMsrManager manager(Environment(o));
  bool damaged = false;
  measure::TMeasurement* m = Load(manager, o.file, damaged);
  if (!m) return kExitFailed;
  std::string title = m->Title();
  // Line breaks in the title become spaces so it stays on its one printed title line.
  for (auto& c : title)
    if (c == '\r' || c == '\n') c = ' ';
  std::printf("name: %s\ninternal name: %s\ntitle: %s\nstate: %s\ndata folder: %s\n", m->DisplayName().c_str(),
              m->InternalName().c_str(), title.c_str(), StateName(m->State()),
              manager.Environment().DataFolder.c_str());
  int graphNo = 0;
  for (const auto& g : m->Graphs()) {
    std::printf("graph %d: %s (height %d)\n", ++graphNo, g->Name.c_str(), g->ActualHeight);
    for (measure::TValueMeter* meter : g->Meters()) {
      std::int64_t samples = 0;
      double first = 0, last = 0;
      if (meter->Recorder().IsOpen()) {
        // Walks every sample of the recorder, so the count costs a full read; a sample time of 0
        // ends the walk, and first takes the first nonzero time seen.
        for (auto r = meter->Recorder().First(); r.Time != 0; r = meter->Recorder().Next()) {
          if (first == 0) first = r.Time;
          last = r.Time;
          ++samples;
        }
      }
      // A meter with no file name prints (none); otherwise the name gets the .msr extension added.
      std::printf("  %s: file %s, %lld samples", meter->DisplayCaption().c_str(),
                  meter->FileName().empty() ? "(none)" : (meter->FileName() + ".msr").c_str(),
                  static_cast<long long>(samples));
      if (samples > 0)
        std::printf(", %s to %s", measure::FormatDayCount(first).c_str(), measure::FormatDayCount(last).c_str());
      std::printf("\n");
    }
  }
  return damaged ? kExitFailed : kExitOk;
}

int Export(const TMsfOptions& o) {
  measure::TCsvOptions csv;
  if (!BuildCsvOptions(o.format, csv)) return kExitUsage;

  measure::TMsrManager manager(Environment(o));
  bool damaged = false;
  measure::TMeasurement* m = Load(manager, o.file, damaged);
  if (!m) return kExitFailed;
  // Without --csv the output sits beside the measurement file, e.g. data/msf/run.msf exports to
  // data/msf/run.csv.
  const std::string out = o.csv.empty() ? std::filesystem::path(o.file).replace_extension(".csv").string() : o.csv;
  TProgress progress("export", 0);
  gStopMsf = false;
  // The total is not used here; returning false once gStopMsf is set asks ExportCsv to stop.
  csv.Progress = [&](int64_t rows, int64_t) {
    progress.Update(static_cast<uint64_t>(rows));
    return !gStopMsf.load();
  };
  measure::TExportResult r;
  {
    const TInterruptGuard interrupt(OnMsfInterrupt);
    r = m->ExportCsv(out, csv);
  }
  if (r.Stopped) {
    progress.Finish("stopped, nothing written");
    return StoppedExitCode();
  }
  if (!r.Ok) {
    progress.Finish("failed");
    std::cerr << "tarvio: " << r.Error << "\n";
    return kExitFailed;
  }
  progress.Finish(std::to_string(r.Rows) + " rows");
  // Parts of the recordings that the export skipped are named but do not make it fail; only a
  // damaged load does.
  if (r.Skipped.Any()) std::cerr << "tarvio: " << o.file << ": skipped in the recordings: " << r.Skipped.Text() << "\n";
  std::printf("%s: %lld rows\n", out.c_str(), static_cast<long long>(r.Rows));
  return damaged ? kExitFailed : kExitOk;
}

}  // namespace

void RegisterMsfCommands(CLI::App& app, TAction& action) {
  auto* msf = app.add_subcommand("msf", "Measurement files (.msf): what they hold, CSV export");
  msf->require_subcommand(1);
  // Static so the bound options outlive this function: the parser fills them and the action
  // lambdas read them after registration returns; info and export share this one set.
  static TMsfOptions o;
  const char* damagedNote =
      "A damaged file (not XML, cut short, naming missing or refused recording files) is used as far as it can "
      "be read; every problem is named and the exit code is 1.";
  {
    auto* cmd = msf->add_subcommand("info", std::string("Graphs and recorders of a measurement, with their recordings. ") +
                                                damagedNote);
    cmd->add_option("FILE", o.file, "Measurement file (.msf), or a name in the msf folder")->required();
    cmd->add_option("--data", o.data, "The measurement-data folder of the recordings");
    // The callback only chooses the action; Info runs when the caller invokes action after
    // parsing.
    cmd->callback([&action] { action = [] { return Info(o); }; });
  }
  {
    auto* cmd = msf->add_subcommand(
        "export", std::string("Export a measurement to CSV: one column per recorder, rows in time order. ") +
                      damagedNote);
    cmd->add_option("FILE", o.file, "Measurement file (.msf), or a name in the msf folder")->required();
    cmd->add_option("--data", o.data, "The measurement-data folder of the recordings");
    cmd->add_option("--csv", o.csv, "The CSV file (default: the measurement file's name with .csv)");
    AddCsvOptions(cmd, o.format, "rows");
    cmd->callback([&action] { action = [] { return Export(o); }; });
  }
}

}  // namespace tarvio::app
