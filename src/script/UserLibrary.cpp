/*
 * Reads, checks and rewrites the single-file user script libraries. Parse turns the file's bytes
 * into a TLibraryImage (header fields, index entries, record bounds), and PackItem and UnpackItem
 * convert between an item and its zlib record. List, Contains and Load only read and parse. Store
 * and Remove hold the ".lock" file while they run: they reparse through ImageForChange, which also
 * inflates every record, edit image.bytes in memory, rewrite the header, and pass the bytes to
 * WriteLibrary, which copies the old bytes to the backup before writing the library. Entry offsets
 * count from DataStart, which is 16 plus indexSize.
 */
#include "script/UserLibrary.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Printf.h"
#include "core/TextIds.h"
#include "platform/Files.h"

namespace tarvio::script {

namespace {

// The four bytes every library begins with; Parse compares them before it reads any header field.
constexpr char kMagic[4] = {'Q', 'X', 'S', 'L'};
// The index grows in steps of this size: Empty starts with one step, and Store adds one when a new
// entry no longer fits.
constexpr int32_t kIndexStep = 1024;
constexpr size_t kHeaderBytes = 16;

// Little-endian: v is built from byte at+3 down to byte at, so the bytes 01 00 00 00 give 1.
// Callers must make sure that four bytes lie at at.
int32_t GetLe32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(v);
}

// Writes the lowest byte first, by index, so b must already hold at+4 bytes.
void PutLe32(std::string& b, size_t at, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string Le32(int32_t value) {
  std::string b(4, '\0');
  PutLe32(b, 0, value);
  return b;
}

[[noreturn]] void Damaged(std::string_view displayName, const std::string& why) {
  throw core::EQXError("The " + std::string(displayName) + " is damaged: " + why + ".");
}

// An index entry is one length byte, the name, then the offset in four bytes: 5 plus the name's
// length in all, which is the size Store tests against the free index space.
std::string EntryBytes(const TLibraryEntry& e) {
  return std::string(1, static_cast<char>(e.name.size())) + e.name + Le32(e.offset);
}

// Fixed layout: the magic at 0, version 1 at 4, the index size at 8, the entry count at 12. b must
// already hold at least 16 bytes.
void WriteHeader(std::string& b, int32_t indexSize, size_t count) {
  std::memcpy(b.data(), kMagic, 4);
  PutLe32(b, 4, 1);
  PutLe32(b, 8, indexSize);
  PutLe32(b, 12, static_cast<int32_t>(count));
}

// The index area as the entries give it, zero-filled to indexSize.
std::string IndexBytes(const std::vector<TLibraryEntry>& entries, int32_t indexSize) {
  std::string index;
  for (const auto& e : entries) index += EntryBytes(e);
  // Zero padding keeps the data area starting at DataStart, which the entry offsets count from.
  index.resize(static_cast<size_t>(indexSize), '\0');
  return index;
}

std::optional<std::string> ReadLibraryFile(const std::string& path, bool& missing) {
  std::error_code ec;
  // With ec given, a status that cannot be read gives a type for which exists reports false, so
  // such a path counts as missing instead of throwing.
  missing = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (missing) return std::nullopt;
  std::string error;
  auto bytes = platform::ReadRegularFile(path, &error);
  if (!bytes) throw core::EQXError("Cannot read " + error);
  return bytes;
}

// Checks that every record inflates into an item, so a library with a
// damaged record is never written over.
void CheckRecords(const TLibraryImage& image, std::string_view displayName) {
  // Runs before any change, so a library with a record that does not inflate is refused before
  // either the backup or the library is written.
  for (size_t i = 0; i < image.entries.size(); ++i) {
    try {
      (void)UnpackItem(image.Record(i));
    } catch (const core::EQXError& e) {
      Damaged(displayName, "the item \"" + image.entries[i].name + "\" cannot be read (" + e.what() + ")");
    }
  }
}

// A language text with its "%s" places filled in order.
std::string Fill(std::string text, std::initializer_list<std::string> args) {
  // from moves past the inserted text, so a "%s" inside an argument is not filled again. Arguments
  // beyond the places are dropped, and places beyond the arguments stay "%s".
  size_t from = 0;
  for (const auto& a : args) {
    const auto at = text.find("%s", from);
    if (at == std::string::npos) break;
    text.replace(at, 2, a);
    from = at + a.size();
  }
  return text;
}

void CheckName(const std::string& name) {
  // 1 to 255 bytes, the most an entry's single length byte can give.
  if (name.empty() || name.size() > kMaxItemName)
    throw core::EQXError(core::Printf("An item's name has 1 to %d characters; \"%s\" cannot be stored.",
                                      static_cast<int>(kMaxItemName), name.c_str()));
}

}  // namespace

// Any kind other than Channels gives the actions file.
std::string LibraryFileName(TLibraryKind kind) {
  return kind == TLibraryKind::Channels ? "UserChannels.qxslib" : "UserActions.qxslib";
}

std::string LibraryDisplayName(TLibraryKind kind) {
  return kind == TLibraryKind::Channels
             ? core::App().TextOr(core::text::UserChannelLibrary, "user channel library")
             : core::App().TextOr(core::text::UserActionLibrary, "user action library");
}

// The file name is appended to DataFolder with no separator added.
std::string LibraryPath(TLibraryKind kind) { return core::App().DataFolder + LibraryFileName(kind); }

// ---- format ----

TLibraryImage TLibraryImage::Empty() {
  TLibraryImage image;
  image.indexSize = kIndexStep;
  // 16 header bytes plus 1024 zero index bytes and no data area, so DataStart is 1040 and the
  // count is 0.
  image.bytes.assign(kHeaderBytes + kIndexStep, '\0');
  WriteHeader(image.bytes, kIndexStep, 0);
  return image;
}

TLibraryImage TLibraryImage::Parse(std::string bytes, std::string_view displayName) {
  TLibraryImage image;
  const std::string_view b = bytes;
  if (b.size() < kHeaderBytes)
    Damaged(displayName, core::Printf("the file has %zu bytes, less than its 16-byte header", b.size()));
  // A wrong magic is reported as a file that is not a library at all, not as a damaged one.
  if (std::memcmp(b.data(), kMagic, 4) != 0) throw core::EQXError("The file is not a script library (no \"QXSL\" at its start).");
  image.version = GetLe32(b, 4);
  image.indexSize = GetLe32(b, 8);
  const int32_t count = GetLe32(b, 12);
  // Widened to 64 bits so that a huge index size cannot wrap. The index must end within the file;
  // the data area may be empty.
  if (image.indexSize < 0 || kHeaderBytes + static_cast<uint64_t>(image.indexSize) > b.size())
    Damaged(displayName, core::Printf("its index of %d bytes goes beyond the end of the file (%zu bytes)",
                                      image.indexSize, b.size()));
  if (count < 0) Damaged(displayName, core::Printf("it counts %d items", count));
  const size_t indexEnd = image.DataStart();
  const size_t dataSize = b.size() - indexEnd;
  size_t at = kHeaderBytes;
  std::set<std::string_view> seen;
  // Caps the reservation by what the index can hold, since an entry takes at least 6 bytes. A
  // large count in the header therefore reserves no more than the index could back.
  image.entries.reserve(static_cast<size_t>(std::min<int32_t>(count, image.indexSize / 5 + 1)));
  for (int32_t i = 0; i < count; ++i) {
    if (at + 1 > indexEnd) Damaged(displayName, core::Printf("its index holds fewer than the %d items it counts", count));
    const size_t length = static_cast<uint8_t>(b[at]);
    if (length == 0) Damaged(displayName, core::Printf("item %d of its index has no name", i + 1));
    if (at + 1 + length + 4 > indexEnd)
      Damaged(displayName, core::Printf("its index holds fewer than the %d items it counts", count));
    TLibraryEntry e;
    e.name.assign(b.substr(at + 1, length));
    e.offset = GetLe32(b, at + 1 + length);
    at += 1 + length + 4;
    if (e.offset < 0 || static_cast<uint64_t>(e.offset) + 4 > dataSize)
      Damaged(displayName, "the record of \"" + e.name + "\" lies beyond the end of the file");
    const int32_t recordLength = GetLe32(b, indexEnd + static_cast<size_t>(e.offset));
    if (recordLength < 0 || static_cast<uint64_t>(e.offset) + 4 + static_cast<uint64_t>(recordLength) > dataSize)
      Damaged(displayName, "the record of \"" + e.name + "\" lies beyond the end of the file");
    image.entries.push_back(std::move(e));
  }
  // Runs after the loop, so the views in seen point into names that no later push_back can move.
  for (const auto& e : image.entries)
    if (!seen.insert(e.name).second) Damaged(displayName, "the name \"" + e.name + "\" is in its index twice");
  // at stands just after the last counted entry. A new entry is written there, and bytes after it
  // are never read.
  image.indexUsed = at - kHeaderBytes;
  image.bytes = std::move(bytes);
  return image;
}

std::string_view TLibraryImage::Record(size_t i) const {
  // at() throws for a bad index. The length and bounds rely on Parse's checks of the same bytes.
  const size_t at = DataStart() + static_cast<size_t>(entries.at(i).offset);
  const auto length = static_cast<size_t>(GetLe32(bytes, at));
  return std::string_view(bytes).substr(at + 4, length);
}

std::string PackItem(const TLibraryItem& item) {
  // The name's length has to fit the record's single length byte.
  if (item.connObjIdent.size() > 255) throw core::EQXError("The connection object's name is longer than 255 characters.");
  if (item.body.size() > kMaxBodyBytes)
    throw core::EQXError(core::Printf("The function body is larger than %zu bytes.", kMaxBodyBytes));
  std::string plain;
  plain.reserve(item.connObjIdent.size() + item.body.size() + 5);
  plain += static_cast<char>(item.connObjIdent.size());
  plain += item.connObjIdent;
  plain += Le32(static_cast<int32_t>(item.body.size()));
  plain += item.body;
  // compressBound is zlib's worst-case size; out is trimmed to the real size after compress2.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                           static_cast<uLong>(plain.size()), 9);
  if (rc != Z_OK) throw core::EQXError(core::Printf("The item cannot be compressed (zlib %d).", rc));
  out.resize(size);
  return out;
}

TLibraryItem UnpackItem(std::string_view compressed) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw core::EQXError("The decompressor cannot start.");
  std::string plain;
  // Output beyond the largest item a record can hold stops inflation, so a crafted stream cannot
  // grow plain without bound.
  const size_t limit = kMaxBodyBytes + 261;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  char chunk[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    plain.append(chunk, sizeof chunk - zs.avail_out);
    // Checked after each 16 KiB chunk, so memory stays within limit plus one chunk.
    if (plain.size() > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    // All input has been used and inflate left output space without reaching the stream's end, so
    // the stream is cut short. The loop stops here.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;  // the stream ends early
      break;
    }
  }
  // Copied before inflateEnd, which frees the state that msg may point into.
  const std::string zmsg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (rc == Z_MEM_ERROR) throw core::EQXError("the record inflates beyond the size of a function body");
  if (rc != Z_STREAM_END)
    throw core::EQXError("the record does not decompress: " + (zmsg.empty() ? std::string("the stream is cut short") : zmsg));
  if (plain.empty()) throw core::EQXError("the record is empty");
  const size_t identLength = static_cast<uint8_t>(plain[0]);
  if (1 + identLength + 4 > plain.size()) throw core::EQXError("the record ends inside its connection object's name");
  TLibraryItem item;
  item.connObjIdent = plain.substr(1, identLength);
  const int32_t bodyLength = GetLe32(plain, 1 + identLength);
  // Widened so that a large body length cannot wrap the sum. Bytes after the body are ignored.
  if (bodyLength < 0 || 5 + identLength + static_cast<uint64_t>(bodyLength) > plain.size())
    throw core::EQXError("the record ends inside its function body");
  item.body = plain.substr(5 + identLength, static_cast<size_t>(bodyLength));
  return item;
}

// ---- the library ----

TUserLibrary::TUserLibrary(std::string path, std::string displayName)
    : path_(std::move(path)), displayName_(std::move(displayName)) {}

TUserLibrary::TUserLibrary(TLibraryKind kind) : TUserLibrary(LibraryPath(kind), LibraryDisplayName(kind)) {}

// Only a dot after the last slash counts as an extension: "d/UserChannels.qxslib" gives
// "d/UserChannels.bkp", "a.b/lib" gives "a.b/lib.bkp".
std::string TUserLibrary::BackupPath() const {
  const auto dot = path_.find_last_of('.');
  const auto slash = path_.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path_ + ".bkp";
  return path_.substr(0, dot) + ".bkp";
}

std::vector<std::string> TUserLibrary::List() const {
  bool missing = false;
  auto bytes = ReadLibraryFile(path_, missing);
  if (missing) return {};
  const auto image = TLibraryImage::Parse(std::move(*bytes), displayName_);
  std::vector<std::string> names;
  names.reserve(image.entries.size());
  for (const auto& e : image.entries) names.push_back(e.name);
  return names;
}

// Reads and parses the whole file each time: false for a missing file, an exception for a damaged
// one.
bool TUserLibrary::Contains(const std::string& name) const {
  const auto names = List();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TLibraryItem TUserLibrary::Load(const std::string& name) const {
  bool missing = false;
  auto bytes = ReadLibraryFile(path_, missing);
  // One message serves both a missing file and a name absent from the index.
  const auto notThere = [&] {
    return core::EQXError(Fill(core::App().TextOr(core::text::LibraryItemMissing, "The %s has no item \"%s\"."),
                               {displayName_, name}));
  };
  if (missing) throw notThere();
  const auto image = TLibraryImage::Parse(std::move(*bytes), displayName_);
  // Parse refuses duplicate names, so at most one entry matches.
  for (size_t i = 0; i < image.entries.size(); ++i) {
    if (image.entries[i].name != name) continue;
    try {
      return UnpackItem(image.Record(i));
    } catch (const core::EQXError& e) {
      throw core::EQXError("The item \"" + name + "\" of the " + displayName_ + " cannot be read: " + e.what() + ".");
    }
  }
  throw notThere();
}

namespace {

// Writes the library's new bytes after copying the old ones to the backup.
void WriteLibrary(const std::string& path, const std::string& backup, const std::string* old,
                  const std::string& bytes) {
  // A failed backup is only logged, and the library is written anyway. old is null for a new
  // library, so no backup is made then.
  if (old) {
    std::string error;
    if (!platform::WriteFileAtomic(backup, *old, &error))
      core::Log("Error backing up the script library " + path + " (" + error + ")", core::LogKind::Error);
  }
  std::string error;
  if (!platform::WriteFileAtomic(path, bytes, &error))
    throw core::EQXError("The script library " + path + " cannot be written: " + error);
}

// The library read and checked for a change: an empty one when missing.
TLibraryImage ImageForChange(const std::string& path, std::string_view displayName, bool& existed,
                             std::string& old) {
  bool missing = false;
  auto bytes = ReadLibraryFile(path, missing);
  existed = !missing;
  // A missing file gives the empty layout, leaves old empty and sets existed to false.
  if (missing) return TLibraryImage::Empty();
  old = *bytes;
  auto image = TLibraryImage::Parse(std::move(*bytes), displayName);
  CheckRecords(image, displayName);
  return image;
}

// A replaced record goes over its old place when it fits before the next
// record and no other entry's record shares any byte of that place: a file
// written elsewhere may give two names one record (or let records
// overlap), and writing over it would change the other item too.
bool FitsInPlace(const TLibraryImage& image, size_t index, size_t recordBytes) {
  const auto begin = static_cast<uint64_t>(image.entries[index].offset);
  const uint64_t end = begin + recordBytes;
  int64_t next = -1;
  for (size_t i = 0; i < image.entries.size(); ++i) {
    if (i == index) continue;
    const auto other = static_cast<uint64_t>(image.entries[i].offset);
    const uint64_t otherEnd = other + 4 + image.Record(i).size();
    if (other < end && begin < otherEnd) return false;
    if (other > begin && (next < 0 || other < static_cast<uint64_t>(next))) next = static_cast<int64_t>(other);
  }
  return next < 0 || end <= static_cast<uint64_t>(next);
}

void CheckLocked(const platform::TFileLock& lock, const std::string& path, const std::string& error) {
  if (!lock.Locked()) throw core::EQXError("The script library " + path + " cannot be locked: " + error);
}

}  // namespace

TStoreWay TUserLibrary::Store(const std::string& name, const TLibraryItem& item, bool replace) {
  CheckName(name);
  const std::string packed = PackItem(item);
  // Keeps the record's length, Le32 of the size plus 4, within int32.
  if (packed.size() > static_cast<size_t>(INT32_MAX - 4)) throw core::EQXError("The item is too large.");
  const std::string record = Le32(static_cast<int32_t>(packed.size())) + packed;

  std::error_code ec;
  const auto folder = std::filesystem::path(path_).parent_path();
  // Errors are ignored here; a folder that cannot be made shows up when locking or writing.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  std::string lockError;
  // The lock is held until Store returns or throws, so the read, change and write happen as one
  // step against other programs.
  const platform::TFileLock lock(path_ + ".lock", &lockError);
  CheckLocked(lock, path_, lockError);
  bool existed = false;
  std::string old;
  TLibraryImage image = ImageForChange(path_, displayName_, existed, old);
  std::string& b = image.bytes;
  const size_t dataStart = image.DataStart();
  TStoreWay way = TStoreWay::Appended;

  const auto found = std::find_if(image.entries.begin(), image.entries.end(),
                                  [&](const TLibraryEntry& e) { return e.name == name; });
  if (found != image.entries.end() && !replace)
    throw ELibraryItemExists("The " + displayName_ + " already holds \"" + name + "\"; nothing was stored.");
  if (found == image.entries.end()) {
    TLibraryEntry entry{name, 0};
    // The new entry needs 5 plus the name's bytes behind indexUsed. Its record is appended, at an
    // offset counted from the data start.
    if (image.indexUsed + 5 + name.size() <= static_cast<size_t>(image.indexSize)) {
      entry.offset = static_cast<int32_t>(b.size() - dataStart);
      const std::string eb = EntryBytes(entry);
      // Overwrites zero padding of the same length inside the index, so the data area does not
      // shift.
      b.replace(kHeaderBytes + image.indexUsed, eb.size(), eb);
      image.entries.push_back(entry);
      b += record;
    } else {
      // The index is full: every record in index order, without gaps,
      // behind an index 1024 bytes larger.
      std::string data;
      // Repacking drops the gaps left by Remove and by moved records; offsets are renumbered from
      // 0 in index order.
      for (size_t i = 0; i < image.entries.size(); ++i) {
        const auto rec = image.Record(i);
        image.entries[i].offset = static_cast<int32_t>(data.size());
        data += Le32(static_cast<int32_t>(rec.size()));
        data += rec;
      }
      entry.offset = static_cast<int32_t>(data.size());
      image.entries.push_back(entry);
      image.indexSize += kIndexStep;
      std::string nb(kHeaderBytes, '\0');
      nb += IndexBytes(image.entries, image.indexSize);
      nb += data;
      nb += record;
      b = std::move(nb);
      way = TStoreWay::Repacked;
    }
  } else {
    const int32_t offset = found->offset;
    if (FitsInPlace(image, static_cast<size_t>(found - image.entries.begin()), record.size())) {
      const size_t at = dataStart + static_cast<size_t>(offset);
      // A record at the end of the data area may grow the file.
      if (at + record.size() > b.size()) b.resize(at + record.size());
      b.replace(at, record.size(), record);
      way = TStoreWay::InPlace;
    } else {
      // The old record's bytes stay in place, unused.
      found->offset = static_cast<int32_t>(b.size() - dataStart);
      b += record;
      way = TStoreWay::Moved;
    }
    if (b.size() - dataStart > static_cast<size_t>(INT32_MAX)) throw core::EQXError("The script library is full.");
    const std::string index = IndexBytes(image.entries, image.indexSize);
    // Only the entries change; what lies after them stays as it was.
    b.replace(kHeaderBytes, image.indexUsed, index.substr(0, image.indexUsed));
  }
  // Offsets are int32, so the data area may not pass INT32_MAX bytes.
  if (b.size() - image.DataStart() > static_cast<size_t>(INT32_MAX)) throw core::EQXError("The script library is full.");
  WriteHeader(b, image.indexSize, image.entries.size());
  WriteLibrary(path_, BackupPath(), existed ? &old : nullptr, b);
  return way;
}

bool TUserLibrary::Remove(const std::string& name) {
  std::error_code ec;
  // Without a file there is nothing to remove, and no lock is taken.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return false;
  std::string lockError;
  const platform::TFileLock lock(path_ + ".lock", &lockError);
  CheckLocked(lock, path_, lockError);
  bool existed = false;
  std::string old;
  TLibraryImage image = ImageForChange(path_, displayName_, existed, old);
  // Covers a file that vanished between the check and the lock.
  if (!existed) return false;
  const auto found = std::find_if(image.entries.begin(), image.entries.end(),
                                  [&](const TLibraryEntry& e) { return e.name == name; });
  if (found == image.entries.end()) return false;
  image.entries.erase(found);
  std::string index;
  for (const auto& e : image.entries) index += EntryBytes(e);
  // Zero-filled to the old indexUsed, so the removed entry's leftover bytes are cleared while the
  // later bytes keep their places; its record stays in the data area.
  index.resize(image.indexUsed, '\0');
  image.bytes.replace(kHeaderBytes, image.indexUsed, index);
  WriteHeader(image.bytes, image.indexSize, image.entries.size());
  WriteLibrary(path_, BackupPath(), &old, image.bytes);
  return true;
}

}  // namespace tarvio::script
