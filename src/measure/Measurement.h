#pragma once
// Measurements: a named set of recorded values shown together. A
// measurement has graphs, each graph shows one or more recorders, and each
// recorder (TValueMeter) writes every sample its value gives into its own
// recording file (".msr") and reads it back. The measurement manager owns
// every measurement of the running program.
//
// A measurement's layout and the links to its recording files are stored
// in a measurement file (".msf", one "Measurement" element) or, as the same
// element, inside the workspace file. Recording files live in the
// measurement-data folder; measurement files in its subfolder "msf/". A
// file refers to a recording by its base name only: a name that leaves the
// data folder ("..", a folder part, an absolute path elsewhere) is refused
// and the recorder stays without file.
//
// Loading never gives up on a damaged file: a file that is not XML, or is
// cut short, gives what could be read, and every element that could not be
// used is named in the load's messages ("FILE: Graph 2, Value 1: ...").
//
// Threads: measurements, graphs and recorders are changed on the
// user-interface thread, with the measurement thread paused around start,
// pause, stop and removal (the caller's TMeasurementPause). A live
// recorder writes on the poller of its session (its client's ValueChanged);
// reading a recording back happens with that poller paused.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "measure/Export.h"
#include "measure/Recorder.h"
#include "measure/ValueRecord.h"

namespace tarvio::link {
struct TRtcResult;
}

namespace tarvio::measure {

class TSession;
class TSessionManager;
class TValueProvider;
class TMeasurement;
class TMsrGraph;
class TMsrManager;

// Recorder states.
enum class TMeterState : std::uint8_t {
  Detached = 0,
  Attached = 1,        // receives values, records nothing
  Recording = 2,
  StartRequested = 3,  // the next value starts a run
  StopRequested = 4,   // the next value ends the run
  Offline = 6,         // opened from a file, no provider, never written
  Rtc = 7,             // filled by import, no provider
};

// Measurement states.
enum class TMsrState : std::uint8_t { New = 0, Stopped = 1, Paused = 2, Recording = 3, Rtc = 4 };

// Measurement notifications (with the measurement's Number; -1 for all).
namespace msrnote {
inline constexpr int kAboutToChange = -1;
inline constexpr int kSaved = 0;
inline constexpr int kAllCleared = 1;
inline constexpr int kAdded = 2;
inline constexpr int kRemoved = 3;
inline constexpr int kGraphAdded = 4;
inline constexpr int kGraphRemoved = 5;
inline constexpr int kMeterAdded = 6;
inline constexpr int kMeterRemoved = 7;
inline constexpr int kDestroyed = 8;
inline constexpr int kRenamed = 9;
inline constexpr int kGraphRenamed = 10;
inline constexpr int kMeterChanged = 12;
inline constexpr int kWorkspaceLoaded = 13;
inline constexpr int kRecordingState = 14;
inline constexpr int kGraphNotFound = 16;
inline constexpr int kTitleChanged = 17;
// Codes that mark the measurement modified.
bool Modifies(int code);
}  // namespace msrnote

inline constexpr std::int32_t kColorNotAssigned = 0x1FFFFFFF;
inline constexpr int kDefaultGraphHeight = 200;
// Display flags of a recorder: the legend, and the indicators, show the
// value with DecCount decimals rather than the provider's display text.
inline constexpr std::int32_t kShowDecimalsInLegend = 0x100;
inline constexpr std::int32_t kShowDecimalsInIndicators = 0x200;

// The colour (0x00BBGGRR) of a colour index: 8 base colours, each in three
// byte rotations.
std::int32_t ColorOfIndex(int index);

struct TFontInfo {
  std::string Name = "Times New Roman";
  int Size = 16;
  std::int32_t Color = 0;    // 0x00BBGGRR
  std::string Style = "B";   // letters B, I, U, S in that order
};

// Where measurements keep their files, and the settings they follow.
struct TMsrEnvironment {
  std::string DataFolder;    // recording files, ends with '/'
  std::int32_t SampleIntervalMs = 1000;   // "ValueSampleInterval"
  bool OpenLive = false;                  // "MeasurementFlags" 0x2: measurement files open live
  // Recordings are only read: loading opens every one read-only, creates
  // none and starts no measurement (a workspace being checked or shown).
  bool ReadOnly = false;
  TRecorder::TOptions RecorderOptions;
  // The measurement files' folder: DataFolder + "msf/".
  std::string MsfFolder() const { return DataFolder + "msf/"; }
  // From the application's settings and folders.
  static TMsrEnvironment FromSettings();
};

// A recording file's base name as a measurement file gives it ("MSR"):
// trimmed, ".msr" taken off; a name with a folder part, "..", or an
// absolute path outside dataFolder is refused (empty optional, why in error).
std::optional<std::string> SafeRecordingName(const std::string& name, const std::string& dataFolder,
                                             std::string& error);

// The recorder: a value client of a session's value (live), or a recording
// without provider (off-line, RTC data).
class TValueMeter {
 public:
  // Live: the provider of valueName of session (found or created). Offline
  // and Rtc: no provider; sessionName and valueName are kept as given.
  TValueMeter(TSession* session, TMeterState state, const std::string& valueName, const TMsrEnvironment& env);
  TValueMeter(const std::string& sessionName, TMeterState state, const std::string& valueName,
              const TMsrEnvironment& env);
  ~TValueMeter();  // detaches, flushes and closes
  TValueMeter(const TValueMeter&) = delete;
  TValueMeter& operator=(const TValueMeter&) = delete;

  // Opens the recording file name (base name in the data folder; empty:
  // a new name is made). A recording that runs ends in the old file with
  // its end mark and goes on in the new one. False (Error()) when it cannot
  // be opened.
  bool SetFileName(const std::string& name);
  const std::string& FileName() const { return fileName_; }
  std::string FilePath() const;

  void Start();  // with the measurement thread paused
  void Stop();
  void Attach();
  void Detach();
  // Writes what waits in memory once it is older than the flush interval:
  // called on the poller of the session after each of its turns, so that
  // a value that stopped changing still reaches the file.
  bool FlushIfDue();
  // Before its session ends: the recording stops (end mark, flushed) and
  // the recorder goes on off-line over its file, without provider.
  void DropSession();
  // Imports samples in time order into the recording (RTC data); unless
  // continuing they go into a new file. kImportSetRange sets the display
  // range over the values when the recorder held no data.
  bool ImportSamples(const std::vector<TValueRecord>& samples, bool continuing, std::uint32_t options);

  TMeterState State() const { return state_.load(); }
  bool HasProvider() const { return client_ != nullptr; }
  TValueProvider* Provider() const;
  TSession* Session() const { return session_; }
  const std::string& SessionName() const { return sessionName_; }
  const std::string& ValueName() const { return valueName_; }
  // Caption, else the computed one (session / value caption; off-line
  // recorders add " (Off-line)").
  std::string DisplayCaption() const;
  // The provider's interval in ms, -1 without provider.
  std::int64_t ReadInterval() const;
  void SetReadInterval(std::int64_t ms);

  TRecorder& Recorder() { return recorder_; }
  const std::string& Error() const { return error_; }
  // A write of the recording failed (set on the poller; the reason is in
  // Recorder().Error(), to be read with the poller stopped).
  bool WriteFailed() const { return failed_.load(); }
  // How many values the provider has given this recorder (counted on the
  // poller, read anywhere): a display reads the value again only when the
  // count moved.
  std::uint64_t ValuesReceived() const { return valuesReceived_.load(std::memory_order_relaxed); }

  std::string Caption;   // "" = the computed caption
  float MinValue = 0, MaxValue = 100;
  std::uint8_t DecCount = 0;
  std::uint8_t Limits = 0;
  std::int32_t DisplayFlags = 0;   // kShowDecimalsIn...
  int ColorIndex = -1;
  std::int32_t Color = kColorNotAssigned;
  std::uint8_t IndicatorMode = 1;  // 0 numeric, 1 dial, 2 tank, 3 thermometer (4..7 kept)
  bool ContinueFiles = false;      // the next start appends to the same file
  // A value new to its graph: its display range comes from its first
  // samples (TMeasurement::FitMeterRange) instead of the default 0..100.
  // Stored as the absence of "MinValue" and "MaxValue"; a range once
  // fitted is kept like one the user set.
  bool RangeFromData = false;

 private:
  class TClient;
  friend class TClient;
  void ValueChanged(const TValueRecord& sample);
  bool OpenFile();
  void EndRun();
  TRecordingHeader Header() const;

  const TMsrEnvironment& env_;
  TSession* session_ = nullptr;
  std::string sessionName_, valueName_;
  std::atomic<TMeterState> state_;  // moved on by the poller as marks are written
  std::atomic<std::uint64_t> valuesReceived_{0};
  std::unique_ptr<TClient> client_;
  TRecorder recorder_;
  std::string fileName_;
  std::string error_;
  std::atomic<bool> failed_{false};
};

class TMsrGraph {
 public:
  explicit TMsrGraph(TMeasurement& owner) : measurement_(owner) {}
  TMeasurement& Measurement() const { return measurement_; }
  const std::vector<TValueMeter*>& Meters() const { return meters_; }
  // Adds a recorder; with AutoRange the range widens to include its display range.
  void AddMeter(TValueMeter& meter);
  void RemoveMeter(const TValueMeter& meter);
  // With AutoRange: the range again as the union of the recorders' ranges.
  void UpdateRange();

  std::string Name;
  int Height = kDefaultGraphHeight;
  int ActualHeight = kDefaultGraphHeight;
  std::int32_t ViewParams[3] = {-1, -1, -1};
  bool AutoRange = true;
  float RangeMin = 0, RangeMax = 100;

 private:
  TMeasurement& measurement_;
  std::vector<TValueMeter*> meters_;
};

// What a load found wrong: one message per element that could not be used,
// each naming the file (or the workspace) and the element.
using TLoadMessages = std::vector<std::string>;

// Why a colour chosen for a recorder is refused: white does not show on
// the graph, and two recorders of one graph must not share a colour.
enum class TColorRefusal { None, White, UsedInGraph };
TColorRefusal CheckMeterColor(const TMsrGraph& graph, const TValueMeter& meter, std::int32_t color);

class TMeasurement {
 public:
  TMeasurement(TMsrManager& manager, int number, TMsrState state);
  ~TMeasurement();
  TMeasurement(const TMeasurement&) = delete;
  TMeasurement& operator=(const TMeasurement&) = delete;

  int Number() const { return number_; }
  const std::string& Name() const { return name_; }
  // The name, or "Measurement N" for an unnamed one.
  std::string DisplayName() const;
  const std::string& InternalName() const { return internalName_; }
  void SetInternalName(const std::string& name) { internalName_ = name; }
  void SetName(const std::string& name);
  const std::string& Title() const { return title_; }
  const TFontInfo& TitleFont() const { return titleFont_; }
  void SetTitle(const std::string& title, const TFontInfo& font);
  TMsrState State() const { return state_; }
  bool Modified() const { return modified_; }
  bool ContinueFiles() const { return continueFiles_; }
  void SetContinueFiles(bool on) { continueFiles_ = on; }

  const std::vector<std::unique_ptr<TMsrGraph>>& Graphs() const { return graphs_; }
  const std::vector<std::unique_ptr<TValueMeter>>& Meters() const { return meters_; }
  TMsrGraph& AddGraph();
  bool RemoveGraph(TMsrGraph& graph);  // its recorders go too
  // The recorder of that session's value (reused unless forceNew without
  // a graph); a new one goes into graph, or a graph of its own.
  TValueMeter& AddValue(TSession& session, const std::string& valueName, bool forceNew, TMsrGraph* graph);
  // Takes a recorder; into graph, or, when not in the measurement yet, a
  // new graph of its own. Assigns its colour; starts it when recording.
  TValueMeter& AddMeter(std::unique_ptr<TValueMeter> meter, TMsrGraph* graph);
  // A recorder already held: stays where it is.
  void AddMeter(TValueMeter& meter, TMsrGraph* graph);
  void RemoveMeter(TValueMeter& meter);
  TValueMeter* FindMeter(const std::string& sessionName, const std::string& valueName) const;
  void SetMeterColorIndex(TValueMeter& meter, int index);
  // What the measurement manager's property page sets: the caption
  // (trimmed; cleared when it equals the computed caption), the display
  // flags (kShowDecimalsIn...), the decimals, the display range (swapped
  // when given the wrong way round) and the colour (0x00BBGGRR). The graph
  // ranges follow; notification 12.
  void SetMeterProperties(TValueMeter& meter, const std::string& caption, std::int32_t displayFlags, int decCount,
                          float min, float max, std::int32_t color);
  // A recorder waiting for its range (RangeFromData) takes the range of its
  // first samples, lo..hi, with a margin; true when it changed.
  bool FitMeterRange(TValueMeter& meter, float lo, float hi);

  // With the measurement thread paused.
  bool Start();
  bool Pause();
  bool Stop();

  // Appends the "Measurement" element under parent (the workspace, or a
  // document of its own).
  void Save(pugi::xml_node parent) const;
  // Writes the measurement file msf/NAME.msf of the data folder, or the
  // path given (".msf" added when missing), atomically, and marks the
  // measurement saved under the file's name. False with why in error.
  bool SaveFile(const std::string& name, std::string& error);
  // The CSV export of all recorders, rows in time order.
  TExportResult ExportCsv(const std::string& csvPath, const TCsvOptions& options);
  // The same export in two steps: the recorders' captions and files taken
  // on the user-interface thread, the export run on any thread. It reads
  // the files through readers of its own, so the pollers write on
  // meanwhile (what has reached the files, at most the flush interval
  // behind, is exported).
  struct TCsvExport {
    std::vector<std::string> Captions;
    std::vector<std::string> Paths;  // "" for a recorder without file
    TExportResult Run(const std::string& csvPath, const TCsvOptions& options) const;
  };
  TCsvExport PrepareCsvExport() const;
  // Earliest first and latest last sample of all recordings (0, 0 when none).
  std::pair<double, double> TimeRange();

  TMsrManager& Manager() const { return manager_; }
  void Notify(int code);

 private:
  friend class TMsrManager;
  void AssignColor(TValueMeter& meter);

  TMsrManager& manager_;
  int number_;
  std::string name_;
  std::string internalName_;
  std::string title_;
  TFontInfo titleFont_;
  std::vector<std::unique_ptr<TMsrGraph>> graphs_;
  std::vector<std::unique_ptr<TValueMeter>> meters_;
  TMsrState state_;
  bool modified_ = false;
  bool continueFiles_ = false;
  int nextColorIndex_ = 0;
};

class TMsrManager {
 public:
  explicit TMsrManager(TMsrEnvironment env, TSessionManager* sessions = nullptr);
  ~TMsrManager();
  TMsrManager(const TMsrManager&) = delete;
  TMsrManager& operator=(const TMsrManager&) = delete;

  const TMsrEnvironment& Environment() const { return env_; }
  TSessionManager* Sessions() const { return sessions_; }

  TMeasurement& AddMeasurement(TMsrState state);
  void RemoveMeasurement(TMeasurement& m);
  void ClearMeasurements();
  bool HasInternalName(const std::string& name) const;
  int IndexOf(const TMeasurement& m) const;
  size_t Count() const { return measurements_.size(); }
  TMeasurement& Get(size_t i) const { return *measurements_[i]; }
  // Display names of the measurements with a recorder of session (null:
  // any) in state (nullopt: any).
  std::vector<std::string> ListMeasurements(const TSession* session, std::optional<TMsrState> state) const;

  // One "Measurement" element; origin names the file or the workspace in
  // the messages. Null (why in messages) when the element cannot be used
  // at all (a duplicate internal name). A recording file named by two of
  // its values is an error: the second stays without file.
  TMeasurement* LoadMeasurement(pugi::xml_node element, bool fromWorkspace, const std::string& origin,
                                TLoadMessages& messages);
  // A measurement file (a path, or a name in the msf folder). A file that
  // is not XML or is cut short gives what could be read.
  TMeasurement* LoadMeasurementFile(const std::string& path, TLoadMessages& messages);
  // The workspace's "Measurement" elements under parent; the count loaded.
  // A duplicate internal name stops the loading there.
  int LoadMeasurements(pugi::xml_node parent, const std::string& origin, TLoadMessages& messages);

  // The instrument's downloaded log into recorders "RTC-N" of session (or
  // of sessionName when there is no session object): into target (a
  // measurement in state Rtc), or a new one. keepHistory appends to the
  // recorders' files. The measurement, or null (why in error). skipped, when
  // given, counts the samples the recorders did not take (not after what a
  // recorder held, or out of time order): an instrument's log must not be
  // cleared then.
  TMeasurement* ImportRtcData(const tarvio::link::TRtcResult& result, TSession* session,
                              const std::string& sessionName, TMeasurement* target, bool keepHistory,
                              std::string& error, std::int64_t* skipped = nullptr);

  // On the poller after each turn of session (the measurement thread's
  // session hook): its recorders write what is due.
  void FlushDue(const TSession& session);

  // Before a session ends (the session manager outlives the measurements,
  // and a session must not end under recorders that use it): every
  // recorder of it goes off-line over its file. The recorders changed.
  int ForgetSession(const TSession& session);

  // Notifications: code and measurement number; single measurements' are
  // held back while measurements are loaded or cleared.
  std::function<void(int code, int number)> OnNotify;
  void Notify(int code, int number);

  // A new unique internal name.
  std::string NewInternalName() const;

 private:
  TMsrEnvironment env_;
  TSessionManager* sessions_;
  std::vector<std::unique_ptr<TMeasurement>> measurements_;
  int counter_ = 0;
  int quiet_ = 0;
};

}  // namespace tarvio::measure
