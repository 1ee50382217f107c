// tarvio record: one session per instrument, every chosen value recorded
// into a recording file of its own in the measurement-data folder, live
// values on the terminal (plain lines when piped), a clean stop on Ctrl+C or
// SIGTERM that marks the end of each recording and flushes every file.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "link/MeasurementPause.h"
#include "measure/MeasurementThread.h"
#include "measure/Recorder.h"
#include "measure/Session.h"
#include "platform/Folders.h"

namespace tarvio::app {

namespace {

std::atomic<bool> gStop{false};
void OnStop(int) { gStop = true; }

// A value client that records every value it is told of. Its recorder is
// written on the poller of its session only: while values come
// (ValueChanged) and after each of the session's turns (FlushDue).
class TRecordingClient : public measure::TValueClient {
 public:
  TRecordingClient(measure::TValueProvider& provider, const measure::TRecorder::TOptions& options)
      : measure::TValueClient(provider, false, false), recorder_(options) {}
  ~TRecordingClient() override { Detach(); }

  bool Open(const std::string& path) {
    measure::TRecordingHeader header;
    header.OpenTime = measure::NowDays();
    header.SessionName = Provider()->Session().Name;
    header.Identity = Provider()->Session().InstrumentId;
    header.ValueName = Provider()->Name();
    if (!recorder_.Open(path, header)) return false;
    recorder_.RequestStart();
    return true;
  }
  void ValueChanged() override {
    measure::TValueClient::ValueChanged();
    if (!recorder_.Record(GetValue())) failed_ = true;
    ++samples_;
  }
  void FlushDue() {
    if (!recorder_.FlushIfDue()) failed_ = true;
  }
  // The last value goes in with the end mark; the file is flushed and
  // closed. With the measurement thread stopped.
  bool Finish() {
    recorder_.RequestStop();
    Provider()->Read(measure::read::kConnectedOnly | measure::read::kNotifyAll);
    if (recorder_.RunState() == measure::TRunState::StopRequested) {
      // No answer now: the value last known ends the run at this time.
      auto last = GetValue();
      last.Time = measure::NowDays();
      if (!recorder_.Record(last)) failed_ = true;
    }
    Detach();
    const bool ok = recorder_.Flush() && !failed_;
    recorder_.Close();
    return ok;
  }
  const measure::TRecorder& Recorder() const { return recorder_; }
  bool Failed() const { return failed_; }
  uint64_t Samples() const { return samples_; }

 private:
  measure::TRecorder recorder_;
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> samples_{0};
};

// "PORT[:ADDRESS]": the address is the part after the last ':' when it is
// all digits (a device path or "sim:PROFILE" keeps its own colons).
bool SplitPort(const std::string& text, std::string& port, int& address) {
  const size_t colon = text.rfind(':');
  port = text;
  if (colon == std::string::npos || colon + 1 >= text.size()) return true;
  const std::string tail = text.substr(colon + 1);
  if (tail.find_first_not_of("0123456789") != std::string::npos) return true;
  if (tail.size() > 3 || std::stoi(tail) > 99 || (std::stoi(tail) > 31 && std::stoi(tail) != 99)) return false;
  port = text.substr(0, colon);
  address = std::stoi(tail);
  return !port.empty();
}

std::string StateText(uint8_t st) {
  switch (st & ~measure::state::kMarks) {
    case measure::state::kValid: return "";
    case measure::state::kError: return " (error)";
    case measure::state::kNoValue: return " (no value)";
    default: return " (text)";
  }
}

struct TRecordOptions {
  std::vector<std::string> ports;
  std::vector<std::string> values;
  std::vector<std::string> computed;
  uint32_t baud = 9600;
  int64_t intervalMs = 1000;
  double durationS = 0;
  std::string mode;  // "" the settings' storage mode
  std::string folder;
};

int RunRecord(const TRecordOptions& o) {
  using namespace measure;
  TRecorder::TOptions options = RecorderOptionsFromSettings();
  if (!o.mode.empty())
    options.Mode = o.mode == "first"        ? TStorageMode::FirstOnly
                   : o.mode == "first-last" ? TStorageMode::FirstAndLast
                                            : TStorageMode::All;
  std::string folder = o.folder.empty() ? core::App().MeasurementFolder : o.folder;
  if (folder.empty()) folder = platform::ResolveFolders().measurement;
  folder = platform::WithSlash(folder);
  if (!platform::CreateFolders(folder)) {
    std::cerr << "tarvio: cannot create the folder " << folder << "\n";
    return kExitFailed;
  }

  TSessionManager manager;
  std::vector<TSession*> online;
  for (const auto& text : o.ports) {
    std::string port;
    int address = 99;
    if (!SplitPort(text, port, address)) {
      std::cerr << "tarvio: --port " << text << ": the address must be 0 to 31 or 99\n";
      return kExitUsage;
    }
    const std::string path = ResolvePortOrPrint(port);
    if (path.empty()) return kExitFailed;
    TLinkParams params;
    params.port = path;
    params.baudRate = o.baud;
    params.address = static_cast<uint8_t>(address);
    std::string error;
    auto link = ConnectInstrument(params, TSessionKind::Online, error);
    if (!link) {
      std::cerr << "tarvio: " << text << ": " << error << "\n";
      return kExitFailed;
    }
    auto session = std::make_unique<TSession>(manager);
    session->SetKind(TSessionKind::Online);
    session->SetLink(std::move(link));
    session->SetName(text);
    try {
      session->Init("", false);
    } catch (const std::exception& e) {
      std::cerr << "tarvio: " << text << ": " << e.what() << "\n";
      return kExitFailed;
    }
    online.push_back(session.get());
    manager.AddSession(std::move(session));
  }
  std::vector<TSession*> computed;
  for (const auto& expression : o.computed) {
    auto session = std::make_unique<TSession>(manager);
    session->SetKind(TSessionKind::Computed);
    session->SetName(expression);
    session->Expression = expression;
    try {
      session->Init("", false);
    } catch (const std::exception& e) {
      std::cerr << "tarvio: --computed: " << e.what() << "\n";
      return kExitUsage;
    }
    computed.push_back(session.get());
    manager.AddSession(std::move(session));
  }

  // One recording per value of every instrument, and per computed value.
  std::vector<std::unique_ptr<TRecordingClient>> clients;
  auto addClient = [&](TValueProvider& provider) -> bool {
    auto client = std::make_unique<TRecordingClient>(provider, options);
    const std::string path = NewRecordingPath(folder, provider.Session().Name, provider.Name());
    if (!client->Open(path)) {
      std::cerr << "tarvio: " << path << ": " << client->Recorder().Error() << "\n";
      return false;
    }
    client->SetInterval(o.intervalMs);
    clients.push_back(std::move(client));
    return true;
  };
  for (auto* s : online) {
    for (const auto& name : o.values) {
      auto* p = s->FindProvider(name);
      if (!p || p->Status() == provider::kUnavailable) {
        std::cerr << "tarvio: " << s->Name << " does not offer the value " << name << "\n";
        return kExitFailed;
      }
      if (!addClient(*p)) return kExitFailed;
    }
  }
  for (auto* s : computed)
    if (!addClient(*s->Providers().at(0))) return kExitFailed;
  if (clients.empty()) {
    std::cerr << "tarvio: nothing to record: give --value or --computed\n";
    return kExitUsage;
  }

  TMeasureThread thread(manager);
  thread.SetSessionHook([&clients](TSession& session) {
    for (auto& c : clients)
      if (&c->Provider()->Session() == &session) c->FlushDue();
  });
  gStop = false;
  const TInterruptGuard guard(OnStop);
  for (auto& c : clients) c->Attach();
  link::Measurement().Start();

  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  auto lastPlain = start;
  size_t drawnLines = 0;
  bool failed = false;
  while (!gStop) {
    const auto t = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(t - start).count();
    if (o.durationS > 0 && elapsed >= o.durationS) break;
    for (auto& c : clients)
      if (c->Failed()) failed = true;
    if (failed) break;
    if (terminal) {
      if (drawnLines) std::printf("\x1b[%zuA", drawnLines);
      std::printf("\r\x1b[Krecording %.0f s (Ctrl+C stops)\n", elapsed);
      for (auto& c : clients) {
        const auto v = c->GetValue();
        std::printf("\r\x1b[K  %-4s %-24s %-4s %14s%s  %llu samples\n", c->Provider()->Id().c_str(),
                    c->GetSessionName().substr(0, 24).c_str(), c->GetValueName().c_str(), c->GetText().c_str(),
                    StateText(v.State).c_str(), static_cast<unsigned long long>(c->Samples()));
      }
      drawnLines = clients.size() + 1;
      std::fflush(stdout);
    } else if (t - lastPlain >= std::chrono::seconds(1)) {
      lastPlain = t;
      std::printf("%.1f s", elapsed);
      for (auto& c : clients) {
        const auto v = c->GetValue();
        std::printf("  %s=%s%s", c->Provider()->Id().c_str(),
                    std::isnan(v.Value) ? "-" : c->GetText().c_str(), StateText(v.State).c_str());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool stopped = gStop;
  link::Measurement().Stop(false);
  bool ok = !failed;
  std::vector<std::string> paths;
  for (auto& c : clients) paths.push_back(c->Recorder().Path());
  for (auto& c : clients) {
    if (!c->Finish()) {
      std::cerr << "tarvio: " << c->Recorder().Error() << "\n";
      ok = false;
    }
  }
  std::printf("Recording files:\n");
  for (size_t i = 0; i < clients.size(); ++i)
    std::printf("%s\t%s\t%s\t%llu samples\n", paths[i].c_str(), clients[i]->GetSessionName().c_str(),
                clients[i]->GetValueName().c_str(), static_cast<unsigned long long>(clients[i]->Samples()));
  std::fflush(stdout);
  if (!ok) return kExitFailed;
  return stopped ? StoppedExitCode() : kExitOk;
}

}  // namespace

void RegisterRecordCommands(CLI::App& app, TAction& action) {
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
