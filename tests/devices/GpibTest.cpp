// GPIB devices against the simulated bench: through the device-connector
// service of tarvio-sim (local sockets and a loopback "remote
// workstation"), through small fake services for the replies a good
// service never gives, and directly through the stand-in libgpib.so.0
// (TARVIO_LIBGPIB names it in the test's environment).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "TempDir.h"
#include "GpibStandIn.h"
#include "core/Errors.h"
#include "devices/Gpib.h"
#include "sim/gpib/Bench.h"
#include "sim/gpib/Service.h"

namespace tarvio::devices {
namespace {

namespace test = tarvio::test;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::EQXError& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- the message text ----

TEST(GpibForm, EncodesAsTheServiceExpects) {
  const struct {
    std::string text, encoded;
  } cases[] = {
      {"VOLT 1.5;*OPC?", "VOLT+1.5%3B*OPC%3F"},
      {"Az09@*._-$!'()", "Az09@*._-$!'()"},
      {"a/b=c&d%\r\n", "a%2Fb%3Dc%26d%25%0D%0A"},
      {std::string("\x00\x7F\xC4\x8D", 4), "%00%7F%C4%8D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormEncode(c.text), c.encoded);
    EXPECT_EQ(FormDecode(c.encoded), c.text);
  }
  EXPECT_EQ(ConnectorRequest("WRITE", "VOLT 1.5;*OPC?"), "Command=WRITE\r\nData=VOLT+1.5%3B*OPC%3F\r\n");
  EXPECT_EQ(ConnectorRequest("READ", ""), "Command=READ\r\nData=\r\n");
  EXPECT_EQ(ConnectorRequest("WRITE", std::string(2000, 'x')).size(), kConnectorMessageMax);
}

TEST(GpibForm, DecodesRepliesAndNamesWhatItCannotDecode) {
  EXPECT_EQ(ConnectorReplyData("Data=1.2345E%2B00%0D%0A\r\n"), "1.2345E+00\r\n");
  EXPECT_EQ(ConnectorReplyData("Result=OK\r\nData=a+b%%c\r\nMore=1\r\n"), "a b%c");
  EXPECT_EQ(ConnectorReplyData("Result=OK\r\n"), "");
  EXPECT_EQ(ConnectorReplyData(std::string("Data=ab\0Data=cd\r\n", 17)), "ab");  // text up to the first NUL
  // Only the first 1024 bytes count.
  EXPECT_EQ(ConnectorReplyData("Data=" + std::string(1100, 'x')).size(), kConnectorMessageMax - 5);
  const struct {
    const char* data;
    const char* error;
  } bad[] = {
      {"Data=abc%4", "Error decoding URL style (%XX) encoded string at position 4"},
      {"Data=%", "Error decoding URL style (%XX) encoded string at position 1"},
      {"Data=ab%G1x", "Invalid URL encoded character (%G1) at position 3"},
  };
  for (const auto& b : bad) EXPECT_EQ(ErrorOf([&] { ConnectorReplyData(b.data); }), b.error) << b.data;
}

// ---- through the service ----

class GpibService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(service.Start(dir.Path() + "/Gpib0", 0), 0);
    site.localFolder = service.Folder();
    site.workstationPrefix = "BENCH";
    site.remoteAddress = [this](int32_t workstation) {
      return WorkstationAddress("1=[::1]:1; 2 = 127.0.0.1:" + std::to_string(service.TcpPort()), workstation);
    };
  }
  TGpibDevice Device(int32_t address, bool local) { return TGpibDevice(address, local, site); }

  test::TTempDir dir;
  sim::gpib::TBench bench;
  sim::gpib::TConnectorService service{bench};
  TGpibSite site;
};

TEST_F(GpibService, AddressesChooseTheRoute) {
  // Mode 3 with 205: index 5 on this computer; 205 alone: index 5 on
  // workstation 2; 7: board 0 (not opened here).
  TGpibDevice local(205, true, site), remote(207, false, site);
  local.Open();
  remote.Open();
  EXPECT_EQ(local.Mode(), 3);
  EXPECT_EQ(local.Server(), ".");
  EXPECT_EQ(local.Connector()->Route().socketPath, service.Folder() + "5");
  EXPECT_EQ(remote.Server(), "BENCH2");
  EXPECT_EQ(remote.Connector()->Index(), 7);

  // The source set through this computer's service, read by the meter
  // through the remote one.
  ASSERT_TRUE(local.Write("VOLT 1.5;*OPC?"));
  EXPECT_EQ(local.Read(), "1");
  EXPECT_EQ(local.Read(), "");
  ASSERT_TRUE(remote.Write("MEAS:VOLT?"));
  EXPECT_EQ(remote.Read(), "1.500120E+00");
}

TEST_F(GpibService, ConnectFailuresGiveTheirMessages) {
  auto notFoundAt = [](int i) {
    return "Cannot connect to GPIB device at address. Error number " + std::to_string(i) +
           ".\r\nCheck if the device is switched on.";
  };
  EXPECT_EQ(ErrorOf([&] { Device(9, true).Open(); }), notFoundAt(9));     // no socket: no service there
  EXPECT_EQ(ErrorOf([&] { Device(209, false).Open(); }), notFoundAt(9));  // the workstation has no index 9
  EXPECT_EQ(ErrorOf([&] { Device(305, false).Open(); }),
            "No address is set for the GPIB workstation BENCH3 (the setting GpibWorkstations holds 3=HOST:PORT).");
  service.Stop();  // the socket file removed with the service
  EXPECT_EQ(ErrorOf([&] { Device(5, true).Open(); }), notFoundAt(5));
  EXPECT_EQ(ErrorOf([&] { Device(205, false).Open(); }), notFoundAt(5));  // refused
}

TEST_F(GpibService, AHeldInstrumentIsBusyUntilReleased) {
  TGpibDevice first = Device(5, true);
  first.Open();
  for (int32_t address : {5, 205}) {
    TGpibDevice second = Device(address, address == 5);
    EXPECT_EQ(ErrorOf([&] { second.Open(); }), "Device is busy. Try again later.");
  }
  first.Close();
  EXPECT_FALSE(first.Write("*RST"));  // a closed device writes nothing
  EXPECT_EQ(first.Read(), "");
  TGpibDevice later = Device(5, true);
  std::string error;
  for (int i = 0; i < 100; ++i) {  // the service learns of the close when it reads it
    error = ErrorOf([&] { later.Open(); });
    if (error == "(no error)") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(error, "(no error)");
}

TEST_F(GpibService, WritesToAStoppedServiceFailAndTheDeviceComesBackWithIt) {
  TGpibDevice d = Device(5, true);
  d.Open();
  ASSERT_TRUE(d.Write("VOLT 2"));
  service.Stop();
  EXPECT_FALSE(d.Write("VOLT 3"));
  EXPECT_EQ(ErrorOf([&] { d.Read(); }), "Connection error number. 107.\r\nReason: Transport endpoint is not connected");
  ASSERT_EQ(service.Start(site.localFolder), 0);
  EXPECT_TRUE(d.Write("VOLT?"));
  EXPECT_EQ(d.Read(), "2.000000E+00");
}

// The simulator's side: requests it cannot take get an error reply, and a
// client that floods it without ending a message is closed and frees its
// instrument.
TEST_F(GpibService, TheServiceAnswersBadRequestsAndDropsFloods) {
  auto connect = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, service.SocketPath(5).c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  auto exchange = [](int fd, const std::string& request) {
    std::string reply;
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const int e = ReceiveConnectorMessage(fd, 2000, reply);
    return e == 0 ? reply : "errno " + std::to_string(e);
  };
  const int fd = connect();
  EXPECT_EQ(exchange(fd, ""), "Status=Ready\r\n");
  EXPECT_EQ(exchange(fd, "Command=WRITE\r\nData=%ZZ\r\n\r\n"), "Error=malformed+Data\r\n");
  EXPECT_EQ(exchange(fd, "Command=ERASE\r\nData=\r\n\r\n"), "Error=unknown+Command\r\n");
  EXPECT_EQ(exchange(fd, "Command=WRITE\r\nData=*OPC%3F\r\n\r\n"), "Result=OK\r\n");
  EXPECT_EQ(exchange(fd, "Command=READ\r\nData=\r\n\r\n"), "Data=1%0D%0A\r\n");
  EXPECT_EQ(exchange(fd, std::string(3000, 'x')), "errno 32");  // closed by the service
  ::close(fd);
  TGpibDevice again = Device(5, true);
  std::string error;
  for (int i = 0; i < 100; ++i) {
    error = ErrorOf([&] { again.Open(); });
    if (error == "(no error)") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(error, "(no error)");
}

// A one-client service on a socket of its own that greets and then gives
// each request the next canned reply (written as is, framing included).
class TCannedService {
 public:
  TCannedService(const std::string& path, std::string greeting, std::vector<std::string> replies)
      : greeting_(std::move(greeting)), replies_(std::move(replies)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(fd_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TCannedService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    std::string input;
    char buffer[4096];
    for (const auto& reply : replies_) {
      while (input.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) return ::close(c), void();
        input.append(buffer, size_t(n));
      }
      input.erase(0, input.find("\r\n\r\n") + 4);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
  int fd_;
  std::string greeting_;
  std::vector<std::string> replies_;
  std::thread thread_;
};

TEST(GpibConnectorReplies, OddRepliesGiveClearErrorsAndLeaveTheDeviceUsable) {
  test::TTempDir dir;
  TGpibSite site;
  site.localFolder = dir.Path() + "/";
  {
    TCannedService s(dir / "1", "Status=Ready\r\n\r\n",
                     {"Data=1.2345E%2B00%0D%0A\r\n\r\n", "Data=" + std::string(3000, '7') + "\r\n\r\n",
                      "Data=1%ZZ\r\n\r\n", "Result=OK\r\n\r\n", "Data=no end"});
    TGpibDevice d(1, true, site);
    d.Open();
    d.Connector()->SetReplyTimeout(300);
    EXPECT_EQ(d.Read(), "1.2345E+00");
    // Longer than a message may be: its first 1024 bytes, and the stream stays in step.
    EXPECT_EQ(d.Read(), std::string(1024 - 5, '7'));
  }
  ::unlink((dir / "1").c_str());
  {
    TCannedService s(dir / "1", "Status=Ready\r\n\r\n", {"Data=1%ZZ\r\n\r\n", "Result=OK\r\n\r\n", "Data=no end"});
    TGpibDevice d(1, true, site);
    d.Open();
    d.Connector()->SetReplyTimeout(300);
    EXPECT_EQ(ErrorOf([&] { d.Read(); }), "Invalid URL encoded character (%ZZ) at position 2");
    EXPECT_EQ(d.Read(), "");  // no Data line: nothing to read
    // A reply cut short by the service closing the connection.
    EXPECT_EQ(ErrorOf([&] { d.Read(); }), "Connection error number. 32.\r\nReason: Broken pipe");
  }
  ::unlink((dir / "1").c_str());
  {
    TCannedService s(dir / "1", "Hello\r\n\r\n", {});
    TGpibDevice d(1, true, site);
    EXPECT_EQ(ErrorOf([&] { d.Open(); }),
              "Error during initialization GPIB connection. Error number 71.\r\nReason: Protocol error");
  }
}

// ---- directly on board 0 through the stand-in library ----

TEST(GpibDirect, OpensResetsAndExchangesOnBoard0) {
  ASSERT_EQ(LoadGpibLibrary(), 0) << GpibLibraryName();
  EXPECT_EQ(TGpibBus::Instance().Listeners(), (std::vector<int>{sim::gpib::kSourceAddress, sim::gpib::kMeterAddress}));
  TGpibDevice source(5, false, TGpibSite{}), meter(7, false, TGpibSite{});
  source.Open();
  meter.Open();
  EXPECT_TRUE(TGpibBus::Instance().IsOpen(5));
  ASSERT_TRUE(source.Write("VOLT 1.5;*OPC?"));
  EXPECT_EQ(source.Read(), "1");
  ASSERT_TRUE(meter.Write("MEAS:VOLT?"));
  EXPECT_EQ(meter.Read(), "1.500120E+00");
  source.Open();  // opening sends *RST: the source is at 0 V again
  ASSERT_TRUE(meter.Write("MEAS:VOLT?"));
  EXPECT_EQ(meter.Read(), "1.200000E-04");
  source.Close();
  EXPECT_FALSE(TGpibBus::Instance().IsOpen(5));
  EXPECT_FALSE(source.Write("VOLT 1"));
}

TEST(GpibDirect, BusErrorsCarryTheCallAndTheErrorNumber) {
  ASSERT_EQ(LoadGpibLibrary(), 0);
  // Address 9 has no listener (ENOL 2).
  EXPECT_EQ(ErrorOf([] { TGpibDevice(9, false, TGpibSite{}).Open(); }), "Send Error by ibsta\rError: 2");
  TGpibDevice nobody(9, false, TGpibSite{});
  nobody.Open(false);
  EXPECT_FALSE(nobody.Write("x"));
  EXPECT_EQ(ErrorOf([&] { nobody.Read(); }), "Receive Error\rError: 2");
  // A device with nothing to say times out (EABO) before its first byte:
  // there is no answer yet, as a service's empty READ.
  TGpibDevice meter(7, false, TGpibSite{});
  meter.Open(false);
  EXPECT_EQ(meter.Read(), "");
}

TEST(GpibDirect, ThreadsTakeTurnsOnTheBus) {
  ASSERT_EQ(LoadGpibLibrary(), 0);
  std::atomic<int> wrong{0};
  auto work = [&](int address, const char* query, const char* answer) {
    TGpibDevice d(address, false, TGpibSite{});
    d.Open(false);
    for (int i = 0; i < 200; ++i) {
      if (!d.Write(query) || d.Read() != answer) ++wrong;
    }
  };
  std::thread a(work, 5, "*OPC?", "1");
  std::thread b(work, 7, "*IDN?", "TARVIO SIM,BENCH METER,0,1.0");
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);

  // Two threads asking one instrument and reading its answers: a new query
  // drops an unread answer (IEEE 488.2), so a thread may find the other
  // took it, but what it reads is a whole answer, never bytes of two.
  TGpibDevice meter(7, false, TGpibSite{});
  meter.Open(false);
  auto read = [&] {
    for (int i = 0; i < 200; ++i) {
      if (!meter.Write("*IDN?")) ++wrong;
      const std::string answer = meter.Read();
      if (!answer.empty() && answer != "TARVIO SIM,BENCH METER,0,1.0") ++wrong;
    }
  };
  std::thread c(read), d(read);
  c.join();
  d.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tarvio::devices
