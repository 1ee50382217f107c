// The workspace file: everything the user had open (the sessions with
// their connection parameters, the measurements, the windows' settings)
// saved as one XML document and read back.
//
// Root "TarvioConfig" with "Header" (attribute "DateTime"), "Sessions"
// (the session manager's list), "Measurements" and "Windows". A file that
// lacks one of the three lists is read as if the list were empty.
//
// Saving never damages what is on the disk: the document goes to a
// temporary file that is flushed and renamed over the target. A file whose
// load failed or was incomplete (damaged, cut off, a session that could not
// be connected) is not overwritten by the autosave: it still holds what the
// user had, and only an explicit save replaces it.
//
// Threads: a TWorkspace lives on the user-interface thread, as the session
// manager does; loading runs with the measurement thread stopped (the
// session manager stops it), saving may run while it polls.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace tarvio::measure {

class TSessionManager;
class TMsrManager;

// A part of the workspace that another model keeps (the measurements; the
// windows' view settings once there are windows): it writes its list's
// children and reads them back.
class TWorkspaceSection {
 public:
  virtual ~TWorkspaceSection() = default;
  // Forgets everything before a load.
  virtual void Clear() = 0;
  // Appends the section's children to parent.
  virtual void Write(pugi::xml_node parent) const = 0;
  // Reads the children of parent; each problem goes to errors as a line
  // naming origin (the file) and the element.
  virtual void Read(const pugi::xml_node& parent, const std::string& origin, std::vector<std::string>& errors) = 0;
};

// A list kept as it was read and written back unchanged, for the parts no
// model takes yet (so that a load and a save never drop them).
class TKeptSection : public TWorkspaceSection {
 public:
  void Clear() override;
  void Write(pugi::xml_node parent) const override;
  void Read(const pugi::xml_node& parent, const std::string& origin, std::vector<std::string>& errors) override;
  // The kept children, in file order.
  std::vector<pugi::xml_node> Children() const;

 private:
  pugi::xml_document kept_;
};

// The measurement manager's measurements as the workspace keeps them: all
// cleared before a load, then loaded in file order up to the first that
// cannot be used (the ones before it stay).
class TMeasurementsSection : public TWorkspaceSection {
 public:
  explicit TMeasurementsSection(TMsrManager& manager) : manager_(manager) {}
  void Clear() override;
  void Write(pugi::xml_node parent) const override;
  void Read(const pugi::xml_node& parent, const std::string& origin, std::vector<std::string>& errors) override;

 private:
  TMsrManager& manager_;
};

// What a load found.
struct TWorkspaceLoad {
  bool read = false;  // the document could be read, in whole or in part
  bool complete() const { return read && errors.empty(); }
  // One line per problem, each naming the file and, where there is one,
  // the line and element.
  std::vector<std::string> errors;
};

// The autosave timer: off at start, due kIntervalMs after it was started.
class TAutosaveTimer {
 public:
  static constexpr int64_t kIntervalMs = 600000;
  void Start(int64_t nowMs) { due_ = nowMs + kIntervalMs; }
  void Stop() { due_.reset(); }
  bool Running() const { return due_.has_value(); }
  bool Due(int64_t nowMs) const { return due_ && nowMs >= *due_; }

 private:
  std::optional<int64_t> due_;
};

class TWorkspace {
 public:
  static constexpr const char* kDefaultName = "default.cfg";
  static constexpr const char* kPreviousName = "previous.cfg";
  static constexpr const char* kExtension = ".cfg";

  // folder: where "default.cfg", "previous.cfg" and workspaces given by a
  // bare name live (trailing '/' optional).
  TWorkspace(TSessionManager& sessions, std::string folder);
  TWorkspace(const TWorkspace&) = delete;
  TWorkspace& operator=(const TWorkspace&) = delete;

  // The measurements' model; until one is set, the "Measurements" list is
  // kept as read and written back unchanged.
  void SetMeasurements(TWorkspaceSection* section) { measurements_ = section; }
  const TKeptSection& KeptMeasurements() const { return keptMeasurements_; }
  // The windows' settings, kept as read (and written back unchanged) until
  // a front end sets its own section: then "Windows" is written by it, and
  // a load clears it and hands it the list (after the sessions and the
  // measurements) to open the windows, in WindowsInApplyOrder. The list as
  // read stays available through Windows().
  void SetWindows(TWorkspaceSection* section) { windowsSection_ = section; }
  const TKeptSection& Windows() const { return windows_; }
  // The "Windows" children in the order a front end applies them: last to
  // first, so that the window written first ends up in front.
  std::vector<pugi::xml_node> WindowsInApplyOrder() const;
  static std::vector<pugi::xml_node> WindowsInApplyOrder(const pugi::xml_node& windows);

  // The path of a workspace name: a bare or relative name lies in the
  // folder; a name without an extension gets ".cfg".
  std::string PathOf(const std::string& name) const { return PathIn(folder_, name); }
  static std::string PathIn(const std::string& folder, const std::string& name);
  // The name last used for saving or loading (initially "default.cfg").
  const std::string& LastName() const { return lastName_; }

  // Writes the workspace to name. An explicit save: it also replaces a file
  // that the autosave protects. False (and the reason in error, also
  // logged) on failure; the file on the disk is then unchanged.
  bool Save(const std::string& name, std::string* error = nullptr);
  // Save, remembered as the last name, then the autosave.
  bool SaveAs(const std::string& name, std::string* error = nullptr);
  // Reads the workspace of name: the sessions (connected through the
  // session manager's connector) and the other lists. Remembered as the
  // last name. A file that cannot be read at all leaves everything as it
  // was.
  TWorkspaceLoad Load(const std::string& name);
  bool Loading() const { return loading_; }
  // A load from the main window (the load command, the reload of
  // "previous.cfg"): with sessions open, confirmClose (whether the current
  // sessions may be closed) decides, and no leaves everything as it was
  // (nullopt). The measurement thread is stopped for the load and started
  // again after it.
  std::optional<TWorkspaceLoad> LoadReplacing(const std::string& name, const std::function<bool()>& confirmClose);
  // Start-up, once: "previous.cfg" is kept, then "default.cfg" is loaded
  // when environmentFlags has kLoadLastFlag and either lacks kAskFirstFlag
  // or ask agrees; the measurement thread is started after the load. The
  // load, or nullopt when there was none.
  static constexpr uint32_t kLoadLastFlag = 0x8;
  static constexpr uint32_t kAskFirstFlag = 0x10;
  std::optional<TWorkspaceLoad> StartUp(uint32_t environmentFlags, const std::function<bool()>& ask);

  // Saves to "default.cfg" unless a load is in progress or "default.cfg"
  // is protected (its load failed); restarts the timer. True when it saved.
  bool Autosave();
  // The timer: Tick autosaves when it is due. nowMs from Clock().
  TAutosaveTimer& Timer() { return timer_; }
  bool Tick();
  // Milliseconds of a steady clock; tests set their own.
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  int64_t Now() const { return clock_(); }

  // Start-up, before anything is loaded: "default.cfg" is copied over
  // "previous.cfg" when it exists. False (error set) when the copy failed.
  bool KeepPrevious(std::string* error = nullptr);
  // True while the autosave leaves path alone.
  bool Protected(const std::string& path) const { return protected_.count(path) != 0; }

  // The workspace as a document (what Save writes).
  void Build(pugi::xml_document& doc) const;

 private:
  void ReadSessions(const pugi::xml_node& root, const std::string& file, TWorkspaceLoad& result);
  void ReadSection(const pugi::xml_node& root, const char* name, TWorkspaceSection& section, const std::string& file,
                   TWorkspaceLoad& result);

  TSessionManager& sessions_;
  std::string folder_;
  std::string lastName_ = kDefaultName;
  TWorkspaceSection* measurements_ = nullptr;
  TKeptSection keptMeasurements_;
  TKeptSection windows_;
  TWorkspaceSection* windowsSection_ = nullptr;
  TAutosaveTimer timer_;
  std::function<int64_t()> clock_;
  bool loading_ = false;
  std::set<std::string> protected_;  // paths whose load failed
};

// Reads and parses a workspace file into doc. False (the reason in
// result.errors) when it cannot be read, is not XML or not a workspace. A
// damaged document is read up to the damage: its problem goes to
// result.errors and the elements of the lists whose end was never read are
// removed (they may lack attributes).
bool ReadWorkspaceDocument(const std::string& path, pugi::xml_document& doc, TWorkspaceLoad& result);

// A path named inside a workspace or measurement file, resolved against
// the data folder: relative paths lie in it, and a path that leaves it
// ("..", an absolute path elsewhere, a symbolic link out of it) is refused
// (empty optional, the reason in error).
std::optional<std::string> ResolveDataPath(const std::string& dataFolder, const std::string& path,
                                           std::string& error);

// The save time as the header gives it: "yyyy-mm-dd h:nn:ss" (local time).
std::string WorkspaceDateTime(std::time_t t);

}  // namespace tarvio::measure
