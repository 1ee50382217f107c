/*
 * Sets up the program's folders, log, language table and settings, and keeps the settings file in
 * step with memory. The settings are published as shared snapshots: ChangeSettings and
 * LoadSettings copy the current one, change the copy and swap it in, so readers never see a
 * half-changed set. Changes meant for the file are first queued in changes_. FlushSettings writes
 * them by reloading the file under a lock file and applying only the queued entries, which keeps
 * values that other runs stored. Initialize runs its steps in a fixed order, and Finalize saves,
 * stores data and removes old files. The settings file is narrowed to owner-only permissions
 * because it holds passwords.
 */
#include "core/AppInfo.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/Errors.h"
#include "core/Secrets.h"
#include "core/SettingsCatalogue.h"
#include "core/Text.h"
#include "core/TextCipher.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "platform/Files.h"
#include "platform/Folders.h"

#ifndef TARVIO_VERSION_MAJOR
// Only TARVIO_VERSION_MAJOR is tested, so a build that defines it must define the other three as
// well.
#define TARVIO_VERSION_MAJOR 1
#define TARVIO_VERSION_MINOR 0
#define TARVIO_VERSION_PATCH 0
#define TARVIO_VERSION_TWEAK 0
#endif

namespace tarvio::core {

namespace fs = std::filesystem;

namespace {

// The settings hold passwords: their folder is made for its owner alone (the
// file is written so too).
constexpr unsigned kSettingsFolderMode = 0700;
// The settings file and every copy of it (damaged ones kept aside).
constexpr unsigned kSecretFileMode = 0600;

// The permission bits of a file; 0 when it does not exist.
unsigned FileMode(const std::string& path) {
  struct stat st {};
  // Keeps only the permission, set-id and sticky bits (07777). A failed stat, for example on a
  // missing file, gives 0.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

// Moves a damaged settings file aside (platform::KeepDamagedAside) and
// narrows the copy to its owner: it holds the passwords, and is never more
// readable than the file was.
std::optional<std::string> KeepSecretFileAside(const std::string& path) {
  auto aside = platform::KeepDamagedAside(path);
  if (aside) {
    struct stat st {};
    // lstat avoids following a symbolic link. Only a regular file with bits outside 0600 is
    // changed, and masking with 0600 can only drop bits: 0644 becomes 0600, while 0400 is already
    // within 0600 and is left as it is.
    if (::lstat(aside->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~kSecretFileMode))
      ::chmod(aside->c_str(), st.st_mode & kSecretFileMode);
  }
  return aside;
}

// The empty key holds the program's general values; kInternetKey holds the mail and proxy values.
constexpr const char* kRootKey = "";
constexpr const char* kInternetKey = "Internet";
// 30 days in seconds, 2,592,000. Files last modified longer ago than this are removed.
constexpr int64_t kOldFileAgeSeconds = 30LL * 24 * 3600;

std::string LogFileStamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  char buf[32];
  // Two digits each for year, month, day, hour, minute and second, then milliseconds padded to
  // four digits, so each run's log gets its own name and the names sort by start time.
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d%04d", t.tm_year % 100, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

// The installer's language choice has no registry here: the locale of the
// session stands for it.
std::string LocaleLanguageCode() {
  // The first variable that is set and not empty decides the language. An unlisted language prefix
  // gives ENG, and when no variable is set the code is empty.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    const std::string l(v);
    if (l.rfind("cs", 0) == 0) return "CZE";
    if (l.rfind("ru", 0) == 0) return "RUS";
    if (l.rfind("fr", 0) == 0) return "FRA";
    if (l.rfind("ro", 0) == 0) return "ROM";
    return "ENG";
  }
  return "";
}
}  // namespace

int LanguageIndexOf(const std::string& code) {
  // The result is the code's position in kLanguageCodes, or -1 when the code is not there.
  for (size_t i = 0; i < kLanguageCodes.size(); ++i)
    if (code == kLanguageCodes[i]) return static_cast<int>(i);
  return -1;
}

TVersion ProgramVersion() {
  return {TARVIO_VERSION_MAJOR, TARVIO_VERSION_MINOR, TARVIO_VERSION_PATCH, TARVIO_VERSION_TWEAK};
}

TQXAppInfo::TQXAppInfo() = default;
TQXAppInfo::~TQXAppInfo() = default;

std::string TQXAppInfo::GetAppTitle() const { return TextOr(text::AppTitle, "Tarvio"); }

std::string TQXAppInfo::GetHelpFile() const {
  // Index 0 selects one help file, and every other index selects the other.
  return AppFolder + (Settings()->LanguageIndex == 0 ? "Tarvio_CZE.chm" : "Tarvio_ENG.chm");
}

bool TQXAppInfo::Initialize(const std::string& languageFileName, const std::string& dataSubfolder) {
  try {
    const platform::TFolders folders = platform::ResolveFolders(
        [&] {
          std::string s = dataSubfolder;
          std::transform(s.begin(), s.end(), s.begin(), ::tolower);
          return s;
        }());
    AppFolder = folders.app;
    ImagesFolder = AppFolder + "images/";
    DataFolder = folders.data;
    LogFolder = folders.log;
    ConfigFolder = folders.config;
    SettingsFileName = ConfigFolder + "tarvio.settings";
    // Only a TTarvioInfo has a measurement folder. For a plain TQXAppInfo the cast gives null and
    // the folder is skipped.
    if (auto* t = dynamic_cast<TTarvioInfo*>(this)) t->MeasurementFolder = folders.measurement;

    // Folder and log problems leave the program running without a log; they
    // are reported, as the program has no second folder to fall back to.
    if (!platform::CreateFolders(DataFolder)) {
      // Without the data folder, the log folder is not tried either, so the program runs on with
      // the log closed.
      UI().ShowError("Cannot open the application data folder: " + DataFolder);
    } else if (!platform::CreateFolders(LogFolder) ||
               !EventLog().Open(LogFolder + LogFileStamp() + ".log")) {
      UI().ShowError("Error creating log file: " + LogFolder);
    }
    Log(GetAppTitle() + " started");

    Log("Opening language file " + AppFolder + languageFileName);
    try {
      auto file = std::make_shared<TLanguageFile>();
      // Failing to open the language file is the one step here that ends initialization with false
      // before the settings are touched. The error is logged and shown.
      file->Open(AppFolder + languageFileName);
      // The opened table goes into a new settings snapshot; LoadSettings later selects the user's
      // language in it.
      ChangeSettings([&file](TSettings& s) { s.Language = std::move(file); });
    } catch (const std::exception& e) {
      Log(e.what(), LogKind::Error);
      UI().ShowError(e.what());
      return false;
    }
    Log("Language file succesfully open");

    // The settings hold passwords: the folder is its owner's alone.
    if (!platform::CreateFolders(ConfigFolder, kSettingsFolderMode))
      Log("Cannot create the settings folder " + ConfigFolder, LogKind::Error);
    // The file is loaded first, then MigrateSettings rewrites old value names in it, and only then
    // does LoadSettings read the new names. InitData comes last.
    LoadSettingsFile();
    MigrateSettings();
    LoadSettings();
    InitData();
    Log("Application initialized");
    initialized_ = true;
    return true;
  } catch (const ESilentAbort&) {
    // ESilentAbort ends initialization with false and no message.
    return false;
  } catch (const std::exception& e) {
    Log(e.what(), LogKind::Error);
    UI().ShowError(e.what());
    return false;
  }
}

void TQXAppInfo::Finalize() {
  // When Initialize did not finish, only the log is closed, so settings that were never fully
  // loaded are not written back.
  if (!initialized_) {
    EventLog().Close();
    return;
  }
  // The log is closed last, so every step before it can still log.
  SaveSettings(SaveMask::All);
  DoneData();
  ClearOldFiles();
  Log(GetAppTitle() + " finishing");
  EventLog().Close();
  initialized_ = false;
}

std::string TSettings::Text(uint32_t id) const {
  // An id missing from the language table shows as "?<" with the id in 8 hex digits and ">". For
  // example, id 0x2A gives "?<0000002A>", 11 characters within the 16-byte buffer.
  if (auto t = Language->Find(id)) return *t;
  char buf[16];
  std::snprintf(buf, sizeof buf, "?<%.8X>", id);
  return buf;
}

std::string TSettings::TextOr(uint32_t id, const std::string& fallback) const {
  if (auto t = Language->Find(id)) return *t;
  return fallback;
}

void TQXAppInfo::ChangeSettings(const std::function<void(TSettings&)>& change) {
  // Holding settingsMutex_ keeps two concurrent changes from starting from the same snapshot and
  // losing one of them.
  std::lock_guard lock(settingsMutex_);
  auto next = std::make_shared<TSettings>(*Settings());
  change(*next);
  Publish(std::move(next));
}

void TQXAppInfo::Publish(std::shared_ptr<const TSettings> next) {
  {
    std::lock_guard lock(snapshotMutex_);
    // Only the pointer swap happens under snapshotMutex_, which keeps the lock as short as
    // possible.
    snapshot_.swap(next);
  }
  // next holds the snapshot replaced: freed here, outside the lock, unless a
  // reader still holds it.
}

std::shared_ptr<const TLanguageFile> TQXAppInfo::LanguageFor(int index) const {
  // An index outside kLanguageCodes throws EQXError; LoadSettings catches it and falls back to
  // index 1.
  if (index < 0 || index >= static_cast<int>(kLanguageCodes.size()))
    throw EQXError("Language " + std::to_string(index) + " not defined");
  const std::string code = kLanguageCodes[static_cast<size_t>(index)];
  auto current = Settings()->Language;
  // No copy is made when no file is open or the code is already selected; the current table is
  // then shared.
  if (!current->IsOpen() || current->Selected() == code) return current;
  // A table of its own: readers of the snapshots before keep theirs.
  auto next = std::make_shared<TLanguageFile>(*current);
  // A code that the file lacks throws, and the current table stays as it was.
  if (!next->Select(code)) throw EQXError("Language " + code + " not defined");
  return next;
}

void TQXAppInfo::SetLanguage(int index) {
  auto language = LanguageFor(index);
  ChangeSettings([&](TSettings& s) {
    s.LanguageIndex = index;
    s.Language = std::move(language);
  });
}

void TQXAppInfo::LoadSettings() {
  Log("Loading application settings");
  // Starts at index 1, the same index the fallback below uses for English. A recognized locale
  // overrides it, and a stored Language overrides both.
  int index = 1;
  const int localeIndex = LanguageIndexOf(LocaleLanguageCode());
  if (localeIndex >= 0) index = localeIndex;
  // SetDefaults runs before the stored values are read, so values missing from the file keep their
  // defaults.
  SetDefaults();
  // Functions called from here, such as LoadExtraSettings and ReadBinarySetting, take
  // settingsMutex_ again on the same thread, so the mutex has to allow nested locking.
  std::lock_guard lock(settingsMutex_);
  if (auto code = settings_.ReadString(kRootKey, "Language")) {
    const int i = LanguageIndexOf(*code);
    if (i >= 0) index = i;
  }
  Log("Setting language " + std::string(kLanguageCodes[static_cast<size_t>(index)]) + " (" +
      std::to_string(index) + ")");
  // The values are gathered into a new snapshot and published at once:
  // pollers reading the settings meanwhile see the old values or the new,
  // never a mixture, and the old language table stays theirs while they
  // hold it.
  TSettings next = *Settings();
  try {
    next.Language = LanguageFor(index);
  } catch (const EQXError& e) {
    // A language the file lacks must not stop the program: English it is.
    Log(std::string(e.what()) + "; using ENG", LogKind::Warning);
    index = 1;
    next.Language = LanguageFor(index);
  }
  next.LanguageIndex = index;
  Log("Language set");
  auto readU = [&](const char* name, uint32_t& field) {
    // A stored value is used only when it exists and StoredSettingFits accepts it for this key and
    // name. Otherwise the field keeps the value copied from the current snapshot.
    if (auto v = settings_.ReadInt(kRootKey, name); v && StoredSettingFits(kRootKey, name, *v))
      field = static_cast<uint32_t>(*v);
  };
  readU("Flags", next.Flags);
  readU("EnvironmentFlags", next.EnvironmentFlags);
  readU("CommunicationFlags", next.CommunicationFlags);
  readU("MaxTurboRate", next.MaxTurboRate);
  readU("TurboModeDelay", next.TurboModeDelay);
  readU("CheckConnectionPeriod", next.CheckConnectionPeriod);
  // Published before LoadExtraSettings and RememberLoadedFields, because RememberLoadedFields
  // reads the new snapshot through FieldValues.
  Publish(std::make_shared<const TSettings>(std::move(next)));
  LoadExtraSettings();
  // The values as loaded are remembered, so SaveSettings later writes only the fields this run
  // changed.
  RememberLoadedFields();
  Log("Application settings loaded");
}

void TQXAppInfo::LoadSettingsFile() {
  std::lock_guard lock(settingsMutex_);
  std::string error;
  // It holds the passwords: a file others may read (made by hand, copied)
  // is narrowed before anything else happens to it.
  if (const unsigned mode = FileMode(SettingsFileName); mode & 077) {
    if (::chmod(SettingsFileName.c_str(), kSecretFileMode) == 0) {
      char text[64];
      std::snprintf(text, sizeof text, "(mode %04o); it is now %04o", mode, kSecretFileMode);
      Log("The settings file " + SettingsFileName + " could be read by other users " + text, LogKind::Warning);
    }
  }
  if (settings_.Load(SettingsFileName, &error)) return;
  // Keep the damaged file for the user. The values that could be read stay
  // in use and are written to a new file; the others keep their defaults.
  const auto aside = KeepSecretFileAside(SettingsFileName);
  Log("The settings file is damaged (" + error + "); " +
          (aside ? "kept as " + *aside : std::string("it could not be moved aside")) +
          "; the values that could not be read keep their defaults",
      LogKind::Error);
  if (!aside) return;  // the file stays as it is; the values read serve this run
  // Every value read from the damaged file is queued as only-if-missing, so the new file receives
  // it without overwriting anything another run has stored.
  for (const auto& key : settings_.Keys())
    for (const auto& name : settings_.Names(key))
      if (auto* v = settings_.Find(key, name)) RecordIfMissing(key, name, *v);
  FlushSettings();
}

// Builds name and value pairs for the fields selected by mask, all read from one snapshot.
// Unsigned fields are stored as int32 bit patterns, so 0xFFFFFFFF is stored as -1.
TQXAppInfo::TFieldValues TQXAppInfo::FieldValues(uint32_t mask) const {
  TFieldValues out;
  const auto s = Settings();
  auto add = [&](const char* name, uint32_t v) { out.emplace_back(name, static_cast<int32_t>(v)); };
  if (mask & SaveMask::Language) out.emplace_back("Language", s->LanguageCode());
  if (mask & SaveMask::Flags) add("Flags", s->Flags);
  if (mask & SaveMask::EnvironmentFlags) add("EnvironmentFlags", s->EnvironmentFlags);
  if (mask & SaveMask::CommunicationFlags) add("CommunicationFlags", s->CommunicationFlags);
  if (mask & SaveMask::Timing) {
    add("MaxTurboRate", s->MaxTurboRate);
    add("TurboModeDelay", s->TurboModeDelay);
    add("CheckConnectionPeriod", s->CheckConnectionPeriod);
  }
  // The subclass adds its own fields; TTarvioInfo adds them only for SaveMask::All.
  SaveExtraSettings(mask, out);
  return out;
}

void TQXAppInfo::RememberLoadedFields() {
  std::lock_guard lock(settingsMutex_);
  loaded_.clear();
  for (auto& [name, value] : FieldValues(SaveMask::All)) loaded_[name] = std::move(value);
}

void TQXAppInfo::Record(const std::string& key, const std::string& name, platform::TSettingsFile::Value value) {
  std::lock_guard lock(settingsMutex_);
  // A value is queued only when WriteValue returns true. A later change to the same key and name
  // replaces the queued one.
  if (settings_.WriteValue(key, name, value)) changes_[{key, name}] = TChange{std::move(value), false};
}

void TQXAppInfo::RecordIfMissing(const std::string& key, const std::string& name,
                                 platform::TSettingsFile::Value value) {
  std::lock_guard lock(settingsMutex_);
  // Marked only-if-missing, so FlushSettings writes it only when the file on disk has no such
  // value.
  if (settings_.WriteValue(key, name, value)) changes_[{key, name}] = TChange{std::move(value), true};
}

void TQXAppInfo::RecordDelete(const std::string& key, const std::string& name) {
  std::lock_guard lock(settingsMutex_);
  settings_.Delete(key, name);
  // std::nullopt marks a delete. It is queued even when the name did not exist.
  changes_[{key, name}] = TChange{std::nullopt, false};
}

bool TQXAppInfo::StoreSetting(const std::string& key, const std::string& name, platform::TSettingsFile::Value value) {
  std::lock_guard lock(settingsMutex_);
  // Record takes settingsMutex_ once more on this thread, then the queue is written at once.
  Record(key, name, std::move(value));
  return FlushSettings();
}

void TQXAppInfo::ReplaceSettings(platform::TSettingsFile file) {
  std::lock_guard lock(settingsMutex_);
  settings_ = std::move(file);
  changes_.clear();
}

void TQXAppInfo::SaveSettings(uint32_t mask) {
  std::lock_guard lock(settingsMutex_);
  // Only the fields this run changed: a value another run stored meanwhile
  // is not overwritten by the one this run merely loaded.
  for (auto& [name, value] : FieldValues(mask)) {
    auto was = loaded_.find(name);
    // Fields equal to their loaded value are skipped. A changed field becomes the new loaded
    // value, so saving again without changes writes nothing.
    if (was != loaded_.end() && was->second == value) continue;
    Record(kRootKey, name, value);
    loaded_[name] = std::move(value);
  }
  if (FlushSettings())
    Log("Application settings saved");
  else
    Log("Error in saving params", LogKind::Error);
}

bool TQXAppInfo::FlushSettings() {
  std::lock_guard lock(settingsMutex_);
  if (SettingsFileName.empty()) return true;  // not started: settings live in memory only
  // With nothing queued, the file is not touched at all.
  if (changes_.empty()) return true;
  std::string error;
  const platform::TFileLock fileLock(SettingsFileName + ".lock", &error);
  if (!fileLock.Locked()) {
    Log(error, LogKind::Error);
    // Without the lock the flush stops, and the changes stay queued for a later flush.
    return false;
  }
  // Read the file as it is now: other runs may have saved since this one
  // loaded it.
  platform::TSettingsFile disk;
  // A file that cannot be loaded is moved aside before anything is written. If it cannot be moved,
  // nothing is written and the changes stay queued.
  if (!disk.Load(SettingsFileName, &error)) {
    // Written over, the damaged file would be lost to the user.
    const auto aside = KeepSecretFileAside(SettingsFileName);
    Log("The settings file is damaged (" + error + "); " +
            (aside ? "kept as " + *aside : std::string("it could not be moved aside, and is not written")),
        LogKind::Error);
    if (!aside) return false;
  }
  // Deletes are always applied. Only-if-missing values give way to whatever the disk now holds,
  // and all other values overwrite.
  for (const auto& [where, change] : changes_) {
    const auto& [key, name] = where;
    if (!change.value)
      disk.Delete(key, name);
    else if (!change.onlyIfMissing || !disk.Exists(key, name))
      disk.WriteValue(key, name, *change.value);
  }
  // The mode from before the save is kept, so that a file which was open to others can be reported
  // together with its new mode.
  const unsigned wasMode = FileMode(SettingsFileName);
  if (!disk.Save(SettingsFileName, &error)) {
    Log(error, LogKind::Error);
    return false;
  }
  if (wasMode & 077) {
    char text[64];
    std::snprintf(text, sizeof text, "(mode %04o); it is now %04o", wasMode, FileMode(SettingsFileName));
    Log("The settings file " + SettingsFileName + " could be read by other users " + text, LogKind::Warning);
  }
  // The queue is cleared only after a successful save. The merged copy, which now includes other
  // runs' values, replaces the one in memory.
  changes_.clear();
  settings_ = std::move(disk);
  return true;
}

std::vector<int32_t> TQXAppInfo::ReadBinarySetting(const std::string& name, std::vector<int32_t> defaults) {
  std::lock_guard lock(settingsMutex_);
  if (auto bin = settings_.ReadBinary(kRootKey, name)) {
    // Each value is four little-endian bytes. Stored values past the defaults are ignored and
    // missing ones keep their defaults; for example, 8 bytes with 3 defaults fill only the first
    // two.
    const size_t n = std::min(defaults.size(), bin->size() / 4);
    for (size_t i = 0; i < n; ++i) {
      uint32_t v = 0;
      // Shifting in bytes 3 down to 0 reads little-endian order, so the bytes 01 00 00 00 give 1.
      for (int b = 3; b >= 0; --b) v = (v << 8) | (*bin)[i * 4 + static_cast<size_t>(b)];
      defaults[i] = static_cast<int32_t>(v);
    }
  }
  return defaults;
}

void TQXAppInfo::WriteBinarySetting(const std::string& name, const std::vector<int32_t>& values) {
  std::lock_guard lock(settingsMutex_);
  platform::TSettingsFile::Binary bin;
  for (int32_t v : values)
    for (int b = 0; b < 4; ++b) bin.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
  Record(kRootKey, name, bin);
  FlushSettings();
}

void TQXAppInfo::LoadInternetSettings(TInternetSettings& out) {
  std::lock_guard lock(settingsMutex_);
  // Reset first, so any field that is not stored keeps its TInternetSettings default.
  out = TInternetSettings{};
  auto str = [&](const char* name, std::string& field, bool trim) {
    if (auto v = settings_.ReadString(kInternetKey, name)) field = trim ? Trimmed(*v) : *v;
  };
  auto num = [&](const char* name, int32_t& field) {
    if (auto v = settings_.ReadInt(kInternetKey, name); v && StoredSettingFits(kInternetKey, name, *v)) field = *v;
  };
  auto secret = [&](const char* name, std::string& field) {
    if (auto v = settings_.ReadString(kInternetKey, name)) {
      std::string why;
      // A password that cannot be read is logged by name only and left empty.
      if (auto plain = ReadPassword(kInternetKey, name, *v, why))
        field = *plain;
      else
        Log(std::string("The stored value \"") + name + "\" cannot be read: " + why, LogKind::Warning);
    }
  };
  num("Flags", out.Flags);
  // Proxy server and port are read only with bit 0x2 set; the user name and password also need bit
  // 0x4. Otherwise these fields stay at their defaults.
  if (out.Flags & 0x2) {
    str("ProxyServer", out.ProxyServer, true);
    num("ProxyPort", out.ProxyPort);
    if (out.Flags & 0x4) {
      str("ProxyUserName", out.ProxyUserName, true);
      secret("ProxyPassword", out.ProxyPassword);
    }
  }
  // Bit 0x1 asks for the system's default mail account. None exists here:
  // the program's own e-mail settings, password included, stand in for it.
  str("SenderName", out.SenderName, false);
  str("SenderEmail", out.SenderEmail, false);
  str("SmtpServer", out.SmtpServer, true);
  num("SmtpPort", out.SmtpPort);
  // The flag goes through num as an integer: a stored non-zero value turns it on, and a missing or
  // rejected value keeps the default.
  int32_t auth = out.SmtpAuthentication ? 1 : 0;
  num("SmtpAuthentication", auth);
  out.SmtpAuthentication = auth != 0;
  str("SmtpAccount", out.SmtpAccount, true);
  secret("SmtpPassword", out.SmtpPassword);
}

void TQXAppInfo::SaveInternetSettings(const TInternetSettings& in) {
  std::lock_guard lock(settingsMutex_);
  auto put = [&](const char* name, platform::TSettingsFile::Value v) { Record(kInternetKey, name, std::move(v)); };
  // Every field is recorded whatever the flags are, so proxy values survive while the proxy is
  // switched off.
  put("Flags", in.Flags);
  put("SenderName", in.SenderName);
  put("SenderEmail", in.SenderEmail);
  put("SmtpServer", in.SmtpServer);
  put("SmtpPort", in.SmtpPort);
  put("SmtpAuthentication", in.SmtpAuthentication ? 1 : 0);
  put("SmtpAccount", in.SmtpAccount);
  put("ProxyServer", in.ProxyServer);
  put("ProxyPort", in.ProxyPort);
  put("ProxyUserName", in.ProxyUserName);
  auto password = [&](const char* name, const std::string& plain, const char* what) {
    std::string why;
    // Unchanged, it stays where it is kept. One that cannot be read now (a
    // keyring out of reach) was loaded as empty: an empty one does not
    // replace it.
    if (auto stored = settings_.ReadString(kInternetKey, name)) {
      const auto current = ReadPassword(kInternetKey, name, *stored, why);
      // A stored password that reads back equal is not rewritten. One that cannot be read now is
      // replaced only by a non-empty new password.
      if (current ? *current == plain : plain.empty()) return;
    }
    // A password that cannot be stored is not written: the old one stays.
    // Settings held in memory only (not started) keep theirs there too.
    if (auto value = StorePassword(kInternetKey, name, plain, why, !SettingsFileName.empty()))
      put(name, *value);
    else
      Log(std::string("The ") + what + " password " + why + " and was not stored", LogKind::Error);
  };
  password("SmtpPassword", in.SmtpPassword, "SMTP");
  password("ProxyPassword", in.ProxyPassword, "proxy");
  // One flush writes all the Internet fields together.
  FlushSettings();
}

// The bit pattern survives the int32 round trip: 0x80000000 is stored as -2147483648 and reads
// back unchanged.
uint32_t TQXAppInfo::ReadNotifyFlags() { return static_cast<uint32_t>(ReadInt("NotifyFlags", 0)); }
void TQXAppInfo::WriteNotifyFlags(uint32_t value) { WriteInt("NotifyFlags", static_cast<int32_t>(value)); }

int32_t TQXAppInfo::ReadInt(const std::string& name, int32_t fallback) {
  std::lock_guard lock(settingsMutex_);
  return settings_.ReadInt(kRootKey, name).value_or(fallback);
}

// Goes through StoreSetting, so each call flushes the file at once.
void TQXAppInfo::WriteInt(const std::string& name, int32_t value) { StoreSetting(kRootKey, name, value); }

std::string TQXAppInfo::ReadString(const std::string& name, const std::string& fallback) {
  std::lock_guard lock(settingsMutex_);
  return settings_.ReadString(kRootKey, name).value_or(fallback);
}

void TQXAppInfo::WriteString(const std::string& name, const std::string& value) {
  StoreSetting(kRootKey, name, value);
}

void TQXAppInfo::DeleteOlderThan30Days(const std::string& folder, const std::string& extension) {
  std::error_code ec;
  const auto now = std::time(nullptr);
  // An unreadable folder sets ec and yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The name has to end with the extension: "a.log" matches ".log", while "log" is too short and
    // is skipped.
    if (name.size() < extension.size() ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
      continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Only regular files last modified more than 30 days ago are removed. A failed removal throws,
    // which stops the walk; the caller logs it.
    if (now - st.st_mtime > kOldFileAgeSeconds) {
      std::error_code rmError;
      fs::remove(entry.path(), rmError);
      if (rmError) throw std::runtime_error(rmError.message() + ": " + entry.path().string());
    }
  }
}

void TQXAppInfo::ClearOldFiles() {
  Log("Clearing old logs");
  try {
    DeleteOlderThan30Days(LogFolder, ".log");
  } catch (const std::exception& e) {
    Log("Error clearing old logs. " + std::string(e.what()), LogKind::Error);
  }
}

// ---- TTarvioInfo ------------------------------------------------------------

void TTarvioInfo::InitData() {
  // A missing measurement folder is only logged, and initialization goes on.
  if (!platform::CreateFolders(MeasurementFolder))
    Log("The measurement data directory \"" + MeasurementFolder + "\" cannot be open", LogKind::Error);
  const TVersion v = ProgramVersion();
  char buf[80];
  std::snprintf(buf, sizeof buf, "Application info: %d.%d.%d.%d", v.major, v.minor, v.release, v.build);
  Log(buf);
  Colors.clear();
  if (auto text = platform::ReadWholeFile(DataFolder + "colors.lst")) {
    // colors.lst is read line by line in file order. Each line is trimmed, and lines left empty
    // are dropped.
    size_t pos = 0;
    while (pos < text->size()) {
      size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string line = Trimmed(text->substr(pos, end - pos));
      if (!line.empty()) Colors.push_back(line);
      pos = end + 1;
    }
  }
}

void TTarvioInfo::DoneData() {
  // Written only when there are colours, so an empty list never overwrites an existing file.
  if (!Colors.empty()) {
    std::string text;
    for (const auto& c : Colors) text += c + "\n";
    platform::WriteFileAtomic(DataFolder + "colors.lst", text);
  }
}

void TTarvioInfo::SetDefaults() {
  MeasurementFlags = 0;
  ValueSampleInterval = 1000;
  GraphRefreshInterval = 2000;
  // These stay in effect until LoadExtraSettings reads stored values.
  MsrColors = {0x808080, 0xC0C0C0, 0xB0B0B0};
}

void TTarvioInfo::MigrateSettings() {
  std::lock_guard lock(settingsMutex_);
  Log("Updating registry entries");
  auto migrate = [&](const char* target, std::initializer_list<std::pair<const char*, uint32_t>> olds) {
    // An existing target means the migration was already done; the old names are then left as they
    // are.
    if (settings_.Exists(kRootKey, target)) return;
    // Starts with 0x1, 0x2 and 0x4 set. Each old value that is present sets its bit when non-zero
    // or clears it when zero, and is then queued for deletion. For example, OpenSessions 0 alone
    // gives 7 & ~1 = 6.
    uint32_t flags = 7;
    for (auto [name, bit] : olds) {
      if (!settings_.Exists(kRootKey, name)) continue;
      if (auto v = settings_.ReadInt(kRootKey, name)) flags = *v ? (flags | bit) : (flags & ~bit);
      RecordDelete(kRootKey, name);
    }
    RecordIfMissing(kRootKey, target, static_cast<int32_t>(flags));
  };
  migrate("EnvironmentFlags", {{"OpenSessions", 0x1}, {"OpenSessionDlg", 0x2}});
  migrate("CommunicationFlags",
          {{"BkgReadQXMenu", 0x1}, {"UseTurboMode", 0x2}, {"AvailablePortsOnly", 0x4}, {"LogAllComm", 0x8}});
  if (!settings_.Exists(kRootKey, "MeasurementFlags")) {
    // MeasurementFlags takes the low 16 bits of Flags, so Flags 0x12345 gives 0x2345.
    const int32_t flags = settings_.ReadInt(kRootKey, "Flags").value_or(0);
    RecordIfMissing(kRootKey, "MeasurementFlags", flags & 0xFFFF);
  }
}

void TTarvioInfo::LoadExtraSettings() {
  std::lock_guard lock(settingsMutex_);
  if (auto v = settings_.ReadInt(kRootKey, "MeasurementFlags")) MeasurementFlags = static_cast<uint32_t>(*v);
  auto ranged = [&](const char* name) -> std::optional<int32_t> {
    auto v = settings_.ReadInt(kRootKey, name);
    return v && StoredSettingFits(kRootKey, name, *v) ? v : std::nullopt;
  };
  // Without bit 0x1 the sample interval is 0. With it, a stored value that fits is used, or else
  // 1000.
  ValueSampleInterval = (MeasurementFlags & 0x1) ? ranged("ValueSampleInterval").value_or(1000) : 0;
  if (auto v = ranged("GraphRefreshInterval")) GraphRefreshInterval = *v;
  std::vector<int32_t> defaults(MsrColors.begin(), MsrColors.end());
  auto colors = ReadBinarySetting("MsrColors", defaults);
  // ReadBinarySetting returns exactly as many values as it was given defaults, three here, so
  // every index is valid.
  for (size_t i = 0; i < 3; ++i) MsrColors[i] = static_cast<uint32_t>(colors[i]);
  NotifyFlags = static_cast<uint32_t>(settings_.ReadInt(kRootKey, "NotifyFlags").value_or(0));
}

void TTarvioInfo::SaveExtraSettings(uint32_t mask, TFieldValues& out) const {
  // The subclass fields are saved only with SaveMask::All.
  if (mask != SaveMask::All) return;
  out.emplace_back("MeasurementFlags", static_cast<int32_t>(MeasurementFlags));
  // Saved only with bit 0x1 set, matching what LoadExtraSettings reads.
  if (MeasurementFlags & 0x1) out.emplace_back("ValueSampleInterval", ValueSampleInterval);
  out.emplace_back("GraphRefreshInterval", GraphRefreshInterval);
  platform::TSettingsFile::Binary bin;
  for (uint32_t c : MsrColors)
    for (int b = 0; b < 4; ++b) bin.push_back(static_cast<uint8_t>(c >> (8 * b)));
  out.emplace_back("MsrColors", std::move(bin));
}

void TTarvioInfo::ClearOldFiles() {
  TQXAppInfo::ClearOldFiles();
  Log("Clearing old QX setup files");
  try {
    DeleteOlderThan30Days(DataFolder, ".qxx");
  } catch (const std::exception& e) {
    Log("Error clearing old logs. " + std::string(e.what()), LogKind::Error);
  }
}

TTarvioInfo& App() {
  // A function-local static: it is built on the first call, that first construction is thread-safe
  // in C++11 and later, and every caller shares the same instance.
  static TTarvioInfo app;
  return app;
}

}  // namespace tarvio::core
