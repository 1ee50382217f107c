// tarvio workspace: make, show and check workspace files (.cfg), and run
// one headless: its sessions are opened and their values recorded until
// Ctrl+C or SIGTERM, as on an unattended logging station.
#include <atomic>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "app/LinkOptions.h"
#include "app/Recording.h"
#include "app/common/Connector.h"
#include "app/common/DbPush.h"
#include "core/AppInfo.h"
#include "measure/Measurement.h"
#include "measure/Recorder.h"
#include "measure/Session.h"
#include "measure/Workspace.h"

namespace tarvio::app {

namespace {

using namespace measure;

void PrintErrors(const std::vector<std::string>& errors) {
  for (const auto& e : errors)
    if (!e.empty()) std::cerr << "tarvio: " << e << "\n";
}

const char* KindName(const std::string& mode) {
  static const char* const names[] = {"none", "online", "offline", "computed", "tapping"};
  const int m = mode.size() == 1 && mode[0] >= '0' && mode[0] <= '4' ? mode[0] - '0' : -1;
  return m < 0 ? "?" : names[m];
}

// show: what the file holds, without opening anything.
int Show(const std::string& file) {
  pugi::xml_document doc;
  TWorkspaceLoad result;
  if (!ReadWorkspaceDocument(file, doc, result)) {
    PrintErrors(result.errors);
    return kExitFailed;
  }
  const auto root = doc.document_element();
  std::printf("Workspace %s\nSaved: %s\n", file.c_str(), root.child("Header").attribute("DateTime").value());
  std::printf("Sessions:\n");
  for (const auto& s : root.child("Sessions").children("Session")) {
    const std::string mode = s.attribute("Mode").value();
    std::printf("  %-2s %-8s %s", s.attribute("Operand").value(), KindName(mode), s.attribute("Name").value());
    if (s.attribute("CommPort"))
      std::printf("  port %s, %s Bd", s.attribute("CommPort").value(), s.attribute("BaudRate").value());
    if (mode == "1")
      std::printf(", %s %s", std::string(s.attribute("DeviceMode").value()) == "1" ? "MODBUS address" : "address",
                  s.attribute("DeviceID").as_string("99"));
    if (s.attribute("QXID")) std::printf(", instrument \"%s\"", s.attribute("QXID").value());
    if (s.attribute("Expression")) std::printf("  = %s", s.attribute("Expression").value());
    std::printf("\n");
    for (const auto& u : s.children("UserChannel"))
      std::printf("     user channel %s (%s)\n", u.attribute("Name").value(), u.attribute("Operand").value());
    for (const auto& u : s.children("UserAction")) std::printf("     user action %s\n", u.attribute("Name").value());
  }
  std::printf("Measurements:\n");
  int number = 0;
  for (const auto& m : root.child("Measurements").children("Measurement")) {
    ++number;
    size_t values = 0;
    for (const auto& g : m.children("Graph")) values += size_t(std::distance(g.children("Value").begin(), g.children("Value").end()));
    const std::string name = m.attribute("Name").value();
    std::printf("  %s: %zu values\n", name.empty() ? ("Measurement " + std::to_string(number)).c_str() : name.c_str(),
                values);
  }
  std::printf("Windows:\n");
  for (const auto& w : root.child("Windows").children())
    if (w.type() == pugi::node_element) std::printf("  %s\n", w.name());
  std::fflush(stdout);
  PrintErrors(result.errors);
  return result.errors.empty() ? kExitOk : kExitFailed;
}

// The workspace loaded with its sessions connected; the problems printed.
// False when the file could not be read at all.
bool LoadOrPrint(TSessionManager& manager, TWorkspace& workspace, const std::string& file, bool& complete) {
  manager.SetConnector(Connect);
  const auto result = workspace.Load(file);
  PrintErrors(result.errors);
  complete = result.complete();
  return result.read;
}

std::vector<TSession*> AllSessions(const TSessionManager& manager) {
  return manager.ListSessions({TSessionKind::Online, TSessionKind::Offline, TSessionKind::Computed,
                               TSessionKind::Tapping});
}

// check: the workspace loaded as run would load it, its recordings only
// read: no file is created or written.
int Check(const std::string& file) {
  TSessionManager manager;
  TMsrEnvironment env = TMsrEnvironment::FromSettings();
  env.ReadOnly = true;
  TMsrManager measurements(env, &manager);
  TMeasurementsSection section(measurements);
  TWorkspace workspace(manager, core::App().DataFolder);
  workspace.SetMeasurements(&section);
  bool complete = false;
  if (!LoadOrPrint(manager, workspace, file, complete)) return kExitFailed;
  const auto sessions = AllSessions(manager);
  std::printf("%s: %zu sessions and %zu measurements open%s\n", file.c_str(), sessions.size(), measurements.Count(),
              complete ? ", no problems" : ", with the problems above");
  for (auto* s : sessions) std::printf("  %s  %s\n", s->Operand.c_str(), s->Name.c_str());
  for (size_t i = 0; i < measurements.Count(); ++i)
    std::printf("  %s: %zu recorders\n", measurements.Get(i).DisplayName().c_str(),
                measurements.Get(i).Meters().size());
  std::fflush(stdout);
  return complete ? kExitOk : kExitFailed;
}

// The recorders of the workspace's measurements.
class TMeasurementSet : public TRecordingSet {
 public:
  explicit TMeasurementSet(TMsrManager& manager) : manager_(manager) {}
  // Starts every measurement that records live (RTC data never do).
  void Begin() override {
    if (begun_) return;
    begun_ = true;
    for (size_t i = 0; i < manager_.Count(); ++i) {
      auto& m = manager_.Get(i);
      if (m.State() == TMsrState::Rtc) continue;
      m.Start();
      for (const auto& meter : m.Meters())
        if (!meter->Error().empty()) std::cerr << "tarvio: " << m.DisplayName() << ": " << meter->Error() << "\n";
    }
  }
  void FlushDue(TSession& session) override { manager_.FlushDue(session); }
  // A write that failed on a poller ends the run at once; Finish names it
  // once the measurement thread has stopped.
  bool Failed() const override {
    for (auto* meter : Live())
      if (meter->WriteFailed()) return true;
    return false;
  }
  std::vector<TRecordedValue> Values() const override {
    std::vector<TRecordedValue> out;
    // The provider's value (under its lock), not the recorder's: the
    // recorder belongs to the poller.
    for (auto* meter : Live()) {
      const TValueProvider* p = meter->Provider();
      const auto current = p->Current();
      out.push_back({p->Id(), meter->SessionName(), meter->ValueName(),
                     std::isnan(current.Value) ? std::string() : p->Text(), current.State, -1, meter->FilePath()});
    }
    return out;
  }
  bool Finish() override {
    bool ok = true;
    for (size_t i = 0; i < manager_.Count(); ++i) manager_.Get(i).Stop();
    for (auto* meter : Live())
      if (meter->WriteFailed() || meter->Recorder().Failed()) {
        std::cerr << "tarvio: " << meter->Recorder().Error() << "\n";
        ok = false;
      }
    return ok;
  }
  // The recorders that record a session's value into a file they hold.
  std::vector<TValueMeter*> Live() const {
    std::vector<TValueMeter*> out;
    for (size_t i = 0; i < manager_.Count(); ++i)
      for (const auto& meter : manager_.Get(i).Meters())
        if (meter->HasProvider() && meter->Recorder().IsWritable()) out.push_back(meter.get());
    return out;
  }

 private:
  TMsrManager& manager_;
  bool begun_ = false;
};

struct TRunOptions {
  std::string file;
  std::vector<std::string> values;
  int64_t intervalMs = 1000;
  bool intervalGiven = false;  // else a measurement's values keep their own
  double durationS = 0;
  std::string folder;
  std::string db;       // PostgreSQL connection string: the recordings are sent there too
  std::string station;  // the name they are sent under
  double dbWaitS = 15;  // at the end, how long to keep trying to send what is left
};

// With --db, the recordings go to the database while they are written, on a
// thread of their own; the recording never waits for it. At the end what is
// left is sent; what cannot be is named, with the command that sends it later.
class TRunFeed {
 public:
  explicit TRunFeed(const TRunOptions& o)
      : o_(o), feeder_(o.db.empty() ? std::string() : o.db, o.station.empty() ? DefaultStation() : o.station) {}
  std::function<void(const std::vector<TRecordedValue>&)> Starter() {
    if (o_.db.empty()) return {};
    return [this](const std::vector<TRecordedValue>& values) {
      for (const auto& v : values)
        if (!v.path.empty()) files_.push_back(v.path);
      feeder_.Start(files_);
    };
  }
  int Finish(int rc) {
    if (o_.db.empty()) return rc;
    if (feeder_.Finish(o_.dbWaitS)) {
      std::printf("Sent to the database: %lld samples\n", static_cast<long long>(feeder_.SentSamples()));
      std::fflush(stdout);
      return rc;
    }
    std::cerr << "tarvio: the database did not take every sample: " << feeder_.Error()
              << "\ntarvio: the recordings are kept; send them later with: tarvio msr push --db CONNINFO";
    for (const auto& f : feeder_.Unsent()) std::cerr << " " << f;
    std::cerr << "\n";
    return rc == kExitOk ? kExitFailed : rc;
  }

 private:
  const TRunOptions& o_;
  TDbFeeder feeder_;
  std::vector<std::string> files_;
};

// The recording files a workspace file names (its values' "MSR").
std::set<std::string> NamedRecordings(const std::string& path) {
  pugi::xml_document doc;
  TWorkspaceLoad ignored;
  std::set<std::string> names;
  if (!ReadWorkspaceDocument(path, doc, ignored)) return names;
  for (const auto& m : doc.document_element().child("Measurements").children("Measurement"))
    for (const auto& g : m.children("Graph"))
      for (const auto& v : g.children("Value"))
        if (v.attribute("MSR")) names.insert(v.attribute("MSR").value());
  return names;
}

// Whether a recorder writes a file the workspace does not name yet.
bool HasUnnamedRecordings(const TMsrManager& manager, const std::set<std::string>& named) {
  for (size_t i = 0; i < manager.Count(); ++i)
    for (const auto& meter : manager.Get(i).Meters())
      if (meter->HasProvider() && !meter->FileName().empty() && !named.count(meter->FileName())) return true;
  return false;
}

// The recordings the run started are named in the workspace, so that the
// next run goes on with them. Not when they lie in a folder of the
// command's own (the workspace names files of the data folder), nor over a
// workspace that did not load completely (saving it would drop what could
// not be read).
void LinkBack(TWorkspace& workspace, const TRunOptions& o, bool complete) {
  if (!o.folder.empty()) {
    std::cerr << "tarvio: " << o.file << ": the new recordings lie in " << o.folder
              << ", not in the data folder: the workspace does not name them\n";
    return;
  }
  if (!complete) {
    std::cerr << "tarvio: " << o.file << " did not load completely: the new recordings are not named in it\n";
    return;
  }
  std::string error;
  if (!workspace.Save(o.file, &error))
    std::cerr << "tarvio: the new recordings could not be named in the workspace: " << error << "\n";
}

// run: the workspace's measurements recorded until stopped; a workspace
// without measurements records every session's values: an instrument's
// main value or its --value names, a computed value, a tapping session's
// channels.
int Run(const TRunOptions& o) {
  if (std::string why; !o.db.empty() && !services::CheckConnInfo(o.db, &why)) {
    std::cerr << "tarvio: --db: " << why << "\n";
    return kExitUsage;
  }
  const std::string folder = RecordingFolderOrPrint(o.folder);
  if (folder.empty()) return kExitFailed;
  TSessionManager manager;
  TMsrEnvironment env = TMsrEnvironment::FromSettings();
  env.DataFolder = folder;
  TMsrManager measurements(env, &manager);
  TMeasurementsSection section(measurements);
  TWorkspace workspace(manager, core::App().DataFolder);
  workspace.SetMeasurements(&section);
  bool complete = false;
  if (!LoadOrPrint(manager, workspace, o.file, complete)) return kExitFailed;
  if (!complete) std::cerr << "tarvio: " << o.file << ": recording what could be opened\n";

  if (measurements.Count() > 0) {
    TMeasurementSet set(measurements);
    set.Begin();
    if (set.Live().empty()) {
      std::cerr << "tarvio: " << o.file << ": no measurement records a value that could be opened\n";
      return kExitFailed;
    }
    // --interval holds for this run only: the workspace keeps its own.
    std::vector<std::pair<TValueMeter*, int64_t>> own;
    if (o.intervalGiven)
      for (auto* meter : set.Live()) {
        own.emplace_back(meter, meter->ReadInterval());
        meter->SetReadInterval(o.intervalMs);
      }
    TRunFeed feed(o);
    const int rc = feed.Finish(RecordUntilStopped(manager, set, o.durationS, "workspace " + o.file, feed.Starter()));
    if (HasUnnamedRecordings(measurements, NamedRecordings(workspace.PathOf(o.file)))) {
      for (auto& [meter, interval] : own) meter->SetReadInterval(interval);
      LinkBack(workspace, o, complete);
    }
    return rc;
  }

  const auto options = RecorderOptionsFromSettings();
  std::vector<std::unique_ptr<TRecordingClient>> clients;
  auto add = [&](TValueProvider& provider) {
    auto client = OpenRecordingOrPrint(provider, options, folder, o.intervalMs);
    if (!client) return false;
    clients.push_back(std::move(client));
    return true;
  };
  for (auto* s : AllSessions(manager)) {
    std::vector<TValueProvider*> providers;
    if (s->Kind == TSessionKind::Online && !o.values.empty()) {
      for (const auto& name : o.values) {
        auto* p = s->FindProvider(name);
        if (p && p->Status() != provider::kUnavailable) providers.push_back(p);
        else std::cerr << "tarvio: " << s->Name << " does not offer the value " << name << "\n";
      }
    } else if (s->Kind == TSessionKind::Tapping) {
      for (const auto& p : s->Providers()) providers.push_back(p.get());
    } else if (!s->Providers().empty()) {
      providers.push_back(s->Providers().front().get());
    }
    for (auto* p : providers)
      if (!add(*p)) return kExitFailed;
  }
  if (clients.empty()) {
    std::cerr << "tarvio: " << o.file << ": nothing to record\n";
    return kExitFailed;
  }
  TClientSet set(clients);
  TRunFeed feed(o);
  return feed.Finish(RecordUntilStopped(manager, set, o.durationS, "workspace " + o.file, feed.Starter()));
}

struct TCreateOptions {
  std::string file;
  std::vector<std::string> ports;
  std::vector<std::string> computed;
  uint32_t baud = 9600;
  bool measurement = false;
  int64_t intervalMs = 1000;
};

// create: a workspace of the instruments at the ports and the computed
// values, each instrument connected and identified first.
int Create(const TCreateOptions& o) {
  TSessionManager manager;
  manager.SetConnector(Connect);
  for (const auto& text : o.ports) {
    int rc = kExitOk;
    if (!AddOnlineSessionOrPrint(manager, text, o.baud, rc)) return rc;
  }
  for (const auto& expression : o.computed)
    if (!AddComputedSessionOrPrint(manager, expression)) return kExitUsage;
  TMsrManager measurements(TMsrEnvironment::FromSettings(), &manager);
  TMeasurementsSection section(measurements);
  if (o.measurement) {
    auto& m = measurements.AddMeasurement(TMsrState::New);
    for (auto* session : AllSessions(manager))
      m.AddValue(*session, "1X", false, nullptr).SetReadInterval(o.intervalMs);
  }
  TWorkspace workspace(manager, core::App().DataFolder);
  workspace.SetMeasurements(&section);
  std::string error;
  if (!workspace.Save(o.file, &error)) {
    std::cerr << "tarvio: cannot save the workspace: " << error << "\n";
    return kExitFailed;
  }
  std::printf("%s\n", workspace.PathOf(o.file).c_str());
  return kExitOk;
}

}  // namespace

void RegisterWorkspaceCommands(CLI::App& app, TAction& action) {
  auto* ws = app.add_subcommand("workspace", "Make, show, check and run workspace files (.cfg)");
  ws->require_subcommand(1);
  const std::string fileHelp = "Workspace file (a bare name lies in the data folder; \".cfg\" is added)";

  static std::string showFile;
  auto* show = ws->add_subcommand("show", "Print what a workspace file holds, without opening anything");
  show->add_option("file", showFile, fileHelp)->required();
  show->callback([&action] {
    action = [] {
      TSessionManager none;
      return Show(TWorkspace(none, core::App().DataFolder).PathOf(showFile));
    };
  });

  static std::string checkFile;
  auto* check = ws->add_subcommand("check", "Open a workspace's sessions and report every problem (exit 1 on any)");
  check->add_option("file", checkFile, fileHelp)->required();
  check->callback([&action] { action = [] { return Check(checkFile); }; });

  static TRunOptions run;
  auto* r = ws->add_subcommand("run",
                               "Open a workspace and record its sessions' values until Ctrl+C or SIGTERM "
                               "(headless logging station)");
  r->add_option("file", run.file, fileHelp)->required();
  r->add_option("--value", run.values,
                "Value to record from every instrument (default: its main value); repeatable");
  static CLI::Option* runInterval =
      r->add_option("--interval", run.intervalMs,
                    "Minimum time between two reads of a value, ms (default 1000; over a workspace with "
                    "measurements, every recorded value takes it instead of its own read interval)")
          ->check(CLI::Range(int64_t(0), int64_t(86400000)));
  r->add_option("--duration", run.durationS, "Seconds to record (default: until Ctrl+C or SIGTERM)")
      ->check(CLI::Range(0.0, 1e9));
  r->add_option("--folder", run.folder, "Folder for the recording files (default: the measurement-data folder)");
  r->add_option("--db", run.db,
                "Send the recordings to PostgreSQL as they are written (a libpq connection string or URI); "
                "recording goes on locally whatever the database does");
  r->add_option("--station", run.station, "The name the recordings are sent under (default: the computer's name)");
  r->add_option("--db-wait", run.dbWaitS, "At the end, seconds to keep trying to send what is left (default 15)")
      ->check(CLI::Range(0.0, 86400.0));
  r->callback([&action] {
    run.intervalGiven = runInterval->count() > 0;
    action = [] { return Run(run); };
  });

  static TCreateOptions create;
  auto* c = ws->add_subcommand("create", "Save a workspace of instruments and computed values");
  c->add_option("file", create.file, fileHelp)->required();
  c->add_option("--port", create.ports,
                "Instrument as PORT[:ADDRESS] (a device path or sim:PROFILE); repeat for more instruments");
  c->add_option("--computed", create.computed, "Computed value: an expression over value IDs; repeatable");
  c->add_option("--baud", create.baud, "Line rate in Bd")->check(CLI::Range(300u, 921600u));
  c->add_flag("--measurement", create.measurement,
              "Add a measurement that records the main value of every session (what run records)");
  c->add_option("--interval", create.intervalMs, "Read interval of the measurement's values, ms (default 1000)")
      ->check(CLI::Range(int64_t(0), int64_t(86400000)));
  c->callback([&action] { action = [] { return Create(create); }; });
}

}  // namespace tarvio::app
