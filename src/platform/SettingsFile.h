// The settings store that stands in for the registry key of the program:
// typed values (32-bit integers, strings, binary arrays) under named keys,
// kept in one human-readable text file and written atomically.
//
//   # comment
//   Flags = int:0
//   Language = str:"ENG"
//   MsrColors = bin:808080 00C0C0C0 ...   (hex bytes, blanks ignored)
//   [Internet]
//   SmtpPort = int:25
//
// Values before the first [key] line belong to the program key itself ("").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvio::platform {

class TSettingsFile {
 public:
  using Binary = std::vector<uint8_t>;
  using Value = std::variant<int32_t, std::string, Binary>;

  // Parses the text. A damaged line is skipped: the store keeps every value
  // that could be read, and Parse returns false with the damaged lines named
  // in error.
  bool Parse(const std::string& text, std::string* error);
  std::string Format() const;

  // Missing file: true with an empty store. Unreadable: false with an empty
  // store. Damaged: false with the values that could be read.
  bool Load(const std::string& path, std::string* error);
  bool Save(const std::string& path, std::string* error) const;

  // A value of another type reads as missing, as a registry read would fail.
  std::optional<int32_t> ReadInt(const std::string& key, const std::string& name) const;
  std::optional<std::string> ReadString(const std::string& key, const std::string& name) const;
  std::optional<Binary> ReadBinary(const std::string& key, const std::string& name) const;
  bool Exists(const std::string& key, const std::string& name) const;
  bool KeyExists(const std::string& key) const;

  // Names may not be empty nor hold '=', '[', '#', ';' at the start, or line
  // breaks; such writes are refused (false).
  bool WriteInt(const std::string& key, const std::string& name, int32_t value);
  bool WriteString(const std::string& key, const std::string& name, const std::string& value);
  bool WriteBinary(const std::string& key, const std::string& name, const Binary& value);
  bool WriteValue(const std::string& key, const std::string& name, Value value);
  bool Delete(const std::string& key, const std::string& name);
  void Clear() { keys_.clear(); }

  std::vector<std::string> Names(const std::string& key) const;
  std::vector<std::string> Keys() const;
  // The stored value of any type; nullptr when missing.
  const Value* Find(const std::string& key, const std::string& name) const;

 private:
  // One "NAME = TYPE:VALUE" line under key; the reason when it is damaged.
  std::optional<std::string> ParseValueLine(const std::string& key, const std::string& line);
  std::map<std::string, std::map<std::string, Value>> keys_;
};

}  // namespace tarvio::platform
