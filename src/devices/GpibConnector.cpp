#include "devices/GpibConnector.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/Errors.h"
#include "core/Printf.h"
#include "devices/GpibForm.h"
#include "platform/SerialPort.h"

namespace tarvio::devices {

namespace {

constexpr const char* kMsgNotFound =
    "Cannot connect to GPIB device at address. Error number %d.\r\nCheck if the device is switched on.";
constexpr const char* kMsgBusy = "Device is busy. Try again later.";
constexpr const char* kMsgConnect = "Connection error. Error number %d.\r\nReason: %s";
constexpr const char* kMsgInit = "Error during initialization GPIB connection. Error number %d.\r\nReason: %s";
constexpr const char* kMsgTransact = "Connection error number. %d.\r\nReason: %s";
constexpr const char* kMsgTooLong =
    "The GPIB command is too long: its request takes %zu bytes, a message to the device connector holds at most %zu.";
constexpr int kGreetingTimeoutMs = 5000;
// What is read past a reply's maximum before the exchange gives up.
constexpr size_t kDrainLimit = 1 << 20;

[[noreturn]] void Raise(const char* format, int error) {
  throw core::EQXError(core::Printf(format, error, std::strerror(error)));
}

bool SendAll(int fd, const std::string& bytes, int& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EPIPE;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace

int ReceiveConnectorMessage(int fd, int timeoutMs, std::string& message) {
  message.clear();
  // The message's first bytes; once it is longer than the maximum, only
  // the maximum is kept and a window of the last bytes looks for the end.
  std::string input;
  bool cut = false;
  size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[2048];
  for (;;) {
    const size_t from = cut ? kConnectorMessageMax : 0;
    const size_t end = input.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      message = input.substr(0, cut ? kConnectorMessageMax : std::min(end + 2, kConnectorMessageMax));
      return 0;
    }
    if (total > kDrainLimit) return EMSGSIZE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (platform::ReadStopRequested()) return ECANCELED;
    int wait = left.count() > 0 ? int(left.count()) : 0;
    // A stop of the script that waits is looked at between slices.
    const bool sliced = platform::ReadStopWatched() && wait > platform::kStopPollMs;
    if (sliced) wait = platform::kStopPollMs;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0 && sliced) continue;
    if (r == 0) return ETIMEDOUT;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;  // the service closed the connection
    total += size_t(n);
    input.append(buffer, size_t(n));
    if (input.size() > kConnectorMessageMax + 3 && input.find("\r\n\r\n", from) == std::string::npos) {
      // Keep the maximum and the three bytes that may begin the end marker.
      const std::string tail = input.substr(input.size() - 3);
      input.resize(kConnectorMessageMax);
      input += tail;
      cut = true;
    }
  }
}

namespace {

bool ParseHostPort(const std::string& address, std::string& host, std::string& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = address.substr(colon + 1);
  return true;
}

// 0 and the connected socket, or the errno.
int ConnectLocal(const std::string& path, int& fd) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  const int e = errno;
  ::close(fd);
  fd = -1;
  return e;
}

int ConnectTcp(const std::string& address, int& fd) {
  std::string host, port;
  if (!ParseHostPort(address, host, port)) return EINVAL;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return EHOSTUNREACH;
  int e = ECONNREFUSED;
  for (addrinfo* a = list; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      e = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::freeaddrinfo(list);
      return 0;
    }
    e = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  return e;
}

}  // namespace

std::string ConnectorFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string root = runtime && *runtime ? runtime : "/tmp/tarvio-" + std::to_string(::getuid());
  if (root.back() != '/') root += '/';
  return root + "tarvio/DeviceConnector/Gpib0/";
}

TGpibConnector::TGpibConnector(int32_t index, std::string server, TConnectorRoute route)
    : index_(index), server_(std::move(server)), route_(std::move(route)) {
  Connect();
}

TGpibConnector::~TGpibConnector() { Drop(); }

void TGpibConnector::Drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TGpibConnector::Connect() {
  const bool local = route_.tcpAddress.empty();
  int fd = -1;
  const int e = local ? ConnectLocal(route_.socketPath, fd) : ConnectTcp(route_.tcpAddress, fd);
  // No service there: as a pipe that does not exist.
  if (e == ENOENT || e == ECONNREFUSED) throw core::EQXError(core::Printf(kMsgNotFound, index_));
  if (e != 0) Raise(kMsgConnect, e);
  int error = 0;
  std::string greeting;
  if (!local && !SendAll(fd, "Device=" + std::to_string(index_) + "\r\n\r\n", error)) {
    ::close(fd);
    Raise(kMsgInit, error);
  }
  error = ReceiveConnectorMessage(fd, kGreetingTimeoutMs, greeting);
  std::string status;
  if (error == 0 && ConnectorValue(greeting, "Status", status) && status == "Ready") {
    fd_ = fd;
    return;
  }
  ::close(fd);
  if (status == "Busy") throw core::EQXError(kMsgBusy);
  if (status == "NoDevice") throw core::EQXError(core::Printf(kMsgNotFound, index_));
  Raise(kMsgInit, error != 0 ? error : EPROTO);
}

// Whether the service closed an idle connection (it was restarted, or
// dropped us) or left bytes on it that belong to no request: either way
// the connection is no good for the next request.
bool TGpibConnector::Stale() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return true;
}

std::string TGpibConnector::Transact(const std::string& command, const std::string& data) {
  // A request longer than a message is refused whole: cut, the device
  // would get another command than the script wrote.
  const size_t size = ConnectorRequestSize(command, data);
  if (size > kConnectorMessageMax)
    throw core::EQXError(core::Printf(kMsgTooLong, size, kConnectorMessageMax));
  if (fd_ >= 0 && Stale()) Drop();
  const auto open = [this] {
    if (fd_ >= 0) return;
    try {
      Connect();
    } catch (const core::EQXError&) {
      Raise(kMsgTransact, ENOTCONN);
    }
  };
  open();
  std::string request = ConnectorRequest(command, data) + "\r\n";
  int error = 0;
  if (!SendAll(fd_, request, error)) {
    // The service went away between the check and the request: nothing of
    // the request reached it, so it goes once more on a new connection.
    Drop();
    open();
    if (!SendAll(fd_, request, error)) {
      Drop();
      Raise(kMsgTransact, error);
    }
  }
  std::string reply;
  if ((error = ReceiveConnectorMessage(fd_, replyTimeoutMs_, reply)) != 0) {
    // Out of step or broken: the next exchange starts on a new connection.
    Drop();
    Raise(kMsgTransact, error);
  }
  // A reply longer than a message is taken up to the maximum; an escape
  // the cut left incomplete is no part of the data.
  if (reply.size() == kConnectorMessageMax && reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
    const size_t percent = reply.find_last_of('%');
    if (percent != std::string::npos && percent + 3 > reply.size()) reply.resize(percent);
  }
  std::string refused;
  if (ConnectorValue(reply, "Error", refused))
    throw core::EQXError("The device connector refused the request " + command + ": " + FormDecode(refused));
  return ConnectorReplyData(reply);
}

}  // namespace tarvio::devices
