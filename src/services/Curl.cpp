/*
 * Wraps libcurl for HTTP and HTTPS GET downloads into memory. InitInternetClient runs the
 * library's global setup once per process, and HttpGet calls it before each transfer. HttpGet sets
 * protocol, redirect, time-out, certificate and proxy options on a fresh easy handle. It collects
 * the body through OnData under a size cap and reports progress through OnProgress, and all three
 * share one TGetState. After a failed transfer, HttpGet picks the error text from that state's
 * flags and the result code. ProxyFromSettings turns the stored Internet settings into the TProxy
 * that HttpGet takes.
 */
#include "services/Curl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tarvio::services {

void InitInternetClient() {
  static std::once_flag once;
  // call_once runs the global init a single time even when several threads arrive together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns an empty proxy, meaning none, unless flag 0x2 is set and a server is named. User and
// password are copied only when 0x4 is also set.
TProxy ProxyFromSettings(const core::TInternetSettings& settings) {
  TProxy p;
  if (!(settings.Flags & 0x2) || settings.ProxyServer.empty()) return p;
  p.host = settings.ProxyServer;
  p.port = settings.ProxyPort;
  if (settings.Flags & 0x4) {
    p.authenticate = true;
    p.user = settings.ProxyUserName;
    p.password = settings.ProxyPassword;
  }
  return p;
}

namespace {

// The two callbacks set tooLarge and stopped so that HttpGet can tell which of them aborted a
// failed transfer.
struct TGetState {
  std::string body;
  uint64_t maxBytes = 0;
  bool tooLarge = false;
  const TProgress* progress = nullptr;
  bool stopped = false;
};

// Rejects a whole chunk when it would take the body past maxBytes. With maxBytes 1000 and 900
// bytes held, a 200-byte chunk is refused and none of it is kept.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<TGetState*>(user);
  const size_t n = size * count;
  if (st->body.size() + n > st->maxBytes) {
    st->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  st->body.append(data, n);
  return n;
}

// An empty progress function never stops the transfer. An unknown announced length, 0 or less from
// libcurl, is passed on as 0. Returning non-zero makes libcurl abort the transfer.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* st = static_cast<TGetState*>(user);
  if (st->progress && *st->progress &&
      !(*st->progress)(static_cast<uint64_t>(now), static_cast<uint64_t>(total > 0 ? total : 0))) {
    st->stopped = true;
    return 1;
  }
  return 0;
}

double TotalSeconds(CURL* c) {
  double s = 0;
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &s);
  return s;
}

}  // namespace

THttpResult HttpGet(const std::string& url, const TProxy& proxy, const TTransferLimits& limits, uint64_t maxBytes,
                    const TProgress& progress) {
  InitInternetClient();
  THttpResult r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    r.error = "the Internet client cannot be started";
    return r;
  }
  CURL* c = curl.get();
  TGetState st;
  st.maxBytes = maxBytes;
  st.progress = &progress;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, so other schemes in url are refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops libcurl from using signals for its time-outs, which matters when transfers run outside
  // the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // errbuf lives until after curl_easy_perform. It holds libcurl's detailed message, used in the
  // error text below when it is not empty.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A secure address is never redirected to a plain one.
  const bool secure = url.compare(0, 8, "https://") == 0;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  // With a low-speed limit of 1 byte per second, a transfer that moves nothing for stallTimeoutS
  // seconds fails.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stallTimeoutS);
  // A totalTimeoutS of 0 leaves the whole transfer without a limit.
  if (limits.totalTimeoutS > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.totalTimeoutS);
  if (!limits.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  // Progress calls are off by default in libcurl. Turning them on is what lets OnProgress stop the
  // transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // An empty proxy switches off the environment's proxy variables too: only
  // the program's settings decide.
  const std::string proxyUrl = proxy.host.empty() ? "" : "http://" + proxy.host + ":" + std::to_string(proxy.port);
  curl_easy_setopt(c, CURLOPT_PROXY, proxyUrl.c_str());
  if (!proxy.host.empty() && proxy.authenticate) {
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  // The status is read even after a failure, so a proxy's or server's code is kept next to the
  // error text.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // HTTP error statuses such as 404 do not fail the perform. They arrive here with transferOk set,
  // so callers must check status.
  if (rc == CURLE_OK) {
    r.transferOk = true;
    r.body = std::move(st.body);
    return r;
  }
  // The flags are checked first because both callbacks abort with generic codes. A time-out is
  // blamed on the total limit only when the elapsed time reached it, allowing half a second. Other
  // time-outs, such as stalls, keep libcurl's text. An unsupported protocol on an https address is
  // reported as a refused downgrade redirect.
  if (st.tooLarge)
    r.error = "the download is larger than " + std::to_string(maxBytes) + " bytes";
  else if (st.stopped)
    r.error = "stopped by the user";
  else if (rc == CURLE_OPERATION_TIMEDOUT && limits.totalTimeoutS > 0 && TotalSeconds(c) >= limits.totalTimeoutS - 0.5)
    r.error = "the transfer did not finish within " + std::to_string(limits.totalTimeoutS) + " s (" +
              curl_easy_strerror(rc) + ")";
  else if (rc == CURLE_UNSUPPORTED_PROTOCOL && secure)
    r.error = "the server redirected the secure address to an insecure one, which is refused (" +
              std::string(*errbuf ? errbuf : curl_easy_strerror(rc)) + ")";
  else
    r.error = std::string(curl_easy_strerror(rc)) + (*errbuf ? std::string(": ") + errbuf : std::string());
  return r;
}

}  // namespace tarvio::services
