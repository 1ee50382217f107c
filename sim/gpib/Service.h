// The device-connector service of tarvio-sim: the simulated bench behind
// the connector protocol the program's GPIB devices speak.
//
// Transports: a Unix stream socket per instrument, named after its primary
// address, in a folder (by default $XDG_RUNTIME_DIR/tarvio/DeviceConnector/
// Gpib0/), and optionally one TCP port on the loopback for "remote
// workstations", where the client names the instrument first with the
// message "Device=<index>".
//
// Framing: a stream has no message boundaries, so every message is its
// lines ("name=value" CR LF each) followed by one empty line (CR LF): a
// message ends at the first CR LF CR LF. Values are form-encoded and never
// hold a bare CR LF. A request is at most 1024 bytes before its empty line;
// a longer answer goes whole, and the client takes its first 1024 bytes.
//
// On accepting a client the service sends "Status=Ready"; an instrument
// held by another client gets "Status=Busy", an unknown TCP device
// "Status=NoDevice", and the connection is closed. Then each request
// ("Command=READ" or "Command=WRITE", "Data=...") gets one reply: "Data="
// with the instrument's next answer for READ (up to the client's read
// character), "Result=OK" for WRITE, "Error=..." for a request it cannot
// take. "CLEAR" clears the device, "POLL" gives its status byte in Data,
// "EOS" with Data "READCHAR,SENDEND" sets the read character (-1: none).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/gpib/Bench.h"

namespace tarvio::sim::gpib {

// The default folder of the local sockets.
std::string DefaultSocketFolder();

// The form encoding of values (letters, digits and @*._-$!'() stay, space
// is '+', every other byte %XX) and its decoding; false for a malformed text.
std::string FormEncode(const std::string& text);
bool FormDecode(const std::string& text, std::string& out);

class TConnectorService {
 public:
  explicit TConnectorService(TBench& bench) : bench_(bench) {}
  ~TConnectorService() { Stop(); }
  TConnectorService(const TConnectorService&) = delete;
  TConnectorService& operator=(const TConnectorService&) = delete;

  // Creates the sockets (folder empty: the default; tcpPort -1 none, 0 any
  // free port) and starts serving. 0 or the errno of what failed.
  int Start(const std::string& folder, int tcpPort = -1);
  void Stop();
  const std::string& Folder() const { return folder_; }
  int TcpPort() const { return tcpPort_; }
  std::string SocketPath(int address) const { return folder_ + std::to_string(address); }

 private:
  struct TClient {
    int fd;
    int address;  // -1 until a TCP client named its device
    std::string input;
    int eos = '\n';      // a READ ends after this character (-1: the whole answer, as EOI)
    std::string pending;  // the rest of an answer a READ ended early
  };
  void Loop();
  void Accept(int listenFd, int address);
  bool Take(TClient& client);  // false: close the client
  bool Handle(TClient& client, const std::string& message);
  void Greet(TClient& client, int address);

  TBench& bench_;
  std::string folder_;
  int tcpPort_ = -1;
  int tcpFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::map<int, int> listeners_;  // fd -> address
  std::vector<TClient> clients_;
  std::map<int, int> holders_;    // address -> fd of the client holding it
  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace tarvio::sim::gpib
