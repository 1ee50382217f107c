// SAVEPARAM and LOADPARAM: values kept between runs in "QxsParams.xml" in
// the data folder, nested by the pieces of their path.
#include <pugixml.hpp>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/Text.h"
#include "platform/Files.h"
#include "script/statements/Statements.h"

namespace tarvio::script::statements {

namespace {

constexpr const char* kRoot = "QXScriptParamDB";
constexpr const char* kDefaultName = "__default__";

std::string XmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// The pieces of a value's place below the root, and its element's name.
struct TParamPlace {
  std::vector<std::string> pieces;
  std::string name;
};

// The element of a place, made when missing (appended as the last child).
pugi::xml_node MakePlace(pugi::xml_node root, const TParamPlace& place) {
  pugi::xml_node node = root;
  for (const auto& p : place.pieces) {
    pugi::xml_node child = node.child(p.c_str());
    node = child ? child : node.append_child(p.c_str());
  }
  pugi::xml_node holder = node.child(place.name.c_str());
  return holder ? holder : node.append_child(place.name.c_str());
}

// The open parameter file of a program: read on first use, its values set
// by the run kept aside, and written back when the run ends. Another
// program (of this process or another) may have changed the file since it
// was read: the write-back reads it again under a lock, sets this run's
// values into what it holds and writes it to a temporary name, then
// renames it, so neither loses the other's values.
class TParamDocument : public TScriptObject {
 public:
  EObjectKind Kind() const override { return EObjectKind::ParamDocument; }

  // A missing file is created with an empty root; a file that cannot be
  // read or is not a parameter file is an error and stays as it is.
  static std::unique_ptr<TParamDocument> Open(const std::string& path) {
    auto d = std::make_unique<TParamDocument>();
    d->path_ = path;
    platform::TFileLock lock(path + ".lock");
    if (!Load(path, d->doc_)) Save(path, d->doc_);
    return d;
  }

  pugi::xml_node Root() { return doc_.document_element(); }

  void Set(TParamPlace place, const std::string& text) {
    MakePlace(Root(), place).text().set(text.c_str());
    changes_.push_back({std::move(place), text});
  }

  void Close() override {
    if (changes_.empty()) return;
    const auto changes = std::move(changes_);
    changes_.clear();
    std::string error;
    platform::TFileLock lock(path_ + ".lock", &error);
    if (!lock.Locked()) throw std::runtime_error("The script parameter file cannot be locked: " + error);
    pugi::xml_document current;
    Load(path_, current);
    for (const auto& c : changes) MakePlace(current.document_element(), c.place).text().set(c.text.c_str());
    Save(path_, current);
  }

 private:
  struct TChange {
    TParamPlace place;
    std::string text;
  };

  // Reads the file into doc: false (doc holding an empty root) when there
  // is none; std::runtime_error when it cannot be read or is no parameter file.
  static bool Load(const std::string& path, pugi::xml_document& doc) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      doc.reset();
      doc.append_child(kRoot);
      return false;
    }
    std::string error;
    const auto bytes = platform::ReadRegularFile(path, &error);
    if (!bytes) throw std::runtime_error("The script parameter file cannot be read: " + error);
    const auto parsed = doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
      throw std::runtime_error("The script parameter file '" + path + "' is not valid XML (" + parsed.description() +
                  " at byte " + std::to_string(parsed.offset) + ").");
    if (std::string_view(doc.document_element().name()) != kRoot)
      throw std::runtime_error("The script parameter file '" + path + "' has no root element '" + kRoot + "'.");
    return true;
  }

  static void Save(const std::string& path, const pugi::xml_document& doc) {
    std::string error;
    if (!platform::WriteFileAtomic(path, XmlText(doc), &error))
      throw std::runtime_error("The script parameter file cannot be written: " + error);
  }

  std::string path_;
  pugi::xml_document doc_;
  std::vector<TChange> changes_;
};

TParamDocument& Document(TCall& call) {
  if (auto* d = static_cast<TParamDocument*>(call.Objects().FindKind(EObjectKind::ParamDocument))) return *d;
  std::unique_ptr<TParamDocument> d;
  try {
    d = TParamDocument::Open(call.Context().DataFolder() + kParamFileName);
  } catch (const std::runtime_error& e) {
    TCall::Fail(e.what());
  }
  TParamDocument& ref = *d;
  call.Objects().Add(std::move(d));
  return ref;
}

// An element name the file can hold: a name that would make the file
// unreadable is refused before it is written.
void CheckName(const std::string& name) {
  auto ok = [](unsigned char c, bool first) {
    if (c >= 0x80 || std::isalpha(c) || c == '_' || c == ':') return true;
    return !first && (std::isdigit(c) || c == '-' || c == '.');
  };
  bool good = !name.empty();
  for (size_t i = 0; good && i < name.size(); ++i) good = ok(static_cast<unsigned char>(name[i]), i == 0);
  if (!good) TCall::Fail("Invalid parameter name '" + name + "'.");
}

// The pieces of a path: split at '/' and '\', trimmed, empty ones skipped.
std::vector<std::string> Pieces(const std::string& path) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string t = core::Trimmed(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') flush();
    else piece += c;
  }
  flush();
  return out;
}

std::string ValueName(const std::string& name) { return name.empty() ? kDefaultName : name; }

void SaveParam(TCall& call) {
  const std::string path = call.Str(0, "Path", "");
  TParamPlace place{Pieces(path), ValueName(call.Str(1, "Name", ""))};
  const TValue value = call.Any(2);
  for (const auto& p : place.pieces) CheckName(p);
  CheckName(place.name);
  Document(call).Set(std::move(place), value.IsUnassigned() ? std::string() : DisplayText(value));
}

void LoadParam(TCall& call) {
  const std::string path = call.Str(0, "Path", "");
  const std::string name = ValueName(call.Str(1, "Name", ""));
  TValue def = call.Any(2);
  TParamDocument& doc = Document(call);
  pugi::xml_node node = doc.Root();
  for (const auto& p : Pieces(path)) {
    node = node.child(p.c_str());
    if (!node) break;
  }
  if (node) node = node.child(name.c_str());
  if (node) call.Result() = TValue::Str(node.text().get());
  else call.Result() = def.IsUnassigned() ? TValue::Str("") : std::move(def);
}

const TStatementReg kRows[] = {{"SAVEPARAM", SaveParam}, {"LOADPARAM", LoadParam}};

}  // namespace

void RegisterParams(THost& host) { host.Register(kRows); }

}  // namespace tarvio::script::statements
