// tarvio access: show, set and remove the program's password protection.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "access/Protection.h"
#include "app/Commands.h"
#include "app/HiddenInput.h"
#include "app/Protection.h"
#include "core/AppInfo.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"

namespace tarvio::app {

namespace {

// Formats an identifier as upper-case hexadecimal with a "0x" prefix, e.g. 0x201 for
// right::Sessions; only the listing lines below use it.
std::string Hex(uint32_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << v;
  return out.str();
}

// Builds one listing line per stored identifier. An identifier found in Rights() shows its
// command-line word, number and name text; any other identifier kept in the record is still
// listed, by number alone, so nothing stored is hidden from the listing.
std::string RightLine(uint32_t right) {
  for (const auto& r : access::Rights())
    if (r.id == right) return "  " + std::string(r.word) + " (" + Hex(right) + "): " + access::RightName(right);
  return "  " + Hex(right) + " (not a function of this program)";
}

// The protection's record may be changed here; otherwise says why.
bool CanChangeOrPrint(access::TProgramProtection& p) {
  // CanStoreAccessInfo writes and removes a test file beside the record. On failure, the reason it
  // returns is printed in parentheses after the localized text.
  std::string error;
  if (p.CanStoreAccessInfo(&error)) return true;
  std::cerr << "tarvio: " << core::App().Text(core::text::access::SetupCannotStore) << " (" << error << ")\n";
  return false;
}

// The functions of --protect: "all" every function of the list, "program"
// the whole program, else the named ones; the access setup is always among
// them. Empty optional after saying what is wrong.
std::optional<std::vector<uint32_t>> RightsOf(const std::vector<std::string>& words) {
  // The words are the --protect option split at commas, and they are checked one at a time. The
  // first unknown word prints the accepted words and ends the whole check, so nothing is collected
  // from a partly valid list.
  std::vector<uint32_t> rights;
  for (const auto& word : words) {
    // "all" expands to every entry of Rights() except right::Program, so protecting "all" still
    // lets the program start without the password.
    if (word == "all") {
      for (const auto& r : access::Rights())
        if (r.id != access::right::Program) rights.push_back(r.id);
    } else if (auto right = access::RightOfWord(word)) {
      rights.push_back(*right);
    } else {
      std::cerr << "tarvio: --protect: \"" << word << "\" is no function; give all, program or some of:";
      for (const auto& r : access::Rights()) std::cerr << " " << r.word;
      std::cerr << "\n";
      return std::nullopt;
    }
  }
  // The whole program wins over any other word. For example, "settings,program" gives just {0},
  // and AccessSetup is not added in that case.
  const bool program = std::find(rights.begin(), rights.end(), access::right::Program) != rights.end();
  if (program) return std::vector<uint32_t>{access::right::Program};
  // In every other case AccessSetup is added, then sorting and unique drop repeats. For example,
  // "firmware,settings,firmware" gives {0x1, 0x100, 0x400}.
  rights.push_back(access::right::AccessSetup);
  std::sort(rights.begin(), rights.end());
  rights.erase(std::unique(rights.begin(), rights.end()), rights.end());
  return rights;
}

// Prints the record's path, then exactly one state, tested in order: damaged, then no password,
// then the protected list. After that come the ownership warning and whether this user may change
// the record.
int Show() {
  auto& p = access::Protection();
  std::cout << "Access record: " << p.FileName() << "\n";
  if (p.Damaged()) {
    std::cout << "The record is damaged: nothing is protected in this run until the protection is set again.\n";
  } else if (!p.HasPassword()) {
    std::cout << "No password is set: nothing is protected.\n";
  } else {
    std::cout << "A password is set. Protected:\n";
    for (const uint32_t right : p.ProtectedRights()) std::cout << RightLine(right) << "\n";
    if (p.ProtectedRights().empty()) std::cout << "  nothing\n";
  }
  // When stat fails, for instance because no record exists yet, no warning is printed. Otherwise a
  // record not owned by uid 0, or one writable by group or others (mode & 022), is reported with
  // its mode in octal.
  struct stat st{};
  if (::stat(p.FileName().c_str(), &st) == 0 && (st.st_uid != 0 || (st.st_mode & 022) != 0))
    std::cout << "Warning: the record is not a file only root may write (owner " << st.st_uid << ", mode "
              << std::oct << (st.st_mode & 0777) << std::dec << "): anyone who may write it can remove the protection.\n";
  // Asked of the folder (or the one it would be made in), so that showing
  // writes nothing.
  std::string folder = p.FileName().substr(0, p.FileName().rfind('/'));
  while (!folder.empty() && ::access(folder.c_str(), F_OK) != 0) folder = folder.substr(0, folder.rfind('/'));
  // The walk trims path components until an existing folder remains, and an empty result means "/"
  // is tested. access() checks the real user's IDs, so the answer is an estimate that writes
  // nothing.
  const bool mayChange = ::access(folder.empty() ? "/" : folder.c_str(), W_OK) == 0;
  std::cout << (mayChange ? "This user may change the protection.\n"
                          : "This user may not change the protection (only root may).\n");
  return kExitOk;
}

// The new password: twice at the terminal, or one line of standard input.
std::optional<std::string> NewPassword(bool fromStdin) {
  std::string first, second;
  // With --new-password-stdin, one line is read and not confirmed. An empty line gives an empty
  // password, which "set" then treats as removal after asking.
  if (fromStdin) {
    if (!ReadHiddenLine("", first)) {
      std::cerr << "tarvio: no new password on the standard input; nothing was changed\n";
      return std::nullopt;
    }
    return first;
  }
  // Without a terminal and without the flag, it refuses rather than take a password that cannot be
  // typed twice.
  if (!InputIsTerminal()) {
    std::cerr << "tarvio: the new password is typed at a terminal (twice) or given with --new-password-stdin; "
                 "nothing was changed\n";
    return std::nullopt;
  }
  if (!ReadHiddenLine(core::App().Text(core::text::access::SetupNewPassword) + " ", first) ||
      !ReadHiddenLine(core::App().Text(core::text::access::SetupNewPasswordAgain) + " ", second)) {
    std::cerr << "tarvio: nothing was changed\n";
    return std::nullopt;
  }
  // Both entries must match exactly; on a mismatch nothing is saved and the caller exits with
  // failure.
  if (first != second) {
    std::cerr << "tarvio: " << core::App().Text(core::text::access::SetupPasswordsDiffer) << " Nothing was changed.\n";
    return std::nullopt;
  }
  return first;
}

}  // namespace

// Adds "access show", "set" and "clear". Each callback only stores an action, which runs later,
// once the application context is up.
void RegisterAccessCommands(CLI::App& app, TAction& action) {
  auto* cmd = app.add_subcommand("access", "The program's password protection of chosen functions (kept per machine)");
  cmd->require_subcommand(1);
  // AccessFileName() runs while the parser is built, so the path is worked out whichever command
  // is later chosen.
  cmd->footer(
      "An operator lock, kept in a file only root may write (" + access::AccessFileName() +
      "); it is no defence against someone with root.");
  auto* show = cmd->add_subcommand("show", "Show what is protected");
  show->callback([&action] { action = [] { return Show(); }; });

  auto* set = cmd->add_subcommand("set", "Protect functions with a password (root only)");
  // These are static so the stored action, which outlives this function and captures nothing, can
  // read the parsed values.
  static std::vector<std::string> protect;
  static bool newFromStdin = false, keepPassword = false;
  set->add_option("--protect", protect,
                  "What to protect, comma-separated: all (every function below), program (the whole program), or "
                  "settings, sessions, setup, firmware, measurement, scripts; the access setup always is")
      ->delimiter(',')
      ->required();
  auto* newStdin = set->add_flag("--new-password-stdin", newFromStdin,
                                 "Read the new password from standard input (after the current one with --password-stdin)");
  set->add_flag("--keep-password", keepPassword, "Change only what is protected; the password stays")->excludes(newStdin);
  set->footer("The new password is asked twice at the terminal. An empty one removes the protection.");
  set->callback([&action] {
    action = [] {
      auto& p = access::Protection();
      // Order matters here. A bad word list is a usage error before anything else, then the folder
      // check runs, then the AccessSetup password is asked, so a typo never leads to a password
      // prompt.
      const auto rights = RightsOf(protect);
      if (!rights) return kExitUsage;
      if (!CanChangeOrPrint(p)) return kExitFailed;
      if (!RequireRight(access::right::AccessSetup, "\"tarvio access set\"")) return kExitFailed;
      if (keepPassword && !p.HasPassword()) {
        std::cerr << "tarvio: --keep-password: no password is set yet\n";
        return kExitUsage;
      }
      std::string error;
      bool saved = false;
      if (keepPassword) {
        saved = p.SetRights(*rights, &error);
      } else {
        const auto password = NewPassword(newFromStdin);
        if (!password) return kExitFailed;
        // An empty password needs a Yes answer to the question; any other answer leaves the record
        // untouched.
        if (password->empty() &&
            core::UI().AskQuestion(core::App().Text(core::text::access::SetupEmptyPassword), core::TButtons::YesNo) !=
                core::TAnswer::Yes) {
          std::cerr << "tarvio: nothing was changed\n";
          return kExitFailed;
        }
        // When the password is empty, SetPassword removes the protection entirely and ignores
        // rights.
        saved = p.SetPassword(*password, *rights, &error);
      }
      if (!saved) {
        std::cerr << "tarvio: cannot write " << p.FileName() << ": " << error << "; nothing was changed\n";
        return kExitFailed;
      }
      // After saving, HasPassword tells removal apart from new protection, so the protected list
      // is printed only when a password remains.
      if (!p.HasPassword()) {
        std::cout << "The protection is removed.\n";
        return kExitOk;
      }
      std::cout << "Protected:\n";
      for (const uint32_t right : p.ProtectedRights()) std::cout << RightLine(right) << "\n";
      return kExitOk;
    };
  });

  auto* clear = cmd->add_subcommand("clear", "Remove the password and every protection (root only)");
  clear->callback([&action] {
    action = [] {
      auto& p = access::Protection();
      if (!CanChangeOrPrint(p)) return kExitFailed;
      if (!RequireRight(access::right::AccessSetup, "\"tarvio access clear\"")) return kExitFailed;
      std::string error;
      // Clearing is the empty-password case of SetPassword, with no rights, so it is also saved
      // and can fail on writing.
      if (!p.SetPassword("", {}, &error)) {
        std::cerr << "tarvio: cannot write " << p.FileName() << ": " << error << "; nothing was changed\n";
        return kExitFailed;
      }
      std::cout << "The protection is removed.\n";
      return kExitOk;
    };
  });
}

}  // namespace tarvio::app
