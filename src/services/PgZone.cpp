#include "services/PgZone.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/Text.h"

namespace tarvio::services {

namespace {

// "/usr/share/zoneinfo/Europe/Prague" -> "Europe/Prague".
std::string BelowZoneinfo(const std::string& path) {
  const std::string mark = "zoneinfo/";
  const size_t at = path.rfind(mark);
  return at == std::string::npos ? std::string() : path.substr(at + mark.size());
}

// The zone a zone file names: its own path below zoneinfo, or that of the
// file it links to.
std::string ZoneOfFile(const std::string& path) {
  if (std::string z = BelowZoneinfo(path); !z.empty()) return z;
  char target[512];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? BelowZoneinfo(std::string(target, size_t(n))) : std::string();
}

}  // namespace

std::string ComputerTimeZone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string z = tz;
    if (z.empty()) return "UTC";  // the C library's reading of an empty TZ
    if (z[0] == ':') z.erase(0, 1);
    if (z.empty() || z[0] != '/') return z;
    if (std::string named = ZoneOfFile(z); !named.empty()) return named;
  }
  if (std::string z = ZoneOfFile("/etc/localtime"); !z.empty()) return z;
  std::ifstream f("/etc/timezone");
  std::string line;
  if (f && std::getline(f, line) && !core::Trimmed(line).empty()) return core::Trimmed(line);
  return "UTC";  // no zone file at all: the C library runs on UTC too
}

std::string SetSessionTimeZone(PGconn* conn) {
  const std::string zone = ComputerTimeZone();
  if (zone.empty()) return "the computer's time zone has no name the server could take";
  const char* params[] = {zone.c_str()};
  PGresult* r = PQexecParams(conn, "SELECT set_config('TimeZone', $1, false)", 1, nullptr, params, nullptr, nullptr, 0);
  std::string why;
  if (!r || PQresultStatus(r) != PGRES_TUPLES_OK)
    why = "the server does not know the time zone " + zone + ": " +
          core::Trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
  PQclear(r);
  return why;
}

}  // namespace tarvio::services
