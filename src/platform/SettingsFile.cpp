/*
 * Reads and writes the settings store's text form. Parse walks the text line by line, keeps the
 * current [key], and hands each value line to ParseValueLine, which decodes int, quoted str or hex
 * bin values into keys_. Format writes keys_ back in the same syntax, and Quote and Unquote are
 * inverses for strings. Load and Save wrap these around reading the file and an atomic owner-only
 * write. The write methods check names with the rules the parser applies, so anything stored can
 * be read back.
 */
#include "platform/SettingsFile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "platform/Text.h"
#include "platform/Files.h"

namespace tarvio::platform {

namespace {



// Refuses names that would not survive a round trip: surrounding blanks are trimmed on parse, a
// leading '[', '#' or ';' makes a key or comment line, and the first '=' splits name from value.
bool ValidName(const std::string& name) {
  if (name.empty() || name != Trimmed(name)) return false;
  if (name[0] == '[' || name[0] == '#' || name[0] == ';') return false;
  for (char c : name)
    if (c == '=' || c == '\n' || c == '\r' || c == ']') return false;
  return true;
}

// An empty key is allowed; it is the program key that holds the values before the first key line.
bool ValidKey(const std::string& key) {
  for (char c : key)
    if (c == '\n' || c == '\r' || c == ']' || c == '[') return false;
  return key == Trimmed(key);
}

// Keeps every value on one line and safe from trimming: a quote or backslash gets a backslash, and
// control bytes and DEL become \xHH (a tab gives \x09). Bytes from 0x80 up pass unchanged.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Accepts only the escapes Quote writes: \\, \" and \xHH. An unescaped quote inside the text fails
// the whole value.
bool Unquote(const std::string& text, std::string& out) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  out.clear();
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size() - 1) return false;  // a backslash before the closing quote
    c = text[i];
    if (c == '\\' || c == '"') {
      out += c;
    } else if (c == 'x') {
      // When the escape ends right at the closing quote, that quote is not a hex digit, so the
      // check below rejects it.
      if (i + 2 >= text.size()) return false;
      const int h = HexDigit(text[i + 1]), l = HexDigit(text[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool TSettingsFile::Parse(const std::string& text, std::string* error) {
  keys_.clear();
  std::string errors;
  std::string key;
  // Starts with the program key "", so value lines before any key line go there.
  bool badKey = false;  // the values under a damaged key line belong nowhere
  size_t lineNo = 0;
  size_t pos = 0;
  auto fail = [&](const std::string& why) {
    if (!errors.empty()) errors += "; ";
    errors += "line " + std::to_string(lineNo) + ": " + why;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Set before the checks, so values below a damaged key line are refused and not filed under
      // the previous key.
      badKey = true;
      if (line.back() != ']') {
        fail("a key line must end with ']'");
        continue;
      }
      key = Trimmed(line.substr(1, line.size() - 2));
      if (!ValidKey(key)) {
        fail("bad key name");
        continue;
      }
      badKey = false;
      // Creates the key even with no values, so KeyExists finds it and Format writes its line.
      keys_[key];
      continue;
    }
    if (badKey) {
      fail("a value under a damaged key line");
      continue;
    }
    if (auto why = ParseValueLine(key, line)) fail(*why);
  }
  if (errors.empty()) return true;
  if (error) *error = errors;
  return false;
}

// Splits at the first '=' and then at the first ':'. The type itself is not trimmed, so "int :5"
// is an unknown type "int ".
std::optional<std::string> TSettingsFile::ParseValueLine(const std::string& key, const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return "expected NAME = TYPE:VALUE";
  const std::string name = Trimmed(line.substr(0, eq));
  const std::string rest = Trimmed(line.substr(eq + 1));
  if (!ValidName(name)) return "bad value name";
  const auto colon = rest.find(':');
  if (colon == std::string::npos) return "value of \"" + name + "\" has no type";
  const std::string type = rest.substr(0, colon);
  const std::string body = Trimmed(rest.substr(colon + 1));
  if (type == "int") {
    int64_t v = 0;
    const char* b = body.data();
    const char* e = b + body.size();
    // Reads into 64 bits and accepts INT32_MIN through UINT32_MAX, so unsigned spellings are valid
    // too.
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || v < INT32_MIN || v > UINT32_MAX)
      return "\"" + name + "\" is not a 32-bit integer";
    // Wraps through uint32: 4294967295 becomes 0xFFFFFFFF and is stored as -1.
    keys_[key][name] = static_cast<int32_t>(static_cast<uint32_t>(v));
  } else if (type == "str") {
    std::string s;
    if (!Unquote(body, s)) return "\"" + name + "\" is not a quoted text";
    keys_[key][name] = std::move(s);
  } else if (type == "bin") {
    Binary bytes;
    int hi = -1;
    // Blanks are skipped anywhere, even inside a pair, so "8 0" gives 0x80. An empty body gives an
    // empty array.
    for (char c : body) {
      if (c == ' ' || c == '\t') continue;
      const int d = HexDigit(c);
      if (d < 0) return "\"" + name + "\" is not hexadecimal";
      if (hi < 0) {
        hi = d;
      } else {
        bytes.push_back(static_cast<uint8_t>(hi * 16 + d));
        hi = -1;
      }
    }
    if (hi >= 0) return "\"" + name + "\" has an odd number of hex digits";
    keys_[key][name] = std::move(bytes);
  } else {
    return "unknown type \"" + type + "\"";
  }
  return std::nullopt;
}

std::string TSettingsFile::Format() const {
  std::string out = "# Tarvio settings: NAME = int:N | str:\"TEXT\" | bin:HEX\n";
  for (const auto& [key, values] : keys_) {
    // std::map sorts "" first, so the program key's values follow the header comment with no key
    // line, where Parse files them under "". An empty "" key is written as "[]" so it still exists
    // after reloading.
    if (!key.empty() || values.empty()) out += "\n[" + key + "]\n";
    for (const auto& [name, value] : values) {
      out += name + " = ";
      if (auto* i = std::get_if<int32_t>(&value)) {
        out += "int:" + std::to_string(*i);
      } else if (auto* s = std::get_if<std::string>(&value)) {
        out += "str:" + Quote(*s);
      } else {
        const auto& bytes = std::get<Binary>(value);
        out += "bin:" + HexBytes({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      }
      out += '\n';
    }
  }
  return out;
}

bool TSettingsFile::Load(const std::string& path, std::string* error) {
  // Cleared first, so every failure path leaves an empty store, or only what Parse could read.
  keys_.clear();
  std::string readError;
  auto text = ReadWholeFile(path, &readError);
  if (!text) {
    // A missing file is an empty store and not an error.
    if (errno == ENOENT) return true;
    if (error) *error = readError;
    return false;
  }
  std::string parseError;
  if (!Parse(*text, &parseError)) {
    if (error) *error = "\"" + path + "\", " + parseError;
    return false;
  }
  return true;
}

bool TSettingsFile::Save(const std::string& path, std::string* error) const {
  // Like a per-user registry key: the owner's alone, whatever the file had
  // (it may hold passwords).
  return WriteFileAtomic(path, Format(), error, 0600);
}

namespace {
// A missing key, a missing name and a value of another type all give nullopt.
template <class T, class Map>
std::optional<T> Get(const Map& keys, const std::string& key, const std::string& name) {
  auto k = keys.find(key);
  if (k == keys.end()) return std::nullopt;
  auto v = k->second.find(name);
  if (v == k->second.end()) return std::nullopt;
  if (auto* p = std::get_if<T>(&v->second)) return *p;
  return std::nullopt;
}
}  // namespace

std::optional<int32_t> TSettingsFile::ReadInt(const std::string& key, const std::string& name) const {
  return Get<int32_t>(keys_, key, name);
}
std::optional<std::string> TSettingsFile::ReadString(const std::string& key,
                                                     const std::string& name) const {
  return Get<std::string>(keys_, key, name);
}
std::optional<TSettingsFile::Binary> TSettingsFile::ReadBinary(const std::string& key,
                                                               const std::string& name) const {
  return Get<Binary>(keys_, key, name);
}

bool TSettingsFile::Exists(const std::string& key, const std::string& name) const {
  auto k = keys_.find(key);
  return k != keys_.end() && k->second.count(name) > 0;
}

bool TSettingsFile::KeyExists(const std::string& key) const { return keys_.count(key) > 0; }

// Points into keys_; it stays valid until that value is deleted or overwritten, or the store is
// cleared or reloaded.
const TSettingsFile::Value* TSettingsFile::Find(const std::string& key, const std::string& name) const {
  auto k = keys_.find(key);
  if (k == keys_.end()) return nullptr;
  auto v = k->second.find(name);
  return v == k->second.end() ? nullptr : &v->second;
}

// Creates the key if needed and replaces any earlier value of any type.
bool TSettingsFile::WriteValue(const std::string& key, const std::string& name, Value value) {
  if (!ValidKey(key) || !ValidName(name)) return false;
  keys_[key][name] = std::move(value);
  return true;
}

bool TSettingsFile::WriteInt(const std::string& key, const std::string& name, int32_t value) {
  return WriteValue(key, name, value);
}
bool TSettingsFile::WriteString(const std::string& key, const std::string& name,
                                const std::string& value) {
  return WriteValue(key, name, value);
}
bool TSettingsFile::WriteBinary(const std::string& key, const std::string& name, const Binary& value) {
  return WriteValue(key, name, value);
}

// False when the key or name is missing. The key stays even when its last value goes.
bool TSettingsFile::Delete(const std::string& key, const std::string& name) {
  auto k = keys_.find(key);
  return k != keys_.end() && k->second.erase(name) > 0;
}

// Names come in sorted order, as the map keeps them.
std::vector<std::string> TSettingsFile::Names(const std::string& key) const {
  std::vector<std::string> out;
  auto k = keys_.find(key);
  if (k != keys_.end())
    for (const auto& [name, v] : k->second) out.push_back(name);
  return out;
}

std::vector<std::string> TSettingsFile::Keys() const {
  std::vector<std::string> out;
  for (const auto& [key, v] : keys_) out.push_back(key);
  return out;
}

}  // namespace tarvio::platform
