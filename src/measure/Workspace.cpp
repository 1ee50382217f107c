/*
 * Saves and loads the workspace document. Build puts the sessions, the measurements and the
 * windows under one root, and Save writes that text in one atomic call. Load reads through
 * ReadWorkspaceDocument, which drops list elements cut off by damage, then hands each list to the
 * session manager or to a section: the model a front end set, or a kept copy. A failed or
 * incomplete load adds its path to protected_, so Autosave skips that file until an explicit save
 * or a clean load erases it. loading_ blocks autosaves while a load runs, and the timer restarts
 * after each load and autosave.
 */
#include "measure/Workspace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "core/Log.h"
#include "link/MeasurementPause.h"
#include "measure/Measurement.h"
#include "measure/Session.h"
#include "platform/Files.h"

namespace tarvio::measure {

namespace {

namespace fs = std::filesystem;
using tarvio::core::Log;
namespace LogKind = tarvio::core::LogKind;

constexpr const char* kRoot = "TarvioConfig";

// The default clock of the autosave timer; a steady clock, so changes to the wall clock do not
// move the due time.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Line and column (from 1) of a byte offset of text.
std::string Position(const std::string& text, ptrdiff_t offset) {
  if (offset < 0) return "";
  size_t line = 1, column = 1;
  for (size_t i = 0; i < text.size() && i < size_t(offset); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string LineOf(const std::string& text, const pugi::xml_node& node) {
  // offset_debug gives the node's byte offset in the parsed buffer, or a negative value when it is
  // unknown.
  const ptrdiff_t offset = node.offset_debug();
  if (offset < 0) return "";
  size_t line = 1;
  for (size_t i = 0; i < text.size() && i < size_t(offset); ++i)
    if (text[i] == '\n') ++line;
  return "line " + std::to_string(line);
}

// After a parse error at errorOffset: true when the element's end was read
// (a start tag closed by "/>", or its end tag found before the damage).
bool Closed(const std::string& text, const pugi::xml_node& node, size_t errorOffset) {
  // Scans the start tag up to its first '>' outside quotes, so a '>' inside an attribute value
  // does not end it.
  size_t i = static_cast<size_t>(std::max<ptrdiff_t>(node.offset_debug(), 0));
  const size_t end = std::min(errorOffset, text.size());
  char quote = 0;
  for (; i < end; ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= end) return false;  // the start tag itself is cut
  // A '/' just before that '>' marks an empty-element tag, which is complete.
  if (i > 0 && text[i - 1] == '/') return true;
  // Same-named elements may nest: count them until the matching end tag.
  const std::string open = std::string("<") + node.name(), close = "</" + std::string(node.name());
  // Depth starts at 1 for the element itself: in <A><A></A></A> the inner <A> raises it to 2, and
  // only the second </A> brings it back to 0.
  int depth = 1;
  for (size_t j = i; j < end; ++j) {
    if (text.compare(j, close.size(), close) == 0) {
      // The matching end tag counts only when its text lies wholly before the damage.
      if (--depth == 0) return j + close.size() < end;
    } else if (text.compare(j, open.size(), open) == 0) {
      const char after = j + open.size() < text.size() ? text[j + open.size()] : 0;
      // Only a blank, '>' or '/' after the name counts as a nested start tag, so <AB is not taken
      // for <A.
      if (after == ' ' || after == '>' || after == '/' || after == '\t' || after == '\n' || after == '\r') ++depth;
    }
  }
  return false;
}

}  // namespace

// Kept sections

void TKeptSection::Clear() { kept_.reset(); }

void TKeptSection::Write(pugi::xml_node parent) const {
  // Copies the kept nodes, leaving kept_ unchanged, so Write can be repeated.
  for (const auto& n : kept_.children()) parent.append_copy(n);
}

void TKeptSection::Read(const pugi::xml_node& parent, const std::string& /*origin*/,
                        std::vector<std::string>& /*errors*/) {
  kept_.reset();
  // Only elements are kept; comments and text between them are dropped, and nothing is checked, so
  // errors stays untouched.
  for (const auto& n : parent.children())
    if (n.type() == pugi::node_element) kept_.append_copy(n);
}

// The handles point into kept_ and become invalid at the next Read or Clear.
std::vector<pugi::xml_node> TKeptSection::Children() const {
  std::vector<pugi::xml_node> out;
  for (const auto& n : kept_.children()) out.push_back(n);
  return out;
}

// Measurements

void TMeasurementsSection::Clear() { manager_.ClearMeasurements(); }

void TMeasurementsSection::Write(pugi::xml_node parent) const {
  // Each measurement appends its own element to parent, in the manager's order.
  for (size_t i = 0; i < manager_.Count(); ++i) manager_.Get(i).Save(parent);
}

void TMeasurementsSection::Read(const pugi::xml_node& parent, const std::string& origin,
                                std::vector<std::string>& errors) {
  // A recording the workspace names but the data folder lacks (its
  // recorder starts a new file under that name): named before the load
  // makes it.
  const std::string& data = manager_.Environment().DataFolder;
  for (const auto& m : parent.children("Measurement")) {
    const std::string name = m.attribute("Name").value();
    for (const auto& g : m.children("Graph"))
      for (const auto& v : g.children("Value")) {
        // Only Value elements inside Graph that carry an MSR attribute are checked; a name
        // SafeRecordingName refuses adds no line here.
        if (!v.attribute("MSR")) continue;
        std::string why;
        const auto file = SafeRecordingName(v.attribute("MSR").value(), data, why);
        std::error_code ec;
        // exists returns false when the check itself fails (ec set), so such a file is also
        // reported as missing.
        if (file && !fs::exists(data + *file + ".msr", ec))
          errors.push_back(origin + ": measurement \"" + name + "\", value " + v.attribute("Session").value() + " " +
                           v.attribute("ValueID").value() + ": the recording file " + data + *file +
                           ".msr is missing");
      }
  }
  // The missing-file lines come first in errors, before the manager's own lines for the same list.
  manager_.LoadMeasurements(parent, origin, errors);
}

// The workspace

TWorkspace::TWorkspace(TSessionManager& sessions, std::string folder)
    : sessions_(sessions), folder_(std::move(folder)), clock_(SteadyMs) {
  // An empty folder stays empty, so bare names then resolve against the current directory.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

std::vector<pugi::xml_node> TWorkspace::WindowsInApplyOrder() const {
  auto children = windows_.Children();
  return {children.rbegin(), children.rend()};
}

std::vector<pugi::xml_node> TWorkspace::WindowsInApplyOrder(const pugi::xml_node& windows) {
  std::vector<pugi::xml_node> out;
  // Skips non-element children such as comments, as TKeptSection::Read does.
  for (const auto& n : windows.children())
    if (n.type() == pugi::node_element) out.push_back(n);
  return {out.rbegin(), out.rend()};
}

// For example, folder "/w/" with "lab" gives "/w/lab.cfg", and "../x" gives "/x.cfg" after
// normalization; a name with any extension keeps it, and an absolute name ignores the folder.
std::string TWorkspace::PathIn(const std::string& folder, const std::string& name) {
  fs::path p(name);
  if (!p.has_extension()) p += kExtension;
  if (p.is_relative()) p = fs::path(folder) / p;
  return p.lexically_normal().string();
}

std::string WorkspaceDateTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  // Month, day, minutes and seconds get two digits and the year four, but the hour is not padded:
  // nine o'clock gives "9:07:03".
  std::snprintf(text, sizeof text, "%.4d-%.2d-%.2d %d:%.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void TWorkspace::Build(pugi::xml_document& doc) const {
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = doc.append_child(kRoot);
  root.append_child("Header").append_attribute("DateTime") = WorkspaceDateTime(std::time(nullptr)).c_str();
  sessions_.WriteSessions(root.append_child("Sessions"));
  auto measurements = root.append_child("Measurements");
  if (measurements_) measurements_->Write(measurements);
  else keptMeasurements_.Write(measurements);
  if (windowsSection_) windowsSection_->Write(root.append_child("Windows"));
  else windows_.Write(root.append_child("Windows"));
}

bool TWorkspace::Save(const std::string& name, std::string* error) {
  const std::string path = PathOf(name);
  Log("Saving configuration to file " + path);
  std::string reason;
  try {
    pugi::xml_document doc;
    Build(doc);
    std::ostringstream out;
    // Serialized to a string first, so a throw while building or writing reaches the catch before
    // the file is touched.
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    const std::string text = out.str();
    if (tarvio::platform::WriteFileAtomic(path, text, &reason)) {
      // A successful explicit save lifts the autosave's protection of that path.
      protected_.erase(path);
      Log("Configuration saved");
      return true;
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  Log("Error saving configuration: " + reason, LogKind::Error);
  if (error) *error = path + ": " + reason;
  return false;
}

bool TWorkspace::SaveAs(const std::string& name, std::string* error) {
  // The autosave after it also writes default.cfg and restarts the timer; its result does not
  // change the return value.
  if (!Save(name, error)) return false;
  lastName_ = name;
  Autosave();
  return true;
}

bool TWorkspace::Autosave() {
  // During a load the timer is left alone; Load restarts it when it finishes.
  if (loading_) return false;
  timer_.Stop();
  const std::string path = PathOf(kDefaultName);
  bool saved = false;
  if (Protected(path)) {
    // What is there was not loaded: saving now would replace it with less.
    Log("Autosaving configuration skipped: " + path + " was not loaded completely", LogKind::Warning);
  } else {
    Log("Autosaving configuration");
    saved = Save(kDefaultName);
    if (!saved) Log("Autosaving configuration failed", LogKind::Error);
  }
  // Restarted whether the save ran, was skipped or failed, so the next attempt comes one full
  // interval later.
  timer_.Start(Now());
  return saved;
}

// Autosave runs only when the timer is due; a stopped timer is never due.
bool TWorkspace::Tick() { return timer_.Due(Now()) && Autosave(); }

bool TWorkspace::KeepPrevious(std::string* error) {
  const std::string from = PathOf(kDefaultName);
  std::error_code ec;
  // A missing default.cfg is not an error: there is nothing to keep.
  if (!fs::exists(from, ec)) return true;
  std::string reason;
  const auto bytes = tarvio::platform::ReadWholeFile(from, &reason);
  // Copied byte for byte through the atomic write, so a failure leaves previous.cfg as it was.
  if (bytes && tarvio::platform::WriteFileAtomic(PathOf(kPreviousName), *bytes, &reason)) return true;
  Log("Cannot keep the previous configuration: " + reason, LogKind::Error);
  if (error) *error = reason;
  return false;
}

void TWorkspace::ReadSessions(const pugi::xml_node& root, const std::string& file, TWorkspaceLoad& result) {
  std::vector<std::string> errors;
  sessions_.ConfigureSessions(root.child("Sessions"), errors);
  if (errors.empty()) return;
  // A heading line naming the file precedes the manager's lines; nothing is added when it reported
  // no problem.
  result.errors.push_back(file + ": in \"Sessions\":");
  result.errors.insert(result.errors.end(), errors.begin(), errors.end());
}

void TWorkspace::ReadSection(const pugi::xml_node& root, const char* name, TWorkspaceSection& section,
                             const std::string& file, TWorkspaceLoad& result) {
  // root.child returns an empty node when the list is absent, and its children range is then
  // empty.
  section.Read(root.child(name), file, result.errors);
}

TWorkspaceLoad TWorkspace::Load(const std::string& name) {
  TWorkspaceLoad result;
  const std::string path = PathOf(name);
  Log("Loading configuration file " + path);
  struct TLoadingFlag {
    bool& flag;
    explicit TLoadingFlag(bool& f) : flag(f) { flag = true; }
    ~TLoadingFlag() { flag = false; }
  } loading(loading_);
  // The name is remembered even when the file cannot be read.
  lastName_ = name;
  pugi::xml_document doc;
  if (!ReadWorkspaceDocument(path, doc, result)) {
    // An unreadable file is protected from the autosave. Nothing has been cleared yet and the
    // timer is not restarted; errors holds the reader's message, so back() exists.
    protected_.insert(path);
    Log("Loading configuration failed: " + result.errors.back(), LogKind::Error);
    return result;
  }
  const pugi::xml_node root = doc.document_element();

  // Cleared only once the document was read, so a file that cannot be read leaves the current
  // state intact.
  if (windowsSection_) windowsSection_->Clear();
  if (measurements_) measurements_->Clear();
  keptMeasurements_.Clear();
  ReadSessions(root, path, result);
  if (measurements_) ReadSection(root, "Measurements", *measurements_, path, result);
  else ReadSection(root, "Measurements", keptMeasurements_, path, result);
  // The kept windows list is always filled, so Windows() offers it even when a front end's section
  // also takes the list.
  ReadSection(root, "Windows", windows_, path, result);
  if (windowsSection_) ReadSection(root, "Windows", *windowsSection_, path, result);

  // Any error, a session problem included, protects the path; a clean load lifts the protection.
  if (result.errors.empty()) {
    protected_.erase(path);
    Log("Configuration loaded successfuly");
  } else {
    protected_.insert(path);
    Log("Configuration loaded with errors", LogKind::Warning);
    for (const auto& e : result.errors)
      if (!e.empty()) Log(e, LogKind::Warning);
  }
  timer_.Start(Now());
  return result;
}

std::optional<TWorkspaceLoad> TWorkspace::LoadReplacing(const std::string& name,
                                                       const std::function<bool()>& confirmClose) {
  const bool open = sessions_.CountSessions({TSessionKind::Online, TSessionKind::Offline, TSessionKind::Computed,
                                             TSessionKind::Tapping}) > 0;
  // A missing confirmClose counts as a no; with no session open, nothing is asked.
  if (open && !(confirmClose && confirmClose())) return std::nullopt;
  // The thread starts again whatever the load found.
  tarvio::link::Measurement().Stop(false);
  auto result = Load(name);
  tarvio::link::Measurement().Start();
  return result;
}

std::optional<TWorkspaceLoad> TWorkspace::StartUp(uint32_t environmentFlags, const std::function<bool()>& ask) {
  // Runs first, and its failure is ignored, so previous.cfg holds the start-up state before any
  // autosave rewrites default.cfg.
  KeepPrevious();
  if (!(environmentFlags & kLoadLastFlag)) return std::nullopt;
  // A missing ask counts as a no; on the nullopt returns the measurement thread is not started.
  if ((environmentFlags & kAskFirstFlag) && !(ask && ask())) return std::nullopt;
  auto result = Load(kDefaultName);
  tarvio::link::Measurement().Start();
  return result;
}

bool ReadWorkspaceDocument(const std::string& path, pugi::xml_document& doc, TWorkspaceLoad& result) {
  // Each failure adds one line naming the path and returns false, with result.read still false.
  auto fail = [&](const std::string& message) {
    result.errors.push_back(path + ": " + message);
    return false;
  };
  std::string reason;
  const auto text = tarvio::platform::ReadWholeFile(path, &reason);
  if (!text) return fail("cannot be read: " + reason);
  // load_buffer copies the text, so doc does not depend on text after the return.
  const auto parsed = doc.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8);
  const pugi::xml_node root = doc.document_element();
  // A parse error may still leave a root element; only when none was built is the file refused,
  // with the error's position.
  if (!root) return fail(std::string("not an XML document: ") + parsed.description() + " at " +
                         Position(*text, parsed.offset));
  if (std::string(root.name()) != kRoot)
    return fail("not a workspace: the root element is \"" + std::string(root.name()) + "\", not \"" + kRoot + "\"");
  if (!parsed) {
    // The part before the damage is loaded; an element whose end was never
    // read may lack attributes, so it is left out.
    result.errors.push_back(path + ": damaged at " + Position(*text, parsed.offset) + " (" + parsed.description() +
                            "): what follows is not loaded");
    for (auto list : {"Sessions", "Measurements", "Windows"}) {
      // next is taken before n may be removed, because a removed node's handle is no longer valid.
      for (pugi::xml_node n = root.child(list).first_child(); n;) {
        const pugi::xml_node next = n.next_sibling();
        // Only direct children of the three lists are checked; a cut-off grandchild also leaves
        // its parent unclosed, so the parent is removed with it.
        if (n.type() == pugi::node_element && !Closed(*text, n, size_t(parsed.offset))) {
          result.errors.push_back(path + ": " + LineOf(*text, n) + ": \"" + list + "\" element \"" + n.name() +
                                  "\" is cut off: not loaded");
          n.parent().remove_child(n);
        }
        n = next;
      }
    }
  }

  // read is true even when elements were removed; complete() is then false because errors is not
  // empty.
  result.read = true;
  return true;
}

// Paths inside workspace and measurement files

std::optional<std::string> ResolveDataPath(const std::string& dataFolder, const std::string& path,
                                           std::string& error) {
  if (path.empty()) {
    error = "empty path";
    return std::nullopt;
  }
  std::error_code ec;
  // weakly_canonical resolves symbolic links in the existing part of the path, so a link that
  // points out of the folder is compared by its target.
  const fs::path base = fs::weakly_canonical(fs::path(dataFolder), ec);
  if (ec || base.empty()) {
    error = "the data folder " + dataFolder + " cannot be resolved";
    return std::nullopt;
  }
  fs::path p(path);
  // An absolute path is kept as given and checked like any other.
  if (p.is_relative()) p = base / p;
  const fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) {
    error = "\"" + path + "\" cannot be resolved: " + ec.message();
    return std::nullopt;
  }
  // Component by component, so "/data2" is not taken to lie in "/data".
  auto b = base.begin(), r = resolved.begin();
  // An empty last component from a trailing '/' ends the loop. For base "/data" and "/data2/x",
  // "/" matches, then "data" differs from "data2", so the path is refused.
  for (; b != base.end() && !b->empty(); ++b, ++r)
    if (r == resolved.end() || *r != *b) {
      error = "\"" + path + "\" lies outside the data folder " + base.string();
      return std::nullopt;
    }
  return resolved.string();
}

}  // namespace tarvio::measure
