// What the script shell of the desktop program and `tarvio script run`
// share: the run context a script gets (the port of instrument statements
// that name none, "sim:" ports, the firmware upload of QXUPLOAD), the
// history of script files and the file last run, one run with its outcome
// and the place of its error, and the scripts the description database
// lists for an instrument.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "script/Host.h"

namespace tarvio::link {
class TQXComm;
}
namespace tarvio::measure {
class TSession;
}

namespace tarvio::app {

// ---- the shell's options, as its callers give them ----
namespace shellopt {
constexpr uint32_t KeepChooser = 0x1;  // the file chooser shows with RunAtOnce too (hidden while a run goes)
constexpr uint32_t LastFile = 0x2;     // no file given: the one last run ("LastScriptFile")
constexpr uint32_t RunAtOnce = 0x4;    // run the given file as soon as the shell shows
constexpr uint32_t CloseAtEnd = 0x8;   // close with the run's result when it ends
constexpr uint32_t Listing = 0x10;     // write the program's listing to "ScriptTest.out" in the data folder
// The bits the user sets in the shell itself, kept in the settings.
constexpr uint32_t UserBits = KeepChooser | Listing;
}  // namespace shellopt

// The setting with the options the user set in the shell (UserBits).
inline constexpr const char* kShellOptionsSetting = "ScriptShellOptions";
inline constexpr const char* kLastScriptSetting = "LastScriptFile";
inline constexpr const char* kHistoryFileName = "qxscript.hst";
inline constexpr const char* kListingFileName = "ScriptTest.out";

// The shell's result when it closes at the end of a run.
inline constexpr int kShellFinished = 1;  // the run ended without being stopped
inline constexpr int kShellStopped = 3;   // stopped (HALT, the user) or failed

// ---- the script files run last ----

// The history of script files, the newest first: "qxscript.hst" in the data
// folder, one name a line. Reading keeps the first kMax names and skips
// empty lines; a missing or unreadable file is an empty history.
class TScriptHistory {
 public:
  static constexpr size_t kMax = 20;
  static std::string FileName();
  void Load();
  // Written atomically; false when it could not be (logged).
  bool Save() const;
  // The file moves to the top (a new one is inserted there and the oldest
  // beyond kMax dropped).
  void Add(const std::string& file);
  const std::vector<std::string>& Files() const { return files_; }

 private:
  std::vector<std::string> files_;
};

std::string LastScriptFile();
void SetLastScriptFile(const std::string& file);
// A file run without the shell (the command line): at the top of the
// history and the file run last, by its absolute name.
void RememberScriptFile(const std::string& file);

// ---- the run context ----

// The firmware upload, "sim:" ports and default port of a run. Lives as
// long as the runs it serves.
class TScriptEnvironment {
 public:
  // printSteps: the upload's steps go to stderr (the command line).
  explicit TScriptEnvironment(bool printSteps);
  ~TScriptEnvironment();
  // Sets the context's default port (a device, or "sim:PROFILE"), its
  // resolver of "sim:" ports and its uploader.
  void Apply(script::TRunContext& context, const std::string& defaultPort) const;

 private:
  class TUploader;
  std::unique_ptr<TUploader> uploader_;
};

// ---- one run ----

enum class TRunOutcome : uint8_t {
  Finished,     // the run ended by itself
  Halted,       // HALT
  Interrupted,  // the user's stop
  Failed,       // a load or run-time error
};

struct TRunReport {
  TRunOutcome outcome = TRunOutcome::Failed;
  script::TValue result;  // Finished only
  std::string error;      // Failed: the message ("" when it was shown already)
  // Where the error is: the file, and its line and column (0: not known).
  // A compile error has both; a run-time error the statement's line.
  std::string errorFile;
  int32_t errorLine = 0, errorColumn = 0;
  int32_t stopLine = 0;  // Halted: the line of HALT

  int ShellResult() const { return outcome == TRunOutcome::Finished ? kShellFinished : kShellStopped; }
};

// Writes an error that is shown to the user into the event log as the
// program's global handler does: kind error, with the communication bit
// for a level 1 error and the script bit for a level 2 one. The silent
// abort is not logged.
void LogShownError(const std::exception& e);

// Loads the file into the runner (with its context's parameters), writes
// the listing when asked, and runs it. Never throws for the script's sake.
// A compile or run-time error is logged as shown (LogShownError): the
// command line and the script shell both show it.
TRunReport RunScriptFile(script::TRunner& runner, const std::string& file, bool listing);

// ---- scripts listed for an instrument ----

struct TListedScript {
  std::string key;   // the element's name
  std::string name;  // the name offered (English or Czech by the language)
  std::string file;  // as the database gives it
  std::vector<std::string> params;  // Param1, Param2, ... while they follow one another
};

// The scripts the description database lists for the identification.
std::vector<TListedScript> ListedScripts(const std::string& identification);
// A listed file as a path: an absolute one as it is; a relative one in the
// program folder, else in the data folder (where packages a user installs
// go), else the program folder's name.
std::string ListedScriptPath(const std::string& file);

// ---- how the shell is opened ----

struct TShellOpening {
  std::string file;  // "" none
  uint32_t options = shellopt::LastFile | shellopt::KeepChooser;
  std::string displayName;   // the caption's name of the script ("" the file's name)
  std::string extraCaption;  // after the name ("device: ...")
  std::string defaultPort;   // the port of instrument statements that name none
  // The session's connection, lent to the script as its first parameter
  // (none: no connection); then the texts, in order.
  link::TQXComm* connection = nullptr;
  std::vector<std::string> textParams;
};

// The main window's command: no file, the file run last offered.
TShellOpening ShellOpening();
// The session window's command: on an online session with a connection,
// that connection as the parameter, its port as the default port and
// "device: " + the instrument's identification in the caption; on any
// other, as the main window's.
TShellOpening ShellOpening(measure::TSession* session);
// A script the database lists for the session's instrument (by its key):
// run at once and closed at its end, with the connection and the listed
// parameters. Empty optional when the session lists no such script.
std::optional<TShellOpening> ShellOpening(measure::TSession& session, const std::string& key);

}  // namespace tarvio::app
