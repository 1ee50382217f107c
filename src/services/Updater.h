// Program updates: the check against the update server, the download into
// the update folder, the installation when the program ends (or on the
// user's request), and the procedure and start-up notice of the main window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/TextIds.h"
#include "services/Curl.h"
#include "services/UpdateConfig.h"

namespace tarvio::services {

// Language texts of the update messages.
namespace UpdateText = core::text::update;

// The name of the configuration file on the server and in the update folder.
inline constexpr const char* kUpdateConfigName = "Tarvio_updcfg";
// Written into the update folder when a download checked out completely:
// the files to install, one a line: "NAME<TAB>SIZE<TAB>SHA-256" (a member of
// a folder item as "FOLDER/MEMBER"). Nothing else is ever installed, and
// every file is checked against its line again at installation.
inline constexpr const char* kUpdateReadyName = "Tarvio_ready";
// Path of the downloads under the server's base address.
inline constexpr const char* kUpdatePath = "/podpora/Sw/Tarvio/";

struct TUpdateOptions {
  std::string baseUrl;        // the setting Internet/UpdateServer
  std::string programFolder;  // where the program finds its language file; trailing '/'
  std::string programFile;    // the local file of the program item
  std::optional<TItemVersion> programVersion;  // its version (Linux files carry none)
  std::string updateFolder;   // trailing '/'
  TProxy proxy;
  TTransferLimits limits;
};

// The default update server and the one of the settings.
extern const char* const kDefaultUpdateServer;
std::string UpdateServerSetting();
// The user's own cache folder ($XDG_CACHE_HOME, else ~/.cache) +
// "tarvio/update_temp/".
std::string DefaultUpdateFolder();
// Creates the update folder (mode 0700) and checks it: a real folder (not a
// link) of this user that no one else may enter. False with the reason
// otherwise; nothing is then downloaded into it or installed from it.
bool PrepareUpdateFolder(const std::string& folder, std::string* error);
// Options for this program: the settings, the program folder of the
// application context, the running program and its version.
TUpdateOptions DefaultUpdateOptions();

// The local state of an item (nullopt when it is not installed).
std::optional<TUpdCfgRec> LocalItemState(const TUpdateOptions& options, size_t row);
// The local path of an item.
std::string LocalItemPath(const TUpdateOptions& options, size_t row);

// One check and download. Used by one thread at a time (the user-interface
// thread); the selection lives from the check to the download.
class TUpdater {
 public:
  explicit TUpdater(TUpdateOptions options) : options_(std::move(options)) {}

  // The number of items to update; 0 when none or the server has no
  // configuration file; -1 after an error (logged; shown with showErrors).
  int CheckForUpdates(bool showErrors);
  // Downloads, checks and unpacks the selected items into the update folder;
  // true when every one arrived and checked out (then the folder is marked
  // ready for installation).
  bool DownloadUpdates();

  const std::vector<size_t>& Selected() const { return selected_; }
  int64_t TotalPackSize() const { return total_; }
  const TUpdateOptions& Options() const { return options_; }

 private:
  std::optional<std::string> Download(const std::string& name, int options, const TProgress& progress = {});
  // Unpacks one item and adds its files to the ready mark's lines.
  void UnpackItem(size_t row, const TUpdCfgRec& rec, const std::string& bytes, std::string& mark);

  TUpdateOptions options_;
  TUpdateConfig config_;
  std::vector<size_t> selected_;
  int64_t total_ = 0;
};

// What the finisher did.
struct TInstallResult {
  bool ok = false;
  std::vector<std::string> installed;  // item names
  std::string error;
};

// Installs a download that checked out: the update folder must pass
// PrepareUpdateFolder, and every file the mark names must be a regular file
// (links are not followed) of the size and SHA-256 digest the mark gives,
// else nothing is installed. Every file is written beside its target and
// renamed over it, so an interruption leaves the old or the new file, never
// a mix. Then the update folder's items and mark are removed.
TInstallResult InstallUpdates(const TUpdateOptions& options);
// Whether a checked download waits in the update folder.
bool UpdateReady(const TUpdateOptions& options);

// The main window's update procedure: check, ask, download. True when an
// update is ready and the program must end now (UpdateOnFinish is then set).
bool RunUpdate(bool automatic, TUpdater& updater);
// The start-up notice about automatic update checks.
void ShowUpdateNotice(bool canWriteAppFolder);

// Starts the finisher as a process of its own: "PROGRAM update install
// --after PID [extra...]" installs once this process has ended. False when
// it cannot be started.
bool StartUpdateFinisher(const std::string& program, const std::vector<std::string>& extra = {});

// At the end of a program: when a download set UpdateOnFinish, logs
// "UpdateOnFinish executed" and starts the finisher (program, normally the
// command-line program beside the running one); a finisher that cannot be
// started shows finisherError (or the usual text). False only then.
bool FinishUpdateAtExit(const std::string& program, const std::string& finisherError = {});

}  // namespace tarvio::services
