// The RS-function database "Tarvio_RS.ini": which menu items of which
// instrument types correspond to functions of the instruments' serial
// protocol, with their value types and the conditions of their availability.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::config {

inline constexpr const char* kRsDbFileName = "Tarvio_RS.ini";
inline constexpr size_t kRsDbHeaderLines = 2;
// A sound row reaches the type words and holds no more than the last text;
// other rows are reported and read as far as they go.
inline constexpr size_t kRsDbMinColumns = 5;
inline constexpr size_t kRsDbMaxColumns = 9;
inline constexpr size_t kRsIdLength = 12;     // characters of an identification that count

// Type words ORed into TRsFunction::Types; the low byte is the value type.
namespace RsType {
constexpr int32_t Decimal = 1;  // "Desetinné"
constexpr int32_t Hexa = 2;     // "Hexa"
constexpr int32_t Choice = 3;   // "Výběr"
constexpr int32_t Text = 4;     // "Text"
constexpr int32_t Integer = 5;  // "Celé"
constexpr int32_t Run = 0x100;
constexpr int32_t In = 0x200;
constexpr int32_t Out = 0x400;
constexpr int32_t Menu = 0x1000;
}  // namespace RsType

// Flags of an RS function, the same encoding as the instrument's RS table:
// condition bit n (n < 24) is 1 << n.
namespace RsFlag {
constexpr uint32_t Always = 0x1000000;   // "" or "vždy"
constexpr uint32_t Hcf = 0x2000000;      // "HCF"
constexpr uint32_t Special100 = 0x4000000;
constexpr uint32_t Special101 = 0x8000000;
}  // namespace RsFlag

// The value of a type word; -1 for an unknown one.
int32_t RsTypeOfWord(std::string_view word);
// The flag of a flag text; false for an unknown one.
bool RsFlagOfText(std::string_view text, uint32_t& flag);

struct TRsFunction {
  std::string Code;  // 2 characters
  int32_t Types = 0;
  std::string Description;
  std::array<std::string, 2> TextA;  // languages 0 and 1: shown next to the code
  std::array<std::string, 2> TextB;  // a separate line of the overview
};

struct TRsEntry {
  uint64_t Key = 0;  // identification number << 32 | path number
  int32_t Row = 0;
  uint32_t Flags = 0;
};

class TRsdb {
 public:
  bool Loaded() const { return loaded_; }
  // False with a message naming the file when it cannot be read or decoded
  // at all. A damaged row never fails the load: it is logged with the file
  // and line, read as far as it goes and listed in Warnings().
  bool Load(const std::string& path, std::string* error = nullptr);
  bool LoadFromBytes(std::string_view bytes, const std::string& fileName, std::string* error = nullptr);
  // "FILE, line N: what is wrong" for each damaged row of the last load.
  const std::vector<std::string>& Warnings() const { return warnings_; }

  // The first lookup entry for an identification and a menu path ("" for
  // the instrument's general functions); -1 when there is none. Entries of
  // one pair are consecutive.
  int FindRs(std::string_view identification, std::string_view path) const;
  std::string RsEntryCode(int entry) const;
  uint32_t RsEntryFlags(int entry) const;
  // The (identification, path) key of an entry; all ones for no entry.
  uint64_t RsEntryKey(int entry) const;
  int32_t RsEntryRow(int entry) const;
  int EntryCount() const { return static_cast<int>(entries_.size()); }
  const std::vector<TRsFunction>& Functions() const { return functions_; }

  // The row of the first entry from `entry` (then from fallbackEntry) with
  // the same key whose code equals code: true when found at entry, false
  // when found at the fallback; found nowhere, a default record and true.
  bool GetRsFunction(std::string_view code, int entry, TRsFunction& function, bool withDefaultText,
                     int fallbackEntry = -1) const;

 private:
  void Clear();
  bool FindIn(std::string_view code, int entry, TRsFunction& function) const;

  bool loaded_ = false;
  std::map<std::string, uint32_t> ids_;    // folded identification prefix -> number
  std::map<std::string, uint32_t> paths_;  // folded path -> number; "" is 0
  std::vector<TRsFunction> functions_;     // one per data row
  std::vector<TRsEntry> entries_;          // sorted by key, then row
  std::vector<std::string> warnings_;
};

// The program's RS-function database, loaded from the program folder on
// first use (the program loads it at start; a file that cannot be used, or
// has damaged rows, is logged and reported once).
TRsdb& Rsdb();

}  // namespace tarvio::config
