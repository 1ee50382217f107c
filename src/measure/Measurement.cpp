/*
 * Keeps measurements: a TValueMeter ties one value of a session to a recording file, writing each
 * value its provider passes while a run is requested and ending runs with a stop sample. TMsrGraph
 * groups meters under one shared display range. TMeasurement owns its meters and graphs, moves
 * them all between New, Recording, Paused and Stopped, saves itself as XML and exports its
 * recordings as one CSV merged by time. TMsrManager owns the measurements, numbers and names them,
 * loads them from files and workspaces, and imports RTC channels. Every change reaches OnNotify
 * through TMsrManager::Notify, which stays silent while quiet_ is above zero; loads and clears
 * raise it and then send one summary notification.
 */
#include "measure/Measurement.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "core/AppInfo.h"
#include "core/XmlAttr.h"
#include "link/RtcData.h"
#include "measure/Session.h"
#include "measure/Value.h"
#include "platform/Files.h"
#include "platform/Folders.h"

namespace tarvio::measure {

namespace tc = tarvio::core;
using tarvio::core::TAttrReader;

namespace {

// Language texts of measurements.
constexpr std::uint32_t kTextUnnamedMeasurement = 0x4000001;  // "%d"
constexpr std::uint32_t kTextDuplicateMeasurement = 0x4030007;
constexpr std::uint32_t kTextDateLabel = 0x100000E;
constexpr std::uint32_t kTextTimeLabel = 0x100000F;
constexpr std::uint32_t kTextMsLabel = 0x1000010;

constexpr int kMaxIndicatorMode = 7;
constexpr std::uint32_t kOpenLiveFlag = 0x2;

// Yields an empty string when the text is all blanks, tabs or line breaks.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The language texts' one placeholder ("%s" or "%d") filled in.
std::string Format(const std::string& pattern, const std::string& arg) {
  // Fills only the first placeholder, and a "%s" is looked for before a "%d". A pattern with
  // neither gets the argument after a space, so "Measurement %d" with "3" gives "Measurement 3"
  // and "Run" with "3" gives "Run 3".
  size_t at = pattern.find("%s");
  if (at == std::string::npos) at = pattern.find("%d");
  if (at == std::string::npos) return pattern + " " + arg;
  return pattern.substr(0, at) + arg + pattern.substr(at + 2);
}

// Line breaks as CR LF (titles are stored and shown that way).
std::string CrLf(const std::string& s) {
  // Every CR is dropped and every LF is written as CR LF. So "a\r\nb" and "a\nb" both become
  // "a\r\nb", and a lone CR simply disappears.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') continue;
    if (s[i] == '\n') out += "\r\n";
    else out += s[i];
  }
  return out;
}

// std::to_chars with no format writes the shortest text that reads back as the same float, so
// saved ranges keep their exact value. 32 bytes is more than any float needs.
std::string FloatText(float v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

// Keeps only B, I, U and S, always in that order and upper-cased, whichever case they were given
// in (c + 32 is the lower-case letter). "ub" and "Bu" both give "BU", and every other character is
// dropped.
std::string StyleText(const std::string& style) {
  std::string out;
  for (const char c : std::string("BIUS"))
    if (style.find(c) != std::string::npos || style.find(static_cast<char>(c + 32)) != std::string::npos) out += c;
  return out;
}

// A file written in pieces under a temporary name beside the target,
// flushed to the disk and renamed over it at the end (an export can be far
// larger than memory should hold).
class TChunkFile {
 public:
  // The process id in the temporary name keeps two processes that export to the same target from
  // sharing a temporary file. When the open fails, the error is kept, Write returns false, and
  // Commit returns false.
  explicit TChunkFile(const std::string& path)
      : path_(path), temp_(path + ".tmp" + std::to_string(::getpid())) {
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) error_ = std::strerror(errno);
  }
  // A file that was never committed is closed and its temporary file deleted, so the target keeps
  // its old content whenever an export stops early.
  ~TChunkFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temp_.c_str());
    }
  }
  // Partial writes are continued and writes interrupted by a signal are retried. A write that
  // reports zero bytes counts as an I/O error. Only when all bytes are out is the buffer cleared,
  // so the caller can go on filling the same string.
  bool Write(std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (fd_ >= 0 && left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    bytes.clear();
    return fd_ >= 0;
  }
  // fsync runs before the rename, so the target is only ever replaced by content that is already
  // on the disk. Any failure deletes the temporary file and leaves the target untouched. fd_
  // becomes -1 in every case, so the destructor does nothing more and a second Commit returns
  // false.
  bool Commit() {
    if (fd_ < 0) return false;
    const bool ok = ::fsync(fd_) == 0;
    if (!ok) error_ = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    if (ok && std::rename(temp_.c_str(), path_.c_str()) == 0) return true;
    if (ok) error_ = std::strerror(errno);
    ::unlink(temp_.c_str());
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  std::string path_, temp_;
  int fd_ = -1;
  std::string error_;
};

// Rows build up in memory until the buffer holds at least this much (1 MiB); then it is written
// out.
constexpr size_t kExportChunkBytes = size_t(1) << 20;

}  // namespace

namespace msrnote {
// Only these eight codes set the modified flag. kSaved clears it in TMeasurement::Notify, and
// every other code leaves it as it is.
bool Modifies(int code) {
  switch (code) {
    case kGraphAdded: case kGraphRemoved: case kMeterAdded: case kMeterRemoved: case kGraphRenamed:
    case kMeterChanged: case kGraphNotFound: case kTitleChanged: return true;
    default: return false;
  }
}
}  // namespace msrnote

// Three consecutive indices share a base entry, and the index % 3 picks how its 24 bits are
// rotated by whole bytes. For a base 0xAABBCC, remainder 0 keeps it, 1 gives 0xBBCCAA and 2 gives
// 0xCCAABB. Indices repeat every 24, so 25 gives the same color as 1.
std::int32_t ColorOfIndex(int index) {
  static constexpr std::uint32_t kBase[8] = {0x0000FF, 0x00FFFF, 0xFF9F9F, 0x00009F,
                                             0x009FFF, 0x00FF9F, 0x009F9F, 0xFFFF9F};
  // A negative index is treated as 0.
  if (index < 0) index = 0;
  std::uint32_t c = kBase[(index % 24) / 3];
  if (index % 3 == 1) c = ((c & 0xFFFF) << 8) | (c >> 16);
  else if (index % 3 == 2) c = (c >> 8) | ((c & 0xFF) << 16);
  return static_cast<std::int32_t>(c);
}

TMsrEnvironment TMsrEnvironment::FromSettings() {
  TMsrEnvironment env;
  const auto& app = tc::App();
  std::string folder = app.MeasurementFolder;
  if (folder.empty()) folder = tarvio::platform::ResolveFolders().measurement;
  // WithSlash gives the folder a trailing slash, which FilePath relies on when it joins the folder
  // and a file name directly.
  env.DataFolder = tarvio::platform::WithSlash(folder);
  env.SampleIntervalMs = app.ValueSampleInterval;
  env.OpenLive = (app.MeasurementFlags & kOpenLiveFlag) != 0;
  env.RecorderOptions = RecorderOptionsFromSettings();
  return env;
}

// Returns the bare file stem inside the data folder, or nullopt with a reason. Given "/data/x.msr"
// and the folder "/data", the result is "x". A given ".msr" suffix is dropped here and added back
// by FilePath.
std::optional<std::string> SafeRecordingName(const std::string& given, const std::string& dataFolder,
                                             std::string& error) {
  std::string name = Trim(given);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msr") == 0) name.resize(name.size() - 4);
  if (!name.empty() && name[0] == '/') {
    // An absolute path is taken only inside the data folder, and only as a
    // file directly in it.
    const std::string folder = tarvio::platform::WithSlash(dataFolder);
    // The folder here always ends in a slash, so "/data2/x" does not pass as lying inside
    // "/data/".
    if (name.compare(0, folder.size(), folder) != 0) {
      error = "the recording file \"" + given + "\" lies outside the data folder; refused";
      return std::nullopt;
    }
    // What remains after the folder must still be a single name; the check below refuses "sub/x".
    name = name.substr(folder.size());
  }
  if (name.empty()) {
    error = "the recording file name is empty";
    return std::nullopt;
  }
  // Separators, the dot names, embedded NUL and colons would each let the name reach outside the
  // data folder or be read differently, so all of them are refused.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == ".." || name.find('\0') != std::string::npos || name.find(':') != std::string::npos) {
    error = "the recording file \"" + given + "\" is not a name in the data folder; refused";
    return std::nullopt;
  }
  return name;
}

// The recorder

// The value client of a live recorder: every value its provider passes is
// recorded on the poller of the session.
class TValueMeter::TClient : public TValueClient {
 public:
  // Each value the provider passes goes to the meter first and only then to the base class
  // handling.
  TClient(TValueProvider& provider, TValueMeter& meter) : TValueClient(provider, false, false), meter_(meter) {}
  // Detaching in the destructor keeps the provider from calling back into a client that is being
  // destroyed.
  ~TClient() override { Detach(); }
  void ValueChanged() override {
    meter_.ValueChanged(GetValue());
    TValueClient::ValueChanged();
  }

 private:
  TValueMeter& meter_;
};

// Only live states (anything but Offline and Rtc) with a session ask it for a provider of the
// value. When that gives none, the meter is set to Detached and has no client, so Start, Attach
// and the read interval do nothing for it.
TValueMeter::TValueMeter(TSession* session, TMeterState state, const std::string& valueName,
                         const TMsrEnvironment& env)
    : env_(env), session_(session), valueName_(valueName), state_(state), recorder_(env.RecorderOptions) {
  if (session) sessionName_ = session->Name;
  const bool live = state != TMeterState::Offline && state != TMeterState::Rtc;
  if (live && session) {
    TValueProvider* provider = session->AddValueProvider(valueName, "", true);
    if (provider) client_ = std::make_unique<TClient>(*provider, *this);
  }
  if (live && !client_) state_ = TMeterState::Detached;
}

// Built from a session name only: the meter gets no session and no client, and keeps whatever
// state it is given.
TValueMeter::TValueMeter(const std::string& sessionName, TMeterState state, const std::string& valueName,
                         const TMsrEnvironment& env)
    : env_(env), sessionName_(sessionName), valueName_(valueName), state_(state), recorder_(env.RecorderOptions) {}

// Detach first ends a running recording with its stop sample; the recorder is closed only after
// that.
TValueMeter::~TValueMeter() {
  Detach();
  recorder_.Close();
}

TValueProvider* TValueMeter::Provider() const { return client_ ? client_->Provider() : nullptr; }

// Empty while no file has been chosen; otherwise the data folder, the stem and ".msr".
std::string TValueMeter::FilePath() const { return fileName_.empty() ? "" : env_.DataFolder + fileName_ + ".msr"; }

// The session fields are filled only for a meter tied to a session or a session name. The
// instrument identity comes only from a live session.
TRecordingHeader TValueMeter::Header() const {
  TRecordingHeader h;
  h.OpenTime = NowDays();
  if (session_ || !sessionName_.empty()) {
    h.SessionName = sessionName_;
    h.Identity = session_ ? session_->InstrumentId : "";
    h.ValueName = valueName_;
  }
  return h;
}

bool TValueMeter::OpenFile() {
  error_.clear();
  // Off-line recordings, and every recording of a workspace that is only
  // checked, are read: nothing is created or written.
  const bool readOnly = state_ == TMeterState::Offline || env_.ReadOnly;
  if (!readOnly && !tarvio::platform::CreateFolders(env_.DataFolder)) {
    error_ = env_.DataFolder + ": the data folder cannot be created";
    return false;
  }
  // Only a writable meter may make up a new file. NewRecordingPath picks the full path, but only
  // its stem is kept, and FilePath rebuilds the path from that stem.
  if (fileName_.empty()) {
    if (readOnly) return false;
    const bool withSession = session_ || !sessionName_.empty();
    const std::string path = NewRecordingPath(env_.DataFolder, sessionName_, valueName_, withSession);
    fileName_ = std::filesystem::path(path).stem().string();
  }
  const std::string path = FilePath();
  if (readOnly) {
    std::error_code ec;
    // symlink_status counts a dangling link as present, so such a name goes on to OpenReadOnly and
    // fails there. When the status cannot be read, ec takes the error and the file counts as
    // missing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      // A checked workspace names its missing recordings itself.
      if (env_.ReadOnly && state_ != TMeterState::Offline) return true;
      error_ = path + ": the recording file is missing";
      return false;
    }
    if (!recorder_.OpenReadOnly(path)) {
      error_ = recorder_.Error();
      return false;
    }
    return true;
  }
  if (!recorder_.Open(path, Header())) {
    error_ = recorder_.Error();
    return false;
  }
  return true;
}

// The run in the open file ends: the stop mark on the value read now, or on
// the value last known when the instrument does not answer; then flushed.
void TValueMeter::EndRun() {
  // The order matters. The state becomes StopRequested before the read, so ValueChanged still
  // passes the answer to the recorder. If the recorder is still waiting for its stop sample
  // afterwards, the last known value, stamped with the time now, carries the stop mark. Callers
  // reach this only for meters that have a client.
  const bool started = state_ == TMeterState::Recording;
  state_ = TMeterState::StopRequested;
  recorder_.RequestStop();
  client_->Provider()->Read(read::kConnectedOnly | read::kNotifyAll);
  if (started && recorder_.RunState() == TRunState::StopRequested) {
    TValueRecord last = client_->GetValue();
    last.Time = NowDays();
    recorder_.Record(last);
  }
  recorder_.RequestStop();
  if (!recorder_.Flush()) failed_ = true;
}

// A running file is first closed with its end mark. If the new file cannot be opened, the meter
// stays attached and does not record. If it opens, a new run is requested in it.
bool TValueMeter::SetFileName(const std::string& name) {
  const bool running = client_ && (state_ == TMeterState::Recording || state_ == TMeterState::StartRequested);
  // The running file is closed with its end mark, as a stop would.
  if (running) EndRun();
  recorder_.Close();
  // The name is trimmed but not checked here; LoadMeasurement passes it through SafeRecordingName
  // first.
  fileName_ = Trim(name);
  if (!OpenFile()) {
    if (running) state_ = TMeterState::Attached;
    return false;
  }
  if (running) {
    state_ = TMeterState::StartRequested;
    recorder_.RequestStart();
  }
  return true;
}

// Every value is counted, even when nothing is being recorded; the counter is relaxed because
// nothing else is ordered by it. The recorder's run state then drives the meter: Recording once
// the run has begun, and back to Attached once the stop mark is written.
void TValueMeter::ValueChanged(const TValueRecord& sample) {
  valuesReceived_.fetch_add(1, std::memory_order_relaxed);
  if (state_ != TMeterState::Recording && state_ != TMeterState::StartRequested &&
      state_ != TMeterState::StopRequested)
    return;
  if (!recorder_.Record(sample)) failed_ = true;
  switch (recorder_.RunState()) {
    case TRunState::Recording: state_ = TMeterState::Recording; break;
    case TRunState::Stopped: state_ = TMeterState::Attached; break;
    default: break;
  }
}

// Works only from Detached and only for a meter with a client.
void TValueMeter::Attach() {
  if (!client_ || state_ != TMeterState::Detached) return;
  state_ = TMeterState::Attached;
  client_->Attach();
}

// Without ContinueFiles each start opens a new recording file; after a pause the open file is
// extended. If no file can be opened, the start does nothing and the state stays as it was.
void TValueMeter::Start() {
  if (!client_ || (state_ != TMeterState::Detached && state_ != TMeterState::Attached)) return;
  if (!ContinueFiles) {
    recorder_.Close();
    fileName_.clear();
  }
  if (!recorder_.IsOpen() && !OpenFile()) return;  // without file the start does nothing
  state_ = TMeterState::StartRequested;
  recorder_.RequestStart();
  // A first attach reads at once; a client that stayed attached (after a
  // pause) asks for the run's first value itself.
  const bool attached = client_->AttachState() != 0;
  client_->Attach();
  if (attached) client_->Provider()->Read(read::kConnectedOnly | read::kNotifyAll);
}

// Stop has three uses. A meter with no client drops to Detached unless it is Offline or Rtc. A
// Detached meter is attached again instead of being stopped. Only a starting or recording meter
// ends its run.
void TValueMeter::Stop() {
  if (!client_) {
    if (state_ != TMeterState::Offline && state_ != TMeterState::Rtc) state_ = TMeterState::Detached;
    return;
  }
  if (state_ == TMeterState::Detached) {
    Attach();
    return;
  }
  if (state_ != TMeterState::Recording && state_ != TMeterState::StartRequested) return;
  EndRun();
  state_ = TMeterState::Attached;
}

// A running recording is ended with its stop mark before the client stops receiving values.
void TValueMeter::Detach() {
  if (state_ == TMeterState::Recording || state_ == TMeterState::StartRequested) Stop();
  if (client_) {
    client_->Detach();
    state_ = TMeterState::Detached;
  }
}

// The meter becomes an off-line view of its recording. Its client and session pointer are dropped,
// and the recorder is flushed but left open.
void TValueMeter::DropSession() {
  Detach();
  recorder_.Flush();
  client_.reset();
  session_ = nullptr;
  state_ = TMeterState::Offline;
}

// A recorder that cannot be written counts as success. A failed flush also sets failed_.
bool TValueMeter::FlushIfDue() {
  if (!recorder_.IsWritable()) return true;
  if (recorder_.FlushIfDue()) return true;
  failed_ = true;
  return false;
}

// A fresh path is proposed on every call. fileName_ then follows whichever file the recorder
// actually used, which may be its current one when continuing. A display range found in the import
// replaces the meter's range.
bool TValueMeter::ImportSamples(const std::vector<TValueRecord>& samples, bool continuing, std::uint32_t options) {
  error_.clear();
  if (!tarvio::platform::CreateFolders(env_.DataFolder)) {
    error_ = env_.DataFolder + ": the data folder cannot be created";
    return false;
  }
  const bool withSession = session_ || !sessionName_.empty();
  const std::string newPath = NewRecordingPath(env_.DataFolder, sessionName_, valueName_, withSession);
  std::optional<TDisplayRange> range;
  if (!recorder_.ImportSamples(samples, continuing, options, newPath, Header(), &range)) {
    error_ = recorder_.Error();
    return false;
  }
  fileName_ = std::filesystem::path(recorder_.Path()).stem().string();
  if (range) {
    MinValue = range->Min;
    MaxValue = range->Max;
  }
  return true;
}

// An explicit Caption wins. Otherwise the text is "session / value", with " (Off-line)" added for
// off-line meters. For example, "S1" and "V" give "S1 / V" or "S1 / V (Off-line)", and a meter
// with neither gives "Off-line".
std::string TValueMeter::DisplayCaption() const {
  if (!Caption.empty()) return Caption;
  const TProviderKind kind = client_ ? client_->Provider()->Kind() : TProviderKind::Instrument;
  const std::string value = valueName_.empty() ? "" : ValueCaption(kind, valueName_);
  std::string text = sessionName_;
  if (!value.empty()) text += (text.empty() ? "" : " / ") + value;
  if (state_ == TMeterState::Offline) return text.empty() ? "Off-line" : text + " (Off-line)";
  return text;
}

// -1 when there is no client to read from.
std::int64_t TValueMeter::ReadInterval() const { return client_ ? client_->GetInterval() : -1; }

void TValueMeter::SetReadInterval(std::int64_t ms) {
  // Negative intervals are ignored, as are meters without a client.
  if (client_ && ms >= 0) client_->SetInterval(ms);
}

// Graphs

void TMsrGraph::AddMeter(TValueMeter& meter) {
  // A meter already in the graph is not added twice. With AutoRange the first meter sets the range
  // and each later one can only widen it.
  if (std::find(meters_.begin(), meters_.end(), &meter) != meters_.end()) return;
  if (AutoRange) {
    if (meters_.empty()) {
      RangeMin = meter.MinValue;
      RangeMax = meter.MaxValue;
    } else {
      RangeMin = std::min(RangeMin, meter.MinValue);
      RangeMax = std::max(RangeMax, meter.MaxValue);
    }
  }
  meters_.push_back(&meter);
}

void TMsrGraph::RemoveMeter(const TValueMeter& meter) {
  // The range is not narrowed here; UpdateRange does that.
  meters_.erase(std::remove(meters_.begin(), meters_.end(), &meter), meters_.end());
}

// Rebuilt from the meters alone, so unlike AddMeter it can also shrink the range. Nothing changes
// without AutoRange or with no meters.
void TMsrGraph::UpdateRange() {
  if (!AutoRange || meters_.empty()) return;
  RangeMin = meters_.front()->MinValue;
  RangeMax = meters_.front()->MaxValue;
  for (const TValueMeter* m : meters_) {
    RangeMin = std::min(RangeMin, m->MinValue);
    RangeMax = std::max(RangeMax, m->MaxValue);
  }
}

// Only the low 24 bits are compared, and white is always refused. A meter with no color of its own
// is judged by the color of its index. One with neither counts as -1 and is skipped by the c >= 0
// test, so it never blocks a color.
TColorRefusal CheckMeterColor(const TMsrGraph& graph, const TValueMeter& meter, std::int32_t color) {
  color &= 0xFFFFFF;
  if (color == 0xFFFFFF) return TColorRefusal::White;
  for (const TValueMeter* m : graph.Meters()) {
    if (m == &meter) continue;
    std::int32_t c = m->Color;
    if (c == kColorNotAssigned) c = m->ColorIndex >= 0 ? ColorOfIndex(m->ColorIndex) : -1;
    if ((c & 0xFFFFFF) == color && c >= 0) return TColorRefusal::UsedInGraph;
  }
  return TColorRefusal::None;
}

// The measurement

TMeasurement::TMeasurement(TMsrManager& manager, int number, TMsrState state)
    : manager_(manager), number_(number), internalName_(manager.NewInternalName()), state_(state) {}

TMeasurement::~TMeasurement() {
  // Every meter is detached, which ends running recordings, before the meters themselves are
  // destroyed.
  for (auto& m : meters_) m->Detach();
  manager_.Notify(msrnote::kDestroyed, number_);
}

std::string TMeasurement::DisplayName() const {
  if (!name_.empty()) return name_;
  // Unnamed measurements show their number in the language text, for example "Measurement 3".
  return Format(tc::App().TextOr(kTextUnnamedMeasurement, "Measurement %d"), std::to_string(number_));
}

void TMeasurement::Notify(int code) {
  if (code == msrnote::kSaved) modified_ = false;
  else if (msrnote::Modifies(code)) modified_ = true;
  // The manager is told in every case; whether anyone hears it depends on its quiet_ count.
  manager_.Notify(code, number_);
}

void TMeasurement::SetName(const std::string& name) {
  // Giving the same name again sends no notification.
  if (name == name_) return;
  name_ = name;
  Notify(msrnote::kRenamed);
}

void TMeasurement::SetTitle(const std::string& title, const TFontInfo& font) {
  // The title is kept with CR LF breaks and the style is reduced to the letters BIUS.
  title_ = CrLf(title);
  titleFont_ = font;
  titleFont_.Style = StyleText(font.Style);
  Notify(msrnote::kTitleChanged);
}

TMsrGraph& TMeasurement::AddGraph() {
  // Graphs are held through unique_ptr, so the returned reference stays valid while other graphs
  // are added or removed.
  graphs_.push_back(std::make_unique<TMsrGraph>(*this));
  Notify(msrnote::kGraphAdded);
  return *graphs_.back();
}

bool TMeasurement::RemoveGraph(TMsrGraph& graph) {
  const auto it = std::find_if(graphs_.begin(), graphs_.end(), [&](const auto& g) { return g.get() == &graph; });
  if (it == graphs_.end()) {
    Notify(msrnote::kGraphNotFound);
    return false;
  }
  // Every meter shown in the graph is removed from the measurement and destroyed, and only then is
  // the graph itself erased.
  const std::vector<TValueMeter*> gone = graph.Meters();
  for (TValueMeter* m : gone)
    meters_.erase(std::remove_if(meters_.begin(), meters_.end(), [&](const auto& p) { return p.get() == m; }),
                  meters_.end());
  graphs_.erase(it);
  Notify(msrnote::kGraphRemoved);
  return true;
}

TValueMeter* TMeasurement::FindMeter(const std::string& sessionName, const std::string& valueName) const {
  // Matches by session name and value name, so off-line meters are found too. The first match is
  // returned.
  for (const auto& m : meters_)
    if (m->SessionName() == sessionName && m->ValueName() == valueName) return m.get();
  return nullptr;
}

TValueMeter& TMeasurement::AddValue(TSession& session, const std::string& valueName, bool forceNew,
                                    TMsrGraph* graph) {
  // An existing meter of the same session and value is reused unless forceNew is set without a
  // graph. When a graph is given, only that graph is searched, even if forceNew is set.
  if (!forceNew || graph) {
    if (graph) {
      for (TValueMeter* m : graph->Meters())
        if (m->Session() == &session && m->ValueName() == valueName) return *m;
    } else {
      for (const auto& m : meters_)
        if (m->Session() == &session && m->ValueName() == valueName) return *m;
    }
  }
  auto meter = std::make_unique<TValueMeter>(&session, TMeterState::Detached, valueName, manager_.Environment());
  // A new meter waits for its first samples to set its display range.
  meter->RangeFromData = true;
  return AddMeter(std::move(meter), graph);
}

TValueMeter& TMeasurement::AddMeter(std::unique_ptr<TValueMeter> meter, TMsrGraph* graph) {
  meters_.push_back(std::move(meter));
  TValueMeter& m = *meters_.back();
  AddMeter(m, graph);
  return m;
}

// A meter not yet shown goes into the given graph, or into a new one when none is given; a meter
// already shown stays where it is. It then takes on the measurement's state: Recording starts it,
// Stopped attaches it, New and Paused leave it as it is.
void TMeasurement::AddMeter(TValueMeter& meter, TMsrGraph* graph) {
  bool inGraph = false;
  for (const auto& g : graphs_)
    for (TValueMeter* m : g->Meters()) inGraph = inGraph || m == &meter;
  // A recorder already shown in a graph stays where it is.
  if (!inGraph) {
    if (!graph) graph = &AddGraph();
    graph->AddMeter(meter);
  }
  if (meter.Color == kColorNotAssigned) AssignColor(meter);
  if (state_ == TMsrState::Recording) meter.Start();
  else if (state_ == TMsrState::Stopped) meter.Attach();
  Notify(msrnote::kMeterAdded);
}

void TMeasurement::RemoveMeter(TValueMeter& meter) {
  for (auto& g : graphs_) g->RemoveMeter(meter);
  meter.Detach();
  meters_.erase(std::remove_if(meters_.begin(), meters_.end(), [&](const auto& p) { return p.get() == &meter; }),
                meters_.end());
  Notify(msrnote::kMeterRemoved);
}

void TMeasurement::AssignColor(TValueMeter& meter) {
  // Starts at nextColorIndex_ and takes the first index no other meter uses. With next at 3 and
  // meters holding 3 and 4, the meter gets 5.
  int i = nextColorIndex_;
  auto used = [&](int index) {
    for (const auto& m : meters_)
      if (m.get() != &meter && m->ColorIndex == index) return true;
    return false;
  };
  while (used(i)) ++i;
  SetMeterColorIndex(meter, i);
}

void TMeasurement::SetMeterColorIndex(TValueMeter& meter, int index) {
  // Nothing changes when the index is the same and a color is already set. nextColorIndex_ only
  // grows, so AssignColor never starts below an index already handed out.
  if (meter.ColorIndex == index && meter.Color != kColorNotAssigned) return;
  meter.ColorIndex = index;
  meter.Color = ColorOfIndex(index);
  nextColorIndex_ = std::max(nextColorIndex_, index + 1);
}

void TMeasurement::SetMeterProperties(TValueMeter& meter, const std::string& caption, std::int32_t displayFlags,
                                      int decCount, float min, float max, std::int32_t color) {
  const std::string trimmed = Trim(caption);
  // Caption is cleared first so that DisplayCaption gives the default text. A caption equal to
  // that default is not stored, and the meter then keeps following its default caption.
  meter.Caption.clear();
  if (trimmed != meter.DisplayCaption()) meter.Caption = trimmed;
  // Only the two decimal flags are kept.
  meter.DisplayFlags = displayFlags & (kShowDecimalsInLegend | kShowDecimalsInIndicators);
  meter.DecCount = static_cast<std::uint8_t>(std::clamp(decCount, 0, 15));
  // The range is taken only when both ends are finite and differ, and in either order, so 10 and 2
  // give 2..10. Once set, it is no longer fitted to data.
  if (std::isfinite(min) && std::isfinite(max) && min != max) {
    meter.MinValue = std::min(min, max);
    meter.MaxValue = std::max(min, max);
    meter.RangeFromData = false;
  }
  // An explicit color detaches the meter from the indexed colors (ColorIndex -1).
  if (color != meter.Color) {
    meter.Color = color & 0xFFFFFF;
    meter.ColorIndex = -1;
  }
  for (auto& g : graphs_) g->UpdateRange();
  Notify(msrnote::kMeterChanged);
}

// Works once, while the range still waits for data. With lo 10 and hi 20 the margin is 1, giving
// 9..21. A constant 50 gets 5, giving 45..55. A constant 0 gets the floor of 1, giving -1..1.
bool TMeasurement::FitMeterRange(TValueMeter& meter, float lo, float hi) {
  if (!meter.RangeFromData || !std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return false;
  // A tenth of the span, or of the value for a constant, on either side.
  float margin = (hi - lo) / 10;
  if (!(margin > 0)) margin = std::max(std::abs(hi) / 10, 1.0f);
  meter.MinValue = lo - margin;
  meter.MaxValue = hi + margin;
  meter.RangeFromData = false;
  for (auto& g : graphs_) g->UpdateRange();
  Notify(msrnote::kMeterChanged);
  return true;
}

bool TMeasurement::Start() {
  // A measurement can start from New, Stopped or Paused.
  if (state_ != TMsrState::New && state_ != TMsrState::Stopped && state_ != TMsrState::Paused) return false;
  state_ = TMsrState::Recording;
  for (auto& m : meters_) m->Start();
  Notify(msrnote::kRecordingState);
  return true;
}

// Meters are stopped, but ContinueFiles is set, so the next Start extends the same files. A
// stopped measurement can also be paused.
bool TMeasurement::Pause() {
  if (state_ != TMsrState::Stopped && state_ != TMsrState::Recording) return false;
  if (state_ == TMsrState::Recording)
    for (auto& m : meters_) m->Stop();
  state_ = TMsrState::Paused;
  continueFiles_ = true;
  for (auto& m : meters_) m->ContinueFiles = true;
  Notify(msrnote::kRecordingState);
  return true;
}

// Clearing ContinueFiles makes the next Start of each meter open a new recording file.
bool TMeasurement::Stop() {
  if (state_ != TMsrState::Paused && state_ != TMsrState::Recording) return false;
  if (state_ == TMsrState::Recording)
    for (auto& m : meters_) m->Stop();
  state_ = TMsrState::Stopped;
  continueFiles_ = false;
  for (auto& m : meters_) m->ContinueFiles = false;
  Notify(msrnote::kRecordingState);
  return true;
}

// Meters are written under the graphs that show them, so a meter in no graph is not saved.
void TMeasurement::Save(pugi::xml_node parent) const {
  auto e = parent.append_child("Measurement");
  e.append_attribute("Name") = name_.c_str();
  e.append_attribute("InternalName") = internalName_.c_str();
  e.append_attribute("Title") = CrLf(title_).c_str();
  auto font = e.append_child("TitleFont");
  font.append_attribute("Name") = titleFont_.Name.c_str();
  font.append_attribute("Size") = titleFont_.Size;
  font.append_attribute("Color") = titleFont_.Color;
  font.append_attribute("Style") = StyleText(titleFont_.Style).c_str();
  for (const auto& g : graphs_) {
    auto ge = e.append_child("Graph");
    ge.append_attribute("Name") = g->Name.c_str();
    ge.append_attribute("ActualHeight") = g->ActualHeight;
    for (const TValueMeter* m : g->Meters()) {
      auto v = ge.append_child("Value");
      v.append_attribute("Name") = m->Caption.c_str();
      // The link to the recording is kept for unnamed measurements too: a
      // workspace that dropped it would lose the recording on its next load.
      if (!m->FileName().empty()) v.append_attribute("MSR") = m->FileName().c_str();
      if (!m->SessionName().empty()) v.append_attribute("Session") = m->SessionName().c_str();
      if (!m->ValueName().empty()) v.append_attribute("ValueID") = m->ValueName().c_str();
      // The interval is saved as -1 for meters without a client, and loading skips negative
      // values.
      v.append_attribute("ReadInterval") = static_cast<long long>(m->ReadInterval());
      // A range still waiting for the first samples is not written: read
      // back without it, the recorder waits for them again.
      if (!m->RangeFromData) {
        v.append_attribute("MinValue") = FloatText(m->MinValue).c_str();
        v.append_attribute("MaxValue") = FloatText(m->MaxValue).c_str();
      }
      v.append_attribute("DisplayedDecCount") = m->DecCount;
      v.append_attribute("DisplayedLimits") = m->Limits;
      v.append_attribute("DisplayFlags") = m->DisplayFlags;
      v.append_attribute("ColorIndex") = m->ColorIndex;
      v.append_attribute("Color") = m->Color;
      v.append_attribute("IndicatorMode") = m->IndicatorMode;
    }
  }
}

// For example, "run" becomes the msf folder plus "run.msf", while "a.b" becomes "a.b.msf" with
// stem "a.b". The stem becomes the measurement's name.
bool TMeasurement::SaveFile(const std::string& name, std::string& error) {
  // A bare name goes into the msf folder; a path is written where it says.
  std::string path = Trim(name);
  if (!path.empty() && path.find('/') == std::string::npos)
    path = manager_.Environment().MsfFolder() + path;
  if (std::filesystem::path(path).extension() != ".msf") path += ".msf";
  const std::string clean = std::filesystem::path(path).stem().string();
  if (clean.empty() || clean == "." || clean == "..") {
    error = "\"" + name + "\" is not a measurement file name";
    return false;
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty() && !tarvio::platform::CreateFolders(folder)) {
    error = folder + ": the folder cannot be created";
    return false;
  }
  const std::string old = name_;
  // The new name is set before Save so that the written Name attribute matches the file. It is put
  // back when the write fails.
  name_ = clean;
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  Save(doc);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  if (!tarvio::platform::WriteFileAtomic(path, out.str(), &error)) {
    name_ = old;
    error = path + ": " + error;
    return false;
  }
  // kRenamed is sent only when the name actually changed; kSaved then clears the modified flag.
  if (old != clean) Notify(msrnote::kRenamed);
  Notify(msrnote::kSaved);
  return true;
}

// A time of 0 means none. The result is the earliest first sample and the latest last sample over
// all open recordings, or {0, 0} when there are none.
std::pair<double, double> TMeasurement::TimeRange() {
  double first = 0, last = 0;
  for (auto& m : meters_) {
    if (!m->Recorder().IsOpen()) continue;
    const TValueRecord a = m->Recorder().First();
    const TValueRecord b = m->Recorder().Reader().LastSample();
    if (a.Time != 0 && (first == 0 || a.Time < first)) first = a.Time;
    if (b.Time != 0 && b.Time > last) last = b.Time;
  }
  return {first, last};
}

TExportResult TMeasurement::ExportCsv(const std::string& csvPath, const TCsvOptions& o) {
  // Captions and paths are taken first; Run then reads the files through its own readers and
  // touches no meter.
  return PrepareCsvExport().Run(csvPath, o);
}

TMeasurement::TCsvExport TMeasurement::PrepareCsvExport() const {
  TCsvExport e;
  for (const auto& m : meters_) {
    e.Captions.push_back(m->DisplayCaption());
    e.Paths.push_back(m->Recorder().IsOpen() ? m->Recorder().Path() : std::string());
  }
  return e;
}

TExportResult TMeasurement::TCsvExport::Run(const std::string& csvPath, const TCsvOptions& o) const {
  TExportResult result;
  TChunkFile file(csvPath);
  std::string out;
  auto field = [&](const std::string& s, bool first) { AppendCsvField(out, s, o, first); };
  AppendCsvTimeLabels(out, o);
  for (const std::string& caption : Captions) field(caption, false);
  out += "\r\n";
  // Each recording's next sample; the row takes the earliest time.
  std::vector<std::unique_ptr<TRecordingReader>> readers;
  std::vector<TValueRecord> next(Paths.size());
  for (size_t i = 0; i < Paths.size(); ++i) {
    readers.push_back(std::make_unique<TRecordingReader>());
    if (Paths[i].empty() || !readers[i]->Open(Paths[i])) continue;
    next[i] = readers[i]->First();
  }
  // Each pass takes the smallest non-zero next time. Samples outside From..To are still consumed
  // so every reader moves on, but they give no row. A From or To of 0 means that end is open.
  for (;;) {
    double t = 0;
    for (const auto& s : next)
      if (s.Time != 0 && (t == 0 || s.Time < t)) t = s.Time;
    if (t == 0) break;
    const bool take = (o.From == 0 || t >= o.From) && (o.To == 0 || t <= o.To);
    std::string row;
    if (take) {
      const TDayTime d = SplitDayCount(t);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
      field(buf, true);
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", d.Hour, d.Minute, d.Second);
      field(buf, false);
      std::snprintf(buf, sizeof buf, "%03d", d.Millisecond);
      field(buf, false);
    }
    for (size_t i = 0; i < Paths.size(); ++i) {
      std::string cell;
      // Only the recordings whose next sample is exactly at t give a value and move on; the others
      // leave their cell empty. With A at 1.0 and B at 1.5, row 1.0 has only A and row 1.5 only B.
      if (next[i].Time == t) {
        if (IsValidValue(next[i].Value)) {
          char v[40];
          const int n = FormatSignificant(next[i].Value, 7, v);
          cell.assign(v, static_cast<size_t>(n));
          // Only the decimal point is replaced, because FormatSignificant writes no thousands
          // separators into the digits.
          if (o.LocaleDecimal) std::replace(cell.begin(), cell.end(), '.', o.DecimalSeparator);
        } else {
          cell = "???";
        }
        next[i] = readers[i]->Next();
      }
      if (take) {
        if (cell.empty()) out += o.Separator;  // an empty field is never quoted
        else field(cell, false);
      }
    }
    if (take) {
      out += "\r\n";
      ++result.Rows;
      // When the write fails, returning destroys the TChunkFile, which deletes the partial
      // temporary file.
      if (out.size() >= kExportChunkBytes && !file.Write(out)) {
        result.Error = csvPath + ": cannot write the export: " + file.Error();
        return result;
      }
      // The mask asks for progress every 16384 rows. A false answer stops the export and the
      // temporary file is discarded.
      if ((result.Rows & 0x3FFF) == 0 && o.Progress && !o.Progress(result.Rows, 0)) {
        result.Stopped = true;
        result.Error = "stopped";
        return result;
      }
    }
  }
  // Skips counted by each opened reader are summed into the result.
  for (const auto& r : readers)
    if (r->IsOpen()) {
      const TSkipped& s = r->Skipped();
      result.Skipped.PartialBytes += s.PartialBytes;
      result.Skipped.GarbageBlocks += s.GarbageBlocks;
      result.Skipped.BadSlots += s.BadSlots;
      result.Skipped.OutOfOrder += s.OutOfOrder;
      result.Skipped.UnreadBlocks += s.UnreadBlocks;
    }
  // The target appears only after the last write and the commit succeed.
  if (!file.Write(out) || !file.Commit()) {
    result.Error = csvPath + ": cannot write the export: " + file.Error();
    return result;
  }
  result.Ok = true;
  return result;
}

// The manager

TMsrManager::TMsrManager(TMsrEnvironment env, TSessionManager* sessions)
    : env_(std::move(env)), sessions_(sessions) {}

TMsrManager::~TMsrManager() {
  // Raising quiet_ keeps the measurements' kDestroyed notifications from reaching a listener while
  // the manager itself is being destroyed.
  ++quiet_;
  measurements_.clear();
}

void TMsrManager::Notify(int code, int number) {
  if (quiet_ > 0) return;
  if (OnNotify) OnNotify(code, number);
}

std::string TMsrManager::NewInternalName() const {
  // Each thread has its own generator. The name joins a short part of a random hex number with the
  // time down to the millisecond, and is made again until no open measurement uses it.
  static thread_local std::mt19937 random{std::random_device{}()};
  for (;;) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%.8X", static_cast<unsigned>(random() % 0x7FFFFFFF));
    const TDayTime t = SplitDayCount(NowDays());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                  t.Second, t.Millisecond);
    std::string name = ShortName(hex, 4) + stamp;
    if (!HasInternalName(name)) return name;
  }
}

TMeasurement& TMsrManager::AddMeasurement(TMsrState state) {
  tc::Log("Adding new measurement", 0, "Measurements");
  // Numbers come from counter_, which only grows, so a number is never handed out twice.
  measurements_.push_back(std::make_unique<TMeasurement>(*this, ++counter_, state));
  Notify(msrnote::kAdded, counter_);
  return *measurements_.back();
}

void TMsrManager::RemoveMeasurement(TMeasurement& m) {
  const int number = m.Number();
  const auto it = std::find_if(measurements_.begin(), measurements_.end(), [&](const auto& p) { return p.get() == &m; });
  if (it == measurements_.end()) return;
  Notify(msrnote::kAboutToChange, number);
  // Out of the list first: the destructor tells kDestroyed, and whoever
  // hears it may read the list, which must not hold it half-moved.
  std::unique_ptr<TMeasurement> gone = std::move(*it);
  measurements_.erase(it);
  gone.reset();
  Notify(msrnote::kRemoved, number);
}

void TMsrManager::ClearMeasurements() {
  // Single kDestroyed notifications are muted, and one kAllCleared follows the clear.
  Notify(msrnote::kAboutToChange, -1);
  ++quiet_;
  measurements_.clear();
  --quiet_;
  Notify(msrnote::kAllCleared, -1);
}

bool TMsrManager::HasInternalName(const std::string& name) const {
  for (const auto& m : measurements_)
    if (m->InternalName() == name) return true;
  return false;
}

int TMsrManager::IndexOf(const TMeasurement& m) const {
  for (size_t i = 0; i < measurements_.size(); ++i)
    if (measurements_[i].get() == &m) return static_cast<int>(i);
  return -1;
}

// A null session matches every measurement; otherwise at least one meter must belong to the
// session. The state filter applies only when given.
std::vector<std::string> TMsrManager::ListMeasurements(const TSession* session, std::optional<TMsrState> state) const {
  std::vector<std::string> names;
  for (const auto& m : measurements_) {
    if (state && m->State() != *state) continue;
    bool has = session == nullptr;
    for (const auto& meter : m->Meters()) has = has || meter->Session() == session;
    if (has) names.push_back(m->DisplayName());
  }
  return names;
}

void TMsrManager::FlushDue(const TSession& session) {
  // Only meters of that session are flushed, and each flushes only when its recorder says it is
  // due.
  for (auto& m : measurements_)
    for (auto& meter : m->meters_)
      if (meter->Session() == &session) meter->FlushIfDue();
}

// The session's meters become off-line views. Each measurement touched is told once, and the count
// is of meters, not measurements.
int TMsrManager::ForgetSession(const TSession& session) {
  int changed = 0;
  for (auto& m : measurements_) {
    bool any = false;
    for (auto& meter : m->meters_)
      if (meter->Session() == &session) {
        meter->DropSession();
        any = true;
        ++changed;
      }
    if (any) m->Notify(msrnote::kMeterChanged);
  }
  return changed;
}

TMeasurement* TMsrManager::LoadMeasurement(pugi::xml_node element, bool fromWorkspace, const std::string& origin,
                                           TLoadMessages& messages) {
  const std::string name = element.attribute("Name").value();
  const std::string internal = element.attribute("InternalName").value();
  // A measurement whose internal name is already open is refused, with a message naming it by its
  // name or, if it has none, its internal name.
  if (!internal.empty() && HasInternalName(internal)) {
    messages.push_back(origin + ": Measurement \"" + name + "\": " +
                       Format(tc::App().TextOr(kTextDuplicateMeasurement,
                                               "A measurement with the same internal name is already open: %s"),
                              name.empty() ? internal : name));
    return nullptr;
  }
  // Raised before AddMeasurement, so its kAdded and every note sent while the measurement is built
  // are muted. TMeasurement::Notify still sets the modified flag, which is why it is reset at the
  // end.
  ++quiet_;
  TMeasurement& m = AddMeasurement(TMsrState::New);
  m.name_ = name;
  if (!internal.empty()) m.internalName_ = internal;
  const std::string title = CrLf(element.attribute("Title").value());
  TFontInfo font;
  bool anyLive = false;
  int graphNo = 0;
  std::set<std::string> files;  // the recording files its values name
  for (pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string tag = child.name();
    if (tag == "TitleFont") {
      TAttrReader a(child, origin + ": TitleFont", messages);
      font.Name = a.Text("Name", font.Name);
      font.Size = static_cast<int>(a.Int("Size", 16, 1, 1000));
      font.Color = static_cast<std::int32_t>(a.Int("Color", 0, INT32_MIN, 0xFFFFFFFFLL));
      font.Style = StyleText(a.Text("Style", font.Style));
      continue;
    }
    if (tag != "Graph") {
      messages.push_back(origin + ": element " + tag + " is not part of a measurement; ignored");
      continue;
    }
    ++graphNo;
    const std::string gwhere = origin + ": Graph " + std::to_string(graphNo);
    TAttrReader ga(child, gwhere, messages);
    TMsrGraph& graph = m.AddGraph();
    graph.Name = ga.Text("Name");
    graph.ActualHeight = static_cast<int>(ga.Int("ActualHeight", kDefaultGraphHeight, 1, 100000));
    graph.Height = graph.ActualHeight;
    int valueNo = 0;
    for (pugi::xml_node v : child.children()) {
      if (v.type() != pugi::node_element) continue;
      if (std::string(v.name()) != "Value") {
        messages.push_back(gwhere + ": element " + v.name() + " is not part of a graph; ignored");
        continue;
      }
      ++valueNo;
      const std::string where = gwhere + ", Value " + std::to_string(valueNo);
      TAttrReader a(v, where, messages);
      const std::string sessionName = a.Text("Session");
      const std::string valueId = a.Text("ValueID");
      TSession* session = sessions_ && !sessionName.empty() ? sessions_->FindSessionByName(sessionName) : nullptr;
      // A value is live only when its session exists and either the measurement comes from a
      // workspace or OpenLive is set.
      const bool live = session && (fromWorkspace || env_.OpenLive);
      std::unique_ptr<TValueMeter> meter;
      if (live) {
        try {
          meter = std::make_unique<TValueMeter>(session, TMeterState::Detached, valueId, env_);
        } catch (const std::exception& e) {
          messages.push_back(where + ": " + e.what() + "; the value is opened off-line");
        }
      }
      if (!meter) meter = std::make_unique<TValueMeter>(sessionName, TMeterState::Offline, valueId, env_);
      anyLive = anyLive || meter->HasProvider();
      meter->Caption = a.Text("Name");
      if (a.Has("MSR")) {
        std::string why;
        if (const auto file = SafeRecordingName(a.Text("MSR"), env_.DataFolder, why)) {
          // Two values naming the same recording file would write into one file, so the second is
          // refused.
          if (!files.insert(*file).second)
            messages.push_back(where + ": the recording file " + *file +
                               ".msr is named by another value of this measurement; refused");
          else if (!meter->SetFileName(*file))
            messages.push_back(where + ": " + meter->Error());
        } else {
          messages.push_back(where + ": " + why);
        }
      }
      const std::int64_t interval = a.Int("ReadInterval", env_.SampleIntervalMs, -1, INT32_MAX);
      if (interval >= 0) meter->SetReadInterval(interval);
      meter->MinValue = a.Float("MinValue", 0);
      meter->MaxValue = a.Float("MaxValue", 100);
      // Defaults are 0 and 100. The range is left to the data only when neither end is given.
      meter->RangeFromData = !a.Has("MinValue") && !a.Has("MaxValue");
      meter->DecCount = static_cast<std::uint8_t>(a.Int("DisplayedDecCount", 0, 0, 255));
      meter->Limits = static_cast<std::uint8_t>(a.Int("DisplayedLimits", 0, 0, 255));
      meter->DisplayFlags = static_cast<std::int32_t>(a.Int("DisplayFlags", 0, INT32_MIN, INT32_MAX));
      meter->ColorIndex = static_cast<int>(a.Int("ColorIndex", -1, -1, INT32_MAX));
      meter->Color = static_cast<std::int32_t>(a.Int("Color", kColorNotAssigned, INT32_MIN, 0xFFFFFFFFLL));
      {
        // Outside 0..7, or no number: the dial (1).
        const auto attr = v.attribute("IndicatorMode");
        std::int64_t mode = 1;
        if (attr) {
          const std::string t = Trim(attr.value());
          // The whole trimmed text must be a number; "3x" and "8" both fall back to the dial.
          const auto r = std::from_chars(t.data(), t.data() + t.size(), mode);
          if (r.ec != std::errc() || r.ptr != t.data() + t.size() || mode < 0 || mode > kMaxIndicatorMode) mode = 1;
        }
        meter->IndicatorMode = static_cast<std::uint8_t>(mode);
      }
      // Set so that a Start right after the load extends the named file instead of replacing it.
      meter->ContinueFiles = true;
      // The measurement is still New here, so the meter is placed and colored but neither started
      // nor attached.
      m.AddMeter(std::move(meter), &graph);
    }
  }
  m.titleFont_ = font;
  m.title_ = title;
  m.modified_ = false;
  --quiet_;
  // One notification for the whole load (none inside a workspace load,
  // which sends its own summary).
  Notify(msrnote::kAdded, m.Number());
  // A read-only environment never starts anything. Otherwise, live values from a workspace start
  // recording, and OpenLive starts any loaded measurement.
  if (((anyLive && fromWorkspace) || env_.OpenLive) && !env_.ReadOnly) m.Start();
  m.modified_ = false;
  return &m;
}

TMeasurement* TMsrManager::LoadMeasurementFile(const std::string& given, TLoadMessages& messages) {
  // A bare name is a file of the msf folder (".msf" added when missing).
  std::string path = given;
  // A bare name that is not an existing file as given is looked up in the msf folder: "run"
  // becomes the msf folder plus "run.msf".
  if (path.find('/') == std::string::npos) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      path = env_.MsfFolder() + given;
      if (std::filesystem::path(given).extension() != ".msf") path += ".msf";
    }
  }
  std::string error;
  const auto bytes = tarvio::platform::ReadWholeFile(path, &error);
  if (!bytes) {
    messages.push_back(path + ": " + error);
    return nullptr;
  }
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_utf8);
  // Parse errors are reported, but loading goes on with whatever part of the document was read.
  if (!parsed)
    // A file cut short keeps what was parsed before the fault.
    messages.push_back(path + ": not a well-formed XML file (" + parsed.description() + " at byte " +
                       std::to_string(parsed.offset) + "); what could be read is loaded");
  pugi::xml_node element = doc.child("Measurement");
  if (!element) {
    messages.push_back(path + ": no Measurement element");
    return nullptr;
  }
  TMeasurement* m = LoadMeasurement(element, false, path, messages);
  // A measurement file without a Name takes its name from the file stem.
  if (m && m->Name().empty()) m->name_ = std::filesystem::path(path).stem().string();
  return m;
}

// Stops at the first measurement that is refused and logs its last message. Returns how many
// loaded, and sends one kWorkspaceLoaded either way.
int TMsrManager::LoadMeasurements(pugi::xml_node parent, const std::string& origin, TLoadMessages& messages) {
  int count = 0;
  ++quiet_;
  for (pugi::xml_node e : parent.children("Measurement")) {
    if (!LoadMeasurement(e, true, origin, messages)) {
      tc::Log(messages.back(), 0x80110000u, "Measurements");
      break;
    }
    ++count;
  }
  --quiet_;
  Notify(msrnote::kWorkspaceLoaded, -1);
  return count;
}

TMeasurement* TMsrManager::ImportRtcData(const tarvio::link::TRtcResult& result, TSession* session,
                                         const std::string& sessionName, TMeasurement* target, bool keepHistory,
                                         std::string& error, std::int64_t* skipped) {
  const std::string owner = session ? session->Name : sessionName;
  if (skipped) *skipped = 0;
  // A new measurement always keeps the imported history in its files.
  const bool created = target == nullptr;
  ++quiet_;
  if (created) {
    target = &AddMeasurement(TMsrState::Rtc);
    target->continueFiles_ = true;
    keepHistory = true;
  }
  for (int ch = 0; ch < tarvio::link::kRtcChannels; ++ch) {
    const auto& samples = result.channels[static_cast<size_t>(ch)].samples;
    if (samples.empty()) continue;
    const std::string valueName = "RTC-" + std::to_string(ch + 1);
    // Each non-empty channel goes to the value "RTC-n", reusing the measurement's meter for it or
    // making a new one. A new meter joins the measurement only after its import has succeeded.
    TValueMeter* meter = target->FindMeter(owner, valueName);
    std::unique_ptr<TValueMeter> made;
    if (!meter) {
      made = session ? std::make_unique<TValueMeter>(session, TMeterState::Rtc, valueName, env_)
                     : std::make_unique<TValueMeter>(owner, TMeterState::Rtc, valueName, env_);
      meter = made.get();
    }
    std::vector<TValueRecord> records;
    records.reserve(samples.size());
    for (const auto& s : samples) {
      TValueRecord r;
      r.Time = s.time;
      r.Value = s.value;
      r.State = s.status;
      records.push_back(r);
    }
    if (!meter->ImportSamples(records, keepHistory, kImportSetRange)) {
      error = valueName + ": " + meter->Error();
      // quiet_ is lowered before the removal, so the removal of a measurement created here is
      // announced. An existing target keeps the channels already imported before the failing one.
      --quiet_;
      if (created) RemoveMeasurement(*target);
      return nullptr;
    }
    if (skipped) *skipped += meter->Recorder().ImportSkipped();
    if (made) target->AddMeter(std::move(made), nullptr);
    else target->AddMeter(*meter, nullptr);
  }
  --quiet_;
  // One notification covers the whole import: kAdded for a new measurement, kGraphAdded (which
  // marks it modified) for an existing one.
  target->Notify(created ? msrnote::kAdded : msrnote::kGraphAdded);
  return target;
}

}  // namespace tarvio::measure
