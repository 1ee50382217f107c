// Script packages (".qxspk"): ready-made scripts for particular instruments.
// One file holds a description (display names, an identifier, the
// instrument identifications it applies to) and the packed files; installing
// it unpacks the files and adds a script reference for every instrument it
// names to the description database.
//
// File layout (little-endian): "QXSP", 8 bytes nobody reads, the info
// block's length (int32), the time it was made (days since 1899-12-30,
// IEEE double), the info block and the data block, each enciphered with the
// package cipher. The info block: NameCZE, NameENG, the QXID count (byte,
// not 0) and the QXIDs (6 characters or more), ID, the file count (byte, not
// 0) and per file its Folder, an unused string, FileName and the Size of its
// zlib chunk (uint32); a string is a 16-bit length and its bytes. The data
// block is the files' chunks in the entries' order.
//
// Installing is all or nothing: the files are inflated into a temporary
// folder beside the target and moved in only when every one was written; a
// file that is replaced is kept until the end and put back when a later step
// fails. Names that would leave the package's folder, links in the target
// and files inflating beyond the limits below refuse the package before
// anything is moved in. The description database is changed only after the
// files are in place, and saved atomically.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/Errors.h"

namespace tarvio::core {
class IAsker;
}
namespace tarvio::config {
class TQxdb;
}

namespace tarvio::script {

inline constexpr const char* kPackageExtension = ".qxspk";
// What one packed file and all of a package's files may inflate to, and
// how large a package's data block may be.
inline constexpr uint64_t kMaxPackageFileBytes = uint64_t(64) << 20;
inline constexpr uint64_t kMaxPackageTotalBytes = uint64_t(256) << 20;
inline constexpr uint64_t kMaxPackageDataBytes = uint64_t(256) << 20;
// The folder of user installations under the data folder, and the list of
// installed packages beside it.
inline constexpr const char* kUserScriptFolder = "scripts/";
inline constexpr const char* kPackageListFileName = "ScriptPackages.xml";

// A format error. what() begins with "Error in QX script package" and says
// what is wrong.
class EQXScriptPackError : public core::EQXError {
 public:
  explicit EQXScriptPackError(const std::string& reason);
};

struct TScrFile {
  std::string FileName;  // relative to its folder
  std::string Folder;    // first file: the package's folder; others: relative to the first's
  uint32_t Size = 0;     // of the compressed chunk
};

struct TScrPackInfo {
  double Time = 0;  // days since 1899-12-30, local time
  std::string NameCZE;
  std::string NameENG;
  std::string ID;
  std::vector<std::string> QXIDs;
  std::vector<TScrFile> Files;
  int64_t TotalSize = 0;
};

// Reads the header and the info block; leaves the stream at the data block.
// Raises EQXScriptPackError.
TScrPackInfo ReadPackageInfo(std::istream& in);
// Reads and deciphers the data block (TotalSize bytes, at most
// kMaxPackageDataBytes). Raises EQXScriptPackError.
std::string ReadPackageData(std::istream& in, const TScrPackInfo& info);
// Inflates one zlib chunk; more than limit bytes, or a damaged stream,
// raises EQXScriptPackError naming the file.
std::string UnpackChunk(std::string_view chunk, uint64_t limit, const std::string& fileName);

// Why a name cannot be used ("" when it can): a folder (relative, '/'
// between parts, no "..", no backslash, drive letter or control character)
// or a single file name.
std::string UnsafeFolderReason(std::string_view folder);
std::string UnsafeFileNameReason(std::string_view name);
// Whether the ID can name a script reference (an XML element name of
// letters, digits, '_', '-' and '.', not starting with a digit, '-' or '.').
bool IsValidPackageId(std::string_view id);

// Where each file of a package goes, relative to the installation folder:
// the package's folder, the file's own folder, its name (a first ".qxs"
// file as ".qxsc"). Raises EQXScriptPackError for a name that leaves the
// package's folder, an invalid ID or a file named twice.
std::vector<std::string> PackageFilePaths(const TScrPackInfo& info);

// What the writer packs.
struct TPackageSource {
  std::string NameCZE;
  std::string NameENG;
  std::string ID;
  std::vector<std::string> QXIDs;
  std::string Folder;  // the package's folder ("ID/" when empty)
  struct TFile {
    std::string FileName;
    std::string Folder;  // relative to the package's folder (the first file: always "")
    std::string Bytes;
  };
  std::vector<TFile> Files;
  double Time = 0;  // 0: now
};
// The package file's bytes. Raises EQXScriptPackError when the package could
// not be read back (counts, short QXIDs, names, sizes beyond the limits).
std::string MakePackage(const TPackageSource& source);

// Where packages are installed: the folder the packages' folders go into,
// the list of installed packages and the description database that gets
// the script references (the caller holds config::QxdbMutex() around the
// calls that use it).
struct TInstallTarget {
  std::string root;      // trailing '/'
  std::string listFile;  // the installed packages
  config::TQxdb* db = nullptr;
  std::string language = "ENG";  // "CZE" shows the Czech names
};
// The user's installation: the data folder's "scripts/", the working
// description database.
TInstallTarget UserTarget();
// The program folder, for a run with the rights to write it; "" when it may
// be used, else why not.
TInstallTarget SystemTarget();
std::string SystemTargetRefusal();

// The path of a script reference's "File": in the user's installation when
// it is there, else in the program folder.
std::string ScriptReferencePath(const std::string& file);

// Installs a package: true when installed, false when the user declined.
// Every failure raises core::EQXError with the reason; nothing is then
// installed and the database is unchanged.
bool InstallScriptPackage(const std::string& fileName, const TInstallTarget& target, core::IAsker& asker);

// An installed package as the list keeps it.
struct TInstalledPackage {
  std::string ID;
  std::string NameCZE;
  std::string NameENG;
  double Time = 0;
  std::vector<std::string> QXIDs;
  std::vector<std::string> Files;  // relative to the target's root; the first is the script
};
// Raises core::EQXError when the list exists and cannot be read.
std::vector<TInstalledPackage> InstalledPackages(const TInstallTarget& target);
// Removes the package's script references, its files and folders left empty
// and its entry. Raises core::EQXError when it is not installed or the
// database cannot be saved (then nothing was removed).
void RemoveScriptPackage(const std::string& id, const TInstallTarget& target);

}  // namespace tarvio::script
