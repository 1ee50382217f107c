/*
 * Sends e-mail over SMTP with libcurl and runs the send-a-file flow around it. SendFileByEmail
 * loads the Internet settings and loops through CheckMailSettings and the caller's edit callback
 * until they are complete. It then parses the recipient text with ParseAddressList and calls
 * SendMail. SendMail validates the sender, recipients and server, reads the attachment, and builds
 * one curl request: the URL and TLS policy, the envelope, single-line headers from OneLine and
 * HeaderText, and a MIME body with an optional base64 attachment. OnDebug records the server's
 * last reply and whether TLS data passed; both feed the results.
 */
#include "services/Mail.h"

#include <curl/curl.h>

#include <ctime>
#include <memory>

#include "core/Log.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "platform/Files.h"

namespace tarvio::services {

const char* const kSupportAddress = "Corvane Halden support <support@corvane-halden.example>";

namespace {

constexpr const char* kLogSource = "Mail";
constexpr int kSmtpsPort = 465;  // TLS from the first byte; STARTTLS on every other port
// The largest attachment sent; mail servers refuse far smaller ones.
constexpr size_t kMaxAttachmentBytes = size_t(64) << 20;

// Any byte up to and including the space counts, so tabs and line breaks are caught too.
bool HasControlOrBlank(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7F) return true;
  return false;
}

// A bare address: one '@' with text on both sides, no blanks, no brackets.
bool IsAddress(std::string_view a) {
  // Example: "a@b" passes, while "@b", "a@", "a@b@c" and "a b@c" fail. A dot in the domain is not
  // required.
  const size_t at = a.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < a.size() && a.find('@', at + 1) == std::string_view::npos &&
         !HasControlOrBlank(a) && a.find_first_of("<>,;\"") == std::string_view::npos;
}

// Header texts never carry line breaks: a CR or LF would start a header of
// its own.
std::string OneLine(std::string_view s) {
  std::string out;
  // Each CR or LF becomes a space, so the length is kept.
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

// Every three bytes become four characters. A one-byte tail gives two characters and "==", a
// two-byte tail three characters and "=": 4 bytes give 8 characters ending in "==".
std::string Base64(std::string_view bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  if (i < bytes.size()) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) << 8 : 0);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A header text with bytes above ASCII becomes one encoded word.
std::string HeaderText(std::string_view s) {
  // The whole line becomes a single encoded word once any byte is 0x80 or above; plain ASCII
  // passes through unchanged.
  const std::string line = OneLine(s);
  for (unsigned char c : line)
    if (c >= 0x80) return "=?UTF-8?B?" + Base64(line) + "?=";
  return line;
}

std::string DateHeader() {
  char buf[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Local time with a numeric offset; localtime_r is the POSIX thread-safe form.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return buf;
}

// Line breaks of the body as the mail format wants them.
std::string CrLfLines(std::string_view s) {
  // Every CR is dropped and a CR is written before each LF, so "a\r\nb" and "a\nb" both become
  // "a\r\nb", and a lone CR vanishes.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') continue;
    if (s[i] == '\n') out += '\r';
    out += s[i];
  }
  return out;
}

// What the client reports while it talks to the server.
struct TSmtpTrace {
  std::string lastReply;  // the server's last answer line
  bool tls = false;
};

// Only incoming header lines, the server's replies, are kept, and the last non-blank one wins. TLS
// traffic in either direction marks the session encrypted. Returning 0 is what curl expects from
// this callback.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<TSmtpTrace*>(user);
  if (type == CURLINFO_HEADER_IN) {
    const std::string line = core::Trimmed(std::string_view(data, size));
    if (!line.empty()) t->lastReply = line;
  } else if (type == CURLINFO_SSL_DATA_IN || type == CURLINFO_SSL_DATA_OUT) {
    t->tls = true;
  }
  return 0;
}

// curl keeps only the list pointer, so a TCurlList must live until curl_easy_perform returns; rcpt
// and headers in SendMail do.
struct TCurlList {
  curl_slist* list = nullptr;
  void Add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
  ~TCurlList() { curl_slist_free_all(list); }
};

}  // namespace

TMailFocus CheckMailSettings(const core::TInternetSettings& s) {
  // Missing fields are reported in a fixed order; when both sender fields are empty, the name is
  // pointed at first.
  if (core::Trimmed(s.SenderEmail).empty())
    return core::Trimmed(s.SenderName).empty() ? TMailFocus::SenderName : TMailFocus::SenderEmail;
  if (core::Trimmed(s.SmtpServer).empty()) return TMailFocus::SmtpServer;
  if (s.SmtpAuthentication && core::Trimmed(s.SmtpAccount).empty()) return TMailFocus::SmtpAccount;
  return TMailFocus::None;
}

// Splits on ',' or ';' outside quotes and angle brackets, so "\"Sales, North\" <s@x>; k@y" gives
// two entries. Any bad entry empties the whole result and sets error.
std::vector<TMailAddress> ParseAddressList(const std::string& text, std::string* error) {
  std::vector<TMailAddress> out;
  std::vector<std::string> entries(1);
  bool quoted = false, bracket = false;
  for (char c : text) {
    // Quotes toggle only outside brackets, and brackets open or close only outside quotes.
    if (c == '"' && !bracket) quoted = !quoted;
    if (c == '<' && !quoted) bracket = true;
    if (c == '>' && !quoted) bracket = false;
    if ((c == ',' || c == ';') && !quoted && !bracket)
      entries.emplace_back();
    else
      entries.back() += c;
  }
  for (const auto& raw : entries) {
    const std::string e = core::Trimmed(raw);
    if (e.empty()) continue;
    std::string address = e;
    // The last '<' is used, and anything but blanks after the matching '>' refuses the entry.
    const size_t lt = e.rfind('<');
    if (lt != std::string::npos) {
      const size_t gt = e.find('>', lt);
      if (gt == std::string::npos || !core::Trimmed(std::string_view(e).substr(gt + 1)).empty()) {
        if (error) *error = "\"" + OneLine(e) + "\" is not an e-mail address";
        return {};
      }
      address = core::Trimmed(std::string_view(e).substr(lt + 1, gt - lt - 1));
    }
    if (!IsAddress(address)) {
      if (error) *error = "\"" + OneLine(e) + "\" is not an e-mail address";
      return {};
    }
    // The whole entry, made single-line, becomes the To header's display text; the bare address
    // goes into the envelope.
    out.push_back({OneLine(e), address});
  }
  return out;
}

std::string FromHeader(const core::TInternetSettings& s) {
  const std::string email = core::Trimmed(s.SenderEmail);
  if (core::Trimmed(s.SenderName).empty()) return email;
  return HeaderText(s.SenderName) + " <" + email + ">";
}

TMailResult SendMail(const core::TInternetSettings& settings, const TMailMessage& message,
                     const TMailOptions& options) {
  InitInternetClient();
  TMailResult r;
  const std::string sender = core::Trimmed(settings.SenderEmail);
  if (!IsAddress(sender)) {
    r.error = "The sender address \"" + OneLine(sender) + "\" is not an e-mail address";
    return r;
  }
  if (message.recipients.empty()) {
    r.error = "The message has no recipient";
    return r;
  }
  const std::string host = core::Trimmed(settings.SmtpServer);
  // Blanks, control characters and URL delimiters are refused, because they would change what the
  // curl URL means.
  if (HasControlOrBlank(host) || host.find_first_of("/?#@") != std::string::npos) {
    r.error = "The SMTP server \"" + OneLine(host) + "\" is not a server name";
    return r;
  }
  std::string attachment;
  if (!message.attachmentPath.empty()) {
    std::string readError;
    auto bytes = platform::ReadWholeFile(message.attachmentPath, &readError);
    if (!bytes) {
      r.error = "Cannot read \"" + message.attachmentPath + "\": " + readError;
      return r;
    }
    if (bytes->size() > kMaxAttachmentBytes) {
      r.error = "The file \"" + message.attachmentPath + "\" is too large to be sent by e-mail";
      return r;
    }
    attachment = std::move(*bytes);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    r.error = "The Internet client cannot be started";
    return r;
  }
  CURL* c = curl.get();
  const bool implicitTls = settings.SmtpPort == kSmtpsPort;
  const std::string url = std::string(implicitTls ? "smtps://" : "smtp://") +
                          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                          std::to_string(settings.SmtpPort);
  char errbuf[CURL_ERROR_SIZE] = {};
  TSmtpTrace trace;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps curl from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Verbose mode is needed, or curl never calls the debug function.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds OnDebug only
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.limits.connectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, options.limits.stallTimeoutS);
  // Transfers slower than 1 byte per second for stallTimeoutS seconds are aborted.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.limits.stallTimeoutS);
  // TLS whenever the server offers it, and required before a login: the
  // password never goes out in clear unless the user allowed it.
  // Certificates are always verified.
  const bool requireTls = settings.SmtpAuthentication && !options.allowPlainLogin;
  // CURLUSESSL_TRY uses STARTTLS when it is offered and otherwise continues in clear.
  // CURLUSESSL_ALL fails with CURLE_USE_SSL_FAILED instead, which the error handling below
  // reports.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (!options.limits.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.limits.caFile.c_str());
  // An empty proxy keeps curl from taking a proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (settings.SmtpAuthentication) {
    curl_easy_setopt(c, CURLOPT_USERNAME, core::Trimmed(settings.SmtpAccount).c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings.SmtpPassword.c_str());
  }
  const std::string mailFrom = "<" + sender + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  TCurlList rcpt;
  std::string toHeader;
  for (const auto& a : message.recipients) {
    rcpt.Add("<" + a.address + ">");
    // The To header joins the display texts with ", ", while the envelope receives the bare
    // addresses.
    toHeader += (toHeader.empty() ? "" : ", ") + a.display;
  }
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.list);

  TCurlList headers;
  headers.Add("Date: " + DateHeader());
  headers.Add("From: " + FromHeader(settings));
  headers.Add("Reply-To: " + sender);
  headers.Add("To: " + OneLine(toHeader));
  headers.Add("Subject: " + HeaderText(message.subject));
  headers.Add("X-Priority: 3 (Normal)");
  // curl sends these as the message headers of the MIME mail.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(c), curl_mime_free);
  const std::string body = CrLfLines(message.body);
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_data(part, body.data(), body.size());
  curl_mime_type(part, "text/plain; charset=UTF-8");
  // Quoted-printable keeps long body lines within the mail format's line limits.
  curl_mime_encoder(part, "quoted-printable");
  if (!message.attachmentPath.empty()) {
    part = curl_mime_addpart(mime.get());
    curl_mime_data(part, attachment.data(), attachment.size());
    // Only the part after the last '/' becomes the attachment's file name.
    const size_t slash = message.attachmentPath.find_last_of('/');
    curl_mime_filename(part, OneLine(message.attachmentPath.substr(slash == std::string::npos ? 0 : slash + 1)).c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_mime_encoder(part, "base64");
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

  const CURLcode rc = curl_easy_perform(c);
  // Set from the trace even when sending fails.
  r.encrypted = trace.tls;
  if (rc == CURLE_OK) {
    r.sent = true;
    return r;
  }
  if (rc == CURLE_USE_SSL_FAILED && requireTls) {
    r.error = "The SMTP server " + host + " offers no encryption (STARTTLS): the login with the password was "
              "refused and nothing was sent. Use a server or port with TLS (465, or one offering STARTTLS), or on "
              "a trusted network allow a plain login with: tarvio settings set Internet/SmtpPlainLogin 1";
    return r;
  }
  r.error = "Sending the e-mail failed: " + std::string(curl_easy_strerror(rc));
  if (*errbuf) r.error += std::string(" (") + core::Trimmed(errbuf) + ")";
  // The server's own words when it refused something.
  if (!trace.lastReply.empty() && (trace.lastReply[0] == '4' || trace.lastReply[0] == '5'))
    r.error += "; the server answered: " + trace.lastReply;
  return r;
}

// A missing setting counts as off.
bool PlainLoginSetting() {
  const auto v = core::App().WithSettings(
      [](const platform::TSettingsFile& s) { return s.ReadInt("Internet", "SmtpPlainLogin"); });
  return v && *v != 0;
}

TSendOutcome SendFileByEmail(const TMailRequest& request, const TEditMailSettings& editSettings,
                             const TMailOptions& givenOptions) {
  auto& app = core::App();
  TMailOptions options = givenOptions;
  // A true option from the caller wins; the stored setting can only turn it on, never off.
  if (!options.allowPlainLogin) options.allowPlainLogin = PlainLoginSetting();
  core::TInternetSettings settings;
  for (;;) {
    // The settings are reloaded on each pass, so the edit callback's changes are seen.
    app.LoadInternetSettings(settings);
    const TMailFocus focus = CheckMailSettings(settings);
    if (focus == TMailFocus::None) break;
    core::UI().ShowWarning(app.TextOr(MailText::SettingsIncomplete, "The e-mail settings are incomplete."));
    // Without a callback, or when the edit is declined, the flow ends as GaveUp after the warning.
    if (!editSettings || !editSettings(focus)) return TSendOutcome::GaveUp;
  }

  // Every return after this point hides the wait indicator first.
  core::UI().ShowWait(app.TextOr(MailText::Sending, "Sending the e-mail..."), 0, false);
  TMailMessage message;
  message.subject = request.subject;
  message.body = request.comment;
  message.attachmentPath = request.fileName;
  std::string error;
  if (core::Trimmed(request.recipients).empty()) {
    core::UI().HideWait();
    core::UI().ShowError(app.TextOr(MailText::NoRecipient, "Enter the recipient's e-mail address."));
    return TSendOutcome::Failed;
  }
  message.recipients = ParseAddressList(request.recipients, &error);
  TMailResult result;
  // An empty result with no error means the text held only separators and blanks.
  if (message.recipients.empty())
    result.error = error.empty() ? app.TextOr(MailText::NoRecipient, "Enter the recipient's e-mail address.") : error;
  else
    result = SendMail(settings, message, options);
  core::UI().HideWait();
  if (!result.sent) {
    core::Log(result.error, core::LogKind::Error, kLogSource);
    core::UI().ShowError(result.error);
    return TSendOutcome::Failed;
  }
  // Sending succeeded but no TLS data was seen, so a warning is logged.
  if (!result.encrypted)
    core::Log("The SMTP server " + settings.SmtpServer + " offered no encryption; the e-mail was sent unencrypted" +
                  (settings.SmtpAuthentication ? " and the login went in clear, as Internet/SmtpPlainLogin allows"
                                               : ""),
              core::LogKind::Warning, kLogSource);
  core::Log("E-mail \"" + message.subject + "\" sent to " + request.recipients, 0, kLogSource);
  return TSendOutcome::Sent;
}

}  // namespace tarvio::services
