#include "app/Recording.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "core/AppInfo.h"
#include "link/MeasurementPause.h"
#include "measure/MeasurementThread.h"
#include "platform/Folders.h"

namespace tarvio::app {

namespace {

std::atomic<bool> gStop{false};
void OnStop(int) { gStop = true; }

std::string StateText(uint8_t st) {
  switch (st & ~measure::state::kMarks) {
    case measure::state::kValid: return "";
    case measure::state::kError: return " (error)";
    case measure::state::kNoValue: return " (no value)";
    default: return " (text)";
  }
}

}  // namespace

// "PORT[:ADDRESS]": the address is the part after the last ':' when it is
// all digits (a device path or "sim:PROFILE" keeps its own colons).
bool SplitPortAddress(const std::string& text, std::string& port, int& address) {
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

bool TRecordingClient::Open(const std::string& path) {
  measure::TRecordingHeader header;
  header.OpenTime = measure::NowDays();
  header.SessionName = Provider()->Session().Name;
  header.Identity = Provider()->Session().InstrumentId;
  header.ValueName = Provider()->Name();
  if (!recorder_.Open(path, header)) return false;
  recorder_.RequestStart();
  return true;
}

void TRecordingClient::ValueChanged() {
  measure::TValueClient::ValueChanged();
  if (!recorder_.Record(GetValue())) failed_ = true;
  ++samples_;
}

bool TRecordingClient::Finish() {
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

std::string RecordingFolderOrPrint(const std::string& given) {
  std::string folder = given.empty() ? core::App().MeasurementFolder : given;
  if (folder.empty()) folder = platform::ResolveFolders().measurement;
  folder = platform::WithSlash(folder);
  if (!platform::CreateFolders(folder)) {
    std::cerr << "tarvio: cannot create the folder " << folder << "\n";
    return "";
  }
  return folder;
}

std::unique_ptr<TRecordingClient> OpenRecordingOrPrint(measure::TValueProvider& provider,
                                                       const measure::TRecorder::TOptions& options,
                                                       const std::string& folder, int64_t intervalMs) {
  auto client = std::make_unique<TRecordingClient>(provider, options);
  const std::string path = measure::NewRecordingPath(folder, provider.Session().Name, provider.Name());
  if (!client->Open(path)) {
    std::cerr << "tarvio: " << path << ": " << client->Recorder().Error() << "\n";
    return nullptr;
  }
  client->SetInterval(intervalMs);
  return client;
}

int RecordUntilStopped(measure::TSessionManager& manager, std::vector<std::unique_ptr<TRecordingClient>>& clients,
                       double durationS, const std::string& label) {
  measure::TMeasureThread thread(manager);
  thread.SetSessionHook([&clients](measure::TSession& session) {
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
    if (durationS > 0 && elapsed >= durationS) break;
    for (auto& c : clients)
      if (c->Failed()) failed = true;
    if (failed) break;
    if (terminal) {
      if (drawnLines) std::printf("\x1b[%zuA", drawnLines);
      std::printf("\r\x1b[K%s %.0f s (Ctrl+C stops)\n", label.c_str(), elapsed);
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
        std::printf("  %s=%s%s", c->Provider()->Id().c_str(), std::isnan(v.Value) ? "-" : c->GetText().c_str(),
                    StateText(v.State).c_str());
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

}  // namespace tarvio::app
