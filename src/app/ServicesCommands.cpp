// E-mail and program updates on the command line: 'mail send' and
// 'update check|download|install'.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "app/Commands.h"
#include "core/AppInfo.h"
#include "core/Sleep.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "services/Mail.h"
#include "services/Updater.h"

namespace tarvio::app {

namespace {

// Exit codes of the services commands.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Lets a script tell "newer items exist" apart from a failed check (kExitFailed) and from nothing
// new (kExitOk).
constexpr int kExitUpdatesAvailable = 10;  // 'update check' found something newer

struct TMailArgs {
  std::string file;
  std::string to;
  // Set from whether --to appeared at all, so an explicit --to counts even when empty. Otherwise
  // the support address is used.
  bool toGiven = false;
  std::string subject;
  std::string comment;
  std::string caFile;
  int timeoutS = 30;
};

// The settings name and prompt of a focus code.
struct TFocusField {
  services::TMailFocus focus;
  const char* setting;
  const char* prompt;
  // Pointer to the member of core::TInternetSettings that the typed answer is written to.
  std::string core::TInternetSettings::*field;
};
// One row per focus that AskMailSetting can ask for; a focus without a row is not asked.
const TFocusField kFocusFields[] = {
    {services::TMailFocus::SenderName, "Internet/SenderName", "Sender name",
     &core::TInternetSettings::SenderName},
    {services::TMailFocus::SenderEmail, "Internet/SenderEmail", "Sender e-mail address",
     &core::TInternetSettings::SenderEmail},
    {services::TMailFocus::SmtpServer, "Internet/SmtpServer", "SMTP server",
     &core::TInternetSettings::SmtpServer},
    {services::TMailFocus::SmtpAccount, "Internet/SmtpAccount", "SMTP account",
     &core::TInternetSettings::SmtpAccount},
};

// The terminal's settings page: asks for the one missing field and stores
// it; without a terminal it says which setting to set and gives up.
bool AskMailSetting(services::TMailFocus focus) {
  const TFocusField* f = nullptr;
  // Linear search over the rows; with no matching row the function returns false.
  for (const auto& row : kFocusFields)
    if (row.focus == focus) f = &row;
  if (!f) return false;
  // When standard input (descriptor 0) is not a terminal, nothing can be typed, so only the
  // settings command is shown.
  if (!::isatty(0)) {
    std::cerr << "Set it with: tarvio settings set " << f->setting << " VALUE\n";
    return false;
  }
  std::cerr << f->prompt << " (empty line to give up): " << std::flush;
  std::string line;
  // End of input or an empty line gives up and leaves the settings unchanged.
  if (!std::getline(std::cin, line) || line.empty()) return false;
  core::TInternetSettings s;
  // The whole settings block is loaded and saved back with only the one field changed, so the
  // other Internet values are kept.
  core::App().LoadInternetSettings(s);
  s.*(f->field) = line;
  core::App().SaveInternetSettings(s);
  return true;
}

int MailSend(const TMailArgs& a) {
  services::TMailRequest req;
  req.fileName = a.file;
  // The default subject uses the name after the last '/', so "/tmp/log.txt" gives "Tarvio:
  // log.txt". Without a '/', find_last_of gives npos, npos + 1 wraps to 0, and the whole name is
  // used.
  req.subject = a.subject.empty() ? "Tarvio: " + a.file.substr(a.file.find_last_of('/') + 1) : a.subject;
  req.recipients = a.toGiven ? a.to : services::kSupportAddress;
  if (a.comment == "-") {
    // '-' reads standard input to its end. clear() then resets the stream's end-of-file state, so
    // later reads such as AskMailSetting's prompt are not refused at once.
    req.comment.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::cin.clear();
  } else {
    req.comment = a.comment;
  }
  services::TMailOptions options;
  options.limits.caFile = a.caFile;
  options.limits.stallTimeoutS = a.timeoutS;
  // The one --timeout value serves both limits: 30 s gives a connect timeout of 30000 ms.
  options.limits.connectTimeoutMs = a.timeoutS * 1000L;
  // AskMailSetting is handed to the sender as the way to fill a missing setting.
  switch (services::SendFileByEmail(req, AskMailSetting, options)) {
    case services::TSendOutcome::Sent:
      std::cout << "E-mail sent to " << req.recipients << "\n";
      return kExitOk;
    case services::TSendOutcome::GaveUp:
      std::cerr << "The e-mail was not sent.\n";
      return kExitFailed;
    case services::TSendOutcome::Failed:
      // Failed adds no message here.
      return kExitFailed;
  }
  // Reached only for a value outside the three handled outcomes.
  return kExitFailed;
}

void RegisterMail(CLI::App& app, TAction& action) {
  auto* mail = app.add_subcommand("mail", "Send files by e-mail");
  mail->require_subcommand(1);
  auto* send = mail->add_subcommand("send", "Send FILE as an attachment to the maker's support or --to");
  // Static, because the action lambda runs after this function returns and captures nothing.
  static TMailArgs a;
  send->add_option("FILE", a.file, "File to attach")->required()->check(CLI::ExistingFile);
  send->add_option("--to", a.to, "Recipients, separated by ',' or ';'");
  send->add_option("--subject", a.subject, "Subject (default: Tarvio: FILE)");
  send->add_option("--comment", a.comment, "The message text; '-' reads it from the standard input");
  send->add_option("--cafile", a.caFile, "Also trust the certificates in this file")->check(CLI::ExistingFile);
  send->add_option("--timeout", a.timeoutS, "Seconds without progress before giving up")
      ->check(CLI::Range(1, 3600));
  send->callback([&action, send] {
    // count() is read in the callback, after parsing, when it reflects the command line.
    a.toGiven = send->count("--to") > 0;
    action = [] { return MailSend(a); };
  });
}

struct TUpdateArgs {
  std::string program;  // the local file of the program item; "" = the running program
  bool keep = false;    // download only: no finisher at the end
  int after = 0;        // install: wait for this process to end first
  int afterTimeoutS = 120;  // install: how long to wait for it
  int timeoutS = 30;
  int maxTimeS = 600;   // the whole of one transfer
};

// Gets the program's own path from /proc/self/exe. readlink writes no terminating zero, so exactly
// n bytes are taken, and a failure (-1) or an empty link gives "".
std::string RunningProgram() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

services::TUpdateOptions UpdateOptions(const TUpdateArgs& a) {
  auto o = services::DefaultUpdateOptions();
  const std::string running = RunningProgram();
  // The running program's path replaces the default only when it was found.
  if (!running.empty()) o.programFile = running;
  if (!a.program.empty()) {
    // Another file than the running program: its version is not known.
    o.programFile = a.program;
    o.programVersion.reset();
  }
  // The stall and connect limits come from --timeout (30 s gives 30000 ms); the whole-transfer
  // limit comes from --max-time.
  o.limits.stallTimeoutS = a.timeoutS;
  o.limits.connectTimeoutMs = a.timeoutS * 1000L;
  o.limits.totalTimeoutS = a.maxTimeS;
  return o;
}

// Asks the server what is newer: the number of updates, or -1 when the
// check failed; says so when there is nothing to do.
int CheckStep(services::TUpdater& updater) {
  // Callers treat 0 as nothing to do and a negative count as a failure.
  const int n = updater.CheckForUpdates(true);
  if (n == 0) std::cout << core::App().TextOr(services::UpdateText::NoUpdates, "No updates found.") << "\n";
  return n;
}

int UpdateCheck(const TUpdateArgs& a) {
  services::TUpdater updater(UpdateOptions(a));
  const int n = CheckStep(updater);
  // A failed check gives kExitFailed and nothing newer gives kExitOk. Otherwise the list below is
  // printed and the exit code is kExitUpdatesAvailable.
  if (n <= 0) return n < 0 ? kExitFailed : kExitOk;
  std::cout << "Updates available (" << updater.TotalPackSize() << " bytes to download):\n";
  // Selected gives row numbers into services::kUpdateItems. Each row is shown with the local path
  // it would replace.
  for (size_t row : updater.Selected())
    std::cout << "  " << services::kUpdateItems[row].name << "  -> "
              << services::LocalItemPath(updater.Options(), row) << "\n";
  return kExitUpdatesAvailable;
}

int UpdateDownload(const TUpdateArgs& a) {
  services::TUpdater updater(UpdateOptions(a));
  const int n = CheckStep(updater);
  if (n <= 0) return n < 0 ? kExitFailed : kExitOk;
  if (!updater.DownloadUpdates()) return kExitFailed;
  std::cout << "Downloaded into " << updater.Options().updateFolder << "\n";
  // With --keep the files stay in the update folder for a later 'update install'.
  if (a.keep) {
    std::cout << "Install it with 'tarvio update install'.\n";
    return kExitOk;
  }
  // The finisher installs once this program has ended.
  core::App().UpdateOnFinish = true;
  core::Log("UpdateOnFinish executed");
  std::vector<std::string> extra;
  // A --program file is passed to the finisher as an absolute path, so it names the same file
  // whatever folder the finisher runs in.
  if (!a.program.empty()) extra = {"--program", std::filesystem::absolute(a.program).string()};
  // The finisher is started with the running program's path. If it cannot start, the error is
  // shown through the UI and the exit code is kExitFailed.
  if (!services::StartUpdateFinisher(RunningProgram(), extra)) {
    core::UI().ShowError(
        core::App().TextOr(core::text::FinisherFailed, "Error executing the update finishing process."));
    return kExitFailed;
  }
  std::cout << "The update is installed when the program ends.\n";
  return kExitOk;
}

int UpdateInstall(const TUpdateArgs& a) {
  if (a.after > 0) {
    // The program that started the finisher must end first: its files are
    // the ones being replaced. One that does not end installs nothing.
    for (int i = 0; i < a.afterTimeoutS * 10 && ::kill(a.after, 0) == 0; ++i)
      core::SleepMs(100);
    // A process that still exists, or that exists but may not be signalled (EPERM from the last
    // check), counts as still running. errno is only read when that kill call failed.
    if (::kill(a.after, 0) == 0 || errno == EPERM) {
      const std::string msg = "Process " + std::to_string(a.after) + " is still running after " +
                              std::to_string(a.afterTimeoutS) +
                              " s; the update was not installed (it waits for 'tarvio update install')";
      core::Log(msg, core::LogKind::Error, "Update");
      core::UI().ShowError(msg);
      return kExitFailed;
    }
  }
  // With no --after, or once that process has ended, the downloaded update is installed at once.
  const auto r = services::InstallUpdates(UpdateOptions(a));
  if (!r.ok) {
    core::Log(r.error, core::LogKind::Error, "Update");
    core::UI().ShowError(r.error);
    return kExitFailed;
  }
  for (const auto& name : r.installed) std::cout << "Installed " << name << "\n";
  return kExitOk;
}

void RegisterUpdate(CLI::App& app, TAction& action) {
  auto* update = app.add_subcommand("update", "Check for, download and install program updates");
  update->require_subcommand(1);
  // One argument set is shared by check, download and install; only one of them runs per call, so
  // they do not clash.
  static TUpdateArgs a;
  // Adds the transfer options to each subcommand, all bound to the same fields of a.
  auto common = [](CLI::App* cmd) {
    cmd->add_option("--program", a.program, "The program file to update (default: the running program)");
    cmd->add_option("--timeout", a.timeoutS, "Seconds without progress before giving up")->check(CLI::Range(1, 3600));
    cmd->add_option("--max-time", a.maxTimeS, "Seconds one download may take in all")->check(CLI::Range(1, 86400));
  };
  auto* check = update->add_subcommand("check", "List what is newer on the update server (exit 10 when something is)");
  common(check);
  check->callback([&action] { action = [] { return UpdateCheck(a); }; });
  auto* download = update->add_subcommand("download", "Download the updates; they are installed when the program ends");
  common(download);
  download->add_flag("--keep", a.keep, "Only download; install later with 'tarvio update install'");
  download->callback([&action] { action = [] { return UpdateDownload(a); }; });
  auto* install = update->add_subcommand("install", "Install a downloaded update now");
  common(install);
  // The default 0 means there is no process to wait for.
  install->add_option("--after", a.after, "Wait for this process to end first")->check(CLI::PositiveNumber);
  install->add_option("--after-timeout", a.afterTimeoutS, "Seconds to wait for that process (default 120)")
      ->check(CLI::Range(1, 3600));
  install->callback([&action] { action = [] { return UpdateInstall(a); }; });
}

}  // namespace

// For callers outside the command line. An empty to sends to the support address, and the comment,
// certificate file and timeout keep their defaults.
int MailFile(const std::string& file, const std::string& subject, const std::string& to) {
  TMailArgs a;
  a.file = file;
  a.subject = subject;
  a.to = to;
  a.toGiven = !to.empty();
  return MailSend(a);
}

void RegisterServicesCommands(CLI::App& app, TAction& action) {
  RegisterMail(app, action);
  RegisterUpdate(app, action);
}

}  // namespace tarvio::app
