/*
 * Loads the menu text database and translates item titles and list entries through it.
 * LoadFromBytes fills rows_ (one row per file line) and a lookup map for each display type and
 * device language, keyed by the folded "parent:name" text and pointing at a row. Translate builds
 * that key from the caller's names and takes the user-interface language's text, description and
 * image from the row, falling back to language 1 and then to the name itself. TextDb loads one
 * shared instance on its first call, and TranslateItem writes a translation into an item.
 */
#include "config/TextDb.h"

#include <mutex>

#include "config/DbText.h"
#include "core/Text.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "platform/Files.h"

namespace tarvio::config {

namespace {

// Key columns 2t + l; the text columns of the user-interface languages.
constexpr std::array<size_t, kUiLanguages> kTextColumn = {14, 16, 16, 18, 20};

}  // namespace

// Only a description that ends in '~' can carry a tag. Of "~img=" and "~IMG=", the one that comes
// first is used, and the file name is whatever lies between the 5-character tag and the final '~'.
// Example: "a ~img=b.png~" has the tag at 2 and size 13, so the image is the 5 characters from 7,
// "b.png".
std::pair<std::string, std::string> SplitImageTag(std::string_view d) {
  if (d.empty() || d.back() != '~') return {core::Trimmed(d), {}};
  size_t tag = d.find("~img=");
  const size_t upper = d.find("~IMG=");
  if (tag == std::string_view::npos || (upper != std::string_view::npos && upper < tag)) tag = upper;
  // When tag + 5 equals size - 1, as in "a~img=~", the name is empty and the text is still cut at
  // the tag.
  if (tag == std::string_view::npos || tag + 5 > d.size() - 1) return {core::Trimmed(d), {}};
  return {core::Trimmed(d.substr(0, tag)), core::Trimmed(d.substr(tag + 5, d.size() - 1 - (tag + 5)))};
}

void TTextDb::Clear() {
  loaded_ = false;
  rows_.clear();
  for (auto& byType : lookup_)
    for (auto& list : byType) list.reset();
}

// A file that cannot be read also clears whatever an earlier load left. The message reaches error
// through ReadDbFile.
bool TTextDb::Load(const std::string& path, std::string* error) {
  auto bytes = ReadDbFile(path, error);
  if (!bytes) {
    Clear();
    return false;
  }
  return LoadFromBytes(*bytes, path, error);
}

bool TTextDb::LoadFromBytes(std::string_view bytes, const std::string& fileName, std::string* error) {
  // Clear and warnings_.clear() come first, so a failed or repeated load never mixes data from two
  // files.
  Clear();
  warnings_.clear();
  std::string reason;
  auto read = DbLines(bytes, fileName, kTextDbHeaderLines, &reason);
  if (!read) {
    if (error) *error = reason;
    return false;
  }
  const std::vector<std::string> lines = std::move(*read);
  // rows_ is indexed by file line, header and blank lines included, so a lookup hit leads straight
  // to its line; slots of skipped lines stay empty.
  rows_.resize(lines.size());
  for (size_t i = kTextDbHeaderLines; i < lines.size(); ++i) {
    if (core::Trimmed(lines[i]).empty()) continue;
    // Warnings carry 1-based line numbers, so index i is reported as line i + 1.
    const auto damaged = [&](const std::string& what) { warnings_.push_back(DbLineWarning(fileName, i + 1, what)); };
    if (lines[i].find('=') == std::string::npos) {
      damaged("\"=\" is missing; the line is skipped");
      continue;
    }
    const std::vector<std::string> c = SplitValueColumns(lines[i]);
    if (c.size() < kTextDbMinColumns)
      damaged(std::to_string(c.size()) + " columns; 15 to 22 are expected, the missing ones read as empty");
    else if (c.size() > kTextDbMaxColumns)
      damaged(std::to_string(c.size()) + " columns; 15 to 22 are expected, the others are ignored");
    // A column past the line's end, or at kTextDbMaxColumns or above, reads as empty, so short and
    // overlong lines are still read as far as they go.
    auto column = [&](size_t n) { return n < c.size() && n < kTextDbMaxColumns ? c[n] : std::string(); };
    TTextDesc& row = rows_[i];
    for (size_t u = 0; u < kUiLanguages; ++u) {
      row.Texts[u] = column(kTextColumn[u]);
      // The column right after each text column holds that language's description, which may end
      // in an image tag.
      auto [hint, image] = SplitImageTag(column(kTextColumn[u] + 1));
      row.Hints[u] = std::move(hint);
      row.Images[u] = std::move(image);
    }
    for (int t = 0; t < kDisplayTypes; ++t)
      for (int l = 0; l < kDeviceLanguages; ++l) {
        // Display type t and device language l read key column 2t + l. For example, t 3 and l 1
        // read column 7.
        const std::string key = column(static_cast<size_t>(2 * t + l));
        if (key.empty()) continue;
        auto& list = lookup_[static_cast<size_t>(t)][static_cast<size_t>(l)];
        if (!list) list.emplace();
        list->emplace(FoldCase(key), i);  // the first line with a key wins
      }
  }
  loaded_ = true;
  return true;
}

TTranslation TTextDb::Translate(std::string_view parentName, std::string_view name, int l, int t, int u,
                                bool withImage) const {
  TTranslation r;
  // Hint always starts with the quoted, trimmed name part, so a caller gets it even when no row
  // matches.
  const std::string p = core::Trimmed(LanguagePart(name, l));
  r.Hint = "\"" + p + "\": ";
  bool found = false;
  // Any index out of range skips the lookup, and the name part is shown instead.
  if (t >= 0 && t < kDisplayTypes && l >= 0 && l < kDeviceLanguages && u >= 0 && u < kUiLanguages) {
    const auto& list = lookup_[static_cast<size_t>(t)][static_cast<size_t>(l)];
    if (list) {
      // Built the same way as the keys at load. For example, parent part "Setup" and name part
      // "Units" look up the folded "Setup:Units".
      const std::string key = FoldCase(core::Trimmed(LanguagePart(parentName, l)) + ":" + p);
      if (auto it = list->find(key); it != list->end()) {
        const TTextDesc& row = rows_[it->second];
        auto take = [&](size_t lang) {
          r.Text = row.Texts[lang];
          // The prefix "p": with its blank is exactly p.size() + 4 characters long, so a longer
          // Hint already holds a first description.
          if (!row.Hints[lang].empty()) {
            // A fallback adds its description after the first one.
            if (r.Hint.size() > p.size() + 4) r.Hint += ' ';
            r.Hint += row.Hints[lang];
          }
          if (withImage) r.Image = row.Images[lang];
          // An empty text counts as not found. The fallback then overwrites Text and, for titles,
          // Image with language 1's values.
          return !r.Text.empty();
        };
        found = take(static_cast<size_t>(u));
        // Language 1 is the only fallback; when u is already 1 there is nothing more to try.
        if (!found && u != 1) found = take(1);
      }
    }
  }
  // When nothing is found, the trimmed device-language part of the name itself is shown.
  if (!found) r.Text = p;
  return r;
}

TTranslation TTextDb::TranslateTitle(std::string_view parentName, std::string_view name, int l, int t,
                                     int u) const {
  return Translate(parentName, name, l, t, u, true);
}

TTranslation TTextDb::TranslateTitle(std::string_view parentName, std::string_view name, int l, int t) const {
  // The user-interface language is read from the current settings snapshot on each call.
  return Translate(parentName, name, l, t, core::App().Settings()->LanguageIndex, true);
}

TTranslation TTextDb::TranslateText(std::string_view itemName, std::string_view entryText, int l, int t,
                                    int u) const {
  return Translate(itemName, entryText, l, t, u, false);
}

TTranslation TTextDb::TranslateText(std::string_view itemName, std::string_view entryText, int l, int t) const {
  return Translate(itemName, entryText, l, t, core::App().Settings()->LanguageIndex, false);
}

TTextDb& TextDb() {
  static TTextDb db;
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single load. A failed load is reported
  // once, is not retried, and leaves an empty database.
  std::call_once(once, [] {
    const std::string path = core::App().AppFolder + kTextDbFileName;
    std::string error;
    if (db.Load(path, &error)) {
      core::Log("QX text database loaded");
      ReportDamagedLines(path, db.Warnings());
    } else {
      core::Log(core::ReplaceControlChars(error), core::LogKind::Error);
      core::UI().ShowWarning(error + "\nThe program continues without the menu text database.");
    }
  });
  return db;
}

void TranslateItem(TMItem& item, TMItemList& list, int deviceLanguage, int displayType, const TTextDb& db) {
  // An item whose parent is not found is looked up with an empty parent name.
  const TMItem* parent = list.Get(item.Parent);
  TTranslation t = db.TranslateTitle(parent ? std::string_view(parent->Name) : std::string_view(), item.Name,
                                     deviceLanguage, displayType);
  item.Title = std::move(t.Text);
  item.Hint = std::move(t.Hint);
  item.Image = std::move(t.Image);
  // Sets only the TitleTranslated bit and leaves the other state bits as they were.
  item.State |= item_state::TitleTranslated;
  list.NoteTitleLength(item.Title.size());
}

}  // namespace tarvio::config
