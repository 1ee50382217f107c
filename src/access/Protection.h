// The program's own protection: one password guards chosen functions (or
// the whole program). What is protected is kept per machine in a file only
// root may write, and is believed only there (every folder of its path and
// the file root's and writable by nobody else); a protected function asks
// for the password before it runs, and once answered it stays unlocked for
// the rest of the run.
//
// An operator lock, not a defence: whoever is root (or can read the
// program's cipher) can remove or rewrite the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/AccessRecord.h"

namespace tarvio::access {

// The protectable functions.
namespace right {
constexpr uint32_t Program = 0;        // starting the program
constexpr uint32_t AccessSetup = 1;    // changing the protection (always protected with a password)
constexpr uint32_t Settings = 0x100;
constexpr uint32_t Sessions = 0x201;
constexpr uint32_t Setup = 0x300;      // an instrument's setup (its menu opened for writing)
constexpr uint32_t Firmware = 0x400;
constexpr uint32_t Measurement = 0x500;
constexpr uint32_t Scripts = 0x600;
// CheckAccess's question for every function at once (the unblock command).
constexpr int64_t Any = -1;
}  // namespace right

struct TRightInfo {
  uint32_t id;
  const char* word;  // the command line's name of the function
};
// The protectable functions in the order of their name texts.
const std::vector<TRightInfo>& Rights();
// The function's name text; "" for identifiers that are not in the table.
std::string RightName(int64_t right);
// The identifier of a command-line word (or a number); empty when unknown.
std::optional<uint32_t> RightOfWord(const std::string& word);

// What the password dialog asks.
struct TPasswordRequest {
  int64_t right;
  std::string title;
  std::string objectLine;  // "(function: NAME)", empty for the whole program
  bool offersUnblockAll;
  int attempt;             // 1 for the first question of this dialog
};
struct TPasswordAnswer {
  std::string password;
  bool unblockAll = false;
};
// The front end's side of the password dialog: one question per call;
// an empty optional is cancel.
class IPasswordPrompt {
 public:
  virtual ~IPasswordPrompt() = default;
  virtual std::optional<TPasswordAnswer> Ask(const TPasswordRequest& request) = 0;
};

class TProgramProtection {
 public:
  // fileName: the record's file (AccessFileName() for the program's own);
  // notice: a warning said when the record is loaded (an ignored override).
  explicit TProgramProtection(std::string fileName, std::string notice = {});

  // Reads the record. Nothing stored: no protection, true. A damaged
  // record switches the protection off for the run, says so and gives
  // false; nothing is written back until the protection is set again. A
  // record that cannot be read, or lies where others than root could have
  // changed it, locks every function for the run (Locked()), says who can
  // mend it and gives false.
  bool LoadAccessInfo();
  // Writes the record (atomically; the folder 0755 and the file 0644
  // whatever the umask, so every user can read it and only root write it);
  // false with the reason in error.
  bool SaveAccessInfo(std::string* error = nullptr);
  // Whether the record's folder takes a new file (a test file is written
  // beside the record and removed again).
  bool CanStoreAccessInfo(std::string* error = nullptr) const;

  // True when the caller may go on: the protection is not in force, the
  // function is not protected or already unlocked in this run, or (with
  // ask) the password was given. right::Any asks to unlock everything.
  bool CheckAccess(int64_t right, bool ask);
  // A non-empty password sets the digest and then the rights; an empty one
  // removes the protection entirely. Both save; false when saving failed.
  bool SetPassword(const std::string& password, const std::vector<uint32_t>& rights, std::string* error = nullptr);
  bool SetRights(std::vector<uint32_t> rights, std::string* error = nullptr);

  bool IsProtected(uint32_t right) const;
  bool HasPassword() const { return !info_.passwordHash.empty(); }
  bool Active() const { return active_; }
  bool Damaged() const { return damaged_; }
  // The record could not be read or trusted: nothing can be unlocked this run.
  bool Locked() const { return !lockReason_.empty(); }
  const std::string& LockReason() const { return lockReason_; }
  const std::vector<uint32_t>& ProtectedRights() const { return info_.rights; }
  const std::string& FileName() const { return fileName_; }

  // The front end's password dialog; without one, every question is cancelled.
  void SetPrompt(IPasswordPrompt* prompt) { prompt_ = prompt; }
  bool HasPrompt() const { return prompt_ != nullptr; }
  IPasswordPrompt* Prompt() const { return prompt_; }

 private:
  enum class TDialogResult { Cancel, UnblockAll, ThisRight };
  TDialogResult RunPasswordDialog(int64_t right);
  void LockAll();
  bool FailClosed(const std::string& reason);

  std::string fileName_;
  std::string notice_;
  TAccessInfo info_;
  std::vector<bool> locked_;  // per position of info_.rights: still locked in this run
  bool active_ = false;
  bool damaged_ = false;
  std::string lockReason_;    // why every function is locked; empty when the record was read
  int mismatches_ = 0;        // wrong passwords typed in this run
  IPasswordPrompt* prompt_ = nullptr;
};

// The record's file: MachineConfigFolder() + "access" when that override
// lies where only root can write and, for users other than root, does not
// lack the record or hold a damaged one (else any root folder without one
// would switch the protection off); otherwise the standard folder's, and
// warning says why the override was ignored.
std::string AccessFileName(std::string* warning = nullptr);

// The program's protection, created on first use with AccessFileName().
// Used on the user-interface thread only.
TProgramProtection& Protection();

}  // namespace tarvio::access
