/*
 * Decides whether a file lies where only root can change it by walking an absolute path from /
 * downward with lstat, so no symbolic link is followed. Each step is judged on its owner, its
 * group and other write bits, and the sticky-folder exemption, and the first step that fails gives
 * the reason in why. A missing step ends the walk as trusted but not existing, and any other lstat
 * failure records errno and its text.
 */
#include "platform/TrustedPath.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvio::platform {

namespace {

// Leaves trusted and exists at false and fills only the reason.
TPathTrust Untrusted(const std::string& why) {
  TPathTrust t;
  t.why = why;
  return t;
}

// Splits after the leading slash and skips empty pieces, so "/usr//lib/" gives "usr" and "lib".
// The final pass, at equal to the size, finds no slash and adds nothing.
std::vector<std::string> Steps(const std::string& path) {
  std::vector<std::string> steps;
  size_t at = 1;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) steps.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return steps;
}

// What makes one step untrusted; empty when only its owner (root) can change it.
std::string Judge(const std::string& where, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return where + " is a symbolic link";
  if (st.st_uid != 0) return where + " is owned by user " + UserName(st.st_uid) + ", not root";
  // Only a folder can be exempt: a sticky file with write bits still fails.
  const bool stickyFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  if ((st.st_mode & 022) && !stickyFolder)
    return where + ((st.st_mode & 020) ? " may be written by its group" : " may be written by every user");
  return {};
}

}  // namespace

std::string UserName(unsigned uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

TPathTrust CheckTrustedPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return Untrusted(path + " is not an absolute path");
  const auto steps = Steps(path);
  std::string at = "/";
  struct stat st {};
  // The root is judged here because Steps never yields it.
  if (::lstat("/", &st) != 0) return Untrusted(std::string("/: ") + std::strerror(errno));
  if (auto why = Judge("/", st); !why.empty()) return Untrusted(why);
  for (size_t i = 0; i < steps.size(); ++i) {
    // These are refused, not resolved, because resolving them would let a trusted-looking prefix
    // reach another folder.
    if (steps[i] == "." || steps[i] == "..") return Untrusted(path + " holds \"" + steps[i] + "\"");
    // This avoids "//" after the root.
    at += (at.size() > 1 ? "/" : "") + steps[i];
    if (::lstat(at.c_str(), &st) != 0) {
      TPathTrust t;
      // A missing step gives trusted true and exists false, with no reason and no error.
      if (errno == ENOENT) {
        t.trusted = true;  // nothing below a missing step can be there
        return t;
      }
      t.error = errno;
      t.why = at + ": " + std::strerror(errno);
      return t;
    }
    if (auto why = Judge(at, st); !why.empty()) return Untrusted(why);
    const bool last = i + 1 == steps.size();
    // Only the last step may be something other than a folder.
    if (!last && !S_ISDIR(st.st_mode)) return Untrusted(at + " is not a folder");
  }
  // This is reached only when every step exists and passes.
  TPathTrust t;
  t.trusted = true;
  t.exists = true;
  return t;
}

}  // namespace tarvio::platform
