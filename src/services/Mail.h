// Sending a file by e-mail: the check of the e-mail settings, the message
// (From, Reply-To, recipients, subject, the comment as body and the file as
// an attachment) and its delivery to the SMTP server of the settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/AppInfo.h"
#include "core/TextIds.h"
#include "services/Curl.h"

namespace tarvio::services {

// Language texts of the e-mail window and its messages.
namespace MailText = core::text::mail;

// The field a front end puts the focus on when the settings are incomplete.
enum class TMailFocus { None = 0, SenderName = 100, SenderEmail = 101, SmtpServer = 102, SmtpAccount = 103 };

// The checks in their order: sender address (on the name when that is empty
// too), SMTP server, account when the server wants a login.
TMailFocus CheckMailSettings(const core::TInternetSettings& s);

// The maker's support address offered as the default recipient.
extern const char* const kSupportAddress;

// One entry of a recipient list: the text as typed ("Name <a@b>" or "a@b")
// and the bare address.
struct TMailAddress {
  std::string display;
  std::string address;
};

// Reads a list of addresses separated by ',' or ';' (not inside quotes or
// angle brackets). Empty entries are skipped; an entry that is no address
// gives the error.
std::vector<TMailAddress> ParseAddressList(const std::string& text, std::string* error);

// "Name <address>", or the bare address when the name is empty.
std::string FromHeader(const core::TInternetSettings& s);

struct TMailMessage {
  std::string subject;
  std::string body;            // the comment
  std::string attachmentPath;  // "" = no attachment
  std::vector<TMailAddress> recipients;
};

struct TMailOptions {
  TTransferLimits limits;
  // A login without TLS, the password in clear: only on a trusted network,
  // when the user allowed it (the setting Internet/SmtpPlainLogin).
  bool allowPlainLogin = false;
};

// The setting Internet/SmtpPlainLogin.
bool PlainLoginSetting();

// What happened to one message. sent is true only after the server accepted
// the whole message.
struct TMailResult {
  bool sent = false;
  bool encrypted = false;  // the connection used TLS
  std::string error;       // the client's text with the server's last answer
};

// Runs on the calling thread and blocks it until the server has accepted
// the message or the attempt failed; nothing is shared between calls.
// Connects to SmtpServer:SmtpPort (TLS from the start on port 465, STARTTLS
// whenever the server offers it, certificates verified), logs in when
// SmtpAuthentication is set, sends, and disconnects in every case. A login
// requires TLS: a server that offers no STARTTLS gets no password and the
// message is not sent, unless allowPlainLogin. The settings must have passed
// CheckMailSettings.
TMailResult SendMail(const core::TInternetSettings& settings, const TMailMessage& message,
                     const TMailOptions& options = {});

// The front end's part of SendFileByEmail: asks for the settings field of
// the focus code (and stores what the user gave); false when the user gave up.
using TEditMailSettings = std::function<bool(TMailFocus focus)>;

enum class TSendOutcome { Sent, GaveUp, Failed };

struct TMailRequest {
  std::string fileName;
  std::string subject;
  std::string recipients;  // as typed (the front end offers kSupportAddress)
  std::string comment;
};

// The whole exchange: the settings checks (sending the user to the settings
// until they are complete or the user gives up), the recipient check, the
// wait window, the sending and its error message. A plain login is allowed
// when options or the setting Internet/SmtpPlainLogin allow it.
TSendOutcome SendFileByEmail(const TMailRequest& request, const TEditMailSettings& editSettings,
                             const TMailOptions& options = {});

}  // namespace tarvio::services
