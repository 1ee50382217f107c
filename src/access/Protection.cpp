/*
 * Decides which program functions need a password, from the access record in the machine
 * configuration folder. LoadAccessInfo clears all state, then checks that only root could have
 * written the path, reads and decodes the record; an untrusted or unreadable record fails closed
 * with a lock reason, and a damaged one leaves protection off with an error. CheckAccess looks a
 * right up in the sorted rights, uses locked_ as one lock flag per entry, and runs the password
 * dialog through prompt_ when needed. SetPassword and SetRights change the record and save it, and
 * Protection builds the one shared instance on first use from the file AccessFileName picks.
 */
#include "access/Protection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/TrustedPath.h"

namespace tarvio::access {

namespace {

const char* const kDamagedRecord =
    "The security information is not available. There was probably made an unauthorized manipulation of the "
    "security information record. All previously protected functions are currently accessible without a password.";

void LogAccess(const std::string& message, uint32_t kinds = 0) { core::App().Log(message, kinds); }

// Keeps the trailing slash: "/etc/tarvio/access" gives "/etc/tarvio/"; a name without a slash
// gives "" because npos + 1 wraps to 0.
std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/') + 1); }

// Why a user other than root may not use a folder that only root can
// write: it holds no record, or a damaged one (either would switch the
// protection off). Empty when the record reads, or cannot be read at all
// (that locks the program, which serves no attacker).
std::string UnusableForUsers(const std::string& file, const platform::TPathTrust& trust) {
  if (trust.error != 0) return {};
  if (!trust.exists) return FolderOf(file) + " holds no access record, and only root may use a folder without one";
  auto text = platform::ReadRegularFile(file);
  if (!text) return {};
  auto record = DecodeAccessText(*text);
  // Both the Base64 and cipher layer and the record's own checks must pass for the record to count
  // as usable.
  if (record && ParseAccessRecord(*record)) return {};
  return file + " is damaged, and only root may use a damaged record";
}

}  // namespace

const std::vector<TRightInfo>& Rights() {
  // Built once on first call; the position in this list is also the offset of each right's name
  // text.
  static const std::vector<TRightInfo> rights = {
      {right::Program, "program"},   {right::AccessSetup, "access"}, {right::Settings, "settings"},
      {right::Sessions, "sessions"}, {right::Setup, "setup"},        {right::Firmware, "firmware"},
      {right::Measurement, "measurement"}, {right::Scripts, "scripts"},
  };
  return rights;
}

std::string RightName(int64_t right) {
  const auto& rights = Rights();
  for (size_t i = 0; i < rights.size(); ++i)
    if (rights[i].id == right) return core::App().Text(core::text::access::RightNames + static_cast<uint32_t>(i));
  return {};
}

std::optional<uint32_t> RightOfWord(const std::string& word) {
  for (const auto& r : Rights())
    if (word == r.word) return r.id;
  // A number as the identifiers are written: 0x300 or 768.
  if (word.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes "0x300" as hex, a leading 0 as octal and anything else as decimal, so "0x300" and
  // "768" both give 768.
  const unsigned long value = std::strtoul(word.c_str(), &end, 0);
  // Refuses trailing characters, out-of-range values, and a leading minus that strtoul would
  // otherwise wrap into a large number.
  if (*end != '\0' || errno != 0 || word[0] == '-') return std::nullopt;
  for (const auto& r : Rights())
    if (r.id == value) return r.id;
  return std::nullopt;
}

TProgramProtection::TProgramProtection(std::string fileName, std::string notice)
    : fileName_(std::move(fileName)), notice_(std::move(notice)) {}

// One flag per rights entry, at the same index, so repeated rights each get their own flag; all
// start locked.
void TProgramProtection::LockAll() { locked_.assign(info_.rights.size(), true); }

bool TProgramProtection::FailClosed(const std::string& reason) {
  lockReason_ = "The program's access record " + fileName_ + " cannot be read (" + reason +
                "): every protected function stays locked. Only root can mend it: the record and every folder "
                "above it must be root's and writable by nobody else, the record's folder readable by all (0755) "
                "and the record too (0644); `tarvio access set` run as root writes them so.";
  LogAccess("Error loading access info", core::LogKind::Error);
  LogAccess(lockReason_, core::LogKind::Error);
  core::UI().ShowError(lockReason_);
  return false;
}

bool TProgramProtection::LoadAccessInfo() {
  // Everything is reset first, so a failed load keeps no rights or locks from an earlier load.
  damaged_ = false;
  lockReason_.clear();
  info_ = {};
  locked_.clear();
  active_ = false;
  if (!notice_.empty()) {  // said once a run
    LogAccess(notice_, core::LogKind::Warning);
    core::UI().ShowWarning(notice_);
    notice_.clear();
  }
  // Where others than root could have written (or removed) the record,
  // neither its word nor its absence can be believed.
  const auto trust = platform::CheckTrustedPath(fileName_);
  if (trust.error != 0 || !trust.trusted) return FailClosed(trust.why);
  // A missing record in a trusted place means nothing is protected.
  if (!trust.exists) {
    LogAccess("Access info empty");
    return true;
  }
  std::string error;
  auto text = platform::ReadRegularFile(fileName_, &error);
  if (!text) return FailClosed(error);
  // A file holding only whitespace counts as no record.
  if (core::Trimmed(*text).empty()) {
    LogAccess("Access info empty");
    return true;
  }
  std::optional<TAccessInfo> info;
  if (auto record = DecodeAccessText(*text)) info = ParseAccessRecord(*record, &error);
  else error = fileName_ + ": the text is not Base64";
  // A damaged record also returns false but sets no lock reason; active_ stays false, so protected
  // functions stay open, as the message says.
  if (!info) {
    damaged_ = true;
    LogAccess("Error loading access info", core::LogKind::Error);
    LogAccess(fileName_ + ": " + error, core::LogKind::Error);
    core::UI().ShowError(kDamagedRecord);
    return false;
  }
  info_ = std::move(*info);
  LockAll();
  // A password with no protected rights protects nothing.
  active_ = !info_.rights.empty();
  LogAccess("Access info loaded");
  return true;
}

bool TProgramProtection::SaveAccessInfo(std::string* error) {
  const std::string folder = FolderOf(fileName_);
  // Explicit modes: a folder made under umask 077 would lock every other
  // user out of a record they must read.
  if (!folder.empty() && (!platform::CreateFolders(folder, 0755, true) || ::chmod(folder.c_str(), 0755) != 0)) {
    if (error) *error = folder + ": " + std::strerror(errno);
    return false;
  }
  // The newline is for readers of the file; DecodeAccessText trims it away.
  const std::string text = EncodeAccessText(BuildAccessRecord(info_)) + "\n";
  if (!platform::WriteFileAtomic(fileName_, text, error, 0644)) return false;
  damaged_ = false;
  lockReason_.clear();
  LogAccess("Access info saved");
  return true;
}

bool TProgramProtection::CanStoreAccessInfo(std::string* error) const {
  const std::string folder = FolderOf(fileName_);
  if (!folder.empty() && !platform::CreateFolders(folder, 0755, true)) {
    if (error) *error = folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string test = fileName_ + ".test";
  // Probes by writing an empty enciphered record to a side file the same way SaveAccessInfo
  // writes, then removing it; the record itself is untouched.
  if (!platform::WriteFileAtomic(test, EncodeAccessText("") + "\n", error, 0644)) return false;
  if (::unlink(test.c_str()) != 0) {
    if (error) *error = test + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TProgramProtection::IsProtected(uint32_t right) const {
  // The binary search relies on rights being sorted, which loading and SetRights both ensure.
  return HasPassword() && std::binary_search(info_.rights.begin(), info_.rights.end(), right);
}

TProgramProtection::TDialogResult TProgramProtection::RunPasswordDialog(int64_t right) {
  using namespace core::text::access;
  auto& app = core::App();
  // attempt starts at 0 and is raised before each question, so the first one is attempt 1.
  TPasswordRequest request{right, "", "", false, 0};
  if (right == right::Any) {
    request.title = app.Text(PasswordTitleUnblock);
  } else if (right == right::Program) {
    request.title = app.Text(PasswordTitleProgram);
  } else {
    request.title = app.Text(PasswordTitleFunction);
    request.objectLine = "(" + app.Text(PasswordObject) + " " + RightName(right) + ")";
    request.offersUnblockAll = true;
  }
  if (!prompt_) return TDialogResult::Cancel;
  for (;;) {
    ++request.attempt;
    const auto answer = prompt_->Ask(request);
    if (!answer) return TDialogResult::Cancel;
    if (PasswordDigest(answer->password) == info_.passwordHash) {
      // A correct password for the whole program, or for unblocking, always unblocks every right.
      const bool all = answer->unblockAll || right == right::Program || right == right::Any;
      return all ? TDialogResult::UnblockAll : TDialogResult::ThisRight;
    }
    core::UI().ShowError(app.Text(PasswordWrong));
    // Three wrong passwords a run: the third closes the dialog.
    if (mismatches_ >= 2) return TDialogResult::Cancel;
    ++mismatches_;
  }
}

bool TProgramProtection::CheckAccess(int64_t right, bool ask) {
  if (Locked()) return false;  // nothing known, nothing can be unlocked
  if (!active_ || !HasPassword()) return true;
  bool allowed = false;
  size_t position = 0;
  if (right != right::Any) {
    // The right is widened to 64 bits for the search; a negative right becomes a huge value that
    // matches nothing and is allowed by the check below.
    const auto at = std::lower_bound(info_.rights.begin(), info_.rights.end(), static_cast<uint64_t>(right),
                                     [](uint32_t a, uint64_t b) { return a < b; });
    // A right that is not in the record is allowed without a dialog. right::Any skips the lookup
    // and leaves allowed false, so it always asks.
    if (right < 0 || at == info_.rights.end() || *at != right) allowed = true;
    else {
      position = static_cast<size_t>(at - info_.rights.begin());
      allowed = !locked_[position];
    }
  }
  if (allowed || !ask) return allowed;
  switch (RunPasswordDialog(right)) {
    case TDialogResult::Cancel:
      return false;
    case TDialogResult::UnblockAll:
      // Turns protection off for the rest of the run; the per-right flags are left as they are.
      active_ = false;
      return true;
    case TDialogResult::ThisRight:
      // Every position of that right (a record may repeat one).
      for (size_t i = position; i < info_.rights.size() && info_.rights[i] == right; ++i) locked_[i] = false;
      return true;
  }
  return false;
}

bool TProgramProtection::SetPassword(const std::string& password, const std::vector<uint32_t>& rights,
                                     std::string* error) {
  // An empty password clears the digest and every right, and saves that empty record.
  if (password.empty()) {
    info_ = {};
    locked_.clear();
    active_ = false;
    return SaveAccessInfo(error);
  }
  // Setting a password always replaces the rights list as well.
  info_.passwordHash = PasswordDigest(password);
  return SetRights(rights, error);
}

bool TProgramProtection::SetRights(std::vector<uint32_t> rights, std::string* error) {
  info_.rights = std::move(rights);
  std::sort(info_.rights.begin(), info_.rights.end());
  LockAll();
  if (!info_.rights.empty()) active_ = true;
  return SaveAccessInfo(error);
}

std::string AccessFileName(std::string* warning) {
  const std::string standard = std::string(platform::kMachineConfigFolder) + "access";
  const std::string asked = platform::MachineConfigFolder() + "access";
  // When the configured folder is the standard one there is nothing to check.
  if (asked == standard) return standard;
  const auto trust = platform::CheckTrustedPath(asked);
  std::string why;
  // A path others than root could write is always rejected; a path that cannot be checked at all
  // is kept, and LoadAccessInfo then fails closed on it.
  if (!trust.trusted && trust.error == 0) why = trust.why;
  else if (::getuid() != 0 || ::geteuid() != 0) why = UnusableForUsers(asked, trust);
  if (why.empty()) return asked;
  if (warning) *warning = "TARVIO_MACHINE_DIR is ignored (" + why + "): the access record of " + standard + " is used";
  return standard;
}

TProgramProtection& Protection() {
  // A function-local static, built once on the first call; the warning becomes the notice that the
  // first load shows.
  static TProgramProtection protection = [] {
    std::string warning;
    std::string file = AccessFileName(&warning);
    return TProgramProtection(std::move(file), std::move(warning));
  }();
  return protection;
}

}  // namespace tarvio::access
