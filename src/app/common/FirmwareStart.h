// What the command line and the desktop program share for a firmware file
// given as a start parameter: the parse of the parameters, the upload
// parameters kept between runs and the EEPROM backup around an upload.
#pragma once

#include <string>
#include <vector>

#include "firmware/Upload.h"

namespace tarvio::app {

struct TFirmwareStart {
  std::string file;   // the first file named ("" none, or an error came first)
  bool run = true;    // "RUN" sets, "NORUN" clears: the upload starts at once
  std::string error;  // "File not found: PATH" or "File type not supported by Tarvio: .EXT"
};

// The start parameters (without the program name). A parameter that
// begins with "-", or is "/RUN" or "/NORUN" (any case), is an option; a
// "/" otherwise begins a path. Any other parameter is a file; only the
// first counts. A file that does not exist, or whose extension is not
// ".hex" (any case), ends the parsing with the error and no file.
TFirmwareStart ParseFirmwareStart(const std::vector<std::string>& args);

// The upload parameters kept between runs (the FWUPL_ settings).
firmware::TUploadParams LoadUploadParams();
void SaveUploadParams(const firmware::TUploadParams& params);

// Whether the device path is the program's USB cable (the port list's kind).
bool IsTarvioCable(const std::string& device);

// What an upload keeps of the file: the HEX file history ("hexfiles.hst"
// in the data folder) with it at the top.
void RememberHexFile(const std::string& file);

// The EEPROM backup before an upload and its restore after it, each over a
// connection of its own (port: a device path). The backup goes to file, or
// under the default name into the folder file names (DefaultBackupFolder()
// when empty: never the current folder, which may be anywhere). A restore
// without a backup of the run takes ChooseRestoreFile.
firmware::TEepromHooks UploadEepromHooks();

// The data folder's "backup/" folder, created when missing; the data
// folder itself when it cannot be created.
std::string DefaultBackupFolder();

// The backup to restore when the run made none: location itself when it is
// a file, the newest ".qxee" file when it is a folder, else "".
std::string ChooseRestoreFile(const std::string& location);

}  // namespace tarvio::app
