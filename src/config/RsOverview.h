// The overview of an instrument's RS functions: the serial-line commands
// that correspond to its menu functions, as a tree: the general functions,
// then every menu item that has any, each function a one-line summary
// (code, conditions, direction, text, value type) with explanatory lines
// below, and the text export of that tree.
//
// Threads: built on one thread with the menu read; for an online session
// the instrument's RS table and the items' descriptive parts may be read,
// so the caller pauses the measurement thread and holds the menu lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvio::config {

class TMItemList;
class TMItem;
class TMenuReader;
class TRsdb;
struct TRsFunction;

struct TRsNode {
  std::string text;
  std::vector<TRsNode> children;
};

// How the instrument names its channels, from the first item of its second
// top-level group: 1 lettered A to D ("Input A"), 2 named I, U, P, F
// ("Range I"), 0 numbered.
int ChannelNaming(const TMItemList& items);
// The texts a function's flag bits add, in their order.
std::vector<std::string> FlagTexts(uint32_t flags, int naming);
// The summary line of a function: the code, the flag texts, the type text,
// its text of the language column, the value-type text, joined by ", ".
std::string RsLine(const TRsFunction& function, uint32_t flags, int naming, int languageColumn);

struct TRsOverviewInput {
  TMItemList* items = nullptr;
  const TRsdb* db = nullptr;
  // Online: the instrument's RS table and the items' descriptions; null
  // for an off-line session (the database's flags count).
  TMenuReader* reader = nullptr;
  std::string identification;
  int languageColumn = 0;  // 0 or 1: which TextA/TextB is shown
};
// The tree; empty when the instrument has no RS functions.
std::vector<TRsNode> BuildRsOverview(const TRsOverviewInput& input);
// A row of the detail window of one item: the function's code, its
// conditions and direction, and its texts.
struct TRsDetailRow {
  std::string code;
  std::string conditions;
  std::string texts;
};
// The rows of one function item (null: the instrument's general
// functions), chosen as the overview chooses them, with the database's
// default texts where a function has none of its own.
std::vector<TRsDetailRow> RsDetailRows(const TRsOverviewInput& input, TMItem* item);

// One line per node in tree order: a tab per level of depth, then its text.
std::string RsOverviewText(const std::vector<TRsNode>& tree);

// List lines are broken before they reach this many characters.
inline constexpr size_t kRsLineLimit = 126;

}  // namespace tarvio::config
