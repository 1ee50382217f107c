// Runs a step as a second local user (nobody) in a child process, as an
// attacker or an ordinary user on the same machine would: the child drops
// root's groups and ids for good, runs the step and ends with its result.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tarvio::test {

// Only root can become another user; tests that need one skip otherwise.
inline bool CanBecomeNobody() { return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr; }

inline unsigned NobodyUid() { return ::getpwnam("nobody")->pw_uid; }

// Turns this (child) process into nobody for good; false when it cannot.
inline bool BecomeNobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// The step's result (0..125) as nobody; -1 when the child could not become
// nobody or did not end normally.
inline int AsNobody(const std::function<int()>& step) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(BecomeNobody() ? step() : 126);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 126) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tarvio::test
