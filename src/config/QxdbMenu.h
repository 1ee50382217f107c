// Off-line menus: a menu kept in the description database, loaded into a
// session's items without an instrument, and written there from a
// connected instrument's menu.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "config/MenuList.h"
#include "config/Qxdb.h"

namespace tarvio::config {

class TMenuReader;
class TRsdb;

struct TOfflineMenuOptions {
  bool Offline = true;          // rights 7 and the off-line access levels
  const TRsdb* RsDb = nullptr;  // RS functions of the items, by path
  std::string Identification;   // the key of the RS-function lookup
  uint8_t TextLength = 3;       // characters of a text item
};

// Loads the entry's off-line menu into list (cleared first). False when the
// entry has no menu. A damaged menu (an element name that is not "I" and a
// menu index, an index given twice, nesting too deep) raises EQXError
// naming the element; the list is then cleared.
bool LoadOfflineMenu(const TQxdbData& data, TMItemList& list, const TOfflineMenuOptions& options = {});

struct TGenerateOptions {
  // The instrument's display type and text language (-1 when it does not
  // tell): written as "QXInfo".
  int32_t DisplayType = -1;
  int32_t QXLanguage = -1;
  // Called with (item index, MaxIndex) after each item; false stops.
  std::function<bool(int, int)> Progress;
};

// Writes the connected instrument's menu into a device element: "QXInfo",
// "Menu" and "MaxMenuIndex" replace what the device had. Items and their
// descriptive parts not read yet are read. True when complete; false when
// the progress callback stopped it. Reading failures raise.
bool GenerateOfflineMenu(TMenuReader& reader, pugi::xml_node device, const TGenerateOptions& options = {});

// Saves the instrument's menu into the database: into the session's own
// device (a 19-character match) or a new one named by the first 19
// characters of the identification, then saves and reloads the database
// and refreshes data. Unless force, it runs only when the menu in data came
// from another device (or there is none). True when a menu was saved; error
// says why not.
bool SaveMenuToQxdb(TQxdb& db, TMenuReader& reader, TQxdbData& data, bool force, const TGenerateOptions& options,
                    std::string* error = nullptr);

}  // namespace tarvio::config
