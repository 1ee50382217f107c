// The menu text database "Tarvio_Menu.ini": translations of the instrument's
// display texts (item titles and list entries) into the user's language,
// with a description and an illustration for each.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/MenuList.h"

namespace tarvio::config {

inline constexpr const char* kTextDbFileName = "Tarvio_Menu.ini";
inline constexpr int kDisplayTypes = 7;     // display styles of the instruments
inline constexpr int kDeviceLanguages = 5;  // text languages of the instruments
inline constexpr int kUiLanguages = 5;      // CZE, ENG, RUS, FRA, ROM
inline constexpr size_t kTextDbHeaderLines = 4;
// A sound data line reaches the first text column and holds no more than the
// last description column; other lines are reported and read as far as they go.
inline constexpr size_t kTextDbMinColumns = 15;
inline constexpr size_t kTextDbMaxColumns = 22;

// One data line: texts, descriptions and illustrations per user-interface
// language (language 2 copies language 1).
struct TTextDesc {
  std::array<std::string, kUiLanguages> Texts, Hints, Images;
};

struct TTranslation {
  std::string Text;
  std::string Image;  // empty for list entries
  std::string Hint;
};

// Splits a description at its illustration tag: "text ~img=file~" gives
// ("text", "file"); a tag that does not end the description stays text.
std::pair<std::string, std::string> SplitImageTag(std::string_view description);

class TTextDb {
 public:
  bool Loaded() const { return loaded_; }
  // Loads a file; false with a message naming the file when it cannot be
  // read or decoded at all (the database is then empty). A damaged line
  // never fails the load: it is logged with the file and line, read as far
  // as it goes (missing columns read as empty) and listed in Warnings().
  bool Load(const std::string& path, std::string* error = nullptr);
  bool LoadFromBytes(std::string_view bytes, const std::string& fileName, std::string* error = nullptr);
  size_t RowCount() const { return rows_.size(); }
  // "FILE, line N: what is wrong" for each damaged line of the last load.
  const std::vector<std::string>& Warnings() const { return warnings_; }

  // The translation of an item title: name and the parent's name in the
  // device text language l, looked up for display type t; the texts of
  // user-interface language u, falling back to English, then to the
  // device-language part of the name itself.
  TTranslation TranslateTitle(std::string_view parentName, std::string_view name, int deviceLanguage,
                              int displayType, int uiLanguage) const;
  TTranslation TranslateTitle(std::string_view parentName, std::string_view name, int deviceLanguage,
                              int displayType) const;
  // The same for a list entry (the item's name in place of the parent's).
  TTranslation TranslateText(std::string_view itemName, std::string_view entryText, int deviceLanguage,
                             int displayType, int uiLanguage) const;
  TTranslation TranslateText(std::string_view itemName, std::string_view entryText, int deviceLanguage,
                             int displayType) const;

 private:
  TTranslation Translate(std::string_view parentName, std::string_view name, int l, int t, int u,
                         bool withImage) const;
  void Clear();

  bool loaded_ = false;
  std::vector<TTextDesc> rows_;  // by line number
  std::vector<std::string> warnings_;
  // Lookup[t][l]: folded key -> row; created only for columns that are used.
  std::array<std::array<std::optional<std::unordered_map<std::string, size_t>>, kDeviceLanguages>,
             kDisplayTypes>
      lookup_;
};

// The program's text database, loaded from the program folder on first use
// (the program loads it at start). A file that cannot be used, or has
// damaged lines, is logged and reported once; the program runs on with what
// could be read.
TTextDb& TextDb();

// Fills Title, Hint and Image of an item from the database and marks it
// translated.
void TranslateItem(TMItem& item, TMItemList& list, int deviceLanguage, int displayType,
                   const TTextDb& db = TextDb());

}  // namespace tarvio::config
