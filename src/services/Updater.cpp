#include "services/Updater.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "services/FolderPack.h"

namespace tarvio::services {

const char* const kDefaultUpdateServer = "https://www.corvane-halden.example";

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogSource = "Update";
// Log classes of the update entries.
constexpr uint32_t kLogTransfer = 0x50000;
constexpr uint32_t kLogFailure = 0x80050000;
// Download options: report or raise a missing file, report or raise other
// HTTP errors.
constexpr int kReportMissing = 0x1;
constexpr int kRaiseMissing = 0x2;
constexpr int kReportHttp = 0x4;
constexpr int kRaiseHttp = 0x8;
// Nothing the update server delivers is larger.
constexpr uint64_t kMaxDownloadBytes = uint64_t(512) << 20;
constexpr size_t kMaxInflatedBytes = size_t(1) << 30;

std::string Txt(uint32_t id, const char* fallback) { return core::App().TextOr(id, fallback); }

// A language text with "%s" replaced by the argument.
std::string Format(uint32_t id, const char* fallback, const std::string& arg) {
  std::string t = Txt(id, fallback);
  const size_t at = t.find("%s");
  if (at != std::string::npos) t.replace(at, 2, arg);
  return t;
}

std::string DownloadFailed(const std::string& why) {
  return Format(UpdateText::DownloadError, "Error downloading the update: %s", why);
}

double LocalDays(std::time_t t) { return core::LocalDays(std::chrono::system_clock::from_time_t(t)); }

// Sets a file's modification time to a day count (local time); errno on failure.
int SetFileDays(const std::string& path, double days) {
  const auto moment = core::MomentOfDays(std::round(days * core::kSecondsPerDay) / core::kSecondsPerDay);
  if (!moment) return EINVAL;
  const std::time_t t = std::chrono::system_clock::to_time_t(*moment);
  timespec times[2] = {{t, 0}, {t, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

void SetTimeOrLog(const std::string& path, double days) {
  if (const int e = SetFileDays(path, days))
    core::Log("File set date error " + std::to_string(e), core::LogKind::Error, kLogSource);
}

// The ordinary files directly in a folder (hidden ones not counted).
std::vector<fs::path> FolderFiles(const std::string& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::string UpdateServerSetting() {
  auto v = core::App().WithSettings(
      [](const platform::TSettingsFile& s) { return s.ReadString("Internet", "UpdateServer"); });
  std::string url = v ? core::Trimmed(*v) : "";
  if (url.empty()) url = kDefaultUpdateServer;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string DefaultUpdateFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return platform::WithSlash(tmp && *tmp ? tmp : "/tmp") + "Corvane Halden/update_temp/";
}

TUpdateOptions DefaultUpdateOptions() {
  auto& app = core::App();
  TUpdateOptions o;
  o.baseUrl = UpdateServerSetting();
  o.programFolder = app.AppFolder;
  o.programFile = platform::ProgramFolder() + kUpdateItems[kProgramItem].localName;
  const auto v = core::ProgramVersion();
  o.programVersion = TItemVersion{static_cast<uint16_t>(v.major), static_cast<uint16_t>(v.minor),
                                  static_cast<uint16_t>(v.release), static_cast<uint16_t>(v.build)};
  o.updateFolder = DefaultUpdateFolder();
  core::TInternetSettings s;
  app.LoadInternetSettings(s);
  o.proxy = ProxyFromSettings(s);
  return o;
}

std::string LocalItemPath(const TUpdateOptions& options, size_t row) {
  if (row == kProgramItem && !options.programFile.empty()) return options.programFile;
  return options.programFolder + kUpdateItems[row].localName;
}

std::optional<TUpdCfgRec> LocalItemState(const TUpdateOptions& options, size_t row) {
  const std::string path = LocalItemPath(options, row);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const bool folder = kUpdateItems[row].folder;
  if (folder != S_ISDIR(st.st_mode) || (!folder && !S_ISREG(st.st_mode))) return std::nullopt;
  TUpdCfgRec r;
  r.FileTime = LocalDays(st.st_mtime);
  if (folder) {
    int64_t sum = 0;
    std::error_code ec;
    for (const auto& f : FolderFiles(path)) sum += static_cast<int64_t>(fs::file_size(f, ec));
    r.FileSize = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
  } else {
    r.FileSize = static_cast<int32_t>(std::min<int64_t>(st.st_size, INT32_MAX));
  }
  if (row == kProgramItem && options.programVersion) {
    r.HasVersion = true;
    r.Version = *options.programVersion;
  }
  return r;
}

std::optional<std::string> TUpdater::Download(const std::string& name, int opts, const TProgress& progress) {
  core::Log("Downloading file: " + name, kLogTransfer, kLogSource);
  const THttpResult r = HttpGet(options_.baseUrl + kUpdatePath + name, options_.proxy, options_.limits,
                                kMaxDownloadBytes, progress);
  if (!r.transferOk) throw core::EQXError(DownloadFailed(r.error));
  // A proxy that refuses the login answers 407; some (tinyproxy) answer 401.
  // The update server itself asks for no login.
  if (r.status == 407 || (r.status == 401 && !options_.proxy.host.empty()))
    throw core::EQXError(DownloadFailed("the proxy refused the user name or password (HTTP " +
                                        std::to_string(r.status) + ")"));
  if (r.status == 404) {
    if (opts & (kReportMissing | kRaiseMissing)) {
      const std::string msg =
          DownloadFailed(Txt(UpdateText::FileNotFound, "the file was not found on the server") + " (" + name + ")");
      if (opts & kRaiseMissing) throw core::EQXError(msg);
      core::Log(msg, core::LogKind::Error, kLogSource);
      core::UI().ShowError(msg);
    }
    return std::nullopt;
  }
  if (r.status < 200 || r.status >= 300) {
    if (opts & (kReportHttp | kRaiseHttp)) {
      const std::string msg = DownloadFailed("the server answered HTTP " + std::to_string(r.status) + " (" + name + ")");
      if (opts & kRaiseHttp) throw core::EQXError(msg);
      core::Log(msg, core::LogKind::Error, kLogSource);
      core::UI().ShowError(msg);
    }
    return std::nullopt;
  }
  return r.body;
}

int TUpdater::CheckForUpdates(bool showErrors) {
  selected_.clear();
  total_ = 0;
  core::Log("Checking for application updates", 0, kLogSource);
  try {
    const std::string notFinished = Txt(UpdateText::NotFinished, "The update was not finished.");
    if (!platform::CreateFolders(options_.updateFolder))
      throw core::EQXError(Txt(UpdateText::FolderError, "Cannot create the update folder.") + "\r\n" + notFinished);
    // A new check makes an earlier download stale.
    std::error_code ec;
    fs::remove(options_.updateFolder + kUpdateReadyName, ec);
    const auto cfg = Download(kUpdateConfigName, kRaiseHttp);
    if (!cfg || cfg->empty()) {
      core::Log("Update configuration file not found", core::LogKind::Warning, kLogSource);
      return 0;
    }
    core::Log(std::string("Saving downloaded file: ") + kUpdateConfigName, kLogTransfer, kLogSource);
    std::string error;
    if (!platform::WriteFileAtomic(options_.updateFolder + kUpdateConfigName, *cfg, &error))
      throw core::EQXError(Txt(UpdateText::SaveError, "Error saving the downloaded file.") + "\r\n" + error +
                           "\r\n" + notFinished);
    config_ = ParseUpdateConfig(*cfg);
    if (config_.stoppedAtLine)
      core::Log("The update configuration file ends at its line " + std::to_string(config_.stoppedAtLine) +
                    "; the rest is ignored",
                core::LogKind::Warning, kLogSource);
    std::string names;
    for (size_t row = 0; row < kUpdateItems.size(); ++row) {
      const auto local = LocalItemState(options_, row);
      if (!local || !IsItemSelected(config_.items[row], *local)) continue;
      selected_.push_back(row);
      names += (names.empty() ? "" : ", ") + std::string(kUpdateItems[row].name);
      total_ += config_.items[row]->PackSize;
    }
    core::Log(selected_.empty() ? std::string("No updates found")
                                : std::to_string(selected_.size()) + " update(s) found (" + names + ")",
              0, kLogSource);
    return static_cast<int>(selected_.size());
  } catch (const std::exception& e) {
    selected_.clear();
    core::Log(core::ReplaceControlChars(e.what()), kLogFailure, kLogSource);
    if (showErrors) core::UI().ShowError(e.what());
    return -1;
  }
}

void TUpdater::UnpackItem(size_t row, const TUpdCfgRec& rec, const std::string& bytes) {
  const std::string name = kUpdateItems[row].name;
  // What was downloaded is checked before anything is written.
  if (!rec.Sha256.empty() && Sha256Hex(bytes) != rec.Sha256)
    throw core::EQXError(DownloadFailed("the download of " + name + " does not match its SHA-256 digest"));
  std::string error;
  auto sizeLies = [&](int64_t got) {
    return core::EQXError(DownloadFailed(name + " unpacks to " + std::to_string(got) + " bytes instead of " +
                                         std::to_string(rec.FileSize)));
  };
  if (rec.Flags & kFolderFlag) {
    core::Log("Decompressing downloaded directory: " + name, kLogTransfer, kLogSource);
    const auto members = ReadFolderPack(bytes, &error);
    if (!members) throw core::EQXError(DownloadFailed(name + ": " + error));
    std::vector<std::string> files;
    int64_t sum = 0;
    for (const auto& m : *members) {
      auto data = Inflate(m.compressed, kMaxInflatedBytes, &error);
      if (!data) throw core::EQXError(DownloadFailed(name + "/" + m.name + ": " + error));
      sum += static_cast<int64_t>(data->size());
      files.push_back(std::move(*data));
    }
    if (rec.HasFileSize && sum != rec.FileSize) throw sizeLies(sum);
    const std::string folder = options_.updateFolder + name + "/";
    std::error_code ec;
    fs::remove_all(folder, ec);  // members of an earlier download do not belong to this one
    if (!platform::CreateFolders(folder))
      throw core::EQXError(Format(UpdateText::SubfolderError, "Cannot create the folder %s.", name));
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string path = folder + (*members)[i].name;
      if (!platform::WriteFileAtomic(path, files[i], &error)) throw core::EQXError(DownloadFailed(error));
      SetTimeOrLog(path, rec.FileTime);
    }
  } else {
    core::Log("Decompressing downloaded file: " + name, kLogTransfer, kLogSource);
    auto data = Inflate(bytes, kMaxInflatedBytes, &error);
    if (!data) throw core::EQXError(DownloadFailed(name + ": " + error));
    if (rec.HasFileSize && static_cast<int64_t>(data->size()) != rec.FileSize)
      throw sizeLies(static_cast<int64_t>(data->size()));
    const std::string path = options_.updateFolder + name;
    if (!platform::WriteFileAtomic(path, *data, &error)) throw core::EQXError(DownloadFailed(error));
    SetTimeOrLog(path, rec.FileTime);
  }
}

bool TUpdater::DownloadUpdates() {
  auto& ui = core::UI();
  ui.ShowWait(Txt(UpdateText::Downloading, "Downloading updates..."),
              static_cast<int>(std::clamp<int64_t>(total_, 1, INT32_MAX)), true);
  std::vector<std::string> done;
  bool ok = false;
  try {
    int64_t bytesDone = 0;
    for (size_t row : selected_) {
      const TUpdCfgRec& rec = *config_.items[row];
      const std::string name = kUpdateItems[row].name;
      ui.SetWaitText(Txt(UpdateText::DownloadingItem, "Downloading") + " " + name);
      if (rec.WebName.empty()) throw core::EQXError(DownloadFailed("no download is named for " + name));
      // The bar shows the whole download when the configuration gave the
      // pack sizes, else the file being downloaded.
      const auto bytes = Download(rec.WebName, kReportMissing | kReportHttp, [&](uint64_t received, uint64_t announced) {
        if (total_ > 0)
          return ui.SetWaitPosition(static_cast<int>(std::min<int64_t>(bytesDone + int64_t(received), INT32_MAX)));
        if (announced > 0) ui.SetWaitMax(static_cast<int>(std::min<uint64_t>(announced, INT32_MAX)));
        return ui.SetWaitPosition(static_cast<int>(std::min<uint64_t>(received, INT32_MAX)));
      });
      if (!bytes) {  // missing or refused: already reported
        done.clear();
        break;
      }
      if (bytes->empty()) throw core::EQXError(DownloadFailed("the server sent an empty file for " + name));
      bytesDone += static_cast<int64_t>(bytes->size());
      UnpackItem(row, rec, *bytes);
      done.push_back(name);
    }
    ok = !done.empty() && done.size() == selected_.size();
    if (ok) {
      std::string list;
      for (const auto& n : done) list += n + "\n";
      std::string error;
      if (!platform::WriteFileAtomic(options_.updateFolder + kUpdateReadyName, list, &error))
        throw core::EQXError(Txt(UpdateText::SaveError, "Error saving the downloaded file.") + "\r\n" + error);
    }
  } catch (const std::exception& e) {
    ok = false;
    ui.HideWait();
    core::Log(core::ReplaceControlChars(e.what()), kLogFailure, kLogSource);
    ui.ShowError(e.what());
    return false;
  }
  ui.HideWait();
  return ok;
}

bool UpdateReady(const TUpdateOptions& options) {
  return fs::exists(options.updateFolder + kUpdateReadyName);
}

TInstallResult InstallUpdates(const TUpdateOptions& options) {
  TInstallResult r;
  std::string error;
  const auto list = platform::ReadWholeFile(options.updateFolder + kUpdateReadyName, &error);
  if (!list) {
    r.error = "No checked download waits in " + options.updateFolder;
    return r;
  }
  // One file: written beside the target and renamed over it.
  auto installFile = [&](const std::string& from, const std::string& to) {
    const auto bytes = platform::ReadWholeFile(from, &error);
    if (!bytes || !platform::WriteFileAtomic(to, *bytes, &error)) return false;
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0) {
      timespec times[2] = {st.st_mtim, st.st_mtim};
      ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
    return true;
  };
  size_t pos = 0;
  while (pos < list->size()) {
    size_t end = list->find('\n', pos);
    if (end == std::string::npos) end = list->size();
    const std::string name = core::Trimmed(std::string_view(*list).substr(pos, end - pos));
    pos = end + 1;
    if (name.empty()) continue;
    size_t row = kUpdateItems.size();
    for (size_t i = 0; i < kUpdateItems.size(); ++i)
      if (name == kUpdateItems[i].name) row = i;
    if (row == kUpdateItems.size()) {
      r.error = "The update mark names an unknown item \"" + name + "\"";
      return r;
    }
    const std::string target = LocalItemPath(options, row);
    const std::string source = options.updateFolder + name;
    if (kUpdateItems[row].folder) {
      if (!platform::CreateFolders(target)) {
        r.error = "Cannot create the folder " + target;
        return r;
      }
      for (const auto& f : FolderFiles(source))
        if (!installFile(f.string(), platform::WithSlash(target) + f.filename().string())) {
          r.error = error;
          return r;
        }
    } else if (!installFile(source, target)) {
      r.error = error;
      return r;
    }
    core::Log("Update installed: " + name + " -> " + target, 0, kLogSource);
    r.installed.push_back(name);
  }
  // Installed: the update folder is emptied, the mark last.
  std::error_code ec;
  for (const auto& n : r.installed) fs::remove_all(options.updateFolder + n, ec);
  fs::remove(options.updateFolder + kUpdateReadyName, ec);
  r.ok = true;
  return r;
}

bool RunUpdate(bool automatic, TUpdater& updater) {
  auto& ui = core::UI();
  const int n = updater.CheckForUpdates(!automatic);
  if (n == 0 && !automatic) ui.ShowInfo(Txt(UpdateText::NoUpdates, "No updates found."));
  if (n <= 0) return false;
  if (ui.AskQuestion(Txt(UpdateText::AskDownload, "Updates of the program are available. Download them now?"),
                     core::TButtons::YesNo) != core::TAnswer::Yes)
    return false;
  if (!updater.DownloadUpdates()) return false;
  core::App().UpdateOnFinish = true;
  return true;
}

void ShowUpdateNotice(bool canWriteAppFolder) {
  auto& app = core::App();
  constexpr uint32_t kNoticeDealtWith = 0x1;
  constexpr uint32_t kAutomaticChecks = 0x20;  // EnvironmentFlags
  const uint32_t flags = app.ReadNotifyFlags();
  uint32_t now = flags;
  if (app.EnvironmentFlags & kAutomaticChecks) {
    now |= kNoticeDealtWith;
  } else if (!(flags & kNoticeDealtWith) && canWriteAppFolder) {
    // Yes: check automatically from now on; No: ask again at the next
    // start; Cancel: never check automatically and do not ask again.
    const auto answer = core::UI().AskQuestion(
        Txt(UpdateText::NoticeTitle, "Program updates") + "\n" +
            Txt(0x1C000002, "The program can check the maker's server for updates at every start.") + "\n" +
            Txt(0x1C000003, "Check for updates automatically? (Yes: at every start; No: ask me later; "
                            "Cancel: never, and do not ask again)"),
        core::TButtons::YesNoCancel);
    if (answer == core::TAnswer::Yes) {
      app.EnvironmentFlags |= kAutomaticChecks;
      app.SaveSettings(core::SaveMask::EnvironmentFlags);
      now |= kNoticeDealtWith;
    } else if (answer == core::TAnswer::Cancel) {
      now |= kNoticeDealtWith;
    }
  }
  if (now != flags) app.WriteNotifyFlags(now);
}

bool StartUpdateFinisher(const std::string& program, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {program, "update", "install", "--after", std::to_string(::getpid())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();  // a process group of its own: it outlives the program
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tarvio::services
