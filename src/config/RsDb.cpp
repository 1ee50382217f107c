/*
 * Parses the RS-function database text into one function record per data line and a sorted table
 * of lookup entries, and answers lookups by identification and menu path. Identifications (the
 * first 12 characters, blank-padded) and paths are case-folded and numbered in the order they are
 * first seen. Each row adds one entry per identification and path, keyed by the two numbers, plus
 * entries under path 0 for flags given without a path. Sorting by key and then row keeps the
 * entries of one pair adjacent, which FindRs and FindIn rely on. Rsdb loads the program's copy
 * once.
 */
#include "config/RsDb.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "config/DbText.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "platform/Files.h"

namespace tarvio::config {

namespace {

struct TTypeWord {
  const char* word;
  int32_t value;
};
// RsTypeOfWord matches whole words after case folding and trimming.
const TTypeWord kTypeWords[] = {
    {"Desetinné", RsType::Decimal}, {"Hexa", RsType::Hexa}, {"Výběr", RsType::Choice},
    {"Text", RsType::Text},         {"Celé", RsType::Integer}, {"Run", RsType::Run},
    {"In", RsType::In},             {"Out", RsType::Out},     {"Menu", RsType::Menu},
};

// Identification types whose instruments differ only in the 12th character.
const char* const kShortIdTypes[] = {"DC   ", "RTD  ", "UNI  ", "UNI20", "TC   ", "T    "};

// Splits at commas, trims each piece and drops empty ones: " a, ,b," gives "a" and "b".
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    std::string item = core::Trimmed(text.substr(0, comma));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Identification and path numbers each take 32 bits of a key.
uint64_t KeyOf(uint32_t id, uint32_t path) { return uint64_t{id} << 32 | path; }

// The caller passes the data row counted from 1, padded to three digits: row 7 prints "ROW007".
void LogRowError(const char* what, size_t row, const std::string& text) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "ROW%.3d", static_cast<int>(row));
  core::Log(std::string("Unknown RS ") + what + " in Tarvio_RS.ini at " + buf + " (" + text + ")",
            core::LogKind::Error);
}

}  // namespace

int32_t RsTypeOfWord(std::string_view word) {
  const std::string folded = FoldCase(core::Trimmed(word));
  for (const auto& t : kTypeWords)
    if (FoldCase(t.word) == folded) return t.value;
  return -1;
}

// Empty text or "vždy" gives Always, and "hcf" in any case gives Hcf. Otherwise at most three
// digits are accepted: 0..23 give bit n ("5" gives 0x20), 100 and 101 give their special flags,
// and anything else gives 0 and false. The digit check comes before stoi, so stoi never sees text
// it would reject.
bool RsFlagOfText(std::string_view text, uint32_t& flag) {
  const std::string t = core::Trimmed(text);
  if (t.empty() || FoldCase(t) == "vždy") return flag = RsFlag::Always, true;
  if (FoldCase(t) == "hcf") return flag = RsFlag::Hcf, true;
  if (t.size() > 3 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return flag = 0, false;
  const int n = std::stoi(t);
  if (n < 24) return flag = 1u << n, true;
  if (n == 100) return flag = RsFlag::Special100, true;
  if (n == 101) return flag = RsFlag::Special101, true;
  return flag = 0, false;
}

void TRsdb::Clear() {
  loaded_ = false;
  ids_.clear();
  paths_.clear();
  functions_.clear();
  entries_.clear();
}

// An unreadable file leaves the database cleared and not loaded; ReadDbFile fills error.
bool TRsdb::Load(const std::string& path, std::string* error) {
  auto bytes = ReadDbFile(path, error);
  if (!bytes) {
    Clear();
    return false;
  }
  return LoadFromBytes(*bytes, path, error);
}

bool TRsdb::LoadFromBytes(std::string_view bytes, const std::string& fileName, std::string* error) {
  Clear();
  warnings_.clear();
  std::string reason;
  auto read = DbLines(bytes, fileName, kRsDbHeaderLines, &reason);
  if (!read) {
    if (error) *error = reason;
    return false;
  }
  const std::vector<std::string> lines = std::move(*read);
  // Every line after the header gets a function slot, blank and skipped ones included, so an
  // entry's Row is the line's position and indexes functions_ directly.
  functions_.resize(lines.size() - kRsDbHeaderLines);
  entries_.reserve(1000);
  // "" is path 0, which carries the row-wide flag entries and is what FindRs uses for the general
  // functions; real paths are therefore numbered from 1.
  paths_.emplace("", 0);
  uint32_t nextId = 0, nextPath = 1;
  for (size_t r = 0; r < functions_.size(); ++r) {
    const std::string& line = lines[r + kRsDbHeaderLines];
    if (core::Trimmed(line).empty()) continue;
    const auto damaged = [&](const std::string& what) {
      warnings_.push_back(DbLineWarning(fileName, r + kRsDbHeaderLines + 1, what));
    };
    if (line.find('=') == std::string::npos) {
      damaged("\"=\" is missing; the line is skipped");
      continue;
    }
    const std::vector<std::string> c = SplitValueColumns(line);
    if (c.size() < kRsDbMinColumns)
      damaged(std::to_string(c.size()) + " columns; 5 to 9 are expected, the missing ones read as empty");
    else if (c.size() > kRsDbMaxColumns)
      damaged(std::to_string(c.size()) + " columns; 5 to 9 are expected, the others are ignored");
    // Columns past the line's end or past column 8 read as empty.
    auto column = [&](size_t n) { return n < c.size() && n < kRsDbMaxColumns ? c[n] : std::string(); };
    TRsFunction& f = functions_[r];
    f.Code = column(0).substr(0, 2);
    if (f.Code.size() < 2) damaged("the RS function code \"" + f.Code + "\" is shorter than 2 characters");
    f.Description = column(1);
    // Columns 5 and 7 hold the two languages of TextA, and columns 6 and 8 those of TextB.
    f.TextA = {column(5), column(7)};
    f.TextB = {column(6), column(8)};
    for (const std::string& word : SplitList(column(4))) {
      const int32_t type = RsTypeOfWord(word);
      if (type < 0) LogRowError("function type", r + 1, word);
      else f.Types |= type;
    }
    std::vector<uint32_t> rowIds;
    for (const std::string& id : SplitList(column(3))) {
      // A shorter identification stands for one ending in blanks, as the
      // instrument always sends the full width.
      std::string prefix = id.substr(0, kRsIdLength);
      prefix.resize(kRsIdLength, ' ');
      // An identification seen before, in any case, reuses its number: "dc" and "DC" share one.
      auto [it, added] = ids_.emplace(FoldCase(prefix), nextId);
      if (added) ++nextId;
      rowIds.push_back(it->second);
    }
    auto flagOf = [&](std::string_view text) {
      uint32_t flag = 0;
      if (!RsFlagOfText(text, flag)) LogRowError("flag", r + 1, core::Trimmed(text));
      return flag;
    };
    uint32_t rowFlag = 0;
    // Each item of column 2 is a path with an optional flag in braces; an item that starts with a
    // brace holds a flag for the whole row instead.
    for (const std::string& e : SplitList(column(2))) {
      uint32_t flag = 0;
      std::string path = e;
      const size_t brace = e.find('{');
      // The flag text runs from the brace to the closing one; without a
      // closing brace it is what follows the brace.
      const bool closed = e.back() == '}';
      if (brace != std::string::npos && !closed)
        damaged("the flag of \"" + e + "\" has no closing \"}\"");
      const auto flagText = [&] {
        const size_t from = brace + 1, end = e.size() - (closed ? 1 : 0);
        return std::string_view(e).substr(from, end > from ? end - from : 0);
      };
      if (brace == 0) {
        rowFlag |= flagOf(flagText());
        continue;
      }
      if (brace != std::string::npos) {
        // "path", one separator character, "{flag}"
        flag = flagOf(flagText());
        // Dropping the character before the brace: "Menu/X {5}" gives the path "Menu/X" and the
        // flag text "5"; a path without braces keeps flag 0.
        path = e.substr(0, brace - 1);
      }
      auto [it, added] = paths_.emplace(FoldCase(path), nextPath);
      if (added) ++nextPath;
      for (uint32_t id : rowIds)
        entries_.push_back({KeyOf(id, it->second), static_cast<int32_t>(r), flag});
    }
    // All row-wide flags are ORed together and stored once per identification under path 0.
    if (rowFlag != 0)
      for (uint32_t id : rowIds) entries_.push_back({KeyOf(id, 0), static_cast<int32_t>(r), rowFlag});
  }
  // The sort is stable and also compares the row, so within one key the entries keep the file's
  // order.
  std::stable_sort(entries_.begin(), entries_.end(), [](const TRsEntry& a, const TRsEntry& b) {
    return a.Key != b.Key ? a.Key < b.Key : a.Row < b.Row;
  });
  loaded_ = true;
  return true;
}

// The identification is cut or padded to 12 characters and folded. When it is unknown and its 12th
// character is not blank, a type in kShortIdTypes (characters 7 to 11) retries with that character
// blanked. The folded path must also be known; lower_bound on the sorted entries then finds the
// pair's first entry. Any miss, or an unloaded database, gives -1.
int TRsdb::FindRs(std::string_view identification, std::string_view path) const {
  if (!loaded_) return -1;
  std::string prefix(identification.substr(0, kRsIdLength));
  prefix.resize(kRsIdLength, ' ');
  auto id = ids_.find(FoldCase(prefix));
  if (id == ids_.end() && identification.size() >= kRsIdLength && identification[11] != ' ') {
    const std::string_view type = identification.substr(6, 5);
    for (const char* t : kShortIdTypes)
      if (type == t) {
        id = ids_.find(FoldCase(std::string(identification.substr(0, 11)) + " "));
        break;
      }
  }
  if (id == ids_.end()) return -1;
  const auto p = paths_.find(FoldCase(path));
  if (p == paths_.end()) return -1;
  const uint64_t key = KeyOf(id->second, p->second);
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const TRsEntry& e, uint64_t k) { return e.Key < k; });
  if (it == entries_.end() || it->Key != key) return -1;
  return static_cast<int>(it - entries_.begin());
}

// Out-of-range entries read as an empty code, flags 0, an all-ones key or row -1 instead of
// failing.
std::string TRsdb::RsEntryCode(int entry) const {
  if (entry < 0 || entry >= EntryCount()) return {};
  return functions_[static_cast<size_t>(entries_[static_cast<size_t>(entry)].Row)].Code;
}

uint32_t TRsdb::RsEntryFlags(int entry) const {
  return entry < 0 || entry >= EntryCount() ? 0 : entries_[static_cast<size_t>(entry)].Flags;
}

uint64_t TRsdb::RsEntryKey(int entry) const {
  return entry < 0 || entry >= EntryCount() ? ~uint64_t{0} : entries_[static_cast<size_t>(entry)].Key;
}

int32_t TRsdb::RsEntryRow(int entry) const {
  return entry < 0 || entry >= EntryCount() ? -1 : entries_[static_cast<size_t>(entry)].Row;
}

// Scans from entry over the consecutive entries with its key and copies the first function whose
// code matches exactly.
bool TRsdb::FindIn(std::string_view code, int entry, TRsFunction& function) const {
  if (entry < 0 || entry >= EntryCount()) return false;
  const uint64_t key = entries_[static_cast<size_t>(entry)].Key;
  for (size_t i = static_cast<size_t>(entry); i < entries_.size() && entries_[i].Key == key; ++i) {
    const TRsFunction& f = functions_[static_cast<size_t>(entries_[i].Row)];
    if (f.Code == code) {
      function = f;
      return true;
    }
  }
  return false;
}

// A fallbackEntry of -1 fails FindIn's range check at once. Only a hit at the fallback returns
// false, while the default record returns true with just the code and, if asked, the
// no-description text in both languages of TextB.
bool TRsdb::GetRsFunction(std::string_view code, int entry, TRsFunction& function, bool withDefaultText,
                          int fallbackEntry) const {
  if (FindIn(code, entry, function)) return true;
  if (FindIn(code, fallbackEntry, function)) return false;
  function = TRsFunction{};
  function.Code = std::string(code);
  if (withDefaultText) {
    const std::string text = core::App().TextOr(core::text::RsNoDescription, "(no description available)");
    function.TextB = {text, text};
  }
  return true;
}

// call_once makes the first caller load the file from the program folder and report the outcome;
// every later caller on any thread gets the same object, loaded or empty. Damaged lines are
// reported only after a load that succeeds.
TRsdb& Rsdb() {
  static TRsdb db;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = core::App().AppFolder + kRsDbFileName;
    std::string error;
    if (db.Load(path, &error)) {
      core::Log("RS function database loaded");
      ReportDamagedLines(path, db.Warnings());
    } else {
      core::Log(core::ReplaceControlChars(error), core::LogKind::Error);
      core::UI().ShowWarning(error + "\nThe program continues without the RS function database.");
    }
  });
  return db;
}

}  // namespace tarvio::config
