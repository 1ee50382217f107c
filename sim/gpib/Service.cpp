/*
 * Serves the bench over the connector protocol. Start makes one Unix listening socket per bench
 * address, and optionally a loopback TCP listener, then runs Loop on its own thread, polling a
 * wake pipe, the listeners and the clients. Take cuts each client's bytes into messages and Handle
 * answers them through the bench. Greet grants an address to one client at a time and records it
 * in holders_ until that client closes. Stop wakes the loop, joins it, then closes every socket
 * and unlinks the socket files.
 */
#include "sim/gpib/Service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvio::sim::gpib {

namespace {

constexpr size_t kMaxMessage = 1024;
constexpr const char* kEnd = "\r\n\r\n";

bool Plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("@*._-$!'()", c) != nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool MakeFolders(const std::string& path) {
  // Each prefix that ends before a '/' is created, then the whole path, starting at 1 to skip the
  // root: "/run/u/x/" makes "/run", "/run/u" and "/run/u/x", and the last try gets EEXIST, which
  // passes.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Sends a whole message with its closing empty line. A reply longer than
// a message may be goes whole: the client takes its first 1024 bytes.
void SendMessage(int fd, std::string lines) {
  // The lines already end in CR LF, so this extra CR LF is the empty line that ends the message.
  lines += "\r\n";
  size_t done = 0;
  while (done < lines.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; on any error
    // the rest of the reply is given up.
    const ssize_t n = ::send(fd, lines.data() + done, lines.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// The value of a line "name=value" of a message; false when missing.
bool Value(const std::string& message, const std::string& name, std::string& value) {
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find("\r\n", start);
    if (end == std::string::npos) end = message.size();
    const std::string line = message.substr(start, end - start);
    // The name must be followed by '=' at the start of a line, so "Data" does not match a line
    // "DataX=...".
    if (line.compare(0, name.size() + 1, name + "=") == 0) {
      value = line.substr(name.size() + 1);
      return true;
    }
    start = end + 2;
  }
  return false;
}

}  // namespace

std::string DefaultSocketFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // When XDG_RUNTIME_DIR is unset or empty, the root is /tmp/tarvio- followed by the user id.
  std::string root = runtime && *runtime ? runtime : "/tmp/tarvio-" + std::to_string(::getuid());
  if (root.back() != '/') root += '/';
  return root + "tarvio/DeviceConnector/Gpib0/";
}

std::string FormEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Plain(c)) out += char(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      // A byte becomes two upper-case hex digits, high nibble first: ';' gives "%3B", so "VOLT
      // 1.5;" encodes as "VOLT+1.5%3B".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool FormDecode(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

int TConnectorService::Start(const std::string& folder, int tcpPort) {
  folder_ = folder.empty() ? DefaultSocketFolder() : folder;
  if (folder_.back() != '/') folder_ += '/';
  if (!MakeFolders(folder_)) return errno;
  for (int address : bench_.Addresses()) {
    const std::string path = SocketPath(address);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
    std::strcpy(sa.sun_path, path.c_str());
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
      const int e = errno;
      if (fd >= 0) ::close(fd);
      return e;
    }
    listeners_[fd] = address;
  }
  if (tcpPort >= 0) {
    tcpFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(tcpPort));
    socklen_t len = sizeof sa;
    // getsockname reads back the port that the system picked when tcpPort is 0.
    if (::bind(tcpFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(tcpFd_, 8) != 0 ||
        ::getsockname(tcpFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return errno;
    tcpPort_ = ntohs(sa.sin_port);
    listeners_[tcpFd_] = -1;
  }
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) return errno;
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
  return 0;
}

void TConnectorService::Stop() {
  // exchange makes a second Stop, such as the destructor's after an explicit one, return at once.
  if (!running_.exchange(false)) return;
  const char c = 0;
  (void)!::write(wakeFd_[1], &c, 1);
  thread_.join();
  for (auto& [fd, address] : listeners_) {
    ::close(fd);
    if (address >= 0) ::unlink(SocketPath(address).c_str());
  }
  listeners_.clear();
  for (auto& c2 : clients_) ::close(c2.fd);
  clients_.clear();
  holders_.clear();
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void TConnectorService::Greet(TClient& client, int address) {
  auto held = holders_.find(address);
  if (!bench_.Has(address)) {
    SendMessage(client.fd, "Status=NoDevice\r\n");
    client.address = -2;
  } else if (held != holders_.end()) {
    SendMessage(client.fd, "Status=Busy\r\n");
    client.address = -2;
  } else {
    holders_[address] = client.fd;
    client.address = address;
    SendMessage(client.fd, "Status=Ready\r\n");
  }
}

void TConnectorService::Accept(int listenFd, int address) {
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (address < 0) {
    // Nagle is turned off on TCP clients, so short replies go out at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  clients_.push_back({fd, -1, {}, '\n', {}});
  if (address >= 0) {
    Greet(clients_.back(), address);
    if (clients_.back().address == -2) {
      ::close(fd);
      clients_.pop_back();
    }
  }
}

bool TConnectorService::Handle(TClient& client, const std::string& message) {
  std::string value;
  if (client.address == -1) {  // a TCP client names its device first
    char* end = nullptr;
    const long index = Value(message, "Device", value) ? std::strtol(value.c_str(), &end, 10) : -1;
    // A Device value that is not a whole decimal number in 0..99 becomes -3, which no bench unit
    // has, so the client gets NoDevice and Handle returns false.
    Greet(client, end && *end == 0 && index >= 0 && index < 100 ? int(index) : -3);
    return client.address >= 0;
  }
  std::string command, data;
  Value(message, "Command", command);
  Value(message, "Data", value);
  if (!FormDecode(value, data)) {
    SendMessage(client.fd, "Error=" + FormEncode("malformed Data") + "\r\n");
  } else if (command == "WRITE") {
    bench_.Write(client.address, data);
    SendMessage(client.fd, "Result=OK\r\n");
  } else if (command == "READ") {
    if (client.pending.empty()) client.pending = bench_.Read(client.address);
    // With pending "1.0\r\n" and the read character '\r', take is 4: "1.0\r" goes now and "\n"
    // stays for the next READ; with -1, the whole answer goes.
    const size_t end = client.eos >= 0 ? client.pending.find(char(client.eos)) : std::string::npos;
    const size_t take = end == std::string::npos ? client.pending.size() : end + 1;
    SendMessage(client.fd, "Data=" + FormEncode(client.pending.substr(0, take)) + "\r\n");
    client.pending.erase(0, take);
  } else if (command == "CLEAR") {
    bench_.Clear(client.address);
    client.pending.clear();
    SendMessage(client.fd, "Result=OK\r\n");
  } else if (command == "POLL") {
    // An answer read only in part lives in pending, no longer in the bench's queue, so its MAV bit
    // is added here.
    const int status = bench_.StatusByte(client.address) | (client.pending.empty() ? 0 : 0x10);
    SendMessage(client.fd, "Data=" + std::to_string(status) + "\r\n");
  } else if (command == "EOS") {
    char* end = nullptr;
    const long readChar = std::strtol(data.c_str(), &end, 10);
    // Only READCHAR is parsed; it must lie in -1..255 and be followed directly by ','.
    if (end == data.c_str() || *end != ',' || readChar < -1 || readChar > 255) {
      SendMessage(client.fd, "Error=" + FormEncode("malformed EOS") + "\r\n");
    } else {
      client.eos = int(readChar);
      SendMessage(client.fd, "Result=OK\r\n");
    }
  } else {
    SendMessage(client.fd, "Error=" + FormEncode("unknown Command") + "\r\n");
  }
  return true;
}

bool TConnectorService::Take(TClient& client) {
  char buffer[4096];
  const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
  // A closed peer (0) or an error other than EINTR closes the client.
  if (n <= 0) return n < 0 && errno == EINTR;
  client.input.append(buffer, size_t(n));
  for (;;) {
    const size_t end = client.input.find(kEnd);
    if (end == std::string::npos) break;
    // The message keeps its last line's CR LF so that Value finds that line's end; the closing
    // empty line is dropped.
    const std::string message = client.input.substr(0, end + 2);
    client.input.erase(0, end + 4);
    if (!Handle(client, message)) return false;
  }
  // More than 1024 bytes without an end, plus the four of the terminator, exceed the request
  // limit, so the client is closed.
  return client.input.size() <= kMaxMessage + 4;  // a message without end is refused
}

void TConnectorService::Loop() {
  while (running_) {
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_[0], POLLIN, 0});
    for (auto& [fd, address] : listeners_) fds.push_back({fd, POLLIN, 0});
    const size_t firstClient = fds.size();
    for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    std::vector<int> closing;
    for (size_t i = firstClient; i < fds.size(); ++i)
      if (fds[i].revents && !Take(clients_[i - firstClient])) closing.push_back(fds[i].fd);
    for (int fd : closing) {
      for (auto it = holders_.begin(); it != holders_.end();)
        it = it->second == fd ? holders_.erase(it) : std::next(it);
      for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (it->fd == fd) {
          clients_.erase(it);
          break;
        }
      ::close(fd);
    }
    // A client accepted here was not in this round's poll; it is polled from the next round on.
    for (size_t i = 1; i < firstClient; ++i)
      if (fds[i].revents) Accept(fds[i].fd, listeners_[fds[i].fd]);
  }
}

}  // namespace tarvio::sim::gpib
