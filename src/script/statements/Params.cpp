// SAVEPARAM and LOADPARAM: values kept between runs in "QxsParams.xml" in
// the data folder, nested by the pieces of their path.
#include <pugixml.hpp>

#include <filesystem>
#include <sstream>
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

// The open parameter file of a program: written back (to a temporary name,
// then renamed) when the run ends, when anything changed.
class TParamDocument : public TScriptObject {
 public:
  EObjectKind Kind() const override { return EObjectKind::ParamDocument; }

  // A missing file is created with an empty root; a file that cannot be
  // read or is not a parameter file is an error and stays as it is.
  static std::unique_ptr<TParamDocument> Open(const std::string& path) {
    auto d = std::make_unique<TParamDocument>();
    d->path_ = path;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      d->doc_.append_child(kRoot);
      d->Save();
      return d;
    }
    std::string error;
    const auto bytes = platform::ReadRegularFile(path, &error);
    if (!bytes) TCall::Fail("The script parameter file cannot be read: " + error);
    const auto parsed = d->doc_.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
      TCall::Fail("The script parameter file '" + path + "' is not valid XML (" + parsed.description() +
                  " at byte " + std::to_string(parsed.offset) + ").");
    if (std::string_view(d->doc_.document_element().name()) != kRoot)
      TCall::Fail("The script parameter file '" + path + "' has no root element '" + kRoot + "'.");
    return d;
  }

  pugi::xml_node Root() { return doc_.document_element(); }
  void Changed() { dirty_ = true; }

  void Close() override {
    if (dirty_) Save();
  }

 private:
  void Save() {
    std::string error;
    if (!platform::WriteFileAtomic(path_, XmlText(doc_), &error))
      throw std::runtime_error("The script parameter file cannot be written: " + error);
    dirty_ = false;
  }

  std::string path_;
  pugi::xml_document doc_;
  bool dirty_ = false;
};

TParamDocument& Document(TCall& call) {
  if (auto* d = static_cast<TParamDocument*>(call.Objects().FindKind(EObjectKind::ParamDocument))) return *d;
  auto d = TParamDocument::Open(call.Context().DataFolder() + kParamFileName);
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
  const std::string name = ValueName(call.Str(1, "Name", ""));
  const TValue value = call.Any(2);
  const auto pieces = Pieces(path);
  for (const auto& p : pieces) CheckName(p);
  CheckName(name);
  TParamDocument& doc = Document(call);
  pugi::xml_node node = doc.Root();
  for (const auto& p : pieces) {
    pugi::xml_node child = node.child(p.c_str());
    node = child ? child : node.append_child(p.c_str());
  }
  pugi::xml_node holder = node.child(name.c_str());
  if (!holder) holder = node.append_child(name.c_str());
  holder.text().set(value.IsUnassigned() ? "" : DisplayText(value).c_str());
  doc.Changed();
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
