#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "ServerProcess.h"
#include "TempDir.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "services/Mail.h"

using namespace tarvio;
using namespace tarvio::services;
using tarvio::test::ReadFile;
using tarvio::test::TServerProcess;
using tarvio::test::TTempDir;
namespace fs = std::filesystem;

namespace {

core::TInternetSettings Complete() {
  core::TInternetSettings s;
  s.SenderName = "Lab";
  s.SenderEmail = "lab@tarvio.test";
  s.SmtpServer = "127.0.0.1";
  return s;
}

TEST(MailSettings, ChecksInTheirOrderWithFocusCodes) {
  struct Case {
    const char* what;
    std::string name, email, server, account;
    bool auth;
    TMailFocus focus;
  } cases[] = {
      {"sender e-mail missing, name set", "Lab", "", "smtp", "", false, TMailFocus::SenderEmail},
      {"both sender fields missing", "", "", "smtp", "", false, TMailFocus::SenderName},
      {"blanks count as empty", " ", "  ", "smtp", "", false, TMailFocus::SenderName},
      {"server missing", "", "a@b", "", "", false, TMailFocus::SmtpServer},
      {"sender before server", "", "", "", "", true, TMailFocus::SenderName},
      {"login without account", "Lab", "a@b", "smtp", "", true, TMailFocus::SmtpAccount},
      {"account unused without login", "", "a@b", "smtp", "", false, TMailFocus::None},
      {"complete with login", "", "a@b", "smtp", "me", true, TMailFocus::None},
  };
  for (const auto& c : cases) {
    core::TInternetSettings s;
    s.SenderName = c.name;
    s.SenderEmail = c.email;
    s.SmtpServer = c.server;
    s.SmtpAccount = c.account;
    s.SmtpAuthentication = c.auth;
    EXPECT_EQ(CheckMailSettings(s), c.focus) << c.what;
  }
}

TEST(MailSettings, AddressListsAndSender) {
  std::string error;
  auto list = ParseAddressList(" a@b.cz ; \"Doe, John\" <john@x.test>,, Support <s@y.test> ", &error);
  ASSERT_EQ(list.size(), 3u) << error;
  EXPECT_EQ(list[0].address, "a@b.cz");
  EXPECT_EQ(list[1].address, "john@x.test");
  EXPECT_EQ(list[1].display, "\"Doe, John\" <john@x.test>");
  EXPECT_EQ(list[2].address, "s@y.test");
  EXPECT_EQ(ParseAddressList(kSupportAddress, &error).size(), 1u);
  for (const char* bad : {"no-at-sign", "a@b c@d", "x <a@b", "a@b\r\nBcc: c@d", "<a@b> trailing", "@b"}) {
    error.clear();
    EXPECT_TRUE(ParseAddressList(bad, &error).empty()) << bad;
    EXPECT_NE(error.find("is not an e-mail address"), std::string::npos) << bad;
  }

  auto s = Complete();
  EXPECT_EQ(FromHeader(s), "Lab <lab@tarvio.test>");
  s.SenderName = "";
  EXPECT_EQ(FromHeader(s), "lab@tarvio.test");
}

// Whether a server may listen on the loopback port now.
bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const int on = 1;  // as the server does: connections of an earlier run may linger
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A folder for the server's messages, a throwaway certificate, and the
// server itself.
class MailServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "inbox");
    attachment = dir.Write("config.qxx", [] {
      std::string bytes;
      for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 7) & 0xFF);
      return bytes;
    }());
  }
  // A certificate that expired in 2020, signed by itself.
  void MakeExpiredCertificate() {
    dir.Write("ca/index.txt", "");
    const std::string conf = dir.Write("ca/ca.conf",
                                       "[ca]\ndefault_ca = throwaway\n[throwaway]\ndatabase = index.txt\n"
                                       "new_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = any\n"
                                       "copy_extensions = copy\n[any]\ncommonName = supplied\n");
    const std::string cmd =
        "cd '" + (dir / "ca") + "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "key.pem") +
        "' -out req.pem >/dev/null 2>&1 && openssl ca -batch -notext -create_serial -config ca.conf -selfsign "
        "-keyfile '" + (dir / "key.pem") + "' -in req.pem -out '" + (dir / "cert.pem") +
        "' -startdate 20200101000000Z -enddate 20200102000000Z >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void MakeCertificate() {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            (dir / "key.pem") + "' -out '" + (dir / "cert.pem") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void StartServer(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TARVIO_SERVICES_TEST_DIR) + "/smtp_server.py",
                                     dir / "inbox"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server = std::make_unique<TServerProcess>(argv);
    ASSERT_GT(server->Port(), 0) << "the SMTP server did not start";
  }
  core::TInternetSettings Settings() {
    auto s = Complete();
    s.SmtpPort = server->Port();
    return s;
  }
  TMailMessage Message() {
    TMailMessage m;
    m.subject = "Configuration of QX 301";
    m.body = "First line\nSecond line";
    m.attachmentPath = attachment;
    std::string error;
    m.recipients = ParseAddressList("Support <support@maker.test>, qa@maker.test", &error);
    return m;
  }
  TMailOptions Options() {
    TMailOptions o;
    o.limits.connectTimeoutMs = 3000;
    o.limits.stallTimeoutS = 5;
    return o;
  }
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "inbox")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Inbox(const std::string& name) { return ReadFile(dir / ("inbox/" + name)); }

  TTempDir dir;
  std::string attachment;
  std::unique_ptr<TServerProcess> server;
};

// The header block of a stored message, one header a line (folded lines joined).
std::string Headers(const std::string& eml) {
  std::string h = eml.substr(0, eml.find("\r\n\r\n"));
  std::string out;
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '\r' && i + 2 < h.size() && h[i + 1] == '\n' && (h[i + 2] == ' ' || h[i + 2] == '\t')) {
      i += 1;
      continue;
    }
    out += h[i];
  }
  return "\r\n" + out + "\r\n";
}

TEST_F(MailServerTest, PlainServerReceivesHeadersBodyAndAttachment) {
  StartServer({});
  auto r = SendMail(Settings(), Message(), Options());
  ASSERT_TRUE(r.sent) << r.error;
  EXPECT_FALSE(r.encrypted);
  server->Stop();
  const std::string h = Headers(Inbox("001.eml"));
  EXPECT_NE(h.find("\r\nFrom: Lab <lab@tarvio.test>\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nReply-To: lab@tarvio.test\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nTo: Support <support@maker.test>, qa@maker.test\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nSubject: Configuration of QX 301\r\n"), std::string::npos) << h;
  EXPECT_EQ(Inbox("001.env"), "from=lab@tarvio.test\nrcpt=support@maker.test\nrcpt=qa@maker.test\ntls=0\nlogin=\n");
  EXPECT_EQ(Inbox("001.body"), "First line\r\nSecond line");
  EXPECT_EQ(Inbox("001.att.config.qxx"), ReadFile(attachment));
}

TEST_F(MailServerTest, LoginWithoutTls) {
  // The server offers AUTH but no STARTTLS: the password is not sent.
  StartServer({"--auth", "meter:s3cret"});
  auto s = Settings();
  s.SenderName = "";
  s.SmtpAuthentication = true;
  s.SmtpAccount = "meter";
  s.SmtpPassword = "s3cret";
  auto m = Message();
  m.subject = "Konfigurace přístroje";
  auto r = SendMail(s, m, Options());
  EXPECT_FALSE(r.sent);
  EXPECT_NE(r.error.find("offers no encryption (STARTTLS)"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("Internet/SmtpPlainLogin"), std::string::npos) << r.error;
  EXPECT_TRUE(Stored().empty());

  // Allowed on a trusted network, it logs in in clear.
  auto o = Options();
  o.allowPlainLogin = true;
  r = SendMail(s, m, o);
  ASSERT_TRUE(r.sent) << r.error;
  EXPECT_FALSE(r.encrypted);
  server->Stop();
  const std::string h = Headers(Inbox("001.eml"));
  EXPECT_NE(h.find("\r\nFrom: lab@tarvio.test\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nSubject: =?UTF-8?B?"), std::string::npos) << h;
  EXPECT_NE(Inbox("001.env").find("tls=0\nlogin=meter\n"), std::string::npos);
}

TEST_F(MailServerTest, LoginOverStartTlsWithTrustedCertificate) {
  MakeCertificate();
  StartServer({"--auth", "meter:s3cret", "--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  auto s = Settings();
  s.SmtpAuthentication = true;
  s.SmtpAccount = "meter";
  s.SmtpPassword = "s3cret";
  auto o = Options();
  o.limits.caFile = dir / "cert.pem";
  auto r = SendMail(s, Message(), o);
  ASSERT_TRUE(r.sent) << r.error;
  EXPECT_TRUE(r.encrypted);
  server->Stop();
  EXPECT_NE(Inbox("001.env").find("tls=1\nlogin=meter\n"), std::string::npos) << Inbox("001.env");
  EXPECT_EQ(Inbox("001.att.config.qxx"), ReadFile(attachment));
}

TEST_F(MailServerTest, RefusalsAreReportedAndNothingIsStored) {
  MakeCertificate();
  StartServer({"--auth", "meter:s3cret", "--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  auto s = Settings();
  s.SmtpAuthentication = true;
  s.SmtpAccount = "meter";
  {
    // The self-signed certificate is not trusted: nothing goes out in clear.
    s.SmtpPassword = "s3cret";
    auto r = SendMail(s, Message(), Options());
    EXPECT_FALSE(r.sent);
    EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
  }
  {
    s.SmtpPassword = "wrong";
    auto o = Options();
    o.limits.caFile = dir / "cert.pem";
    auto r = SendMail(s, Message(), o);
    EXPECT_FALSE(r.sent);
    EXPECT_NE(r.error.find("the server answered: 535"), std::string::npos) << r.error;
  }
  server->Stop();
  EXPECT_TRUE(Stored().empty());
}

TEST_F(MailServerTest, Port465IsTlsFromTheStart) {
  // The port is fixed by its number; a run that cannot listen on it skips.
  if (!PortFree(465)) GTEST_SKIP() << "port 465 is not available";
  MakeCertificate();
  StartServer({"--implicit-tls", "--port", "465", "--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  auto s = Settings();
  ASSERT_EQ(s.SmtpPort, 465);
  auto o = Options();
  o.limits.caFile = dir / "cert.pem";
  auto r = SendMail(s, Message(), o);
  ASSERT_TRUE(r.sent) << r.error;
  EXPECT_TRUE(r.encrypted);
  server->Stop();
  EXPECT_NE(Inbox("001.env").find("tls=1"), std::string::npos);
}

TEST_F(MailServerTest, ExpiredCertificateIsRefusedEvenWhenTrusted) {
  MakeExpiredCertificate();
  StartServer({"--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  auto o = Options();
  o.limits.caFile = dir / "cert.pem";
  auto r = SendMail(Settings(), Message(), o);
  EXPECT_FALSE(r.sent);
  EXPECT_NE(r.error.find("expired"), std::string::npos) << r.error;
  server->Stop();
  EXPECT_TRUE(Stored().empty());
}

// A TCP server on the loopback address that accepts one connection and
// then either closes it at once or says nothing.
class TMuteServer {
 public:
  explicit TMuteServer(bool closeAtOnce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, closeAtOnce] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!closeAtOnce)
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
    });
  }
  ~TMuteServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(MailBrokenServer, SilenceIsATimeOutAndACloseAnError) {
  TTempDir dir;
  TMailMessage m;
  m.subject = "x";
  m.recipients = {{"a@b.test", "a@b.test"}};
  TMailOptions o;
  o.limits.stallTimeoutS = 2;
  for (bool closeAtOnce : {true, false}) {
    TMuteServer server(closeAtOnce);
    auto s = Complete();
    s.SmtpPort = server.Port();
    const auto start = std::chrono::steady_clock::now();
    auto r = SendMail(s, m, o);
    EXPECT_FALSE(r.sent);
    EXPECT_FALSE(r.error.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // Nobody listens at all.
  auto s = Complete();
  s.SmtpPort = TMuteServer(true).Port();
  auto r = SendMail(s, m, o);
  EXPECT_FALSE(r.sent);
  EXPECT_NE(r.error.find("Sending the e-mail failed"), std::string::npos);
}

// The whole exchange with the front end's part scripted.
class SendFileTest : public MailServerTest {
 protected:
  void SetUp() override {
    MailServerTest::SetUp();
    core::SetUI(&ui);
  }
  void TearDown() override {
    core::SetUI(nullptr);
    core::App().SaveInternetSettings({});
  }
  core::TScriptedUI ui;
};

TEST_F(SendFileTest, IncompleteSettingsGoToTheSettingsUntilCompleteOrGivenUp) {
  StartServer({});
  core::TInternetSettings s;
  s.SenderName = "Lab";
  core::App().SaveInternetSettings(s);
  std::vector<TMailFocus> asked;
  auto edit = [&](TMailFocus f) {
    asked.push_back(f);
    if (asked.size() == 3) return false;  // the user gives up
    if (f == TMailFocus::SenderEmail) s.SenderEmail = "lab@tarvio.test";
    core::App().SaveInternetSettings(s);
    return true;
  };
  TMailRequest req{attachment, "subject", "qa@maker.test", "comment"};
  EXPECT_EQ(SendFileByEmail(req, edit), TSendOutcome::GaveUp);
  EXPECT_EQ(asked, (std::vector<TMailFocus>{TMailFocus::SenderEmail, TMailFocus::SmtpServer, TMailFocus::SmtpServer}));

  s.SmtpServer = "127.0.0.1";
  s.SmtpPort = server->Port();
  core::App().SaveInternetSettings(s);
  req.recipients = "   ";
  EXPECT_EQ(SendFileByEmail(req, edit), TSendOutcome::Failed);
  ASSERT_FALSE(ui.Messages().empty());
  EXPECT_EQ(ui.Messages().back().kind, core::TMessageKind::Error);
  EXPECT_FALSE(ui.WaitShown());

  req.recipients = "qa@maker.test";
  std::vector<std::string> log;
  core::EventLog().SetSink([&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(SendFileByEmail(req, edit), TSendOutcome::Sent);
  core::EventLog().SetSink(nullptr);
  // The plain server offered no STARTTLS: the log says so.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find(";10000000;Mail;The SMTP server 127.0.0.1 offered no encryption") != std::string::npos;
  }));
  server->Stop();
  EXPECT_EQ(Stored().size(), 4u);  // one message: .eml, .env, .body, .att
}

TEST_F(SendFileTest, TheStoredPasswordLogsInOverStartTls) {
  // The settings as a user makes them: the flags left at their default (the
  // system mail account, which does not exist here), the password stored.
  MakeCertificate();
  StartServer({"--auth", "meter:s3cret", "--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  core::TInternetSettings s = Complete();
  ASSERT_EQ(s.Flags, 1);
  s.SmtpPort = server->Port();
  s.SmtpAuthentication = true;
  s.SmtpAccount = "meter";
  s.SmtpPassword = "s3cret";
  core::App().SaveInternetSettings(s);
  core::TInternetSettings loaded;
  core::App().LoadInternetSettings(loaded);
  EXPECT_EQ(loaded.SmtpPassword, "s3cret");
  TMailOptions o = Options();
  o.limits.caFile = dir / "cert.pem";
  TMailRequest req{attachment, "subject", "qa@maker.test", "comment"};
  EXPECT_EQ(SendFileByEmail(req, {}, o), TSendOutcome::Sent) << (ui.Messages().empty() ? "" : ui.Messages().back().text);
  server->Stop();
  EXPECT_NE(Inbox("001.env").find("tls=1\nlogin=meter\n"), std::string::npos) << Inbox("001.env");
}

}  // namespace
