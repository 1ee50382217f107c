// The read menu as text: a tree of titles with values and access levels,
// or one "path = value" line per function item.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/MenuItem.h"
#include "config/MenuList.h"
#include "config/TextDb.h"

namespace tarvio::config {

// The title shown for an item: its translation (for the session's device
// text language and display type) where the text database has one, else the
// first language of its name, trimmed.
std::string ShownTitle(TMItem& item, TMItemList& list, const TTextDb& db = TextDb());

// The value of a function item as text ("" for groups): numbers scaled as
// shown, packed times and dates by their layout, list entries by their text,
// texts quoted, check boxes row by row.
std::string ItemValueText(const TMItem& item);

// The item at a path of titles joined by ":" (first-language names or
// translated titles, compared without case and surrounding blanks); nullptr
// when there is none.
TMItem* FindItemByPath(TMItemList& list, std::string_view path, const TTextDb& db = TextDb());

// The codes of an item's RS functions (none when it has none).
using TRsCodes = std::function<std::vector<std::string>(const TMItem&)>;

// The tree below root (the whole menu for nullptr): one line per item,
// indented by level, with value, access level and, when rsCodes is given,
// the item's RS functions ("RS 7T,7S"); flat gives "PATH = VALUE" lines of
// the function items.
std::string MenuText(TMItemList& list, TMItem* root, bool flat, const TTextDb& db = TextDb(),
                     const TRsCodes& rsCodes = {});

}  // namespace tarvio::config
