// The updatable items, the update configuration file "Tarvio_updcfg" that
// describes them on the server, and the rule that selects an item.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvio::services {

// One updatable item. The server names (the configuration's section names
// and the files of the update folder) stay those of the maker's other
// platform, since the update servers rely on them; localName is the file
// that the item stands for in this program's folder.
struct TUpdateItem {
  const char* name;       // section and update-folder name
  const char* localName;  // relative to the program folder
  bool folder;            // delivered as a folder pack
};

inline constexpr size_t kUpdateItemCount = 11;
// In table order: the program, the language file, the databases, the help
// and user guides, the database client library, the instrument pictures.
extern const std::array<TUpdateItem, kUpdateItemCount> kUpdateItems;
// Row of the program file (its local version is the running program's).
inline constexpr size_t kProgramItem = 0;

// Flags bit of a folder item.
inline constexpr int32_t kFolderFlag = 0x10000;

using TItemVersion = std::array<uint16_t, 4>;  // major, minor, release, build

// Compares part by part, major first: -1, 0 or 1.
int CompareVersions(const TItemVersion& a, const TItemVersion& b);

// The server's description of an item, and the same layout for the local
// state of an item.
struct TUpdCfgRec {
  std::string WebName;      // the item's download on the server
  bool HasVersion = false;
  TItemVersion Version{};
  double FileTime = 0;      // days since 1899-12-30, local time
  int32_t FileSize = 0;     // installed bytes; a folder: the files directly in it
  bool HasFileSize = false; // FILESIZE was given
  int32_t PackSize = 0;     // bytes of the download (for the progress only)
  int32_t Flags = 0;
  std::string Sha256;       // lower-case hex digest of the download; "" = not given
};

struct TUpdateConfig {
  std::array<std::optional<TUpdCfgRec>, kUpdateItemCount> items;  // by table row
  int stoppedAtLine = 0;  // the line that ended the parsing early (1-based), 0 = read to the end
};

// Reads the configuration file line by line: sections "[name]" of the
// table's names (others skipped with their lines, a repeated one replaces
// the earlier), "KEY=value" lines with the keys WEBNAME, FILETIME, FILESIZE,
// PACKSIZE, FLAGS, VERSION and SHA256 (others ignored). A "[" line without
// "]" and a line without "=" inside a section end the parsing; what was read
// stays. A value that cannot be read leaves its field as it was.
TUpdateConfig ParseUpdateConfig(std::string_view text);

// "yyyy-mm-dd hh:nn:ss" (digits at fixed places) as days since 1899-12-30;
// false for anything else, impossible dates included.
bool ParseFileTime(std::string_view text, double& days);
// Day count of a calendar date and time of day.
double DaysSince1899(int year, int month, int day, int hour, int minute, int second);

// Up to four numbers separated by '.', missing trailing parts 0; false when
// a part is not a number from 0 to 65535.
bool ParseItemVersion(std::string_view text, TItemVersion& version);

// Whether the item is selected for the update: no section, never; both
// versions known, a newer server version; else a later server time; else,
// for a folder or equal times, another size.
bool IsItemSelected(const std::optional<TUpdCfgRec>& server, const TUpdCfgRec& local);

// The lower-case hex SHA-256 digest of bytes (the SHA256 key's value).
std::string Sha256Hex(std::string_view bytes);

}  // namespace tarvio::services
