// The client of a GPIB device-connector service: one connection per
// instrument, one request and one reply per exchange.
//
// On this computer the service listens on a Unix stream socket per
// instrument, ConnectorFolder() + index; a remote workstation on a TCP
// address, where the client names the instrument first ("Device=<index>").
// A stream has no message boundaries: every message is its lines followed
// by an empty line (it ends at the first CR LF CR LF); values are
// form-encoded, so no value holds a CR LF. The service greets a client
// with "Status=Ready", or "Status=Busy" when another client holds the
// instrument ("Status=NoDevice" for an unknown remote index), then answers
// each request.
#pragma once

#include <cstdint>
#include <string>

namespace tarvio::devices {

// $XDG_RUNTIME_DIR/tarvio/DeviceConnector/Gpib0/ (/tmp/tarvio-UID/... when
// the variable is not set), with a trailing '/'.
std::string ConnectorFolder();

// Where a connector is: a Unix socket's path, or a TCP "host:port".
struct TConnectorRoute {
  std::string socketPath;
  std::string tcpAddress;
};

// Reads one message from a connector's stream (up to its closing empty
// line, which it leaves out but for the last line's CR LF) within the time.
// A message longer than the maximum gives its first kConnectorMessageMax
// bytes (it is read to its end, so the stream stays in step). 0, or the
// errno: EMSGSIZE for a message without end, ETIMEDOUT, EPIPE when the
// other side closed, ECANCELED when the thread's watched stop
// (platform::TReadStopScope) was requested.
int ReceiveConnectorMessage(int fd, int timeoutMs, std::string& message);

class TGpibConnector {
 public:
  // Opens the connection; raises core::EQXError with the connect messages
  // ("Cannot connect to GPIB device at address...", "Device is busy. Try
  // again later.", "Connection error...").
  TGpibConnector(int32_t index, std::string server, TConnectorRoute route);
  ~TGpibConnector();
  TGpibConnector(const TGpibConnector&) = delete;
  TGpibConnector& operator=(const TGpibConnector&) = delete;

  // One exchange: the reply's decoded data (of a reply longer than a
  // message, what its first kConnectorMessageMax bytes hold). A connection
  // that broke, or that the service closed while it was idle (a restarted
  // service), is opened again first, so no request is lost on it. Raises
  // core::EQXError ("Connection error number...") on a failed exchange or a
  // reply that cannot be decoded or that is an "Error=" line, and refuses
  // a request longer than a message before sending anything. command:
  // "READ", "WRITE", "CLEAR", "POLL" (the reply's Data the status byte in
  // decimal) or "EOS" (Data "READCHAR,SENDEND").
  std::string Transact(const std::string& command, const std::string& data);

  int32_t Index() const { return index_; }
  const std::string& Server() const { return server_; }
  const TConnectorRoute& Route() const { return route_; }
  // How long an exchange waits for the reply (ms).
  void SetReplyTimeout(int ms) { replyTimeoutMs_ = ms; }

 private:
  void Connect();
  void Drop();
  bool Stale() const;

  int32_t index_;
  std::string server_;
  TConnectorRoute route_;
  int fd_ = -1;
  int replyTimeoutMs_ = 10000;
};

}  // namespace tarvio::devices
