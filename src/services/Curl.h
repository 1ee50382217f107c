// The Internet client shared by the e-mail and the update code: one place
// that starts libcurl, sets the time-outs and the proxy, and turns its
// failures into texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/AppInfo.h"

namespace tarvio::services {

// Time-outs and trust of one transfer.
struct TTransferLimits {
  long connectTimeoutMs = 15000;  // until the server has accepted the connection
  long stallTimeoutS = 30;        // a transfer that moves no byte for this long fails
  long totalTimeoutS = 600;       // the whole transfer, however slowly it moves (0 = no limit)
  std::string caFile;             // extra certificates the user trusts ("" = the system's only)
};

// The proxy between the program and a web server.
struct TProxy {
  std::string host;  // "" = no proxy (also ignores the environment's http_proxy)
  int port = 0;
  bool authenticate = false;  // basic authentication with user and password
  std::string user;
  std::string password;
};

// The proxy of the Internet settings: Flags 0x2 the server and port, 0x4 in
// addition the user name and password.
TProxy ProxyFromSettings(const core::TInternetSettings& settings);

// The answer of one HTTP GET. transferOk is false when no HTTP answer came
// (no connection, proxy refused the connection, time-out); error then holds
// the client's text.
struct THttpResult {
  bool transferOk = false;
  long status = 0;  // HTTP status of the server (or of the proxy)
  std::string body;
  std::string error;
};

// Called while bytes arrive: received so far and the length the server
// announced (0 when unknown). Returning false stops the transfer.
using TProgress = std::function<bool(uint64_t received, uint64_t announced)>;

// Downloads url. A body larger than maxBytes ends the transfer with an error.
// Redirects are followed (at most 5), but never from https to http.
THttpResult HttpGet(const std::string& url, const TProxy& proxy, const TTransferLimits& limits, uint64_t maxBytes,
                    const TProgress& progress = {});

// Starts libcurl once for the process (thread-safe).
void InitInternetClient();

}  // namespace tarvio::services
