// E-mail and program updates on the command line: 'mail send' and
// 'update check|download|install'.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include "app/Commands.h"
#include "core/AppInfo.h"
#include "core/UserInterface.h"
#include "services/Mail.h"

namespace tarvio::app {

namespace {

// Exit codes of the services commands.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct TMailArgs {
  std::string file;
  std::string to;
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
  std::string core::TInternetSettings::*field;
};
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
  for (const auto& row : kFocusFields)
    if (row.focus == focus) f = &row;
  if (!f) return false;
  if (!::isatty(0)) {
    std::cerr << "Set it with: tarvio settings set " << f->setting << " VALUE\n";
    return false;
  }
  std::cerr << f->prompt << " (empty line to give up): " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line) || line.empty()) return false;
  core::TInternetSettings s;
  core::App().LoadInternetSettings(s);
  s.*(f->field) = line;
  core::App().SaveInternetSettings(s);
  return true;
}

int MailSend(const TMailArgs& a) {
  services::TMailRequest req;
  req.fileName = a.file;
  req.subject = a.subject.empty() ? "Tarvio: " + a.file.substr(a.file.find_last_of('/') + 1) : a.subject;
  req.recipients = a.toGiven ? a.to : services::kSupportAddress;
  if (a.comment == "-") {
    req.comment.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::cin.clear();
  } else {
    req.comment = a.comment;
  }
  services::TMailOptions options;
  options.limits.caFile = a.caFile;
  options.limits.stallTimeoutS = a.timeoutS;
  options.limits.connectTimeoutMs = a.timeoutS * 1000L;
  switch (services::SendFileByEmail(req, AskMailSetting, options)) {
    case services::TSendOutcome::Sent:
      std::cout << "E-mail sent to " << req.recipients << "\n";
      return kExitOk;
    case services::TSendOutcome::GaveUp:
      std::cerr << "The e-mail was not sent.\n";
      return kExitFailed;
    case services::TSendOutcome::Failed:
      return kExitFailed;
  }
  return kExitFailed;
}

void RegisterMail(CLI::App& app, TAction& action) {
  auto* mail = app.add_subcommand("mail", "Send files by e-mail");
  mail->require_subcommand(1);
  auto* send = mail->add_subcommand("send", "Send FILE as an attachment to the maker's support or --to");
  static TMailArgs a;
  send->add_option("FILE", a.file, "File to attach")->required()->check(CLI::ExistingFile);
  send->add_option("--to", a.to, "Recipients, separated by ',' or ';'");
  send->add_option("--subject", a.subject, "Subject (default: Tarvio: FILE)");
  send->add_option("--comment", a.comment, "The message text; '-' reads it from the standard input");
  send->add_option("--cafile", a.caFile, "Also trust the certificates in this file")->check(CLI::ExistingFile);
  send->add_option("--timeout", a.timeoutS, "Seconds without progress before giving up")
      ->check(CLI::Range(1, 3600));
  send->callback([&action, send] {
    a.toGiven = send->count("--to") > 0;
    action = [] { return MailSend(a); };
  });
}

}  // namespace

void RegisterServicesCommands(CLI::App& app, TAction& action) {
  RegisterMail(app, action);
  (void)kExitUsage;
}

}  // namespace tarvio::app
