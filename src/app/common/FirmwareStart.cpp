/*
 * Turns the start parameters into one firmware file and a run flag, keeps the upload parameters in
 * the FWUPL_ settings, and builds the EEPROM hooks that an upload calls around flashing. Each hook
 * opens a connection of its own through WithInstrument, runs one backup or restore job on it and
 * returns a message, where an empty text means success. When the backup hook gets a folder or
 * nothing, it builds the file name itself and hands it back through its reference. A restore
 * without a backup of the run falls back to ChooseRestoreFile, which takes the newest ".qxee" file
 * of a folder.
 */
#include "app/common/FirmwareStart.h"

#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>

#include "core/UserInterface.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "firmware/EepromBackup.h"
#include "firmware/HexImage.h"
#include "platform/PortList.h"
#include "link/QXComm.h"

namespace tarvio::app {

namespace {

// Upper-cases a copy. Each char is cast to unsigned char first because std::toupper is undefined
// for negative values other than EOF.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Connects, reads the basic data and runs the job. Any std::exception thrown by InitBasicData or
// the job becomes the returned text, and a failed connect returns its LastError. deviceMode 1
// selects Modbus and every other value Standard.
std::string WithInstrument(const std::string& port, uint32_t rate, uint8_t address, uint8_t deviceMode,
                           const std::function<std::string(link::TQXComm&)>& job) {
  link::TQXComm comm;
  const auto mode = deviceMode == 1 ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard;
  if (comm.Connect(port, rate, true, 0, address, mode) != 0)
    return "cannot connect to the instrument: " + comm.LastError();
  try {
    comm.InitBasicData();
    return job(comm);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

TFirmwareStart ParseFirmwareStart(const std::vector<std::string>& args) {
  TFirmwareStart out;
  for (const std::string& arg : args) {
    // option is the parameter without its first character, upper-cased: "-norun" gives "NORUN".
    // "/data/fw.hex" gives "DATA/FW.HEX", which is neither RUN nor NORUN, so it falls through as a
    // path. Unknown "-" options are skipped without an error.
    const std::string option = Upper(arg.empty() ? arg : arg.substr(1));
    if (!arg.empty() && (arg[0] == '-' || (arg[0] == '/' && (option == "RUN" || option == "NORUN")))) {
      if (option == "RUN") out.run = true;
      else if (option == "NORUN") out.run = false;
      continue;
    }
    // Later file parameters are skipped unchecked, even missing ones, but options after the file
    // are still read.
    if (!out.file.empty()) continue;  // only the first file counts
    std::error_code ec;
    // The error_code form makes a filesystem failure count as "not found" instead of throwing. The
    // early return leaves file empty and ignores every parameter after this one, including a later
    // "-norun".
    if (arg.empty() || !std::filesystem::exists(arg, ec)) {
      out.error = "File not found: " + arg;
      return out;
    }
    const std::string extension = std::filesystem::path(arg).extension().string();
    // The comparison ignores case, so "fw.Hex" passes. A name without an extension ends the
    // message with an empty extension.
    if (Upper(extension) != ".HEX") {
      out.error = "File type not supported by Tarvio: " + extension;
      return out;
    }
    out.file = arg;
  }
  return out;
}

// Each default applies when its setting is missing. The integer casts keep only the low bits, so a
// stored FWUPL_DeviceID of 300 reads as 44.
firmware::TUploadParams LoadUploadParams() {
  auto& app = core::App();
  firmware::TUploadParams p;
  p.hexFile = app.ReadString("FWUPL_HexFile", "");
  p.hexDir = app.ReadString("FWUPL_HexDir", "");
  p.eeBackupDir = app.ReadString("FWUPL_EEBackupDir", "");
  p.port = app.ReadString("FWUPL_Port", "COM1");
  p.currRate = static_cast<uint32_t>(app.ReadInt("FWUPL_CurrRate", 9600));
  p.uploadRate = static_cast<uint32_t>(app.ReadInt("FWUPL_UploadRate", 115200));
  p.deviceMode = static_cast<uint8_t>(app.ReadInt("FWUPL_DeviceMode", 0));
  p.deviceId = static_cast<uint8_t>(app.ReadInt("FWUPL_DeviceID", 99));
  p.chipType = app.ReadInt("FWUPL_ChipType", firmware::chiptype::Atmel);
  p.actionFilter = app.ReadInt("FWUPL_ActionFilter", firmware::action::Default);
  return p;
}

// Uses the same keys as LoadUploadParams, so a save followed by a load returns the same values,
// given they fit the setting types.
void SaveUploadParams(const firmware::TUploadParams& p) {
  auto& app = core::App();
  app.WriteString("FWUPL_HexFile", p.hexFile);
  app.WriteString("FWUPL_HexDir", p.hexDir);
  app.WriteString("FWUPL_EEBackupDir", p.eeBackupDir);
  app.WriteString("FWUPL_Port", p.port);
  app.WriteInt("FWUPL_CurrRate", static_cast<int32_t>(p.currRate));
  app.WriteInt("FWUPL_UploadRate", static_cast<int32_t>(p.uploadRate));
  app.WriteInt("FWUPL_DeviceMode", p.deviceMode);
  app.WriteInt("FWUPL_DeviceID", p.deviceId);
  app.WriteInt("FWUPL_ChipType", p.chipType);
  app.WriteInt("FWUPL_ActionFilter", p.actionFilter);
}

std::string DefaultBackupFolder() {
  const std::string folder = core::App().DataFolder + "backup/";
  std::error_code ec;
  // Neither call throws. When the folder cannot be made, the is_directory test fails and the data
  // folder itself is returned.
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec) ? folder : core::App().DataFolder;
}

firmware::TEepromHooks UploadEepromHooks() {
  firmware::TEepromHooks hooks;
  // file is taken by reference, so a name built here reaches the caller, who can then restore from
  // it.
  hooks.backup = [](const std::string& port, uint32_t rate, uint8_t address, uint8_t deviceMode, std::string& file) {
    return WithInstrument(port, rate, address, deviceMode, [&file](link::TQXComm& comm) -> std::string {
      // An empty name or a folder gets a generated name from the identification, the product
      // number and the local time. An empty name goes into DefaultBackupFolder().
      if (file.empty() || std::filesystem::is_directory(file)) {
        std::string number;
        comm.ReadProductNumber(number);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const auto folder = std::filesystem::path(file.empty() ? DefaultBackupFolder() : file);
        file = (folder / firmware::DefaultBackupName(comm.Identification(), number, local)).string();
      }
      const auto result = firmware::TEepromBackup(comm, core::UI()).WriteBackup(file);
      // An empty string is success. A failure with no message still returns the non-empty
      // "failed", so the caller can tell it apart from success.
      return result.Ok() ? std::string() : result.message.empty() ? std::string("failed") : result.message;
    });
  };
  hooks.restore = [](const std::string& port, uint32_t rate, uint8_t address, uint8_t deviceMode,
                     const std::string& file) {
    return WithInstrument(port, rate, address, deviceMode, [&file](link::TQXComm& comm) -> std::string {
      const auto result = firmware::TEepromBackup(comm, core::UI()).RestoreBackup(file);
      return result.Ok() ? std::string() : result.message.empty() ? std::string("failed") : result.message;
    });
  };
  hooks.chooseRestore = ChooseRestoreFile;
  return hooks;
}

// The first listed port whose name or non-empty stable name equals device decides the result. The
// empty-check keeps an empty device from matching ports that have no stable name. A device that is
// not listed is not the cable.
bool IsTarvioCable(const std::string& device) {
  for (const auto& p : platform::ListPorts(false))
    if (p.name == device || (!p.stableName.empty() && p.stableName == device))
      return p.kind == platform::PortKind::TarvioCable;
  return false;
}

void RememberHexFile(const std::string& file) {
  const std::string name = firmware::THexHistory::FileIn(core::App().DataFolder);
  firmware::THexHistory history;
  history.Load(name);
  history.Add(file);
  std::string error;
  // A failed save is only a warning: the upload has already happened.
  if (!history.Save(name, &error)) core::Log("Cannot save the HEX file history: " + error, core::LogKind::Warning);
}

std::string ChooseRestoreFile(const std::string& location) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (location.empty()) return {};
  if (fs::is_regular_file(location, ec)) return location;
  // Anything that is neither a file nor a folder, including a path that does not exist, gives "".
  if (!fs::is_directory(location, ec)) return {};
  // The newest backup in the folder; the restore checks it against the
  // instrument and asks before anything that does not match.
  std::string newest;
  fs::file_time_type newestTime{};
  // Iteration stops at the first error the directory iterator reports, keeping the best file found
  // so far.
  for (fs::directory_iterator it(location, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || Upper(it->path().extension().string()) != ".QXEE") continue;
    const auto t = it->last_write_time(ec);
    // The empty-check takes the first match whatever its time. A file with the same time as the
    // current newest does not replace it.
    if (newest.empty() || t > newestTime) {
      newest = it->path().string();
      newestTime = t;
    }
  }
  return newest;
}

}  // namespace tarvio::app
