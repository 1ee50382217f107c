/*
 * Turns the program's argument list into a TStartOptions value and supplies the matching usage
 * text. The parser reads the arguments once, in order. It stops at the first error, which it
 * reports as text in the error field.
 */
#include "app/gui/StartOptions.h"

#include <cmath>
#include <cstdlib>

namespace tarvio::gui {

TStartOptions ParseStartOptions(const std::vector<std::string>& args) {
  TStartOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option by advancing i, so the loop does not read it again. At
    // the end of the list it sets the error and returns null, leaving the field unchanged.
    auto value = [&](const char* name) -> const std::string* {
      if (i + 1 >= args.size()) {
        o.error = std::string(name) + " needs a value";
        return nullptr;
      }
      return &args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--workspace") {
      if (auto* v = value("--workspace")) o.workspace = *v;
    } else if (a == "--screenshot") {
      if (auto* v = value("--screenshot")) o.screenshotDir = *v;
    } else if (a == "--quit-after") {
      if (auto* v = value("--quit-after")) {
        char* end = nullptr;
        const double s = std::strtod(v->c_str(), &end);
        // strtod must consume the whole text. "1.5" gives 1.5, while "5s" stops at 's' and is
        // rejected. Empty, non-finite, negative and over-86400 values are refused too.
        if (v->empty() || *end != 0 || !std::isfinite(s) || s < 0 || s > 86400)
          o.error = "--quit-after takes seconds from 0 to 86400";
        else
          o.quitAfterSeconds = s;
      }
    } else if (a == "--report-startup") {
      o.reportStartup = true;
    } else if (a == "--report-stalls") {
      o.reportStalls = true;
    } else if (a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (a.rfind("--", 0) == 0) {
      o.error = "unknown option " + a;
    } else {
      o.startArgs.push_back(a);
    }
    // The first error wins: later arguments are not looked at, so the reported error names the
    // earliest bad option.
    if (!o.error.empty()) break;
  }
  return o;
}

std::string StartUsage() {
  return "Usage: tarvio-gui [FILE.hex] [/RUN | /NORUN] [OPTIONS]\n"
         "\n"
         "The desktop program of Tarvio. Started with a firmware file (.hex) it uploads\n"
         "the file with the stored upload parameters (/NORUN: the upload dialog waits\n"
         "for the Upload button) and ends; otherwise it restores the workspace.\n"
         "\n"
         "Options:\n"
         "  --password-stdin     the program's password (when it is protected) is the first\n"
         "                       line of standard input, asked for no more than once\n"
         "\n"
         "Options for tests and benchmarks:\n"
         "  --workspace FILE     load this workspace at start instead of the start-up rule\n"
         "  --quit-after SECONDS close the program (without asking) after SECONDS\n"
         "  --screenshot DIR     before quitting, save the main window as DIR/main-window.png\n"
         "                       and the first measurement window's graphs as DIR/graph.png\n"
         "  --report-startup     print the milliseconds from the start to the restored\n"
         "                       workspace shown with its sessions\n"
         "  --report-stalls      print the longest gap of the user-interface event loop\n"
         "                       (a 5 ms timer) after start-up, at exit\n"
         "  --version            print the program's version\n"
         "  --help               this text\n"
         "\n"
         "Exit codes: 0 success, 1 the program failed, 2 usage error.\n";
}

}  // namespace tarvio::gui
