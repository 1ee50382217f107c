// The device description database "QXDB.xml": instruments described by a
// prefix of their identification, with their off-line menu, scripts, display
// settings and picture. The working copy lives in the data folder; the
// program ships one beside itself and merges it into the working copy when
// the program version changes.
//
// Every file the database writes is written to a temporary name, flushed and
// renamed, so a failed save or merge leaves the previous file whole. A file
// that cannot be loaded (damaged, truncated, too large, nested too deeply)
// is logged and the database loaded before stays in use.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvio::config {

inline constexpr const char* kQxdbFileName = "QXDB.xml";
inline constexpr const char* kServiceQxdbFileName = "GenQXDB.xml";
inline constexpr const char* kServiceQxdbRoot = "QXDB_service_generated";
// Larger files are refused before they are read: a real database of a
// thousand instrument menus is a few MiB, while a file of tiny elements
// costs over ten times its size in memory once parsed.
inline constexpr size_t kMaxQxdbBytes = size_t(16) << 20;
// Element nesting beyond this depth is refused (a menu is a few levels deep).
inline constexpr int kMaxQxdbDepth = 64;
// Characters of the identification that name the device a session saves into.
inline constexpr size_t kDeviceIdLength = 19;
// An instrument identifies itself with this many characters, blank-padded.
inline constexpr size_t kIdentificationLength = 26;

// The identification as the instrument sends it: trailing blanks (which the
// link and the user drop) put back up to kIdentificationLength characters,
// so that a device named by the first 19 characters, blanks included, is
// found again.
std::string PaddedIdentification(std::string_view identification);

// A session's entry in the database: node references into the loaded
// document (valid until the document is reloaded) and the values read from
// them.
struct TQxdbData {
  pugi::xml_node Device;  // the device matched by a 19-character prefix
  pugi::xml_node Menu;
  pugi::xml_node EEVars;
  pugi::xml_node Scripts;
  pugi::xml_node Counts;
  pugi::xml_node IO;
  int32_t MaxMenuIndex = -1;
  int32_t MaxDataIndex = -1;
  int32_t DisplayType = -1;
  int32_t QXLanguage = -1;
  int32_t LanguageCount = 2;
  std::string Image;
};

// Score of a "QXID"/"QXID2" value against an identification: by its length
// when it is a prefix (20+ -> 100, 19 -> 4, 12..18 -> 3, 6..11 -> 2,
// 3..5 -> 1, shorter 0), 0 when it is not.
int PrefixScore(std::string_view prefix, std::string_view identification);

// Parses a database file's bytes: false with the reason in error when it is
// not well-formed XML, has no root element or nests deeper than
// kMaxQxdbDepth. name names the file in the message.
bool ParseQxdb(pugi::xml_document& doc, std::string_view bytes, const std::string& name, std::string& error);
// Reads and parses a file (refused above kMaxQxdbBytes without reading it).
bool LoadQxdbFile(pugi::xml_document& doc, const std::string& path, std::string& error);
// Writes a document as UTF-8, atomically.
bool SaveQxdbFile(const pugi::xml_document& doc, const std::string& path, std::string& error);

class TQxdb {
 public:
  // When set, no device is added and nothing is saved.
  bool ReadOnly = false;

  // Loads a file unless it is the one loaded already. On failure the
  // reason is logged ("Error openning QXDB. ...") and returned in error, and
  // the database loaded before stays in use.
  bool Load(const std::string& fileName, std::string* error = nullptr);
  // Loads from bytes (the fuzz target and tests); fileName is remembered.
  bool LoadFromBytes(std::string_view bytes, const std::string& fileName, std::string* error = nullptr);
  const std::string& FileName() const { return fileName_; }
  bool HasRoot() const { return !root_.empty(); }
  pugi::xml_node Root() const { return root_; }

  // identification is padded with PaddedIdentification first.
  TQxdbData FindDevice(std::string_view identification) const;
  // The "QXID" of every device with a "Menu", in document order.
  std::vector<std::string> DevicesWithMenu() const;
  // The same search over every device without the index: the baseline the
  // benchmark compares with.
  TQxdbData FindDeviceLinear(std::string_view identification) const;

  // Editing. The document is active from the first edit to CloseAndReload.
  // NewDevice(nullptr) only activates it.
  pugi::xml_node NewDevice(const std::string* identification);
  pugi::xml_node OpenDevice(const std::string& identification);
  bool Active() const { return active_; }
  // Saves (when save is set and not ReadOnly) and loads the file again.
  // False when the save failed (the file on disk is then the previous one
  // and the edits are dropped) or the reload failed.
  bool CloseAndReload(bool save, std::string* error = nullptr);

  // The service-generated database: a separate document saved to its own
  // file.
  pugi::xml_node OpenServiceDevice(const std::string& fileName, const std::string& identification,
                                   std::string* error = nullptr);
  bool CloseService(bool save, std::string* error = nullptr);
  pugi::xml_document* ServiceDocument() { return serviceActive_ ? &service_ : nullptr; }

  // Adds a script reference to each identification's device and saves.
  // False when any of them could not be added (each logged, and named in
  // failed) or the database could not be saved (the reason in saveError;
  // the file on disk is then the previous one).
  bool AddScriptReference(const std::vector<std::string>& identifications, const std::string& key,
                          const std::string& nameCze, const std::string& nameEng, const std::string& file,
                          std::vector<std::string>* failed = nullptr, std::string* saveError = nullptr);
  // Removes the script reference named key from the devices whose "QXID" is
  // one of the identifications, and saves. False (the reason in error) when
  // no database is loaded or it could not be saved.
  bool RemoveScriptReference(const std::vector<std::string>& identifications, const std::string& key,
                             std::string* error = nullptr);

 private:
  void Forget();
  void IndexDevices() const;
  void IndexDevice(pugi::xml_node device) const;
  pugi::xml_node AppendDevice(const std::string& identification);

  std::unique_ptr<pugi::xml_document> doc_ = std::make_unique<pugi::xml_document>();
  pugi::xml_node root_;
  std::string fileName_;
  bool active_ = false;
  pugi::xml_document service_;
  std::string serviceFileName_;
  bool serviceActive_ = false;
  // Devices by exact "QXID" and "QXID2" value: the device's position in the
  // document and the node. Built when a file is loaded; a device appended
  // by an edit is added to it.
  struct TIndexed {
    size_t Order;
    pugi::xml_node Device;
  };
  mutable std::unordered_map<std::string, std::vector<TIndexed>> index_;
  mutable bool indexValid_ = false;
  mutable size_t deviceCount_ = 0;
};

// Merges newFile into targetFile: devices the target lacks are added,
// elements of known devices replaced, scripts merged one by one; what only
// the target has stays. A missing target is a copy of newFile. False (the
// reason logged and in error) when either file cannot be read, and then the
// target is left as it was.
bool MergeQxdb(const std::string& newFile, const std::string& targetFile, std::string* error = nullptr);

// The program-wide database, guarded by QxdbMutex(). On first use the
// shipped file is merged into the working copy when the program version
// changed since the last merge, and the working copy is loaded.
TQxdb& Qxdb();
std::recursive_mutex& QxdbMutex();
// Why the working copy could not be loaded at the first use ("" when it was).
const std::string& QxdbLoadError();
// The version check and merge of the first use: merges shipped into working
// when the "QXDBVer" setting does not hold the running version, and stores
// the version after a successful merge. True when a merge ran and succeeded.
bool MergeShippedQxdb(const std::string& shipped, const std::string& working);

}  // namespace tarvio::config
