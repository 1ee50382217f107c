// The options of tarvio-gui: the start parameters of the program (a
// firmware file, RUN, NORUN) and the options for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

namespace tarvio::gui {

struct TStartOptions {
  std::string workspace;      // --workspace FILE
  double quitAfterSeconds = -1;  // --quit-after SECONDS (-1: no)
  std::string screenshotDir;  // --screenshot DIR
  bool reportStartup = false;
  bool reportStalls = false;
  bool help = false;
  bool passwordStdin = false;  // --password-stdin: the program's password is the first line of standard input
  std::vector<std::string> startArgs;  // everything else, for the firmware parse
  std::string error;                   // a usage error
};

// Options begin with "--"; the start parameters ("/RUN", "-NORUN", a file)
// pass through. An unknown "--" option or a bad value is a usage error.
TStartOptions ParseStartOptions(const std::vector<std::string>& args);
std::string StartUsage();

}  // namespace tarvio::gui
