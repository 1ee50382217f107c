// What a run is given instead of globals: the user interface, the front
// end's dialogs, pages and window, the parameters and the folders.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "script/Value.h"

namespace tarvio::core {
class IUserInterface;
}

namespace tarvio::script {

// A page for SHOWHTML, SHOWURL and BLANKUI.
struct TPage {
  enum class EMode : uint8_t { Html = 0, Url = 1, Blank = 2 };
  EMode mode = EMode::Blank;
  std::string text;  // the HTML, or the URL
  bool noWait = false;
};

// What a front end offers scripts beyond message boxes. Every operation
// has the answer of a program without that part of the front end.
class IScriptFront {
 public:
  virtual ~IScriptFront() = default;
  // INPUTBOX: false when cancelled.
  virtual bool InputText(const std::string& caption, const std::string& prompt, const std::string& def,
                         std::string& text);
  // GETFILENAME: false when cancelled.
  virtual bool ChooseFile(std::string& fileName);
  // SETWINDOW: without a window its arguments are not evaluated and the
  // value is ""; with one, it places the window and gives back where it is.
  virtual bool HasWindow() const { return false; }
  virtual void SetWindow(int& left, int& top, int& width, int& height);
  // Whether pages are shown at all; without, the page statements do nothing.
  virtual bool ShowsPages() const { return false; }
  // Shows the page and, unless it does not wait, returns the target the
  // user followed (a link, a form's URL) as it stands. stop is the
  // program's stop request: a wait ends with "" when it is set.
  virtual std::string ShowPage(const TPage& page, const std::atomic<bool>& stop);
};

// A firmware upload a script asks for (QXUPLOAD), in the upload
// procedure's own terms.
struct TUploadRequest {
  std::string hexFile;          // absolute
  std::string port;             // the device to open (a "sim:" name already resolved)
  uint32_t currentRate = 9600;  // the instrument program's rate, Bd
  uint32_t uploadRate = 115200;
  uint8_t deviceMode = 0;       // 1 MODBUS
  uint8_t address = 99;
  int32_t chipType = 128;       // the procedure's chip code
  int32_t actionFlags = 7;      // erase, blank check, program, verify, back up, restore, second phase
  bool secondaryChip = false;
  bool autoRun = false;
  bool autoClose = false;
  bool silent = false;
  std::string backupFile;       // in: where the EEPROM backup goes; out: the file it went to
};

// Runs the firmware upload for scripts: the procedure's result (0 success).
class IScriptUploader {
 public:
  virtual ~IScriptUploader() = default;
  virtual int32_t Upload(TUploadRequest& request) = 0;
};

// What a run is given instead of globals. The caller keeps ownership and
// keeps it alive while the program may run.
struct TRunContext {
  core::IUserInterface* ui = nullptr;  // message boxes and the wait window; none: the process's
  IScriptFront* front = nullptr;       // dialogs, pages, window; none: a program without them
  std::vector<TValue> params;          // the script's parameter values, in order
  std::string scriptFolder;            // folder of a script given as text (trailing '/'); files use their own
  std::string dataFolder;              // the parameter file's folder (trailing '/'); empty: the data folder
  // The port of instrument statements that name none; empty: "COM1".
  std::string defaultPort;
  // The device to open for a port name a script gives (a simulated line
  // for "sim:PROFILE"); none: the name itself. May throw std::exception
  // with the reason the port cannot be had.
  std::function<std::string(const std::string&)> resolvePort;
  // The firmware upload of QXUPLOAD; none: the statement is not available.
  IScriptUploader* uploader = nullptr;

  core::IUserInterface& UI() const;
  std::string DataFolder() const;
};

}  // namespace tarvio::script
