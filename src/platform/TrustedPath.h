// Whether a file lies where only root can change it, as sshd's StrictModes
// judges a user's keys: the file (when it exists) and every folder from /
// down to it belong to root and no group or other user may write them. A
// folder everyone may write (/tmp) passes when it is root's and sticky:
// nobody else can rename or remove what root keeps in it.
#pragma once

#include <string>

namespace tarvio::platform {

struct TPathTrust {
  bool trusted = false;  // no step of the path can be changed by anyone but root
  bool exists = false;   // the file itself is there
  int error = 0;         // errno of a step that could not be looked at (EACCES: a folder closed to this user)
  std::string why;       // what makes it untrusted, or what could not be looked at: "/x is owned by user nobody"
};

// Looks at each step of an absolute path without following symbolic links
// (a link anywhere is untrusted, ".." too). A missing folder or file ends
// the walk: what is not there cannot have been planted, so a missing file
// below trusted folders is trusted and not there.
TPathTrust CheckTrustedPath(const std::string& path);

// The user name of a uid ("nobody"), else the number.
std::string UserName(unsigned uid);

}  // namespace tarvio::platform
