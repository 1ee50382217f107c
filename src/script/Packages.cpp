/*
 * Builds, reads, checks, installs and removes QX script packages. A package is a 24-byte header
 * ("QXSP", the info block's length at offset 12, a time as an 8-byte double at offset 16), then
 * the enciphered info block of names, QXIDs, ID and per-file folder, name and size, then the
 * enciphered data block of zlib chunks, one per file. Installing reads the info, derives the
 * relative paths and asks the user, and only then reads the data. It inflates every file into a
 * staging folder and flushes it, moves the files in with TMoveIn, rewrites the XML list of
 * installed packages and adds the database reference. It commits only when all of these have
 * succeeded.
 */
#include "script/Packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "config/Qxdb.h"
#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "core/Log.h"
#include "core/TextCipher.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "platform/Files.h"
#include "platform/Folders.h"

namespace tarvio::script {

namespace {

namespace fs = std::filesystem;
namespace text = core::text::package;

// The prefix of every EQXScriptPackError message.
constexpr const char* kFormatError = "Error in QX script package";
// 4 bytes of magic, two 4-byte words the reader skips, the 4-byte info length and the 8-byte time.
constexpr size_t kHeaderBytes = 24;
// Counts of QXIDs and files are stored in one byte.
constexpr size_t kMaxEntries = 255;
// String lengths are stored in two bytes.
constexpr size_t kMaxStringBytes = 0xFFFF;
constexpr size_t kMinQxidLength = 6;

void PackLog(const std::string& message, uint32_t kinds = core::LogKind::DataDump) {
  core::Log(message, kinds, "Scripts");
}

std::string Txt(uint32_t id, const char* fallback) { return core::App().TextOr(id, fallback); }

// A language text with "%s" replaced by the argument.
std::string Format(uint32_t id, const char* fallback, const std::string& arg) {
  // Only the first "%s" is replaced, so a text with two keeps its second as written.
  std::string t = Txt(id, fallback);
  const size_t at = t.find("%s");
  if (at != std::string::npos) t.replace(at, 2, arg);
  return t;
}

// A name in double quotes, control characters shown as "\xHH" (a package's
// names are foreign input: they reach messages and the log).
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Each control character and DEL becomes four characters, for example a tab becomes "\x09".
    // Bytes of 0x80 and up pass through unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      static const char* const kHex = "0123456789ABCDEF";
      out += std::string("\\x") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const core::TTextCipher& PackageCipher() {
  // One cipher, built once from the pass phrase, serves both the info block and the data block,
  // for reading and for writing alike.
  static const core::TTextCipher cipher(core::kPackagePassPhrase);
  return cipher;
}

// Up to n bytes of the stream, read in pieces so that a length the file
// does not hold costs no more memory than the file.
std::string ReadUpTo(std::istream& in, uint64_t n) {
  std::string out;
  constexpr size_t kPiece = size_t(1) << 20;
  // For example, with n of 3 MiB and 1.5 MiB left in the stream, one full piece and then a short
  // half piece are read. The short read ends the loop, so 1.5 MiB is returned.
  while (out.size() < n && in) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, n - out.size()));
    const size_t at = out.size();
    out.resize(at + want);
    in.read(out.data() + at, static_cast<std::streamsize>(want));
    // The string is cut back to what was actually read, so memory tracks the file rather than the
    // stated length.
    out.resize(at + static_cast<size_t>(in.gcount()));
    if (static_cast<size_t>(in.gcount()) < want) break;
  }
  return out;
}

uint32_t Le32(std::string_view b, size_t at) {
  // Little-endian. Callers guarantee that four bytes exist at the given offset.
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
void PutLe(std::string& out, uint64_t v, int bytes) {
  // Lowest byte first, and anything above the given width is dropped. For example, 0x1234 written
  // with 2 bytes gives 0x34 then 0x12.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads the fields of the deciphered info block, each inside the block.
class TBlockReader {
 public:
  explicit TBlockReader(std::string_view block) : block_(block) {}
  uint8_t Byte(const char* what) {
    // Every read checks the remaining length first and names the field when the block ends early.
    Need(1, what);
    return static_cast<uint8_t>(block_[pos_++]);
  }
  uint32_t U32(const char* what) {
    Need(4, what);
    const uint32_t v = Le32(block_, pos_);
    pos_ += 4;
    return v;
  }
  std::string String(const char* what) {
    Need(2, what);
    // A string is a 2-byte little-endian length followed by that many bytes.
    const size_t n = uint8_t(block_[pos_]) | size_t(uint8_t(block_[pos_ + 1])) << 8;
    pos_ += 2;
    Need(n, what);
    std::string s(block_.substr(pos_, n));
    pos_ += n;
    return s;
  }

 private:
  void Need(size_t n, const char* what) {
    // pos_ only advances after a successful check, so it never passes size() and this subtraction
    // cannot wrap.
    if (block_.size() - pos_ < n) throw EQXScriptPackError(std::string("the info block ends inside ") + what);
  }
  std::string_view block_;
  size_t pos_ = 0;
};

std::string UpperExt(const std::string& name) {
  // The extension is taken from the last dot, dot included, and upper-cased; for example
  // "main.qxs" gives ".QXS", and a name without a dot gives "".
  const size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

// A checked folder as "a/b/" ("" for none); empty parts and "." dropped.
std::string NormalFolder(std::string_view folder) {
  std::string out;
  size_t start = 0;
  // The "<=" lets the part after the last slash be handled too. For example, "a//./b" gives
  // "a/b/", and "" or "./" gives "".
  while (start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view part = folder.substr(start, end - start);
    if (!part.empty() && part != ".") out += std::string(part) + "/";
    start = end + 1;
  }
  return out;
}

std::string CharReason(std::string_view name) {
  for (char c : name) {
    // The first reason found is returned. An empty result means the name passed these checks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "holds a control character";
    if (c == '\\') return "holds a backslash";
  }
  // A letter followed by a colon, as in "C:", is refused as a drive name.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
    return "names a drive";
  return "";
}

std::string Errno(int e) { return std::strerror(e); }

// The data block's chunk of each file, in order.
std::vector<std::string_view> Chunks(std::string_view data, const TScrPackInfo& info) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The writer appended the chunks back to back, so each file's chunk is the next f.Size bytes.
  for (const TScrFile& f : info.Files) {
    out.push_back(data.substr(pos, f.Size));
    pos += f.Size;
  }
  return out;
}

// The list of installed packages --------------------------------------------

std::string ListText(const std::vector<TInstalledPackage>& packages) {
  // One Package element per entry, with names and time as attributes and one child element per
  // QXID and per file. InstalledPackages reads back the same shape.
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ScriptPackages");
  for (const TInstalledPackage& p : packages) {
    pugi::xml_node n = root.append_child("Package");
    n.append_attribute("ID").set_value(p.ID.c_str());
    n.append_attribute("NameCZE").set_value(p.NameCZE.c_str());
    n.append_attribute("NameENG").set_value(p.NameENG.c_str());
    n.append_attribute("Time").set_value(core::FormatDayCount(p.Time).c_str());
    for (const std::string& q : p.QXIDs) n.append_child("QXID").text().set(q.c_str());
    for (const std::string& f : p.Files) n.append_child("File").text().set(f.c_str());
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

void WriteList(const TInstallTarget& target, const std::vector<TInstalledPackage>& packages) {
  std::string why;
  // The list is replaced through platform::WriteFileAtomic, and a failure raises with the reason
  // it reports.
  if (!platform::WriteFileAtomic(target.listFile, ListText(packages), &why))
    throw core::EQXError("The list of installed script packages " + Quoted(target.listFile) +
                         " cannot be written: " + why);
}

// A file inside the root: the parts of its path must be safe names.
bool SafeRelativeFile(const std::string& rel) {
  // The folder part keeps its trailing slash, as UnsafeFolderReason expects.
  const size_t slash = rel.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return UnsafeFolderReason(dir).empty() && UnsafeFileNameReason(name).empty();
}

// Removes a file of an installed package (a link only as itself) and the
// folders above it that it leaves empty, up to the root.
void RemoveInstalledFile(const std::string& root, const std::string& rel) {
  // A path from the list that fails the name checks is skipped silently, so nothing outside the
  // root is touched.
  if (!SafeRelativeFile(rel)) return;
  const std::string path = root + rel;
  struct stat st{};
  // lstat does not follow a link, so a link is unlinked itself and a folder at this path is left
  // alone.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
  std::string dir = rel;
  // Walks up one folder at a time, for example rel "a/b/c.qxs" tries root + "a/b" and then root +
  // "a". It stops at the first rmdir that fails, which it does on any folder that is not empty.
  for (size_t slash; (slash = dir.find_last_of('/')) != std::string::npos;) {
    dir.resize(slash);
    if (dir.empty() || ::rmdir((root + dir).c_str()) != 0) break;
  }
}

// Unpacking and moving in ----------------------------------------------------

// The temporary folder beside the target that the files are inflated into;
// removed with what is left in it.
class TStaging {
 public:
  explicit TStaging(const std::string& root) {
    // The root is created first because mkdtemp needs its parent to exist.
    if (!platform::CreateFolders(root, 0755))
      throw core::EQXError(Format(text::FolderFailed, "Cannot create the folder %s.", Quoted(root)) + " (" +
                           Errno(errno) + ")");
    std::string tmpl = root + ".install-XXXXXX";
    // mkdtemp replaces the six X characters to make a fresh folder that no other caller can share.
    if (!::mkdtemp(tmpl.data()))
      throw core::EQXError("Cannot create a temporary folder in " + Quoted(root) + ": " + Errno(errno));
    path_ = tmpl + "/";
  }
  ~TStaging() {
    // Descriptors still open after a failed Write or Flush are closed here, and the folder is
    // removed with everything in it, including the kept replaced files of TMoveIn.
    for (const TOpen& f : open_)
      if (f.fd >= 0) ::close(f.fd);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TStaging(const TStaging&) = delete;
  TStaging& operator=(const TStaging&) = delete;
  const std::string& Path() const { return path_; }

  // Writes one file below the temporary folder; Flush puts them all on
  // the disk with one flush of the file system after all the writes (a
  // flush per file costs three times as long for 50 files).
  void Write(const std::string& rel, std::string_view bytes, const std::string& shownFolder) {
    const std::string path = path_ + rel;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) throw core::EQXError(Format(text::FolderFailed, "Cannot create the folder %s.", Quoted(shownFolder)) +
                                 " (" + ec.message() + ")");
    // O_EXCL refuses a file that already exists and O_NOFOLLOW refuses a link in the last
    // component. PackageFilePaths has already refused duplicate paths.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw core::EQXError("Cannot write " + Quoted(rel) + ": " + Errno(errno));
    // The descriptor is recorded before writing, so the destructor closes it if the write throws.
    open_.push_back({fd, rel});
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        // An interrupted write is retried, and a partial write continues from where it stopped.
        if (errno == EINTR) continue;
        throw core::EQXError("Cannot write " + Quoted(rel) + ": " + Errno(errno));
      }
      done += static_cast<size_t>(n);
    }
  }
  void Flush() {
    // syncfs on any one descriptor flushes the whole file system holding the staging folder, which
    // covers every file written.
    if (!open_.empty() && ::syncfs(open_.front().fd) != 0)
      throw core::EQXError("Cannot write " + Quoted(open_.front().rel) + ": " + Errno(errno));
    for (TOpen& f : open_) {
      int err = 0;
      if (::close(f.fd) != 0 && !err) err = errno;
      f.fd = -1;
      // A failing close stops the loop. The descriptors not yet handled stay in open_ and are
      // closed by the destructor.
      if (err) throw core::EQXError("Cannot write " + Quoted(f.rel) + ": " + Errno(err));
    }
    open_.clear();
  }

 private:
  struct TOpen {
    int fd;
    std::string rel;
  };
  std::string path_;
  std::vector<TOpen> open_;
};

// Moves the unpacked files into the root; a replaced file is kept in the
// staging folder until the end, so that Rollback puts everything back.
class TMoveIn {
 public:
  // staging_ is a reference, so the staging object must outlive this one.
  TMoveIn(const std::string& root, const TStaging& staging) : root_(root), staging_(staging) {}
  ~TMoveIn() {
    // Any exit without Commit, including an exception, undoes the moves.
    if (!committed_) Rollback();
  }

  // Refuses links and things that are not folders or files on the way,
  // before anything moves.
  void Check(const std::vector<std::string>& paths) const {
    for (const std::string& rel : paths) {
      // Each folder prefix of the path is checked. A missing one ends the walk, because Run
      // creates it and everything below it.
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        const std::string dir = root_ + rel.substr(0, slash);
        struct stat st{};
        if (::lstat(dir.c_str(), &st) != 0) break;  // missing: created below
        if (S_ISLNK(st.st_mode)) throw core::EQXError("The folder " + Quoted(dir) + " is a link; nothing was installed");
        if (!S_ISDIR(st.st_mode)) throw core::EQXError(Quoted(dir) + " is not a folder; nothing was installed");
      }
      struct stat st{};
      const std::string file = root_ + rel;
      if (::lstat(file.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) throw core::EQXError("The file " + Quoted(file) + " is a link; nothing was installed");
        if (!S_ISREG(st.st_mode)) throw core::EQXError(Quoted(file) + " is not a file; nothing was installed");
      }
    }
  }

  void Run(const std::vector<std::string>& paths) {
    // The keep folder lies inside the staging folder, which ends in a slash, with mode 0700. It is
    // removed with the staging folder.
    const std::string keep = staging_.Path() + ".replaced/";
    if (::mkdir(keep.c_str(), 0700) != 0) Fail("Cannot create " + Quoted(keep), errno);
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& rel = paths[i];
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        const std::string dir = root_ + rel.substr(0, slash);
        // Only folders this run created are recorded, so rollback never removes a folder that was
        // there before.
        if (::mkdir(dir.c_str(), 0755) == 0) created_.push_back(dir);
        else if (errno != EEXIST) Fail(Format(text::FolderFailed, "Cannot create the folder %s.", Quoted(dir)), errno);
      }
      const std::string target = root_ + rel;
      TMoved m{target, ""};
      struct stat st{};
      if (::lstat(target.c_str(), &st) == 0) {
        // A replaced file is kept under its index, for example "3", so kept names never clash.
        m.kept = keep + std::to_string(i);
        if (::rename(target.c_str(), m.kept.c_str()) != 0) Fail("Cannot replace " + Quoted(target), errno);
      }
      if (::rename((staging_.Path() + rel).c_str(), target.c_str()) != 0) {
        const int e = errno;
        // This file is not in moved_ yet, so its replaced original is put back here before Fail
        // rolls back the earlier ones.
        if (!m.kept.empty()) ::rename(m.kept.c_str(), target.c_str());
        Fail("Cannot move " + Quoted(target) + " in", e);
      }
      moved_.push_back(m);
    }
  }

  // Puts back what was replaced and removes what was added.
  void Rollback() {
    // Undone newest first: each new file is unlinked and its kept original renamed back. The
    // created folders are then removed deepest first, and rmdir only succeeds on those left empty.
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      ::unlink(it->target.c_str());
      if (!it->kept.empty()) ::rename(it->kept.c_str(), it->target.c_str());
    }
    moved_.clear();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
    created_.clear();
  }
  void Commit() { committed_ = true; }

 private:
  [[noreturn]] void Fail(const std::string& what, int e) {
    // Rolls back before throwing, so the message's "nothing was installed" holds for the files
    // moved so far.
    Rollback();
    throw core::EQXError(what + ": " + Errno(e) + "; nothing was installed");
  }
  struct TMoved {
    std::string target;
    std::string kept;
  };
  std::string root_;
  const TStaging& staging_;
  std::vector<TMoved> moved_;
  std::vector<std::string> created_;
  bool committed_ = false;
};

std::string PackageFailure(const std::string& fileName, const std::string& reason) {
  // The translated title naming the package, with the reason on the next line.
  return Format(text::PackageError, "Error in the script package %s.", Quoted(fileName)) + "\n" + reason;
}

}  // namespace

EQXScriptPackError::EQXScriptPackError(const std::string& reason)
    : core::EQXError(std::string(kFormatError) + (reason.empty() ? "" : ": " + reason)) {}

// Reading ---------------------------------------------------------------------

TScrPackInfo ReadPackageInfo(std::istream& in) {
  const std::string header = ReadUpTo(in, kHeaderBytes);
  if (header.size() < kHeaderBytes) throw EQXScriptPackError("the file is shorter than its header");
  if (header.compare(0, 4, "QXSP") != 0) throw EQXScriptPackError("the file is not a script package");
  // The length is read as signed 32 bits, so a stored 0xFFFFFFFF becomes -1 and is refused.
  const int32_t infoLength = static_cast<int32_t>(Le32(header, 12));
  if (infoLength < 0) throw EQXScriptPackError("the info block has a negative length");
  TScrPackInfo info;
  // The time is the raw 8 bytes of a double in host byte order. A NaN or infinity is read as 0.
  std::memcpy(&info.Time, header.data() + 16, 8);
  if (!std::isfinite(info.Time)) info.Time = 0;
  // ReadUpTo makes a stated length larger than the file cost only the file's bytes.
  const std::string cipher = ReadUpTo(in, static_cast<uint64_t>(infoLength));
  if (cipher.size() < static_cast<size_t>(infoLength)) throw EQXScriptPackError("the info block is cut short");
  const std::string block = PackageCipher().Decipher(cipher);

  TBlockReader r(block);
  info.NameCZE = r.String("the Czech name");
  info.NameENG = r.String("the English name");
  const size_t qxids = r.Byte("the QXID count");
  // A package must name at least one QXID and hold at least one file, as MakePackage also demands.
  if (qxids == 0) throw EQXScriptPackError("it names no instrument");
  for (size_t i = 0; i < qxids; ++i) {
    info.QXIDs.push_back(r.String("a QXID"));
    if (info.QXIDs.back().size() < kMinQxidLength)
      throw EQXScriptPackError("the QXID " + Quoted(info.QXIDs.back()) + " is shorter than 6 characters");
  }
  info.ID = r.String("the ID");
  const size_t files = r.Byte("the file count");
  if (files == 0) throw EQXScriptPackError("it holds no file");
  for (size_t i = 0; i < files; ++i) {
    TScrFile f;
    f.Folder = r.String("a file's folder");
    // Each file has a second string between folder and name that is read and dropped; MakePackage
    // writes it empty.
    r.String("a file entry");
    f.FileName = r.String("a file name");
    f.Size = r.U32("a file's size");
    // The data block's length is the sum of the chunk sizes, which Chunks relies on when slicing.
    info.TotalSize += f.Size;
    info.Files.push_back(std::move(f));
  }
  return info;
}

std::string ReadPackageData(std::istream& in, const TScrPackInfo& info) {
  // TotalSize must fit in 0 to 0x7FFFFFFF and then stay within kMaxPackageDataBytes, shown in MiB
  // by the shift by 20.
  if (info.TotalSize < 0 || info.TotalSize > 0x7FFFFFFF) throw EQXScriptPackError("the data block is too large");
  if (static_cast<uint64_t>(info.TotalSize) > kMaxPackageDataBytes)
    throw EQXScriptPackError("the data block is larger than " + std::to_string(kMaxPackageDataBytes >> 20) + " MiB");
  const std::string cipher = ReadUpTo(in, static_cast<uint64_t>(info.TotalSize));
  if (cipher.size() < static_cast<size_t>(info.TotalSize)) throw EQXScriptPackError("the data block is cut short");
  return PackageCipher().Decipher(cipher);
}

std::string UnpackChunk(std::string_view chunk, uint64_t limit, const std::string& fileName) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw EQXScriptPackError("zlib cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  z.avail_in = static_cast<uInt>(chunk.size());
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buffer - z.avail_out;
    // The limit is checked before appending, so the result never grows past it, and a chunk that
    // inflates far beyond its size stops early.
    if (out.size() + got > limit) {
      inflateEnd(&z);
      throw EQXScriptPackError("the file " + Quoted(fileName) + " unpacks to more than " +
                               std::to_string(limit) + " bytes");
    }
    out.append(buffer, got);
    // Z_BUF_ERROR with output means only that the buffer filled, so inflating goes on. Without
    // output it means the input ended before the stream did.
    if (rc == Z_BUF_ERROR && got > 0) rc = Z_OK;
  }
  inflateEnd(&z);
  // Only a complete stream is accepted. Bytes after the stream's end in the chunk are ignored.
  if (rc != Z_STREAM_END)
    throw EQXScriptPackError("the packed data of " + Quoted(fileName) + " are damaged" +
                             (rc == Z_BUF_ERROR ? std::string(" (cut short)") : ""));
  return out;
}

// Names -------------------------------------------------------------------------

std::string UnsafeFolderReason(std::string_view folder) {
  // An empty folder is allowed. Otherwise the checks are CharReason, a leading slash, and any ".."
  // part; for example "a/../b" leaves the package's folder.
  if (std::string r = CharReason(folder); !r.empty()) return r;
  if (!folder.empty() && folder[0] == '/') return "is absolute";
  size_t start = 0;
  while (start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    if (folder.substr(start, end - start) == "..") return "leaves the package's folder";
    start = end + 1;
  }
  return "";
}

std::string UnsafeFileNameReason(std::string_view name) {
  // A file name must be non-empty, pass CharReason, hold no slash and be neither "." nor "..".
  if (name.empty()) return "is empty";
  if (std::string r = CharReason(name); !r.empty()) return r;
  if (name.find('/') != std::string_view::npos) return "holds a folder";
  if (name == "." || name == "..") return "is not a file name";
  return "";
}

bool IsValidPackageId(std::string_view id) {
  if (id.empty()) return false;
  const auto c0 = static_cast<unsigned char>(id[0]);
  // For example "my_pkg.1" is valid, while "1pkg", "-pkg" and ".pkg" are not because of their
  // first character.
  if (std::isdigit(c0) || id[0] == '-' || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

std::vector<std::string> PackageFilePaths(const TScrPackInfo& info) {
  // The ID is checked first, because it names the script reference and the list entry.
  if (!IsValidPackageId(info.ID)) throw EQXScriptPackError("the ID " + Quoted(info.ID) + " cannot name a script");
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string base;
  for (size_t i = 0; i < info.Files.size(); ++i) {
    const TScrFile& f = info.Files[i];
    if (std::string r = UnsafeFolderReason(f.Folder); !r.empty())
      throw EQXScriptPackError("the folder " + Quoted(f.Folder) + " " + r);
    if (std::string r = UnsafeFileNameReason(f.FileName); !r.empty())
      throw EQXScriptPackError("the file name " + Quoted(f.FileName) + " " + r);
    // The first file's folder becomes the base, and later files' folders go under it. For example,
    // the first file "Main.qxs" in "scripts/x" gives "scripts/x/Main.qxsc", and a second file
    // "a.png" in "img" gives "scripts/x/img/a.png".
    if (i == 0) base = NormalFolder(f.Folder);
    std::string rel = base + (i == 0 ? "" : NormalFolder(f.Folder)) + f.FileName;
    // Only the first file gets the "c", and the installer enciphers a first file ending in
    // ".QXSC".
    if (i == 0 && UpperExt(f.FileName) == ".QXS") rel += "c";
    // Paths are compared after normalising, so "a/./b.txt" and "a/b.txt" count as the same file.
    if (!seen.insert(rel).second) throw EQXScriptPackError("it names the file " + Quoted(rel) + " twice");
    out.push_back(std::move(rel));
  }
  return out;
}

// Writing -----------------------------------------------------------------------

std::string MakePackage(const TPackageSource& source) {
  TScrPackInfo info;
  info.NameCZE = source.NameCZE;
  info.NameENG = source.NameENG;
  info.ID = source.ID;
  info.QXIDs = source.QXIDs;
  // Counts are checked against the one-byte limit that the block format allows.
  if (info.QXIDs.empty() || info.QXIDs.size() > kMaxEntries)
    throw EQXScriptPackError("a package names 1 to 255 instruments");
  if (source.Files.empty() || source.Files.size() > kMaxEntries)
    throw EQXScriptPackError("a package holds 1 to 255 files");
  for (const std::string& q : info.QXIDs)
    if (q.size() < kMinQxidLength) throw EQXScriptPackError("the QXID " + Quoted(q) + " is shorter than 6 characters");
  // The first file's folder defaults to the ID.
  const std::string folder = NormalFolder(source.Folder.empty() ? source.ID : source.Folder);
  std::string data;
  uint64_t total = 0;
  for (size_t i = 0; i < source.Files.size(); ++i) {
    const auto& f = source.Files[i];
    // The same per-file and total limits bound the installer's inflating, so a package made here
    // never hits them when installed.
    if (f.Bytes.size() > kMaxPackageFileBytes || (total += f.Bytes.size()) > kMaxPackageTotalBytes)
      throw EQXScriptPackError("the files are larger than an installation takes");
    // compressBound gives the largest possible output, and the chunk is cut down to the real size
    // afterwards.
    uLongf n = compressBound(static_cast<uLong>(f.Bytes.size()));
    std::string chunk(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(chunk.data()), &n, reinterpret_cast<const Bytef*>(f.Bytes.data()),
                  static_cast<uLong>(f.Bytes.size()), Z_BEST_COMPRESSION) != Z_OK)
      throw EQXScriptPackError("zlib cannot compress " + Quoted(f.FileName));
    chunk.resize(n);
    data += chunk;
    info.Files.push_back({f.FileName, i == 0 ? folder : NormalFolder(f.Folder), static_cast<uint32_t>(n)});
  }
  if (data.size() > kMaxPackageDataBytes) throw EQXScriptPackError("the data block is too large");
  // Makes a package fail here on anything that would make ReadPackageInfo or PackageFilePaths
  // refuse it. The paths themselves are not needed.
  PackageFilePaths(info);  // the reader's checks of the names

  std::string block;
  auto putString = [&block](const std::string& s, const char* what) {
    if (s.size() > kMaxStringBytes) throw EQXScriptPackError(std::string(what) + " is longer than 65535 bytes");
    PutLe(block, s.size(), 2);
    block += s;
  };
  putString(info.NameCZE, "the Czech name");
  putString(info.NameENG, "the English name");
  PutLe(block, info.QXIDs.size(), 1);
  for (const std::string& q : info.QXIDs) putString(q, "a QXID");
  putString(info.ID, "the ID");
  PutLe(block, info.Files.size(), 1);
  for (const TScrFile& f : info.Files) {
    putString(f.Folder, "a folder");
    // Fills the per-file entry that the reader skips.
    putString("", "");
    putString(f.FileName, "a file name");
    PutLe(block, f.Size, 4);
  }
  std::string out = "QXSP";
  PutLe(out, 1, 4);  // the writer's format version; not read
  PutLe(out, 0, 4);
  // The header stores the block's plain length while the enciphered block follows, so the reader
  // depends on the cipher keeping the length.
  PutLe(out, block.size(), 4);
  // A Time of 0 in the source means the current day count.
  const double time = source.Time != 0 ? source.Time : core::NowDays();
  char t[8];
  std::memcpy(t, &time, 8);
  out.append(t, 8);
  out += PackageCipher().Encipher(block);
  out += PackageCipher().Encipher(data);
  return out;
}

// Targets -----------------------------------------------------------------------

TInstallTarget UserTarget() {
  TInstallTarget t;
  // The user target installs below the data folder, and the system target below the program
  // folder. Both use the same description database.
  t.root = core::App().DataFolder + kUserScriptFolder;
  t.listFile = core::App().DataFolder + kPackageListFileName;
  t.db = &config::Qxdb();
  t.language = core::App().LanguageCode();
  return t;
}

TInstallTarget SystemTarget() {
  TInstallTarget t;
  t.root = core::App().AppFolder;
  t.listFile = core::App().AppFolder + kPackageListFileName;
  t.db = &config::Qxdb();
  t.language = core::App().LanguageCode();
  return t;
}

std::string SystemTargetRefusal() {
  const std::string& folder = core::App().AppFolder;
  // An empty result means the program folder may be used. access checks write permission for the
  // current user.
  if (folder.empty()) return "the program folder is not known";
  if (::access(folder.c_str(), W_OK) != 0)
    return "the program folder " + Quoted(folder) + " cannot be written by this user (" + Errno(errno) + ")";
  return "";
}

std::string ScriptReferencePath(const std::string& file) {
  // An absolute path is returned as it is. A relative one is looked for in the user script folder
  // first, and otherwise placed under the program folder.
  if (!file.empty() && file[0] == '/') return file;
  const std::string user = core::App().DataFolder + kUserScriptFolder + file;
  std::error_code ec;
  if (fs::exists(user, ec)) return user;
  return core::App().AppFolder + file;
}

// Installing ----------------------------------------------------------------------

bool InstallScriptPackage(const std::string& fileName, const TInstallTarget& target, core::IAsker& asker) {
  PackLog("Installing script package " + Quoted(fileName));
  std::ifstream in(fileName, std::ios::binary);
  // The failure is raised before anything is parsed or asked.
  if (!in) throw core::EQXError(PackageFailure(fileName, "The file cannot be opened: " + Errno(errno)));
  TScrPackInfo info;
  std::vector<std::string> paths;
  std::string data;
  try {
    info = ReadPackageInfo(in);
    PackLog("Script package info: ID=" + info.ID + "; Time=" + core::FormatDayCount(info.Time));
    paths = PackageFilePaths(info);
  } catch (const EQXScriptPackError& e) {
    // Format errors from the info block and the names are turned into the titled message.
    throw core::EQXError(PackageFailure(fileName, e.what()));
  }

  std::string question =
      Format(text::Question, "Do you want to install the script package \"%s\" for these instruments?",
             target.language == "CZE" ? info.NameCZE : info.NameENG);
  for (const std::string& q : info.QXIDs) question += "\r\n" + q;
  question += "\r\n\r\n" + Txt(text::QuestionEnd, "The scripts will be added to the device description database.");
  // Anything but Yes cancels, and the data block is never read.
  if (asker.AskQuestion(question, core::TButtons::YesNo) != core::TAnswer::Yes) {
    PackLog("Script installation cancelled by user");
    return false;
  }

  try {
    data = ReadPackageData(in, info);
  } catch (const EQXScriptPackError& e) {
    throw core::EQXError(PackageFailure(fileName, e.what()));
  }
  in.close();
  // The database is checked before anything is written to disk.
  if (!target.db || !target.db->HasRoot() || target.db->ReadOnly)
    throw core::EQXError("The description database cannot be loaded or written; nothing was installed");
  // Reading the list here means a damaged list stops the install before staging.
  std::vector<TInstalledPackage> list = InstalledPackages(target);
  std::error_code ec;
  // Remembered so that a failed database save can restore the list or remove it.
  const bool listExisted = fs::exists(target.listFile, ec);

  // Every file is inflated and written before any is moved in.
  TStaging staging(target.root);
  const std::vector<std::string_view> chunks = Chunks(data, info);
  uint64_t total = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& rel = paths[i];
    const size_t slash = rel.find_last_of('/');
    const std::string folder = target.root + (slash == std::string::npos ? "" : rel.substr(0, slash + 1));
    PackLog("Unpacking file " + Quoted(info.Files[i].FileName) + " to folder " + Quoted(folder));
    std::string bytes;
    try {
      // Each file may unpack to no more than the smaller of the per-file limit and what remains of
      // the total. For example, with a total limit of 10 MiB and 9 MiB already unpacked, the next
      // file gets at most 1 MiB.
      bytes = UnpackChunk(chunks[i], std::min(kMaxPackageFileBytes, kMaxPackageTotalBytes - total),
                          info.Files[i].FileName);
    } catch (const EQXScriptPackError& e) {
      throw core::EQXError(PackageFailure(fileName, std::string(e.what()) + "; nothing was installed"));
    }
    total += bytes.size();
    // The main script, the first file renamed to ".qxsc" by PackageFilePaths, is stored
    // enciphered. The size test requires a name before the extension.
    if (i == 0 && rel.size() > 5 && UpperExt(rel) == ".QXSC") bytes = core::FuncDefsCipher().Encipher(bytes);
    staging.Write(rel, bytes, folder);
  }
  // Everything is on disk before anything replaces an installed file.
  staging.Flush();

  // Declared after staging, so it is destroyed first: an uncommitted rollback still finds the kept
  // files before the staging folder is removed.
  TMoveIn move(target.root, staging);
  move.Check(paths);
  move.Run(paths);

  // A copy taken before the new entry goes in, for restoring the list if the database save fails.
  const std::vector<TInstalledPackage> previous = list;
  TInstalledPackage entry{info.ID, info.NameCZE, info.NameENG, info.Time, info.QXIDs, paths};
  std::vector<std::string> dropped;  // files of an earlier installation the new one lacks
  // Reinstalling an ID replaces its entry. Files only the old installation had are removed only
  // after commit.
  auto same = std::find_if(list.begin(), list.end(), [&](const TInstalledPackage& p) { return p.ID == info.ID; });
  if (same != list.end()) {
    for (const std::string& f : same->Files)
      if (std::find(paths.begin(), paths.end(), f) == paths.end()) dropped.push_back(f);
    *same = entry;
  } else {
    list.push_back(entry);
  }
  WriteList(target, list);  // a failure rolls the files back

  std::vector<std::string> failed;
  std::string saveError;
  // The reference points at the first path, the main script.
  target.db->AddScriptReference(info.QXIDs, info.ID, info.NameCZE, info.NameENG, paths[0], &failed, &saveError);
  if (!saveError.empty()) {
    std::string why;
    // The list is put back as it was, or removed if there was none. The throw below then leaves
    // move uncommitted, so the files roll back too.
    if (listExisted) platform::WriteFileAtomic(target.listFile, ListText(previous), &why);
    else ::unlink(target.listFile.c_str());
    throw core::EQXError("The description database cannot be saved: " + saveError + "; nothing was installed");
  }
  // From here the new files stay, and the kept originals go with the staging folder.
  move.Commit();
  for (const std::string& f : dropped) RemoveInstalledFile(target.root, f);
  PackLog("Script installation completed successfully");
  return true;
}

std::vector<TInstalledPackage> InstalledPackages(const TInstallTarget& target) {
  std::vector<TInstalledPackage> out;
  std::error_code ec;
  // A missing list means no packages are installed. An unreadable or malformed list raises.
  if (!fs::exists(target.listFile, ec)) return out;
  std::string why;
  const auto bytes = platform::ReadRegularFile(target.listFile, &why);
  pugi::xml_document doc;
  if (!bytes) throw core::EQXError("The list of installed script packages cannot be read: " + why);
  const pugi::xml_parse_result r = doc.load_buffer(bytes->data(), bytes->size());
  if (!r)
    throw core::EQXError("The list of installed script packages " + Quoted(target.listFile) +
                         " cannot be read: " + r.description());
  for (pugi::xml_node n = doc.document_element().child("Package"); n; n = n.next_sibling("Package")) {
    TInstalledPackage p;
    p.ID = n.attribute("ID").value();
    p.NameCZE = n.attribute("NameCZE").value();
    p.NameENG = n.attribute("NameENG").value();
    // A time that does not parse is read as 0.
    p.Time = core::ParseDayCount(n.attribute("Time").value()).value_or(0);
    for (pugi::xml_node q = n.child("QXID"); q; q = q.next_sibling("QXID")) p.QXIDs.push_back(q.text().get());
    for (pugi::xml_node f = n.child("File"); f; f = f.next_sibling("File")) p.Files.push_back(f.text().get());
    out.push_back(std::move(p));
  }
  return out;
}

void RemoveScriptPackage(const std::string& id, const TInstallTarget& target) {
  std::vector<TInstalledPackage> list = InstalledPackages(target);
  auto it = std::find_if(list.begin(), list.end(), [&](const TInstalledPackage& p) { return p.ID == id; });
  if (it == list.end()) throw core::EQXError("The script package " + Quoted(id) + " is not installed");
  PackLog("Removing script package " + Quoted(id));
  std::string why;
  // The database reference is removed first, so when that fails no file or list entry has been
  // touched.
  if (!target.db || !target.db->RemoveScriptReference(it->QXIDs, id, &why))
    throw core::EQXError("The description database cannot be saved: " + why + "; nothing was removed");
  // Files are removed before the list is rewritten, each only when its path passes the name
  // checks.
  for (const std::string& f : it->Files) RemoveInstalledFile(target.root, f);
  list.erase(it);
  WriteList(target, list);
  PackLog("Script package removed");
}

}  // namespace tarvio::script
