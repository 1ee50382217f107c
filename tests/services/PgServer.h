// A PostgreSQL server for the tests of one executable, started by
// pg_server.sh (initdb into a folder of its own, a Unix socket there and
// 127.0.0.1 at a free port) and removed at the end. Tests skip, saying why,
// when the server binaries are not installed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvio::test {

class TPgServer {
 public:
  explicit TPgServer(std::string script) : script_(std::move(script)) {
    char tmpl[] = "/tmp/tarvio-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      skip_ = "no temporary folder for the server";
      return;
    }
    dir_ = tmpl;
    Start();
  }
  ~TPgServer() { Run("remove"); }

  // Why the tests skip ("" when the server runs).
  const std::string& Skip() const { return skip_; }
  int Port() const { return port_; }
  const std::string& SocketDir() const { return dir_; }
  static constexpr const char* kUser = "tarvio";
  static constexpr const char* kPassword = "tarvio-secret";
  // A libpq connection string over TCP with the password.
  std::string ConnInfo(const std::string& db = "postgres") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db + " user=" + kUser +
           " password=" + kPassword;
  }

  bool Stop() { return Run("stop") == 0; }
  bool Start() {
    std::string out;
    const int rc = Run("start", &out);
    if (rc == 77) skip_ = "PostgreSQL server binaries not found (install the Debian package postgresql)";
    else if (rc != 0) skip_.clear(), failed_ = true;
    if (rc == 0) port_ = std::atoi(out.c_str());
    return rc == 0;
  }
  bool Failed() const { return failed_; }
  // Runs SQL through psql on the socket; the output.
  std::string Psql(const std::string& sql, const std::string& db = "postgres") const {
    const std::string file = dir_ + "/query.sql";
    if (FILE* q = std::fopen(file.c_str(), "w")) {
      std::fwrite(sql.data(), 1, sql.size(), q);
      std::fclose(q);
    }
    std::string cmd = "psql -X -q -At -h " + dir_ + " -p " + std::to_string(port_) + " -U tarvio -d " + db +
                      " -f " + file + " 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  int Run(const std::string& what, std::string* out = nullptr) const {
    const std::string cmd = "sh '" + script_ + "' " + what + " '" + dir_ + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return -1;
    char buf[256];
    size_t n;
    std::string text;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const int st = ::pclose(f);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string script_, dir_, skip_;
  int port_ = 0;
  bool failed_ = false;
};

}  // namespace tarvio::test
