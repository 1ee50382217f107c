/*
 * Shared support for running scripts: the history of script files with the setting for the last
 * one, the firmware upload that QXUPLOAD calls, one run of a file reduced to a TRunReport, and the
 * scripts the description database lists for an instrument. TScriptEnvironment owns the uploader
 * and lends it, with the "sim:" resolver and the default port, to a run context through Apply.
 * RunScriptFile drives the runner through load and run and turns each failure into report fields.
 * The ShellOpening overloads build the shell's start from a session, using ListedScripts and
 * ListedScriptPath for a listed script.
 */
#include "app/common/ScriptRun.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/common/FirmwareStart.h"
#include "config/Qxdb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "firmware/HexImage.h"
#include "firmware/Upload.h"
#include "measure/Session.h"
#include "platform/Files.h"
#include "script/Program.h"
#include "sim/Embedded.h"

namespace tarvio::app {

// ---- history ----

std::string TScriptHistory::FileName() { return core::App().DataFolder + kHistoryFileName; }

// The clear comes first, so a missing file leaves an empty history. At most kMax non-empty lines
// are kept.
void TScriptHistory::Load() {
  files_.clear();
  std::ifstream in(FileName());
  std::string line;
  while (files_.size() < kMax && std::getline(in, line)) {
    // Strips the '\r' of CRLF line ends, so a file written with Windows line ends reads the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) files_.push_back(line);
  }
}

bool TScriptHistory::Save() const {
  std::string text;
  for (const auto& f : files_) text += f + "\n";
  std::string error;
  // The whole text is written in one atomic call, one name per "\n"-ended line.
  if (platform::WriteFileAtomic(FileName(), text, &error)) return true;
  core::Log("The script history was not saved: " + error, core::LogKind::Error);
  return false;
}

void TScriptHistory::Add(const std::string& file) {
  if (file.empty()) return;
  // The comparison is by exact text, so an existing entry moves to the top instead of appearing
  // twice. With 20 entries, a new name pushes the oldest out through the resize. Differently
  // written paths to one file stay separate, which is why RememberScriptFile normalizes first.
  std::erase(files_, file);
  files_.insert(files_.begin(), file);
  if (files_.size() > kMax) files_.resize(kMax);
}

std::string LastScriptFile() { return core::App().ReadString(kLastScriptSetting, ""); }

void SetLastScriptFile(const std::string& file) { core::App().StoreSetting("", kLastScriptSetting, file); }

void RememberScriptFile(const std::string& file) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(file, ec);
  // Makes the name absolute and normal: "./a/../b.qxs" run from "/w" becomes "/w/b.qxs". When
  // absolute() fails, the name is kept as given.
  const std::string name = ec ? file : path.lexically_normal().string();
  TScriptHistory history;
  history.Load();
  history.Add(name);
  // Save's result is not checked (it logs its own failure), and the last file is set either way.
  history.Save();
  SetLastScriptFile(name);
}

// ---- the run context ----

// QXUPLOAD: the upload procedure with the remembered upload settings changed
// by the script's arguments, the EEPROM backup and restore of the firmware
// command, and the steps on stderr when asked.
class TScriptEnvironment::TUploader : public script::IScriptUploader, public firmware::IUploadObserver {
 public:
  explicit TUploader(bool printSteps) : printSteps_(printSteps) {}

  // A HEX file that cannot be loaded returns HexMissing when the path does not exist and HexError
  // otherwise, before any connection is made. The request's fields then override the remembered
  // settings. eeBackupDir stays as remembered.
  int32_t Upload(script::TUploadRequest& r) override {
    firmware::THexImage hex;
    std::string message;
    if (!firmware::LoadHexFile(hex, r.hexFile, false, core::App().DataFolder, &message))
      return std::filesystem::exists(r.hexFile) ? firmware::code::HexError : firmware::code::HexMissing;
    firmware::TUploadParams params = LoadUploadParams();
    params.hexFile = r.hexFile;
    params.port = r.port;
    params.currRate = r.currentRate;
    params.uploadRate = r.uploadRate;
    params.deviceMode = r.deviceMode;
    params.deviceId = r.address;
    params.chipType = r.chipType;
    params.actionFilter = r.actionFlags;
    firmware::TUploadImage image;
    image.bytes.assign(hex.Bytes().begin(), hex.Bytes().end());
    image.maxFrame = hex.MaxFrame();
    image.phase2 = hex.Phase2Commands();
    firmware::TUploadOptions options;
    options.secondary = r.secondaryChip;
    options.tarvioCable = IsTarvioCable(r.port);
    // A silent request passes no observer, so it gets neither step lines nor Progress calls.
    options.observer = r.silent ? nullptr : this;
    options.eeprom = UploadEepromHooks();
    firmware::TUploader uploader(params, std::move(image), options);
    // The request's backup file wins, and the remembered backup folder is the fallback. After Run,
    // the request gets back the file the uploader actually used, which may be a generated name.
    uploader.SetBackupFile(r.backupFile.empty() ? params.eeBackupDir : r.backupFile);
    const int32_t rc = uploader.Run();
    r.backupFile = uploader.BackupFile();
    return rc;
  }
  void StepMarked(firmware::TStep step, firmware::TStepMark mark) override {
    if (!printSteps_) return;
    // Only two marks print: Running for every step but Done, and Failed. Other marks print
    // nothing.
    if (mark == firmware::TStepMark::Running && step != firmware::TStep::Done)
      std::fprintf(stderr, "upload step %d: %s\n", static_cast<int>(step), firmware::StepName(step));
    else if (mark == firmware::TStepMark::Failed)
      std::fprintf(stderr, "upload step %d: %s failed\n", static_cast<int>(step), firmware::StepName(step));
  }
  // The counts are not shown. Only the user interface's answer to SetWaitPosition(0) goes back to
  // the upload.
  bool Progress(firmware::TStep, uint64_t, uint64_t) override { return core::UI().SetWaitPosition(0); }

 private:
  bool printSteps_;
};

// The uploader lives as long as the environment. Apply lends it as a raw pointer, so a context
// must not outlive the environment.
TScriptEnvironment::TScriptEnvironment(bool printSteps) : uploader_(std::make_unique<TUploader>(printSteps)) {}
TScriptEnvironment::~TScriptEnvironment() = default;

void TScriptEnvironment::Apply(script::TRunContext& context, const std::string& defaultPort) const {
  context.defaultPort = defaultPort;
  // "sim:PROFILE" ports open a simulated line inside the program (the same
  // line a session on that name uses).
  context.resolvePort = [](const std::string& port) { return sim::ResolvePort(port); };
  context.uploader = uploader_.get();
}

// ---- one run ----

void LogShownError(const std::exception& e) {
  // The silent abort has already been shown to the user, so it returns before anything is written.
  if (dynamic_cast<const core::ESilentAbort*>(&e)) return;  // neither shown nor logged
  uint32_t kinds = core::LogKind::Error;
  if (const auto* q = dynamic_cast<const core::EQXError*>(&e)) {
    // Level 1 adds the communication bit and level 2 the script bit. Other levels, and exceptions
    // that are not EQXError, are logged as errors only.
    if (q->Level() == 1) kinds |= core::LogKind::Comm;
    if (q->Level() == 2) kinds |= core::LogKind::ScriptLevel;
  }
  core::Log(core::ReplaceControlChars(e.what()), kinds);
}

TRunReport RunScriptFile(script::TRunner& runner, const std::string& file, bool listing) {
  TRunReport report;
  script::TQXProgram& program = runner.Program();
  try {
    runner.Load(file);
  } catch (const core::EQXError& e) {
    LogShownError(e);
    const auto& pos = program.ErrorPos();
    report.error = e.what();
    // The error may lie in another file, whose name ErrorPos gives. An empty name means the file
    // that was run.
    report.errorFile = pos.FileName.empty() ? file : pos.FileName;
    report.errorLine = pos.Line;
    report.errorColumn = pos.Column;
    return report;
  }
  // The listing is written only after a successful load. A failed write is logged and the run
  // still goes ahead.
  if (listing) {
    const std::string out = core::App().DataFolder + kListingFileName;
    if (!program.SaveListing(out)) core::Log("The listing was not written to " + out, core::LogKind::Error);
  }
  try {
    report.result = runner.Run();
    // The user's stop is tested before HALT, so a run that was stopped counts as Interrupted even
    // if the program also reports it stopped. Only a Finished run keeps its result.
    if (runner.StopRequested()) {
      report.outcome = TRunOutcome::Interrupted;
    } else if (program.Stopped()) {
      report.outcome = TRunOutcome::Halted;
      report.stopLine = program.StopLine();
    } else {
      report.outcome = TRunOutcome::Finished;
    }
    if (report.outcome != TRunOutcome::Finished) report.result = script::TValue();
  } catch (const core::ESilentAbort&) {
    // Shown already (a connect that failed); the line is still marked.
    report.errorFile = program.CurrentFile().empty() ? file : program.CurrentFile();
    // error stays empty and outcome stays at its default, Failed, so the caller shows nothing more
    // than the marked line.
    report.errorLine = program.CurrentLine();
  } catch (const std::exception& e) {
    // Any other exception leaves outcome at Failed and records the current statement's file and
    // line. The column stays 0.
    LogShownError(e);
    report.error = e.what();
    report.errorFile = program.CurrentFile().empty() ? file : program.CurrentFile();
    report.errorLine = program.CurrentLine();
  }
  return report;
}

// ---- scripts listed for an instrument ----

std::vector<TListedScript> ListedScripts(const std::string& identification) {
  std::vector<TListedScript> out;
  // Any language code other than "CZE" prefers the English name.
  const bool czech = core::App().LanguageCode() == "CZE";
  // The lock is held until the function returns, so the node walk below runs under it as well.
  std::lock_guard lock(config::QxdbMutex());
  const config::TQxdbData data = config::Qxdb().FindDevice(identification);
  for (pugi::xml_node s = data.Scripts.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element) continue;
    TListedScript item;
    item.key = s.name();
    const std::string cze = s.attribute("NameCZE").value(), eng = s.attribute("NameENG").value();
    // Each name falls back to the other language and then to the element's key.
    item.name = czech ? (cze.empty() ? eng : cze) : (eng.empty() ? cze : eng);
    if (item.name.empty()) item.name = item.key;
    item.file = s.attribute("File").value();
    // Reads Param1, Param2 and so on until the first missing number: Param1 and Param3 without
    // Param2 give only Param1.
    for (int i = 1;; ++i) {
      const pugi::xml_attribute p = s.attribute(("Param" + std::to_string(i)).c_str());
      if (!p) break;
      item.params.push_back(p.value());
    }
    // An element without a File attribute is not listed.
    if (!item.file.empty()) out.push_back(std::move(item));
  }
  return out;
}

std::string ListedScriptPath(const std::string& file) {
  namespace fs = std::filesystem;
  std::string name = file;
  for (char& c : name)
    if (c == '\\') c = '/';  // the database's folder separators
  if (fs::path(name).is_absolute()) return fs::path(name).lexically_normal().string();
  const fs::path inProgram = fs::path(core::App().AppFolder) / name;
  const fs::path inData = fs::path(core::App().DataFolder) / name;
  std::error_code ec;
  // The data folder is chosen only when the program folder lacks the file and the data folder has
  // it. Otherwise the program folder's path is returned, even when that file does not exist.
  if (!fs::exists(inProgram, ec) && fs::exists(inData, ec)) return inData.lexically_normal().string();
  return inProgram.lexically_normal().string();
}

// ---- how the shell is opened ----

TShellOpening ShellOpening() { return {}; }

TShellOpening ShellOpening(measure::TSession* session) {
  TShellOpening o;
  // Anything but an online session with a link and a connection gets the default opening: LastFile
  // and KeepChooser, with no file.
  if (!session || session->Kind != measure::TSessionKind::Online || !session->Link()) return o;
  link::TQXComm* comm = session->Link()->Comm();
  if (!comm) return o;
  o.connection = comm;
  o.defaultPort = session->Link()->Params().port;
  o.extraCaption = "device: " + session->InstrumentId;
  return o;
}

std::optional<TShellOpening> ShellOpening(measure::TSession& session, const std::string& key) {
  TShellOpening o = ShellOpening(&session);
  // Without a connection the listed script cannot get its first parameter, so nothing is opened.
  if (!o.connection) return std::nullopt;
  for (auto& listed : ListedScripts(session.InstrumentId)) {
    if (listed.key != key) continue;
    o.file = ListedScriptPath(listed.file);
    o.displayName = listed.name;
    o.textParams = std::move(listed.params);
    // The options are replaced rather than added to, so LastFile and KeepChooser are off for a
    // listed script.
    o.options = shellopt::RunAtOnce | shellopt::CloseAtEnd;
    return o;
  }
  return std::nullopt;
}

}  // namespace tarvio::app
