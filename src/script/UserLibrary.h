// The user script libraries: the function bodies of user channels and user
// actions that the user keeps under a name, one ".qxslib" file each in the
// data folder.
//
// File (integers little-endian): "QXSL", version 1, IndexSize, EntryCount;
// the index (IndexSize bytes: per item NameLength, Name, Offset into the
// data area; unused bytes after the last entry), then the data area of
// records (Length, then a zlib stream, level 9, of IdentLength,
// ConnObjIdent, BodyLength, Body).
//
// Every operation opens and reads the file once. A change is laid out in
// memory exactly as writing in place would leave the file (a new entry
// after the last, its record appended; a replaced record over the old one
// when it fits and no other entry shares that place, else appended; the whole file packed again when the index
// is full) and the result is written under a temporary name, flushed and
// renamed over the library, after the last good state was copied to the
// ".bkp" name. A damaged library (or one with a record that does not
// inflate) is refused with its reason and neither written nor copied over
// the backup.
//
// Threads and locks: a library object is used by one thread. Changes take
// an advisory lock on "NAME.lock" beside the file for their read, change
// and write, so two programs storing at once keep each other's items;
// readers take none (the rename gives them the old or the new file whole).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Errors.h"

namespace tarvio::script {

enum class TLibraryKind : uint8_t { Channels = 0, Actions = 1 };

// "UserChannels.qxslib", "UserActions.qxslib".
std::string LibraryFileName(TLibraryKind kind);
// The user's name of the library (a language text).
std::string LibraryDisplayName(TLibraryKind kind);
// The library's file in the data folder.
std::string LibraryPath(TLibraryKind kind);

// One stored function body.
struct TLibraryItem {
  std::string connObjIdent;  // "QX"
  std::string body;
};

// Where a stored record went.
enum class TStoreWay : uint8_t {
  Appended = 0,   // a new name, its entry added to the index
  InPlace = 1,    // a replaced record that fitted its old place
  Moved = 2,      // a replaced record appended at the end of the data area
  Repacked = 3,   // the index was full: the file was laid out again, 1024 index bytes more
};

// The names the user may give an item: 1 to 255 bytes.
constexpr size_t kMaxItemName = 255;
// Bodies larger than this are neither stored nor inflated.
constexpr size_t kMaxBodyBytes = size_t(16) << 20;

// Storing a name that the library holds without replacing it.
class ELibraryItemExists : public core::EQXError {
 public:
  using core::EQXError::EQXError;
};

class TUserLibrary {
 public:
  // displayName names the library in messages.
  TUserLibrary(std::string path, std::string displayName);
  explicit TUserLibrary(TLibraryKind kind);

  const std::string& Path() const { return path_; }
  const std::string& DisplayName() const { return displayName_; }
  // "UserChannels.bkp" for "UserChannels.qxslib".
  std::string BackupPath() const;

  // The names in index order; empty for a missing file. Raises
  // core::EQXError with the reason for a damaged file.
  std::vector<std::string> List() const;
  // Raises core::EQXError for a name not in the library, a damaged file or
  // a record that does not inflate.
  TLibraryItem Load(const std::string& name) const;
  bool Contains(const std::string& name) const;

  // Stores the item under name (replacing an item of that name when
  // replace is set). Raises core::EQXError, with nothing written, for a
  // name or item that cannot be stored, a damaged library or a failed
  // write, and ELibraryItemExists for a name the library holds when
  // replace is not set. The check and the write are one step under the
  // library's lock, so of two programs storing one new name one fails.
  TStoreWay Store(const std::string& name, const TLibraryItem& item, bool replace = true);
  // Removes the name from the index (its record's space stays unused until
  // the file is next packed); false when it is not there.
  bool Remove(const std::string& name);

 private:
  std::string path_;
  std::string displayName_;
};

// ---- the format, for tests, the fuzz target and tools ----

struct TLibraryEntry {
  std::string name;
  int32_t offset = 0;
};

// A library's bytes read and checked (header, index, every entry's record
// within the file). Raises core::EQXError naming what is wrong.
struct TLibraryImage {
  int32_t version = 1;
  int32_t indexSize = 0;
  std::vector<TLibraryEntry> entries;
  size_t indexUsed = 0;  // bytes of the index the entries take
  std::string bytes;     // the whole file

  static TLibraryImage Parse(std::string bytes, std::string_view displayName = "library");
  // A new library: the header and 1024 zero bytes.
  static TLibraryImage Empty();
  size_t DataStart() const { return 16 + static_cast<size_t>(indexSize); }
  // The record of entry i: its zlib stream.
  std::string_view Record(size_t i) const;
};

// A record's item packed and compressed (without the Length), and back.
std::string PackItem(const TLibraryItem& item);
// Raises core::EQXError for a stream that does not inflate or an item
// that does not read.
TLibraryItem UnpackItem(std::string_view compressed);

}  // namespace tarvio::script
