// A setting typed by the user ("PATH=VALUE") put into its menu item: the
// value parsed by the item's type and checked against what the instrument
// allows, before anything is written.
#pragma once

#include <string>
#include <string_view>

#include "config/MenuList.h"

namespace tarvio::config {

// Numbers by the number-text rules ('.' as separator) within the item's
// limits; packed times and dates by their layout; list entries by their
// text (either language, without case); check boxes as printed
// ("1[x] 2[ ]") or as the labels of the checked rows ("1 3", "-" none);
// texts (optionally quoted) of at most TextLength characters between
// MinChar and MaxChar. On success the item holds the value and is marked
// changed; otherwise error says why and the item is as it was.
bool SetItemFromText(TMItemList& list, TMItem& item, std::string_view text, std::string& error);

// Splits "PATH=VALUE" at the first "=" after a non-empty path; false
// when there is none.
bool SplitAssignment(std::string_view text, std::string& path, std::string& value);

}  // namespace tarvio::config
