// The application context: one object for the life of the process with the
// folders, the event log, the language texts, the settings and the start-up
// and shutdown order. Reachable from everywhere through App().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Language.h"
#include "core/Log.h"
#include "platform/SettingsFile.h"

namespace tarvio::core {

// Language table: index -> code. Index 1 ("ENG") is the default and the
// fallback for texts missing in the selected language.
inline constexpr std::array<const char*, 5> kLanguageCodes = {"CZE", "ENG", "RUS", "FRA", "ROM"};
int LanguageIndexOf(const std::string& code);  // -1 when not in the table

// SaveSettings mask bits.
namespace SaveMask {
constexpr uint32_t Language = 0x1;
constexpr uint32_t Flags = 0x2;
constexpr uint32_t EnvironmentFlags = 0x4;
constexpr uint32_t CommunicationFlags = 0x8;
constexpr uint32_t Timing = 0x10;  // MaxTurboRate, TurboModeDelay, CheckConnectionPeriod
constexpr uint32_t All = 0xFFFFFFFF;
}  // namespace SaveMask

// CommunicationFlags bits.
namespace CommFlag {
constexpr uint32_t BackgroundMenu = 0x1;
constexpr uint32_t TurboMenu = 0x2;
constexpr uint32_t AvailablePortsOnly = 0x4;
constexpr uint32_t TraceAll = 0x8;
constexpr uint32_t OfflineMenu = 0x10;
constexpr uint32_t Validated = 0x20;
}  // namespace CommFlag

// E-mail and proxy settings, kept under the "Internet" key.
struct TInternetSettings {
  int32_t Flags = 1;  // 0x1 system mail account, 0x2 proxy, 0x4 proxy authentication
  std::string SenderName;
  std::string SenderEmail;
  std::string SmtpServer;
  int32_t SmtpPort = 25;
  bool SmtpAuthentication = false;
  std::string SmtpAccount;
  std::string SmtpPassword;
  std::string ProxyServer;
  int32_t ProxyPort = 0;
  std::string ProxyUserName;
  std::string ProxyPassword;
};

// The general settings in memory: one immutable snapshot, replaced whole
// when they change (loading, the settings dialog, a command). A reader on
// any thread takes the snapshot (App().Settings()) and reads consistent
// values from it for as long as it keeps it, while a new one is published.
// The language's text table is shared by every snapshot that keeps the
// language, and lives as long as the last snapshot holding it.
struct TSettings {
  int32_t LanguageIndex = 1;
  uint32_t Flags = 0;
  uint32_t EnvironmentFlags = 7;
  uint32_t CommunicationFlags = 7;
  uint32_t MaxTurboRate = 230400;
  uint32_t TurboModeDelay = 75;          // ms after a baud-rate switch
  uint32_t CheckConnectionPeriod = 5000; // ms
  // The language file with the selected language; never null (closed until
  // the program opens its file).
  std::shared_ptr<const TLanguageFile> Language = std::make_shared<const TLanguageFile>();

  std::string LanguageCode() const { return kLanguageCodes[static_cast<size_t>(LanguageIndex)]; }
  // Texts of the selected language; "?<%.8X>" when missing.
  std::string Text(uint32_t id) const;
  std::string TextOr(uint32_t id, const std::string& fallback) const;
};

class TQXAppInfo {
 public:
  TQXAppInfo();
  virtual ~TQXAppInfo();
  TQXAppInfo(const TQXAppInfo&) = delete;
  TQXAppInfo& operator=(const TQXAppInfo&) = delete;

  int32_t AppKind = 0;
  std::string AppFolder;      // shipped files, trailing '/'
  std::string ImagesFolder;   // AppFolder + "images/"
  std::string DataFolder;     // working data, trailing '/'
  std::string LogFolder;      // DataFolder + "logs/" unless overridden
  std::string ConfigFolder;   // where the settings file lives
  std::string SettingsFileName;
  bool UpdateOnFinish = false;

  // The settings in use, as one snapshot (see TSettings).
  std::shared_ptr<const TSettings> Settings() const {
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
  }
  // Publishes a copy of the settings in use as changed by change; changes
  // are made one at a time. Saving writes what differs from the loaded.
  void ChangeSettings(const std::function<void(TSettings&)>& change);

  // CommunicationFlags bits asked for by this run only (command-line options
  // such as a communication trace): IsFlag sees them, saving never does.
  // Set before the run starts other threads.
  void AddRunFlags(uint32_t bits) { runFlags_ |= bits; }

  // Start-up: folders, log, language file, settings, data. False when the
  // program cannot run (the reason was shown).
  bool Initialize(const std::string& languageFileName, const std::string& dataSubfolder);
  void Finalize();
  bool Initialized() const { return initialized_; }

  const std::string& LogFileName() const { return EventLog().FileName(); }
  void Log(std::string_view message, uint32_t kinds = 0, std::string_view source = {}) {
    EventLog().Log(message, kinds, source);
  }

  // Texts of the selected language; "?<%.8X>" when missing.
  std::string Text(uint32_t id) const { return Settings()->Text(id); }
  std::string TextOr(uint32_t id, const std::string& fallback) const { return Settings()->TextOr(id, fallback); }
  // Raises EQXError "Language %s not defined" for an index or a code the
  // language file does not hold.
  void SetLanguage(int index);
  std::shared_ptr<const TLanguageFile> Language() const { return Settings()->Language; }
  std::string LanguageCode() const { return Settings()->LanguageCode(); }

  // Settings. Each run saves only what it changed: the values it wrote and
  // the fields that differ from what it loaded, merged into the settings
  // file as it is on disk at that moment, under an advisory lock on
  // SettingsFileName + ".lock". Another run's changes made meanwhile stay.
  void LoadSettings();
  void SaveSettings(uint32_t mask);
  bool IsFlag(uint32_t bit, [[maybe_unused]] bool effective = true) const {
    return ((Settings()->CommunicationFlags | runFlags_) & bit) != 0;
  }
  std::vector<int32_t> ReadBinarySetting(const std::string& name, std::vector<int32_t> defaults);
  void WriteBinarySetting(const std::string& name, const std::vector<int32_t>& values);
  void LoadInternetSettings(TInternetSettings& out);
  void SaveInternetSettings(const TInternetSettings& in);
  uint32_t ReadNotifyFlags();
  void WriteNotifyFlags(uint32_t value);
  int32_t ReadInt(const std::string& name, int32_t fallback);
  void WriteInt(const std::string& name, int32_t value);
  std::string ReadString(const std::string& name, const std::string& fallback);
  void WriteString(const std::string& name, const std::string& value);
  // Stores one value under key ("" the program key) and writes the change
  // to the settings file; false (logged) when it cannot be written.
  bool StoreSetting(const std::string& key, const std::string& name, platform::TSettingsFile::Value value);
  // Writes this run's unsaved changes to the settings file now (nothing when
  // there are none); false (logged) when it cannot be written.
  bool FlushSettings();
  // Puts a store read elsewhere in place of the values in use, as if it had
  // been loaded from the settings file (LoadSettings then reads it); this
  // run's unsaved changes are dropped and nothing is written.
  void ReplaceSettings(platform::TSettingsFile file);
  // Runs f with the store locked, for reading several values.
  template <class F>
  auto WithSettings(F&& f) const {
    std::lock_guard lock(settingsMutex_);
    return f(static_cast<const platform::TSettingsFile&>(settings_));
  }

  // Deletes "*.log" files in LogFolder older than 30 days.
  virtual void ClearOldFiles();

  virtual void InitData() {}
  virtual void DoneData() {}
  virtual void SetDefaults() {}
  virtual void MigrateSettings() {}
  virtual void LoadExtraSettings() {}
  // The general settings as they would be stored: name and value under the
  // program key. SaveExtraSettings adds the derived class's values.
  using TFieldValues = std::vector<std::pair<std::string, platform::TSettingsFile::Value>>;
  virtual void SaveExtraSettings(uint32_t /*mask*/, TFieldValues& /*out*/) const {}
  virtual std::string GetAppTitle() const;
  virtual std::string GetHelpFile() const;
  virtual int32_t GetSampleInterval() const { return 0; }
  virtual void SetSampleInterval(int32_t) {}

 protected:
  // Deletes the files matching the extension in folder whose modification
  // time is more than 30 days before now (exactly 30 days are kept).
  void DeleteOlderThan30Days(const std::string& folder, const std::string& extension);

  // Setting writes of this run, through settingsMutex_: the store changes
  // at once, the file at the next FlushSettings.
  void Record(const std::string& key, const std::string& name, platform::TSettingsFile::Value value);
  // A value written only where the file does not hold one at saving time
  // (a migrated value: a later run may have set it since).
  void RecordIfMissing(const std::string& key, const std::string& name, platform::TSettingsFile::Value value);
  void RecordDelete(const std::string& key, const std::string& name);

  // settingsMutex_ guards settings_, changes_, loaded_; recursive because
  // the derived class's hooks run inside the base's locked steps.
  mutable std::recursive_mutex settingsMutex_;
  platform::TSettingsFile settings_;  // the values in use: as loaded, plus this run's writes

 private:
  TFieldValues FieldValues(uint32_t mask) const;
  // The language file with the language of index selected: the one in use
  // when it holds that language already (raises as SetLanguage).
  std::shared_ptr<const TLanguageFile> LanguageFor(int index) const;
  void RememberLoadedFields();
  // The store read from the file; a damaged file is kept aside and the
  // values that could be read stay in use.
  void LoadSettingsFile();

  struct TChange {
    std::optional<platform::TSettingsFile::Value> value;  // empty: delete
    bool onlyIfMissing = false;
  };
  std::map<std::pair<std::string, std::string>, TChange> changes_;  // (key, name): not yet in the file
  std::map<std::string, platform::TSettingsFile::Value> loaded_;    // field values as loaded or last saved
  uint32_t runFlags_ = 0;
  // The snapshot in use: replaced under settingsMutex_ (one change at a
  // time); snapshotMutex_ is held only to copy or swap the pointer, so a
  // reader never waits for a change being built.
  void Publish(std::shared_ptr<const TSettings> next);
  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const TSettings> snapshot_ = std::make_shared<const TSettings>();
  bool initialized_ = false;
};

// The program's own additions are read and changed on the user-interface
// thread only (the measurement thread reads the snapshot's values).
class TTarvioInfo : public TQXAppInfo {
 public:
  std::string MeasurementFolder;
  uint32_t MeasurementFlags = 0;
  int32_t ValueSampleInterval = 1000;
  int32_t GraphRefreshInterval = 2000;
  std::array<uint32_t, 3> MsrColors = {0x808080, 0xC0C0C0, 0xB0B0B0};
  std::vector<std::string> Colors;  // lines of "colors.lst"
  uint32_t NotifyFlags = 0;

  void InitData() override;
  void DoneData() override;
  void SetDefaults() override;
  void MigrateSettings() override;
  void LoadExtraSettings() override;
  void SaveExtraSettings(uint32_t mask, TFieldValues& out) const override;
  void ClearOldFiles() override;
  int32_t GetSampleInterval() const override { return ValueSampleInterval; }
  void SetSampleInterval(int32_t ms) override { ValueSampleInterval = ms; }
};

// The process-wide context. It exists (with defaults) before Initialize, so
// libraries and tests can read settings without starting the program.
TTarvioInfo& App();

// Program version parts.
struct TVersion {
  int major, minor, release, build;
};
TVersion ProgramVersion();

}  // namespace tarvio::core
