// Configuration files: a session's menu values with their rights and its
// linearization tables saved as XML (".qxx") and loaded back into the same
// or another instrument of the same kind, where the loaded values become
// edits that storing writes; the tables as semicolon-separated text; the
// menu tree as a plain text listing.
//
// A file is read whole before anything is applied: a file of another
// program or a damaged one is refused with its reason. Within a good file,
// every value passes the write gate (config/WriteGate.h); an element that
// cannot be applied (an item the menu does not have, a value the gate
// refuses) is listed with its reason and the old value stays. Files are
// written atomically.
//
// Threads: the user-interface thread, with the measurement thread paused by
// the caller while a connected session reads its instrument.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/MenuList.h"
#include "config/TableState.h"
#include "link/LinTables.h"

namespace tarvio::config {

// Options of ExportConfiguration, CheckConfigurationFile and
// ImportConfiguration.
namespace cfg_part {
constexpr int Menu = 0x1;
constexpr int Tables = 0x2;
constexpr int Both = 0x3;
}  // namespace cfg_part

// Options of ExportMenuTree (remembered as "MenuTreeExportFlags").
namespace tree_option {
constexpr int FormMask = 0x3;   // 1 title, 2 as the instrument shows it, 3 both (0 reads as 3)
constexpr int Values = 0x100;
constexpr int Header = 0x200;
constexpr int Product = 0x400;  // connected sessions only
}  // namespace tree_option
inline constexpr const char* kMenuTreeFlagsSetting = "MenuTreeExportFlags";


struct TConfigTable {
  link::TLinTab Table;
  int State = table_state::NotRead;
};

// A session's linearization tables. An empty list: the session has no such
// tables.
struct TConfigTables {
  std::vector<TConfigTable> Regular;
  std::vector<TConfigTable> Mf;  // 16 when the instrument has them
  int Capacity = 0;              // points of the pool all regular tables share
  // Reads a table in state NotRead from the instrument (Count and Points;
  // the state then becomes Read). May raise.
  std::function<void(bool mf, int index, TConfigTable&)> Load;
  void EnsureLoaded(bool mf, int index);
  // Points left in the pool (regular) or in an MF table (256).
  int FreePoints() const;
};

enum class TConfigKind {
  Connected,  // an instrument: values are read from it, edits stored into it
  Offline,    // a menu from the description database
  Other,
};

// What configuration files need of a session.
class TConfigSession {
 public:
  virtual ~TConfigSession() = default;
  virtual TMItemList& Items() = 0;
  virtual TConfigKind Kind() const = 0;
  virtual std::string Identification() const = 0;
  // The instrument's product number (connected sessions).
  virtual std::string ProductNumber() const { return {}; }
  // Reads what the item still lacks (RefreshItem(item, 0)).
  virtual void RefreshItem(TMItem& /*item*/) {}
  // The setup view's light-menu option: the listing shows only its items.
  virtual bool LightMenu() const { return false; }
  // The tables, or none when the session has none at all.
  virtual TConfigTables* Tables() { return nullptr; }
};

// Progress of a long operation: the stage's wait text and a percentage;
// returning false cancels.
using TConfigProgress = std::function<bool(const std::string& stage, int percent)>;

// The element name of an item: the first-language part of its Name,
// trimmed, with every character other than A-Z and a-z (and a digit at the
// first position) turned into "_".
std::string ItemElementName(const std::string& name);

// Writes the configuration of the session (the parts of options) to file.
// Values not read yet are read first. Raises EQXError when the file cannot
// be written (nothing is then left behind) or reading fails; false when
// progress cancelled it.
bool ExportConfiguration(TConfigSession& session, const std::string& fileName, int options,
                         const TConfigProgress& progress = {});
// The same into a text (for tests and the comparison of files).
std::string ConfigurationText(TConfigSession& session, int options, const TConfigProgress& progress = {});

// What a file holds before it is imported: no question asked.
struct TFileInspection {
  int Options = 0;           // the parts it holds; 0: not importable
  std::string Error;         // why not (the load error or "not a configuration file")
  uint32_t Question = 0;     // the language text of the question to ask (0 none)
  std::string QuestionText;  // formatted with the file's identification
  std::string FileIdentification;
};
TFileInspection InspectConfigurationFile(const std::string& fileName, const std::string& sessionIdentification);
TFileInspection InspectConfigurationText(const std::string& text, const std::string& sessionIdentification);

// The parts of the file that can be imported (0: not importable). Refusals
// are shown and the questions about another instrument asked through
// core::UI() (a "No" gives 0).
int CheckConfigurationFile(TConfigSession& session, const std::string& fileName);

// Applies the file's parts of options to the session: values become edits
// (MarkChanged), tables edited tables, each through the write gate.
// messages receives one line "PARENT : NAME (REASON)" per element of the
// file that was not applied (not found, unreadable value, out of range, not
// allowed, too long, ...; tables under "LinTab" and "MFLinTab"), and
// "Import cancelled" when progress cancelled.
// False only when cancelled; a file that cannot be read raises EQXError
// before anything changes.
bool ImportConfiguration(TConfigSession& session, const std::string& fileName, int options,
                         std::vector<std::string>& messages, const TConfigProgress& progress = {});
bool ImportConfigurationText(TConfigSession& session, const std::string& text, int options,
                             std::vector<std::string>& messages, const TConfigProgress& progress = {});

// The menu tree listing; ExportMenuTree writes it to file.
std::string MenuTreeText(TConfigSession& session, int options);
void ExportMenuTree(TConfigSession& session, const std::string& fileName, int options);

// Tables as CSV: the chosen regular table (index from 0) or all of them
// (-1); tables not read are read first.
std::string LinTabCsvText(TConfigTables& tables, bool mf, int table);
void ExportLinTabCsv(TConfigTables& tables, bool mf, const std::string& fileName, int table);
// Reads a CSV file into the tables of the kind: each header "TabNN[;name]"
// starts a table, the lines after it are its points; a table is replaced
// whole when it passes the write gate (finite points, two or more or none,
// within the free points; sorted by X). A table with an unreadable line, or
// one the gate refuses, keeps what it held; the reasons are logged and added
// to messages when given. Raises EQXError when the file cannot be read.
void ImportLinTabCsv(TConfigTables& tables, bool mf, const std::string& fileName,
                     std::vector<std::string>* messages = nullptr);
void ImportLinTabCsvText(TConfigTables& tables, bool mf, const std::string& text, const std::string& fileName,
                         std::vector<std::string>* messages = nullptr);

// SendConfiguration: the file name in folder (the first 19 characters of
// the identification, "_", the local time as "yymmddhhnnsszzzz", ".qxx"),
// the file written with both parts, then mail(file, subject) opens the
// e-mail window. Returns what mail returned; raises when the file cannot be
// written.
struct TSendRequest {
  std::string FileName;
  std::string Subject;
};
TSendRequest SendConfigurationRequest(const std::string& identification, const std::string& folder);
bool SendConfiguration(TConfigSession& session, const std::string& folder,
                       const std::function<bool(const TSendRequest&)>& mail, const TConfigProgress& progress = {});

// The values of two configuration texts that differ, by item path:
// "PATH: a -> b", "PATH: only in the first file" ...; tables by name.
std::vector<std::string> DiffConfigurations(const std::string& textA, const std::string& textB);

}  // namespace tarvio::config
