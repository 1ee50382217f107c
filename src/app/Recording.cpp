/*
 * Sets up and runs recordings for the command line. The Add...OrPrint helpers build online or
 * computed sessions and hand them to a session manager. RecordingFolderOrPrint and
 * OpenRecordingOrPrint give a value provider a TRecordingClient that writes into a new file, and
 * TClientSet gathers those clients behind TRecordingSet. RecordUntilStopped starts the measurement
 * thread, whose per-session hook flushes due recordings, and redraws a status display until the
 * duration ends, a recording fails or a signal sets gStop. It then stops measuring, finishes every
 * recording and lists the files. Begin must come before the measurement starts, and Finish after
 * it stops.
 */
#include "app/Recording.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/common/Connector.h"
#include "core/AppInfo.h"
#include "link/Address.h"
#include "link/MeasurementPause.h"
#include "measure/MeasurementThread.h"
#include "platform/Folders.h"

namespace tarvio::app {

// The session is initialised before it is added, so an expression that fails never reaches the
// manager. The manager then owns the session, and the returned raw pointer points into it.
measure::TSession* AddComputedSessionOrPrint(measure::TSessionManager& manager, const std::string& expression) {
  using namespace measure;
  auto session = std::make_unique<TSession>(manager);
  session->SetKind(TSessionKind::Computed);
  session->SetName(expression);
  session->Expression = expression;
  try {
    session->Init("", false);
  } catch (const std::exception& e) {
    std::cerr << "tarvio: --computed: " << e.what() << "\n";
    return nullptr;
  }
  TSession* added = session.get();
  manager.AddSession(std::move(session));
  return added;
}

measure::TSession* AddOnlineSessionOrPrint(measure::TSessionManager& manager, const std::string& text,
                                           uint32_t baud, int& rc) {
  using namespace measure;
  std::string port;
  // 99 stays when the text carries no numeric address, as with "COM3" or "sim:PROFILE".
  int address = 99;
  if (!SplitPortAddress(text, port, address)) {
    std::cerr << "tarvio: --port " << text << ": the address must be 0 to 31 or 99\n";
    rc = kExitUsage;
    return nullptr;
  }
  // From here every null return leaves kExitFailed in rc; only a fully added session sets kExitOk.
  rc = kExitFailed;
  TLinkParams params;
  params.port = port;
  params.baudRate = baud;
  params.address = static_cast<uint8_t>(address);
  std::string error;
  auto link = Connect(params, TSessionKind::Online, error);
  if (!link) {
    std::cerr << "tarvio: " << text << ": " << error << "\n";
    return nullptr;
  }
  auto session = std::make_unique<TSession>(manager);
  session->SetKind(TSessionKind::Online);
  session->SetLink(std::move(link));
  // A port given twice is two sessions: the names tell them apart (a
  // measurement finds its session by name).
  std::string name = text;
  // Example: with "COM3" and "COM3 #2" already present, the new session is named "COM3 #3".
  for (int n = 2; manager.FindSessionByName(name); ++n) name = text + " #" + std::to_string(n);
  session->SetName(name);
  try {
    session->Init("", false);
  } catch (const std::exception& e) {
    std::cerr << "tarvio: " << text << ": " << e.what() << "\n";
    return nullptr;
  }
  TSession* added = session.get();
  manager.AddSession(std::move(session));
  rc = kExitOk;
  return added;
}

namespace {

// Atomic because the signal handler sets it while the recording loop reads it.
std::atomic<bool> gStop{false};
void OnStop(int) { gStop = true; }

std::string StateText(uint8_t st) {
  // The mark bits are masked off first, so a marked valid value still shows no suffix. Any state
  // other than valid, error or no value is shown as text.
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
  // Example: "COM3:5" gives port "COM3" and address 5. "/dev/ttyUSB0", "sim:PROFILE" and "COM3:"
  // keep the whole text as the port and leave address unchanged.
  const size_t colon = text.rfind(':');
  port = text;
  if (colon == std::string::npos || colon + 1 >= text.size()) return true;
  const std::string tail = text.substr(colon + 1);
  if (tail.find_first_not_of("0123456789") != std::string::npos) return true;
  // More than three digits is refused before stoi, which keeps the conversion within int range.
  if (tail.size() > 3 || !link::IsValidAddress(std::stoi(tail), false)) return false;
  port = text.substr(0, colon);
  address = std::stoi(tail);
  // Text like ":5" would leave an empty port, so it is refused.
  return !port.empty();
}

bool TRecordingClient::Open(const std::string& path) {
  measure::TRecordingHeader header;
  header.OpenTime = measure::NowDays();
  header.SessionName = Provider()->Session().Name;
  header.Identity = Provider()->Session().InstrumentId;
  header.ValueName = Provider()->Name();
  // RequestStart is reached only after a successful open, so a failed open leaves no run pending.
  if (!recorder_.Open(path, header)) return false;
  recorder_.RequestStart();
  return true;
}

void TRecordingClient::ValueChanged() {
  measure::TValueClient::ValueChanged();
  // The sample is counted even when the write fails. failed_ then stays set and is reported
  // through Failed and Finish.
  if (!recorder_.Record(GetValue())) failed_ = true;
  ++samples_;
}

bool TRecordingClient::Finish() {
  recorder_.RequestStop();
  // If this read brings a value, ValueChanged records it and the recorder leaves StopRequested.
  // Otherwise the branch below writes the end itself.
  Provider()->Read(measure::read::kConnectedOnly | measure::read::kNotifyAll);
  if (recorder_.RunState() == measure::TRunState::StopRequested) {
    // No answer now: the value last known ends the run at this time.
    auto last = GetValue();
    last.Time = measure::NowDays();
    if (!recorder_.Record(last)) failed_ = true;
  }
  // Detaching before the flush stops further ValueChanged calls from writing into a recorder that
  // is about to close.
  Detach();
  // Flush is called before failed_ is checked, so the file is flushed even when an earlier write
  // failed.
  const bool ok = recorder_.Flush() && !failed_;
  recorder_.Close();
  return ok;
}

std::string RecordingFolderOrPrint(const std::string& given) {
  // Order of choice: the folder given, then the application's measurement folder, then the
  // platform's resolved one.
  std::string folder = given.empty() ? core::App().MeasurementFolder : given;
  if (folder.empty()) folder = platform::ResolveFolders().measurement;
  // The trailing slash lets file names be appended directly.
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
  // The interval is set only on a client whose file opened; on a null return the client is
  // destroyed, and its destructor detaches it.
  client->SetInterval(intervalMs);
  return client;
}

void TClientSet::Begin() {
  for (auto& c : clients_) c->Attach();
}

void TClientSet::FlushDue(measure::TSession& session) {
  for (auto& c : clients_)
    if (&c->Provider()->Session() == &session) c->FlushDue();
}

bool TClientSet::Failed() const {
  for (const auto& c : clients_)
    if (c->Failed()) return true;
  return false;
}

std::vector<TRecordedValue> TClientSet::Values() const {
  std::vector<TRecordedValue> out;
  for (const auto& c : clients_) {
    const auto v = c->GetValue();
    // A NaN value shows as empty text. Samples always carries the client's count here, never the
    // -1 "not counted".
    out.push_back({c->Provider()->Id(), c->GetSessionName(), c->GetValueName(),
                   std::isnan(v.Value) ? std::string() : c->GetText(), v.State,
                   static_cast<int64_t>(c->Samples()), c->Recorder().Path()});
  }
  return out;
}

bool TClientSet::Finish() {
  bool ok = true;
  // Every client is finished even after one fails, so every file still gets its end and is closed.
  for (auto& c : clients_) {
    if (!c->Finish()) {
      std::cerr << "tarvio: " << c->Recorder().Error() << "\n";
      ok = false;
    }
  }
  return ok;
}

int RecordUntilStopped(measure::TSessionManager& manager, TRecordingSet& set, double durationS,
                       const std::string& label,
                       const std::function<void(const std::vector<TRecordedValue>&)>& started) {
  measure::TMeasureThread thread(manager);
  // The hook runs on each session's poller after its turn, and it is set before measuring starts.
  thread.SetSessionHook([&set](measure::TSession& session) { set.FlushDue(session); });
  // Reset before the handler is installed, so a stop left over from an earlier run cannot end this
  // one at once.
  gStop = false;
  const TInterruptGuard guard(OnStop);
  set.Begin();
  // The callback gets the values after Begin has attached the clients and before measuring starts.
  if (started) started(set.Values());
  link::Measurement().Start();

  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  auto lastPlain = start;
  size_t drawnLines = 0;
  bool failed = false;
  while (!gStop) {
    const auto t = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(t - start).count();
    // A durationS of 0 or less never ends the run here; only gStop or a failure does.
    if (durationS > 0 && elapsed >= durationS) break;
    if (set.Failed()) {
      failed = true;
      break;
    }
    if (terminal) {
      const auto values = set.Values();
      // Moves the cursor up over the block drawn last time so it is overwritten in place. Example:
      // a label and two values make 3 lines, so the next round moves up 3.
      if (drawnLines) std::printf("\x1b[%zuA", drawnLines);
      std::printf("\r\x1b[K%s %.0f s (Ctrl+C stops)\n", label.c_str(), elapsed);
      for (const auto& v : values) {
        std::printf("\r\x1b[K  %-4s %-24s %-6s %14s%s", v.id.c_str(), v.session.substr(0, 24).c_str(),
                    v.value.c_str(), v.text.c_str(), StateText(v.state).c_str());
        if (v.samples >= 0) std::printf("  %lld samples", static_cast<long long>(v.samples));
        std::printf("\n");
      }
      drawnLines = values.size() + 1;
      std::fflush(stdout);
    } else if (t - lastPlain >= std::chrono::seconds(1)) {
      lastPlain = t;
      std::printf("%.1f s", elapsed);
      for (const auto& v : set.Values())
        std::printf("  %s=%s%s", v.id.c_str(), v.text.empty() ? "-" : v.text.c_str(), StateText(v.state).c_str());
      std::printf("\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Read once here, so a signal that arrives during the shutdown below does not turn a finished
  // run into a stopped one.
  const bool stopped = gStop;
  link::Measurement().Stop(false);
  // A closed recorder forgets its path: the paths are taken before.
  auto listed = set.Values();
  const bool finished = set.Finish();
  const auto after = set.Values();
  // Sample counts are taken after Finish, which may have added the closing value. Pairing by index
  // assumes Values keeps the same order before and after.
  for (size_t i = 0; i < listed.size() && i < after.size(); ++i) listed[i].samples = after[i].samples;
  std::printf("Recording files:\n");
  for (const auto& v : listed) {
    std::printf("%s\t%s\t%s", v.path.c_str(), v.session.c_str(), v.value.c_str());
    if (v.samples >= 0) std::printf("\t%lld samples", static_cast<long long>(v.samples));
    std::printf("\n");
  }
  std::fflush(stdout);
  // A failure outranks a stop, and a stop outranks a normal end.
  if (failed || !finished) return kExitFailed;
  return stopped ? StoppedExitCode() : kExitOk;
}

}  // namespace tarvio::app
