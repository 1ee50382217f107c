#include "app/Protection.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "access/Protection.h"
#include "app/Commands.h"
#include "app/HiddenInput.h"
#include "core/AppInfo.h"
#include "core/TextIds.h"

namespace tarvio::app {

namespace {

// The commands a protected function covers, by their words. Every command
// that writes into an instrument is checked here, before it connects.
struct TProtectedCommand {
  std::vector<std::string> path;
  uint32_t right;
  bool checkedByCommand;  // only some forms are protected: the command asks RequireRight
  // Only this form is protected: "--flag" given, or the OPERATION word ("write").
  std::string form = {};
};

const std::vector<TProtectedCommand>& ProtectedCommands() {
  namespace r = access::right;
  static const std::vector<TProtectedCommand> table = {
      {{"firmware", "upload"}, r::Firmware, false},
      {{"record"}, r::Measurement, false},
      {{"rtc", "download"}, r::Measurement, false},
      {{"workspace", "run"}, r::Measurement, false},
      {{"script", "run"}, r::Scripts, false},
      {{"script", "package", "install"}, r::Scripts, false},
      {{"script", "package", "remove"}, r::Scripts, false},
      {{"menu", "set"}, r::Setup, false},
      {{"menu", "store"}, r::Setup, false},
      {{"menu", "restore"}, r::Setup, false},
      {{"config", "import"}, r::Setup, false, "--store"},
      {{"lintable"}, r::Setup, false, "write"},
      {{"scf"}, r::Setup, false, "write"},
      {{"mem"}, r::Setup, false, "write"},
      {{"eeprom", "restore"}, r::Firmware, false},
      {{"settings", "set"}, r::Settings, false},
      {{"access", "set"}, r::AccessSetup, true},
      {{"access", "clear"}, r::AccessSetup, true},
  };
  return table;
}

bool gPasswordStdin = false;

CLI::App* Find(const CLI::App& root, const std::vector<std::string>& path) {
  auto* at = const_cast<CLI::App*>(&root);
  for (const auto& word : path) {
    try {
      at = at->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
      return nullptr;
    }
  }
  return at;
}

// Whether the command line chose the protected form of a command.
bool ProtectedForm(const CLI::App& cmd, const std::string& form) {
  if (form.empty()) return true;
  if (form.rfind("--", 0) == 0) return cmd.count(form) > 0;
  const CLI::Option* operation = cmd.get_option_no_throw("OPERATION");
  return operation && operation->count() > 0 && operation->as<std::string>() == form;
}

std::string Joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& w : path) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The password dialog of the command line: the terminal (three tries as
// the dialog counts them), or one line of standard input.
class TCommandLinePrompt : public access::IPasswordPrompt {
 public:
  std::optional<access::TPasswordAnswer> Ask(const access::TPasswordRequest& request) override {
    std::string line;
    if (gPasswordStdin) {
      // One line, one try.
      if (!stdinLine_) return std::nullopt;
      line = std::move(*stdinLine_);
      stdinLine_.reset();
      return access::TPasswordAnswer{line, false};
    }
    if (!InputIsTerminal()) return std::nullopt;
    if (request.attempt == 1) {
      std::cerr << request.title << "\n";
      if (!request.objectLine.empty()) std::cerr << request.objectLine << "\n";
    }
    if (!ReadHiddenLine(core::App().Text(core::text::access::PasswordPrompt) + " ", line)) return std::nullopt;
    return access::TPasswordAnswer{line, false};
  }

  std::optional<std::string> stdinLine_;  // the line of --password-stdin
};

TCommandLinePrompt& Prompt() {
  static TCommandLinePrompt prompt;
  return prompt;
}

// --password-stdin: the first line of standard input is the password,
// whether or not anything asks for it, so what follows it is read the same
// way every time.
void ReadPasswordLine() {
  static bool read = false;
  if (!gPasswordStdin || read) return;
  read = true;
  std::string line;
  if (ReadHiddenLine("", line)) Prompt().stdinLine_ = line;
}

bool Check(uint32_t right, const std::string& command) {
  ReadPasswordLine();
  auto& protection = access::Protection();
  protection.SetPrompt(&Prompt());
  if (protection.CheckAccess(right, true)) return true;
  const std::string name = access::RightName(right);
  std::cerr << "tarvio: " << command << " is protected by the program's password (" << name << "): ";
  if (gPasswordStdin) std::cerr << "the password on the standard input is not the right one";
  else if (InputIsTerminal()) std::cerr << "the right password was not given";
  else std::cerr << "type it at a terminal or give it on the standard input with --password-stdin";
  std::cerr << "; nothing was done\n";
  return false;
}

}  // namespace

void UsePasswordStdin(bool on) { gPasswordStdin = gPasswordStdin || on; }

void AddProtectionOptions(CLI::App& root) {
  for (const auto& c : ProtectedCommands()) {
    CLI::App* cmd = Find(root, c.path);
    if (!cmd || cmd->get_option_no_throw("--password-stdin")) continue;
    cmd->add_flag("--password-stdin", gPasswordStdin,
                  "Read the program's password from the first line of standard input (the command is protected "
                  "when `tarvio access show` lists its function)");
  }
}

int CheckCommandAccess(const CLI::App& root, bool firmwareMode) {
  auto& protection = access::Protection();
  protection.LoadAccessInfo();  // a damaged record was reported: nothing is protected
  const std::string program = firmwareMode ? "the firmware upload" : "tarvio";
  if (!Check(access::right::Program, program)) return kExitFailed;
  if (firmwareMode) return Check(access::right::Firmware, program) ? kExitOk : kExitFailed;
  for (const auto& c : ProtectedCommands()) {
    if (c.checkedByCommand) continue;
    const CLI::App* cmd = Find(root, c.path);
    if (!cmd || !cmd->parsed() || !ProtectedForm(*cmd, c.form)) continue;
    const std::string words = Joined(c.path) + (c.form.empty() ? "" : " " + c.form);
    if (!Check(c.right, "\"tarvio " + words + "\"")) return kExitFailed;
  }
  return kExitOk;
}

bool RequireRight(uint32_t right, const std::string& command) { return Check(right, command); }

}  // namespace tarvio::app
