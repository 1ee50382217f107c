/*
 * Checks for, downloads and installs program updates in three stages joined by files in a private
 * update folder. CheckForUpdates downloads and parses the configuration and compares each item's
 * local state with it; it leaves the selected rows, their total pack size and the configuration in
 * the TUpdater, so it must run before DownloadUpdates. DownloadUpdates fetches each selected item,
 * checks its digest and size, unpacks it into the update folder and finally writes the ready mark,
 * which lists every unpacked file with its size and SHA-256. InstallUpdates reads the mark, checks
 * every listed file again, and only then copies them into the program folder and empties the
 * update folder. StartUpdateFinisher runs the program again with "update install" in a detached
 * process when RunUpdate has set UpdateOnFinish.
 */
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

// UpdateServerSetting falls back to this when the settings give no server or only blanks.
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
// 404 is governed by the Missing bits and every other non-2xx status by the Http bits. Report logs
// the error and shows it, Raise throws it, and with neither bit Download quietly returns nullopt.
constexpr int kRaiseMissing = 0x2;
constexpr int kReportHttp = 0x4;
constexpr int kRaiseHttp = 0x8;
// Nothing the update server delivers is larger.
constexpr uint64_t kMaxDownloadBytes = uint64_t(512) << 20;
// Caps inflation at 1 GiB (1073741824 bytes) when the configuration gives no FILESIZE to bound an
// item.
constexpr size_t kMaxInflatedBytes = size_t(1) << 30;

// Takes the language text for id, or fallback when the language has none.
std::string Txt(uint32_t id, const char* fallback) { return core::App().TextOr(id, fallback); }

// A language text with "%s" replaced by the argument.
std::string Format(uint32_t id, const char* fallback, const std::string& arg) {
  // Only the first "%s" is replaced; a second one stays as it is.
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
  // Rounding to whole seconds keeps a day count such as 1.0000001 (86400.0086 s) from carrying a
  // fraction into the file time.
  const auto moment = core::MomentOfDays(std::round(days * core::kSecondsPerDay) / core::kSecondsPerDay);
  if (!moment) return EINVAL;
  const std::time_t t = std::chrono::system_clock::to_time_t(*moment);
  // Access and modification times are both set, with zero nanoseconds.
  timespec times[2] = {{t, 0}, {t, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

void SetTimeOrLog(const std::string& path, double days) {
  // A failure is only logged; the download carries on with the file's current time.
  if (const int e = SetFileDays(path, days))
    core::Log("File set date error " + std::to_string(e), core::LogKind::Error, kLogSource);
}

// The ordinary files directly in a folder (hidden ones not counted).
std::vector<fs::path> FolderFiles(const std::string& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error while listing ends the walk quietly, and the files seen so far are returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  return out;
}

// Removes what stands at path (a link itself, never what it points to).
void RemoveEntry(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::error_code ec;
  // Errors are ignored, and nothing at path is not an error.
  fs::remove_all(p, ec);
}

// Whether path is a real folder (no link).
bool IsRealFolder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  // lstat does not follow links, so a link to a folder gives false.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One line of the ready mark.
struct TReadyEntry {
  std::string name;  // "FILE" or "FOLDER/MEMBER"
  uint64_t size = 0;
  std::string sha256;
};

// Builds one mark line as NAME TAB SIZE TAB HEX and a newline, hashing the unpacked bytes that
// were written.
std::string ReadyLine(const std::string& name, const std::string& bytes) {
  return name + "\t" + std::to_string(bytes.size()) + "\t" + Sha256Hex(bytes) + "\n";
}

// The mark's lines; nullopt (and the line) when one is not of the form.
std::optional<std::vector<TReadyEntry>> ParseReadyMark(const std::string& text, std::string* error) {
  std::vector<TReadyEntry> out;
  size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string l(text, pos, end - pos);
    pos = end + 1;
    ++line;
    // Blank lines, including a final newline, are skipped rather than refused.
    if (core::Trimmed(l).empty()) continue;
    const size_t t1 = l.find('\t');
    // The second tab is searched only when a first one exists, so a line with fewer than two tabs
    // fails.
    const size_t t2 = t1 == std::string::npos ? t1 : l.find('\t', t1 + 1);
    TReadyEntry e;
    bool ok = t2 != std::string::npos;
    if (ok) {
      e.name = l.substr(0, t1);
      // The digest is everything after the second tab, so a third tab makes it longer than 64 and
      // the line is refused.
      e.sha256 = l.substr(t2 + 1);
      const std::string size = l.substr(t1 + 1, t2 - t1 - 1);
      // Limiting the size field to 12 digits keeps it at most 999999999999, so stoull cannot throw
      // for range. The name is not checked here; InstallUpdates checks it against the table.
      ok = !size.empty() && size.size() <= 12 && size.find_first_not_of("0123456789") == std::string::npos &&
           e.sha256.size() == 64 && e.sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (ok) e.size = std::stoull(size);
    }
    if (!ok) {
      if (error) *error = "The update mark's line " + std::to_string(line) + " is not \"NAME, SIZE, SHA-256\"";
      return std::nullopt;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Trailing slashes are removed so that kUpdatePath can be appended directly; a value ending in
// "//" loses both.
std::string UpdateServerSetting() {
  auto v = core::App().WithSettings(
      [](const platform::TSettingsFile& s) { return s.ReadString("Internet", "UpdateServer"); });
  std::string url = v ? core::Trimmed(*v) : "";
  if (url.empty()) url = kDefaultUpdateServer;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string DefaultUpdateFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string root;
  // XDG_CACHE_HOME counts only when it is absolute; otherwise the folder lies under HOME's
  // ".cache".
  if (cache && cache[0] == '/') {
    root = cache;
  } else {
    const char* home = std::getenv("HOME");
    root = std::string(home && *home ? home : "/nonexistent") + "/.cache";
  }
  return platform::WithSlash(root) + "tarvio/update_temp/";
}

// Creates the parent chain, then the folder itself with mode 0700. It accepts the folder only if,
// without following links, it is a real folder owned by the effective user with no group or other
// permission bits.
bool PrepareUpdateFolder(const std::string& folder, std::string* error) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  // A folder directly under the root, or a path with no slash, gets "/" as its parent.
  const std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  auto fail = [&](const std::string& why) {
    if (error) *error = "The update folder " + path + " " + why;
    return false;
  };
  if (!platform::CreateFolders(parent)) return fail("cannot be created: " + std::string(std::strerror(errno)));
  // An existing folder is accepted here because the checks below examine it either way.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot be created: " + std::string(std::strerror(errno)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("cannot be read: " + std::string(std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return fail("is a symbolic link; it is not used");
  if (!S_ISDIR(st.st_mode)) return fail("is not a folder");
  if (st.st_uid != ::geteuid())
    return fail("belongs to another user (UID " + std::to_string(st.st_uid) + "); it is not used");
  // Example: mode 0755 gives 0755 & 077 = 055, which is non-zero, and the message shows "0755".
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%.4o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("may be entered by other users (mode ") + mode +
                "); it is not used. Remove it, or make it private with: chmod 700 '" + path + "'");
  }
  return true;
}

TUpdateOptions DefaultUpdateOptions() {
  auto& app = core::App();
  TUpdateOptions o;
  o.baseUrl = UpdateServerSetting();
  o.programFolder = app.AppFolder;
  // The program row is the running program's own file, taken from ProgramFolder rather than
  // AppFolder.
  o.programFile = platform::ProgramFolder() + kUpdateItems[kProgramItem].localName;
  const auto v = core::ProgramVersion();
  // The running program's version becomes the local version of the program row in LocalItemState.
  o.programVersion = TItemVersion{static_cast<uint16_t>(v.major), static_cast<uint16_t>(v.minor),
                                  static_cast<uint16_t>(v.release), static_cast<uint16_t>(v.build)};
  o.updateFolder = DefaultUpdateFolder();
  core::TInternetSettings s;
  app.LoadInternetSettings(s);
  o.proxy = ProxyFromSettings(s);
  return o;
}

std::string LocalItemPath(const TUpdateOptions& options, size_t row) {
  // An empty programFile makes the program row fall back to programFolder like the other rows.
  if (row == kProgramItem && !options.programFile.empty()) return options.programFile;
  return options.programFolder + kUpdateItems[row].localName;
}

// nullopt when the item is absent or is the wrong kind (a folder row must be a directory, any
// other row a regular file); CheckForUpdates then skips that row. stat follows links, so a link to
// the right kind counts.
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
    // A folder's size is the sum of the regular files directly in it, matching how FILESIZE is
    // described for folders; subfolders are not counted.
    for (const auto& f : FolderFiles(path)) sum += static_cast<int64_t>(fs::file_size(f, ec));
    // Sizes above INT32_MAX are capped to fit the record's int32_t field.
    r.FileSize = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
  } else {
    r.FileSize = static_cast<int32_t>(std::min<int64_t>(st.st_size, INT32_MAX));
  }
  // Only the program row gets a version, so every other row is compared by time and size.
  if (row == kProgramItem && options.programVersion) {
    r.HasVersion = true;
    r.Version = *options.programVersion;
  }
  return r;
}

// Fetches baseUrl + kUpdatePath + name, capped at kMaxDownloadBytes. A transfer failure or a
// refused proxy login always throws; 404 and other non-2xx answers are handled as opts asks and
// then give nullopt; a 2xx answer returns the body.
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

// Returns the number of selected items, 0 when the configuration is missing or empty, and -1 after
// any exception, with the selection cleared. Errors are shown only when showErrors is true.
int TUpdater::CheckForUpdates(bool showErrors) {
  selected_.clear();
  total_ = 0;
  core::Log("Checking for application updates", 0, kLogSource);
  try {
    const std::string notFinished = Txt(UpdateText::NotFinished, "The update was not finished.");
    std::string folderError;
    if (!PrepareUpdateFolder(options_.updateFolder, &folderError))
      throw core::EQXError(Txt(UpdateText::FolderError, "Cannot create the update folder.") + "\r\n" + folderError +
                           "\r\n" + notFinished);
    // A new check makes an earlier download stale.
    std::error_code ec;
    // Removing the ready mark before anything else keeps a download made against an older
    // configuration from being installed.
    fs::remove(options_.updateFolder + kUpdateReadyName, ec);
    // Only kRaiseHttp is set, so a missing configuration returns nullopt without a message, while
    // other HTTP errors throw.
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
    // A parse stopped early still keeps the sections read up to that line, so the check continues
    // with them.
    if (config_.stoppedAtLine)
      core::Log("The update configuration file ends at its line " + std::to_string(config_.stoppedAtLine) +
                    "; the rest is ignored",
                core::LogKind::Warning, kLogSource);
    std::string names;
    for (size_t row = 0; row < kUpdateItems.size(); ++row) {
      const auto local = LocalItemState(options_, row);
      // A row with no server section, or with no local file or folder, is never selected.
      if (!local || !IsItemSelected(config_.items[row], *local)) continue;
      selected_.push_back(row);
      names += (names.empty() ? "" : ", ") + std::string(kUpdateItems[row].name);
      // total_ sums the selected pack sizes; DownloadUpdates uses it as the progress bar's
      // maximum.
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

// Verifies the downloaded bytes, inflates them within the item's FILESIZE, writes the result into
// the update folder with the configured time, and appends one ready-mark line per written file.
// Any failure throws before the mark is written.
void TUpdater::UnpackItem(size_t row, const TUpdCfgRec& rec, const std::string& bytes, std::string& mark) {
  const std::string name = kUpdateItems[row].name;
  // What was downloaded is checked before anything is written.
  if (!rec.Sha256.empty() && Sha256Hex(bytes) != rec.Sha256)
    throw core::EQXError(DownloadFailed("the download of " + name + " does not match its SHA-256 digest"));
  std::string error;
  auto sizeLies = [&](int64_t got) {
    return core::EQXError(DownloadFailed(name + " unpacks to " + std::to_string(got) + " bytes instead of " +
                                         std::to_string(rec.FileSize)));
  };
  // Whether the item is a folder comes from the configuration's Flags. InstallUpdates accepts
  // "ITEM/MEMBER" lines only for rows the table marks as folders.
  if (rec.Flags & kFolderFlag) {
    core::Log("Decompressing downloaded directory: " + name, kLogTransfer, kLogSource);
    const auto members = ReadFolderPack(bytes, &error);
    if (!members) throw core::EQXError(DownloadFailed(name + ": " + error));
    std::vector<std::string> files;
    // The members together never inflate to more than the item's size: a
    // pack that would is refused as it streams, not after.
    size_t left = rec.HasFileSize ? static_cast<size_t>(std::max<int32_t>(rec.FileSize, 0)) : kMaxInflatedBytes;
    int64_t sum = 0;
    for (const auto& m : *members) {
      // Each member may inflate only to what the earlier members left. Example: with FileSize 1000
      // and a first member of 600 bytes, the second may take at most 400.
      auto data = Inflate(m.compressed, left, &error);
      if (!data) {
        // Inflate's over-limit error text is recognised here so the message can name the item's
        // declared size.
        if (rec.HasFileSize && error.find("inflate to more than") != std::string::npos)
          throw core::EQXError(DownloadFailed(name + " unpacks to more than its " + std::to_string(rec.FileSize) +
                                              " bytes (" + m.name + ")"));
        throw core::EQXError(DownloadFailed(name + "/" + m.name + ": " + error));
      }
      left -= data->size();
      sum += static_cast<int64_t>(data->size());
      files.push_back(std::move(*data));
    }
    // The total must equal FILESIZE exactly; a smaller total also throws.
    if (rec.HasFileSize && sum != rec.FileSize) throw sizeLies(sum);
    // Members of an earlier download do not belong to this one. What stands
    // there is removed itself: a link is never followed.
    const std::string folder = options_.updateFolder + name;
    RemoveEntry(folder);
    // IsRealFolder confirms after mkdir that the path is the folder just created and not a link.
    if (::mkdir(folder.c_str(), 0700) != 0 || !IsRealFolder(folder))
      throw core::EQXError(Format(UpdateText::SubfolderError, "Cannot create the folder %s.", name));
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string path = folder + "/" + (*members)[i].name;
      if (!platform::WriteFileAtomic(path, files[i], &error)) throw core::EQXError(DownloadFailed(error));
      SetTimeOrLog(path, rec.FileTime);
      mark += ReadyLine(name + "/" + (*members)[i].name, files[i]);
    }
  } else {
    core::Log("Decompressing downloaded file: " + name, kLogTransfer, kLogSource);
    // A negative FILESIZE counts as 0, so any non-empty content fails.
    const size_t limit = rec.HasFileSize ? static_cast<size_t>(std::max<int32_t>(rec.FileSize, 0)) : kMaxInflatedBytes;
    auto data = Inflate(bytes, limit, &error);
    if (!data && rec.HasFileSize && error.find("inflate to more than") != std::string::npos)
      throw core::EQXError(DownloadFailed(name + " unpacks to more than its " + std::to_string(rec.FileSize) + " bytes"));
    if (!data) throw core::EQXError(DownloadFailed(name + ": " + error));
    if (rec.HasFileSize && static_cast<int64_t>(data->size()) != rec.FileSize)
      throw sizeLies(static_cast<int64_t>(data->size()));
    const std::string path = options_.updateFolder + name;
    // Folder and file items both go straight into the update folder under their server names.
    RemoveEntry(path);  // a link planted there is replaced, not written through
    if (!platform::WriteFileAtomic(path, *data, &error)) throw core::EQXError(DownloadFailed(error));
    SetTimeOrLog(path, rec.FileTime);
    mark += ReadyLine(name, *data);
  }
}

// Downloads and unpacks every selected row in order. It writes the ready mark only when all of
// them succeeded, and returns true only then. Errors are shown and logged here; a missing or
// refused download was already reported by Download.
bool TUpdater::DownloadUpdates() {
  auto& ui = core::UI();
  // The bar's maximum is the pack-size total, at least 1 when no PACKSIZE was given.
  ui.ShowWait(Txt(UpdateText::Downloading, "Downloading updates..."),
              static_cast<int>(std::clamp<int64_t>(total_, 1, INT32_MAX)), true);
  std::vector<std::string> done;
  std::string mark;
  bool ok = false;
  try {
    std::string folderError;
    if (!PrepareUpdateFolder(options_.updateFolder, &folderError)) throw core::EQXError(folderError);
    int64_t bytesDone = 0;
    for (size_t row : selected_) {
      const TUpdCfgRec& rec = *config_.items[row];
      const std::string name = kUpdateItems[row].name;
      ui.SetWaitText(Txt(UpdateText::DownloadingItem, "Downloading") + " " + name);
      // Without a WEBNAME there is nothing to fetch, so the whole download stops.
      if (rec.WebName.empty()) throw core::EQXError(DownloadFailed("no download is named for " + name));
      // The bar shows the whole download when the configuration gave the
      // pack sizes, else the file being downloaded.
      const auto bytes = Download(rec.WebName, kReportMissing | kReportHttp, [&](uint64_t received, uint64_t announced) {
        // Against the total, the position is the bytes of finished items plus this one's. Without
        // a total, each file resets the maximum to its announced length and shows only its own
        // progress.
        if (total_ > 0)
          return ui.SetWaitPosition(static_cast<int>(std::min<int64_t>(bytesDone + int64_t(received), INT32_MAX)));
        if (announced > 0) ui.SetWaitMax(static_cast<int>(std::min<uint64_t>(announced, INT32_MAX)));
        return ui.SetWaitPosition(static_cast<int>(std::min<uint64_t>(received, INT32_MAX)));
      });
      // Clearing done makes ok false below, so no mark is written and files already unpacked stay
      // without one.
      if (!bytes) {  // missing or refused: already reported
        done.clear();
        break;
      }
      if (bytes->empty()) throw core::EQXError(DownloadFailed("the server sent an empty file for " + name));
      // bytesDone counts downloaded (packed) bytes, matching the PackSize units of total_.
      bytesDone += static_cast<int64_t>(bytes->size());
      UnpackItem(row, rec, *bytes, mark);
      done.push_back(name);
    }
    // An empty selection also gives false, so a mark never lists nothing from here.
    ok = !done.empty() && done.size() == selected_.size();
    if (ok) {
      std::string error;
      // An old mark or a link in its place is removed first, so the write creates a new file. The
      // mark is written last, so its existence means every item was unpacked and checked.
      RemoveEntry(options_.updateFolder + kUpdateReadyName);
      if (!platform::WriteFileAtomic(options_.updateFolder + kUpdateReadyName, mark, &error))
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
  // Only the mark's existence is checked; InstallUpdates validates its content.
  return fs::exists(options.updateFolder + kUpdateReadyName);
}

// Runs in two passes: first each mark line is checked against the table and its file is read and
// compared by size and SHA-256, then the files are written into the program folder. An error in
// the first pass leaves the program folder untouched.
TInstallResult InstallUpdates(const TUpdateOptions& options) {
  TInstallResult r;
  std::string error;
  if (!PrepareUpdateFolder(options.updateFolder, &error)) {
    r.error = error;
    return r;
  }
  const auto list = platform::ReadRegularFile(options.updateFolder + kUpdateReadyName, &error);
  if (!list) {
    r.error = "No checked download waits in " + options.updateFolder;
    return r;
  }
  const auto entries = ParseReadyMark(*list, &error);
  if (!entries) {
    r.error = error;
    return r;
  }
  // Everything is checked before anything is installed.
  struct TFile {
    std::string bytes;
    std::string target;
    std::string source;
  };
  std::vector<TFile> files;
  std::vector<std::string> items;
  for (const auto& e : *entries) {
    // The name splits at its first '/': a plain name must be a file row, and "ITEM/MEMBER" must be
    // a folder row whose member passes IsSafeMemberName.
    const size_t slash = e.name.find('/');
    const std::string item = e.name.substr(0, slash);
    size_t row = kUpdateItems.size();
    for (size_t i = 0; i < kUpdateItems.size(); ++i)
      if (item == kUpdateItems[i].name) row = i;
    const bool folder = row < kUpdateItems.size() && kUpdateItems[row].folder;
    const std::string member = slash == std::string::npos ? "" : e.name.substr(slash + 1);
    if (row == kUpdateItems.size() || folder != (slash != std::string::npos) ||
        (folder && !IsSafeMemberName(member))) {
      r.error = "The update mark names an unknown item \"" + e.name + "\"";
      return r;
    }
    // A folder item's members are read only through a real folder, not through a link in its
    // place.
    if (folder && !IsRealFolder(options.updateFolder + item)) {
      r.error = "The update folder's " + item + " is not a folder of its own; nothing was installed";
      return r;
    }
    const std::string source = options.updateFolder + e.name;
    auto bytes = platform::ReadRegularFile(source, &error);
    if (!bytes) {
      r.error = "Cannot install " + e.name + ": " + error + "; nothing was installed";
      return r;
    }
    // The file must still be exactly what DownloadUpdates unpacked and listed.
    if (bytes->size() != e.size || Sha256Hex(*bytes) != e.sha256) {
      r.error = "The downloaded " + e.name + " is not the file that was checked (size or SHA-256 differs); "
                "nothing was installed";
      return r;
    }
    const std::string target =
        folder ? platform::WithSlash(LocalItemPath(options, row)) + member : LocalItemPath(options, row);
    files.push_back({std::move(*bytes), target, source});
    // items keeps each installed item once, in the mark's order.
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
  }
  if (files.empty()) {
    r.error = "The update mark in " + options.updateFolder + " names no file";
    return r;
  }
  // From here an error returns after some files may already have been written.
  for (const auto& f : files) {
    const size_t slash = f.target.find_last_of('/');
    if (slash != std::string::npos && !platform::CreateFolders(f.target.substr(0, slash + 1))) {
      r.error = "Cannot create the folder " + f.target.substr(0, slash + 1);
      return r;
    }
    if (!platform::WriteFileAtomic(f.target, f.bytes, &error)) {
      r.error = error;
      return r;
    }
    struct stat st {};
    // The target receives the mtime of the update-folder copy, which UnpackItem set from FILETIME,
    // so the next check compares against the server's time. The result of utimensat is not
    // checked.
    if (::lstat(f.source.c_str(), &st) == 0) {
      timespec times[2] = {st.st_mtim, st.st_mtim};
      ::utimensat(AT_FDCWD, f.target.c_str(), times, 0);
    }
  }
  for (const auto& item : items) {
    size_t row = 0;
    while (kUpdateItems[row].name != item) ++row;
    core::Log("Update installed: " + item + " -> " + LocalItemPath(options, row), 0, kLogSource);
    r.installed.push_back(item);
  }
  // Installed: the update folder is emptied, the mark last.
  for (const auto& n : r.installed) RemoveEntry(options.updateFolder + n);
  RemoveEntry(options.updateFolder + kUpdateReadyName);
  r.ok = true;
  return r;
}

// Runs a check, asks the user, and downloads. It returns true only after a complete download,
// which also sets UpdateOnFinish for FinishUpdateAtExit. An automatic run shows no check errors
// and no "No updates found".
bool RunUpdate(bool automatic, TUpdater& updater) {
  auto& ui = core::UI();
  const int n = updater.CheckForUpdates(!automatic);
  if (n == 0 && !automatic) ui.ShowInfo(Txt(UpdateText::NoUpdates, "No updates found."));
  // -1 (a failed check) and 0 both end here.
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
  // With automatic checks already on, the notice is marked as dealt with and never asked.
  if (app.Settings()->EnvironmentFlags & kAutomaticChecks) {
    now |= kNoticeDealtWith;
  } else if (!(flags & kNoticeDealtWith) && canWriteAppFolder) {
    // Yes: check automatically from now on; No: never, and do not ask
    // again; Cancel, which is also what closing the notice answers: nothing
    // changes and the notice comes again at the next start.
    const auto answer = core::UI().AskQuestion(
        Txt(UpdateText::NoticeTitle, "Program updates") + "\n" +
            Txt(0x1C000002, "The program can check the maker's server for updates at every start.") + "\n" +
            "Check for updates automatically? (Yes: at every start; No: never, and do not ask again; "
            "Cancel: ask me again at the next start)",
        core::TButtons::YesNoCancel);
    if (answer == core::TAnswer::Yes) {
      app.ChangeSettings([&](core::TSettings& s) { s.EnvironmentFlags |= kAutomaticChecks; });
      app.SaveSettings(core::SaveMask::EnvironmentFlags);
      now |= kNoticeDealtWith;
    } else if (answer == core::TAnswer::No) {
      now |= kNoticeDealtWith;
    }
  }
  // The flags are written only when something changed, e.g. not after Cancel.
  if (now != flags) app.WriteNotifyFlags(now);
}

// Returns true when no update waits or the finisher was started. Otherwise the caller's
// finisherError, or the language text, is logged and shown.
bool FinishUpdateAtExit(const std::string& program, const std::string& finisherError) {
  if (!core::App().UpdateOnFinish) return true;
  core::Log("UpdateOnFinish executed", 0, kLogSource);
  if (StartUpdateFinisher(program)) return true;
  const std::string text = !finisherError.empty()
                               ? finisherError
                               : Txt(core::text::FinisherFailed, "Error executing the update finishing process.");
  core::Log(text, core::LogKind::Error, kLogSource);
  core::UI().ShowError(text);
  return false;
}

// Starts the program with "update install --after" and this process's pid, plus any extra
// arguments, in a detached grandchild process. argv is built before fork, so the child only calls
// fork, setsid, execv and _exit.
bool StartUpdateFinisher(const std::string& program, const std::vector<std::string>& extra) {
  // A program that is not executable is refused before any process is created.
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return false;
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
    // The intermediate child exits at once, with 1 if the second fork failed, so the waitpid below
    // returns quickly and leaves no zombie; the grandchild is reparented.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // True means only that the grandchild was forked; a failed execv ends that process with 127,
  // which is not seen here.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tarvio::services
