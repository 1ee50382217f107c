/*
 * Loads, searches, edits and saves the device description XML database through pugixml. Both load
 * paths check the size, parse with ParseQxdb and rebuild an index from each "QXID"/"QXID2" value
 * to its devices in document order. FindDevice looks up every prefix of the padded identification
 * in that index and passes the hits, in document order, to TFind, which keeps the best-scoring
 * device for each part. OpenDevice and NewDevice mark the document active, and CloseAndReload
 * saves it and loads it again, which ends every node reference taken before. A separate service
 * document, the merge of two files and a lazily created program-wide instance complete it.
 */
#include "config/Qxdb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <sstream>

#include "core/XmlAttr.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "platform/Files.h"

namespace tarvio::config {

namespace {
// Every line of the database carries its source.
void QxdbLog(const std::string& message, uint32_t kinds = 0) { core::Log(message, kinds, "QXDB"); }
}  // namespace


namespace {

void SetError(std::string* error, const std::string& text) {
  // The error output is optional; a null pointer drops the text.
  if (error) *error = text;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Integer text of an element or attribute value; fallback when it is not a
// whole number.
int32_t IntText(std::string_view text, int32_t fallback) {
  // Blanks are trimmed because from_chars accepts neither leading whitespace nor '+': " 12 " gives
  // 12, while "+12" or "12x" gives the fallback.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  int32_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  return ec == std::errc() && p == end && !text.empty() ? v : fallback;
}

int32_t IntAttribute(pugi::xml_node node, const char* name, int32_t fallback) {
  const pugi::xml_attribute a = node.attribute(name);
  return a ? IntText(a.value(), fallback) : fallback;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Lowers ASCII letters only; MergeQxdb uses this to match "QXID" values without regard to case.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int DeviceScore(pugi::xml_node device, std::string_view identification) {
  // -1 when the device has neither attribute; otherwise the better of the two scores. Take ignores
  // anything at or below 0.
  int s = -1;
  if (pugi::xml_attribute a = device.attribute("QXID")) s = PrefixScore(a.value(), identification);
  if (pugi::xml_attribute a = device.attribute("QXID2")) s = std::max(s, PrefixScore(a.value(), identification));
  return s;
}

// The search's running state: the best score of each part found so far.
struct TFind {
  TQxdbData Data;
  // Each field is the score of the device that supplied that part. A later device replaces a part
  // only with a strictly higher score, so on a tie the first device visited keeps it.
  int Menu = -1, Scripts = -1, Info = -1, Image = -1;

  void Take(pugi::xml_node device, int s) {
    if (s <= 0) return;
    // Device is set only by a score of exactly 4 (a 19-character prefix), and each such device
    // replaces the previous one; a 20+ character match scores 100 but never sets it.
    if (s == 4) Data.Device = device;
    if (s > Menu) {
      // Menu, EEVars, Counts, IO and both index limits come from the same device, and only when it
      // has a Menu. Missing children are null nodes; a missing or non-numeric limit is -1.
      if (pugi::xml_node menu = device.child("Menu")) {
        Data.Menu = menu;
        Data.EEVars = device.child("EEVars");
        Data.Counts = device.child("Counts");
        Data.IO = device.child("IO");
        pugi::xml_node m = device.child("MaxMenuIndex");
        Data.MaxMenuIndex = m ? IntText(m.text().get(), -1) : -1;
        m = device.child("MaxDataIndex");
        Data.MaxDataIndex = m ? IntText(m.text().get(), -1) : -1;
        Menu = s;
      }
    }
    if (s > Scripts) {
      if (pugi::xml_node scripts = device.child("Scripts")) {
        Data.Scripts = scripts;
        Scripts = s;
      }
    }
    if (s > Info) {
      if (pugi::xml_node info = device.child("QXInfo")) {
        Data.DisplayType = IntAttribute(info, "DisplayType", -1);
        Data.QXLanguage = IntAttribute(info, "QXLanguage", -1);
        // LanguageCount falls back to 2 when the attribute is missing or not a whole number.
        Data.LanguageCount = IntAttribute(info, "LanguageCount", 2);
        Info = s;
      }
    }
    if (s > Image) {
      if (pugi::xml_node image = device.child("Image")) {
        Data.Image = image.text().get();
        Image = s;
      }
    }
  }
};

}  // namespace

std::string PaddedIdentification(std::string_view identification) {
  while (!identification.empty() && identification.back() == ' ') identification.remove_suffix(1);
  std::string out(identification);
  if (out.size() < kIdentificationLength) out.resize(kIdentificationLength, ' ');
  return out;
}

int PrefixScore(std::string_view prefix, std::string_view identification) {
  // Example: "ABCDEF" against "ABCDEFGH" is a 6-character prefix and scores 2. "ABX", or a prefix
  // longer than the identification, scores 0.
  if (prefix.size() > identification.size() || identification.compare(0, prefix.size(), prefix) != 0) return 0;
  const size_t n = prefix.size();
  if (n >= 20) return 100;
  if (n == 19) return 4;
  if (n >= 12) return 3;
  if (n >= 6) return 2;
  if (n >= 3) return 1;
  return 0;
}

bool ParseQxdb(pugi::xml_document& doc, std::string_view bytes, const std::string& name, std::string& error) {
  const pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (!r) {
    error = "\"" + name + "\" is not a valid XML file: " + r.description() + " at byte " + std::to_string(r.offset);
    // Reset so that a refused document is left empty rather than half filled.
    doc.reset();
    return false;
  }
  if (!doc.document_element()) {
    error = "\"" + name + "\" has no root element";
    doc.reset();
    return false;
  }
  if (!core::XmlDepthWithin(doc, kMaxQxdbDepth)) {
    error = "\"" + name + "\" nests elements more than " + std::to_string(kMaxQxdbDepth) + " levels deep";
    doc.reset();
    return false;
  }
  return true;
}

bool LoadQxdbFile(pugi::xml_document& doc, const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "\"" + path + "\" does not exist";
    return false;
  }
  // st_size is trusted before reading only for regular files; other kinds are measured again after
  // reading.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxQxdbBytes) {
    error = "\"" + path + "\" is larger than " + std::to_string(kMaxQxdbBytes >> 20) + " MiB";
    return false;
  }
  auto bytes = platform::ReadWholeFile(path, &error);
  if (!bytes) return false;
  if (bytes->size() > kMaxQxdbBytes) {
    error = "\"" + path + "\" is larger than " + std::to_string(kMaxQxdbBytes >> 20) + " MiB";
    return false;
  }
  return ParseQxdb(doc, *bytes, path, error);
}

bool SaveQxdbFile(const pugi::xml_document& doc, const std::string& path, std::string& error) {
  std::ostringstream out;
  // Always written as UTF-8 with two-space indentation, whatever encoding the file was read in.
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return platform::WriteFileAtomic(path, out.str(), &error);
}

// TQxdb ---------------------------------------------------------------------

void TQxdb::Forget() {
  // Clears the root and the index but not doc_; callers replace doc_ right after.
  root_ = pugi::xml_node();
  indexValid_ = false;
  index_.clear();
}

bool TQxdb::Load(const std::string& fileName, std::string* error) {
  // A file with the same name is not read again while a root exists, so changes on disk reach the
  // database only through CloseAndReload or a different name.
  if (fileName == fileName_ && HasRoot()) return true;
  auto doc = std::make_unique<pugi::xml_document>();
  std::string why;
  // Parsed into a new document, so a failure leaves the old doc_, root_ and index in use.
  if (!LoadQxdbFile(*doc, fileName, why)) {
    QxdbLog("Error openning QXDB. " + why, core::LogKind::Error);
    SetError(error, why);
    return false;
  }
  Forget();
  doc_ = std::move(doc);
  root_ = doc_->document_element();
  IndexDevices();
  fileName_ = fileName;
  active_ = false;
  QxdbLog("QXDB loaded");
  return true;
}

bool TQxdb::LoadFromBytes(std::string_view bytes, const std::string& fileName, std::string* error) {
  auto doc = std::make_unique<pugi::xml_document>();
  std::string why;
  if (bytes.size() > kMaxQxdbBytes) {
    why = "\"" + fileName + "\" is larger than " + std::to_string(kMaxQxdbBytes >> 20) + " MiB";
  } else if (ParseQxdb(*doc, bytes, fileName, why)) {
    Forget();
    doc_ = std::move(doc);
    root_ = doc_->document_element();
    IndexDevices();
    fileName_ = fileName;
    active_ = false;
    return true;
  }
  QxdbLog("Error openning QXDB. " + why, core::LogKind::Error);
  SetError(error, why);
  return false;
}

void TQxdb::IndexDevice(pugi::xml_node d) const {
  // The order counts devices from 0 in the sequence they are indexed; IndexDevices resets the
  // counter first.
  const size_t order = deviceCount_++;
  const pugi::xml_attribute id = d.attribute("QXID");
  const pugi::xml_attribute id2 = d.attribute("QXID2");
  if (id) index_[id.value()].push_back({order, d});
  // A "QXID2" equal to "QXID" is not filed twice under the same key, so one lookup yields the
  // device once.
  if (id2 && !(id && std::string_view(id.value()) == id2.value())) index_[id2.value()].push_back({order, d});
}

void TQxdb::IndexDevices() const {
  if (indexValid_) return;
  index_.clear();
  deviceCount_ = 0;
  for (pugi::xml_node d = root_.child("Device"); d; d = d.next_sibling("Device")) IndexDevice(d);
  indexValid_ = true;
}

TQxdbData TQxdb::FindDevice(std::string_view identificationAsGiven) const {
  TFind find;
  if (!HasRoot()) return find.Data;
  IndexDevices();
  const std::string identification = PaddedIdentification(identificationAsGiven);
  // Only a prefix of the identification can score: look each one up and
  // visit the devices found in document order.
  std::vector<TIndexed> hits;
  std::string key;
  // Starts at 3 because shorter prefixes score 0. A 26-character identification makes 24 lookups,
  // for lengths 3 to 26.
  for (size_t k = 3; k <= identification.size(); ++k) {
    key.assign(identification, 0, k);
    auto it = index_.find(key);
    if (it != index_.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
  }
  // Sorting by Order restores document order, so TFind's tie rule gives the same result as the
  // linear search.
  std::sort(hits.begin(), hits.end(), [](const TIndexed& a, const TIndexed& b) { return a.Order < b.Order; });
  for (size_t i = 0; i < hits.size(); ++i) {
    // A device found through both "QXID" and "QXID2" appears twice; after sorting the copies are
    // adjacent, and the second is skipped. DeviceScore already takes the better of the two.
    if (i > 0 && hits[i].Order == hits[i - 1].Order) continue;
    find.Take(hits[i].Device, DeviceScore(hits[i].Device, identification));
  }
  return find.Data;
}

TQxdbData TQxdb::FindDeviceLinear(std::string_view identificationAsGiven) const {
  TFind find;
  const std::string identification = PaddedIdentification(identificationAsGiven);
  for (pugi::xml_node d = root_.child("Device"); d; d = d.next_sibling("Device"))
    find.Take(d, DeviceScore(d, identification));
  return find.Data;
}

std::vector<std::string> TQxdb::DevicesWithMenu() const {
  std::vector<std::string> out;
  for (pugi::xml_node d = root_.child("Device"); d; d = d.next_sibling("Device"))
    if (d.child("Menu")) out.emplace_back(d.attribute("QXID").value());
  return out;
}

pugi::xml_node TQxdb::AppendDevice(const std::string& identification) {
  pugi::xml_node d = root_.append_child("Device");
  d.append_attribute("QXID").set_value(identification.c_str());
  // Appended last: its place in document order is the next one.
  if (indexValid_) IndexDevice(d);
  return d;
}

pugi::xml_node TQxdb::NewDevice(const std::string* identification) {
  // Returns a null node when read-only or nothing is loaded; callers must test the node.
  if (ReadOnly || !HasRoot()) return {};
  QxdbLog("Opening QXDB");
  active_ = true;
  // Always appends, even when a device with that identification exists; OpenDevice reuses the
  // existing one.
  return identification ? AppendDevice(*identification) : pugi::xml_node();
}

pugi::xml_node TQxdb::OpenDevice(const std::string& identification) {
  if (ReadOnly || !HasRoot()) return {};
  if (!active_) QxdbLog("Opening QXDB");
  active_ = true;
  for (pugi::xml_node d = root_.child("Device"); d; d = d.next_sibling("Device"))
    if (identification == d.attribute("QXID").value()) return d;
  return AppendDevice(identification);
}

bool TQxdb::CloseAndReload(bool save, std::string* error) {
  // Nothing was edited: no save, no reload, and the result is true.
  if (!active_) return true;
  bool ok = true;
  std::string why;
  if (save && !ReadOnly && !SaveQxdbFile(*doc_, fileName_, why)) {
    QxdbLog("Error saving QXDB. " + why, core::LogKind::Error);
    SetError(error, why);
    ok = false;
  }
  // The file is reloaded even after a failed save, so the edits are dropped and the document is no
  // longer active.
  active_ = false;
  // Loading again drops unsaved edits and any reference taken into them.
  auto doc = std::make_unique<pugi::xml_document>();
  if (LoadQxdbFile(*doc, fileName_, why)) {
    Forget();
    doc_ = std::move(doc);
    root_ = doc_->document_element();
    IndexDevices();
  } else {
    QxdbLog("Error openning QXDB. " + why, core::LogKind::Error);
    // The save error is kept when both the save and the reload fail.
    if (ok) SetError(error, why);
    ok = false;
    // The old doc_ and root_ stay, and the index is rebuilt from them at the next search.
    indexValid_ = false;
  }
  QxdbLog("QXDB closed and reloaded");
  return ok;
}

pugi::xml_node TQxdb::OpenServiceDevice(const std::string& fileName, const std::string& identification,
                                        std::string* error) {
  QxdbLog("Opening service-generated QXDB");
  // Remembered first, so that CloseService saves to this name.
  serviceFileName_ = fileName;
  // Any previous service document is discarded without being saved.
  service_.reset();
  serviceActive_ = false;
  if (FileExists(fileName)) {
    std::string why;
    if (!LoadQxdbFile(service_, fileName, why)) {
      // A damaged file is never overwritten by a new one.
      QxdbLog("Error openning QXDB. " + why, core::LogKind::Error);
      SetError(error, why);
      return {};
    }
  } else {
    // A new file starts with only the XML declaration and the service root element.
    service_.append_child(pugi::node_declaration).append_attribute("version").set_value("1.0");
    service_.append_child(kServiceQxdbRoot);
  }
  serviceActive_ = true;
  pugi::xml_node root = service_.document_element();
  for (pugi::xml_node d = root.child("Device"); d; d = d.next_sibling("Device"))
    if (identification == d.attribute("QXID").value()) return d;
  pugi::xml_node d = root.append_child("Device");
  d.append_attribute("QXID").set_value(identification.c_str());
  return d;
}

bool TQxdb::CloseService(bool save, std::string* error) {
  if (!serviceActive_) return true;
  bool ok = true;
  if (save) {
    std::string why;
    if (!SaveQxdbFile(service_, serviceFileName_, why)) {
      QxdbLog("Error saving service-generated QXDB. " + why, core::LogKind::Error);
      SetError(error, why);
      ok = false;
    }
  }
  // The document is discarded even when saving failed.
  service_.reset();
  serviceActive_ = false;
  QxdbLog("Service-generated QXDB closed");
  return ok;
}

bool TQxdb::AddScriptReference(const std::vector<std::string>& identifications, const std::string& key,
                               const std::string& nameCze, const std::string& nameEng, const std::string& file,
                               std::vector<std::string>* failed, std::string* saveError) {
  QxdbLog("Adding script reference to QXDB");
  bool ok = true;
  for (const std::string& id : identifications) {
    // OpenDevice activates the document and may append a device before the key is checked. Such a
    // device stays and is saved even when the key is refused.
    pugi::xml_node device = OpenDevice(id);
    // The key names an element: it must be a name XML allows.
    const bool validKey = !key.empty() && std::none_of(key.begin(), key.end(), [](char c) {
      return !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
    }) && !std::isdigit(static_cast<unsigned char>(key[0])) && key[0] != '-' && key[0] != '.';
    if (!device || !validKey) {
      QxdbLog("Unable to add script reference to QXDB for QXID=" + id,
                core::LogKind::Error | core::LogKind::DataDump);
      if (failed) failed->push_back(id);
      ok = false;
      continue;
    }
    pugi::xml_node scripts = device.child("Scripts");
    if (!scripts) scripts = device.append_child("Scripts");
    // Only the first child with that name is removed, and the new one goes last, so a re-added key
    // moves to the end.
    scripts.remove_child(key.c_str());
    pugi::xml_node s = scripts.append_child(key.c_str());
    s.append_attribute("NameCZE").set_value(nameCze.c_str());
    s.append_attribute("NameENG").set_value(nameEng.c_str());
    s.append_attribute("File").set_value(file.c_str());
  }
  // Saves and reloads even when some identifications failed; nodes returned by OpenDevice are no
  // longer valid afterwards.
  if (!CloseAndReload(true, saveError)) ok = false;
  return ok;
}

bool TQxdb::RemoveScriptReference(const std::vector<std::string>& identifications, const std::string& key,
                                  std::string* error) {
  if (ReadOnly || !HasRoot()) {
    SetError(error, "the description database is not loaded");
    return false;
  }
  QxdbLog("Removing script reference from QXDB");
  // Only activates the document, so that CloseAndReload saves it; no device is added.
  NewDevice(nullptr);
  for (pugi::xml_node d = root_.child("Device"); d; d = d.next_sibling("Device")) {
    if (std::find(identifications.begin(), identifications.end(), d.attribute("QXID").value()) ==
        identifications.end())
      continue;
    if (pugi::xml_node scripts = d.child("Scripts")) scripts.remove_child(key.c_str());
  }
  return CloseAndReload(true, error);
}

// Merge -----------------------------------------------------------------------

bool MergeQxdb(const std::string& newFile, const std::string& targetFile, std::string* error) {
  QxdbLog("Updating QXDB");
  auto fail = [&](const std::string& why) {
    QxdbLog("Error updating QXDB. " + why, core::LogKind::Error);
    SetError(error, why);
    return false;
  };
  pugi::xml_document source;
  std::string why;
  // The new file is loaded first, so an unreadable new file leaves the target untouched even when
  // the target is missing.
  if (!LoadQxdbFile(source, newFile, why)) return fail(why);
  if (!FileExists(targetFile)) {
    auto bytes = platform::ReadWholeFile(newFile, &why);
    // A missing target receives newFile's bytes unchanged, not a re-serialised copy.
    if (!bytes || !platform::WriteFileAtomic(targetFile, *bytes, &why)) return fail(why);
    QxdbLog("QXDB successfully updated");
    return true;
  }
  pugi::xml_document target;
  if (!LoadQxdbFile(target, targetFile, why)) return fail(why);
  pugi::xml_node root = target.document_element();
  // emplace keeps the first device for each lower-cased "QXID"; later duplicates in the target are
  // never updated.
  std::map<std::string, pugi::xml_node> byId;  // lower-cased "QXID" -> the first device with it
  for (pugi::xml_node d = root.child("Device"); d; d = d.next_sibling("Device"))
    if (pugi::xml_attribute id = d.attribute("QXID")) byId.emplace(Lower(id.value()), d);

  for (pugi::xml_node nd = source.document_element().child("Device"); nd; nd = nd.next_sibling("Device")) {
    pugi::xml_attribute id = nd.attribute("QXID");
    if (!id) continue;
    auto it = byId.find(Lower(id.value()));
    if (it == byId.end()) {
      // Appended devices enter the map too, so a second source device with the same lower-cased
      // "QXID" merges into this copy.
      byId.emplace(Lower(id.value()), root.append_copy(nd));
      continue;
    }
    pugi::xml_node td = it->second;
    for (pugi::xml_node c = nd.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (std::string_view(c.name()) != "Scripts") {
        // Only the first target element with that name is removed, and the copy is appended last.
        // Only child elements are merged; the device's attributes stay as they were.
        td.remove_child(c.name());
        td.append_copy(c);
        continue;
      }
      pugi::xml_node ts = td.child("Scripts");
      if (!ts) {
        td.append_copy(c);
        continue;
      }
      // Each source script replaces the target script with the same name; scripts only the target
      // has remain.
      for (pugi::xml_node s = c.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element) continue;
        ts.remove_child(s.name());
        ts.append_copy(s);
      }
    }
  }
  if (!SaveQxdbFile(target, targetFile, why)) return fail(why);
  QxdbLog("QXDB successfully updated");
  return true;
}

// The program-wide database ---------------------------------------------------

std::recursive_mutex& QxdbMutex() {
  static std::recursive_mutex m;
  return m;
}

bool MergeShippedQxdb(const std::string& shipped, const std::string& working) {
  const core::TVersion v = core::ProgramVersion();
  // Packs the version into two 32-bit values. Example: 3.2, release 1, build 45 gives {196610,
  // 65581}, since 3<<16|2 = 196610 and 1<<16|45 = 65581.
  const std::vector<int32_t> running = {static_cast<int32_t>((uint32_t(v.major) << 16) | uint32_t(v.minor & 0xFFFF)),
                                        static_cast<int32_t>((uint32_t(v.release) << 16) | uint32_t(v.build & 0xFFFF))};
  auto& app = core::App();
  // A working copy that is gone is made again from the shipped one.
  if (app.ReadBinarySetting("QXDBVer", {-1, -1}) == running && FileExists(working)) return false;
  if (!FileExists(shipped)) return false;
  if (!MergeQxdb(shipped, working)) return false;
  // Stored only after a successful merge, so a failed merge is tried again at the next start.
  app.WriteBinarySetting("QXDBVer", running);
  return true;
}

namespace {
std::string& LoadErrorText() {
  // Function-local so that it exists before Qxdb's one-time initialisation writes to it.
  static std::string error;
  return error;
}
}  // namespace

TQxdb& Qxdb() {
  static TQxdb db;
  static std::once_flag once;
  // The merge and load run once per process, under QxdbMutex. Later calls return db without
  // locking; after a failed load it has no root, and the reason is kept in LoadErrorText.
  std::call_once(once, [] {
    std::lock_guard lock(QxdbMutex());
    const auto& app = core::App();
    MergeShippedQxdb(app.AppFolder + kQxdbFileName, app.DataFolder + kQxdbFileName);
    db.Load(app.DataFolder + kQxdbFileName, &LoadErrorText());
  });
  return db;
}

const std::string& QxdbLoadError() {
  // Forces the one-time initialisation so the error text is filled before it is returned.
  Qxdb();
  return LoadErrorText();
}

}  // namespace tarvio::config
