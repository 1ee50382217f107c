// A GPIB instrument as a script holds it: on board 0 of this computer
// (addresses 0 to 100), through the device-connector service of a remote
// workstation (above 100: Address div 100 names the workstation, Address
// mod 100 the instrument), or through the service on this computer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devices/GpibBus.h"
#include "devices/GpibConnector.h"
#include "devices/GpibForm.h"

namespace tarvio::devices {

// The address a "NUMBER=HOST:PORT;..." list gives a workstation; empty
// when it names none.
std::string WorkstationAddress(const std::string& list, int32_t workstation);

// Where the connectors are: the folder of this computer's sockets, the
// name prefix of the remote workstations and their TCP addresses.
struct TGpibSite {
  std::string localFolder;        // ConnectorFolder() when empty
  std::string workstationPrefix;  // the settings' "GpibWorkstationPrefix", default "GPIBWS"
  // "host:port" of a workstation's service by its number, empty when none
  // is set (the settings' "GpibWorkstations": "2=host:port;3=host:port").
  std::function<std::string(int32_t)> remoteAddress;

  // The site as the application's settings give it.
  static TGpibSite FromSettings();
};

class TGpibDevice {
 public:
  // localService: the script named this computer as the workstation.
  TGpibDevice(int32_t address, bool localService, TGpibSite site = TGpibSite::FromSettings());
  ~TGpibDevice() { Close(); }
  TGpibDevice(const TGpibDevice&) = delete;
  TGpibDevice& operator=(const TGpibDevice&) = delete;

  // Opens the connector or the bus address (sending "*RST" to it unless
  // reset is false); raises core::EQXError with the messages of the
  // connector and the bus.
  void Open(bool reset = true);
  // False on any error, or when the device is not open; never raises.
  bool Write(const std::string& text);
  // As Write, raising core::EQXError with the reason instead.
  void Send(const std::string& text);
  // The next answer without its trailing control characters (CR, LF...);
  // empty when the device is not open. Raises on a failed exchange.
  std::string Read();
  // Device clear, serial poll (the status byte) and how the device's
  // messages end (read character, EOI on send), through the connector
  // ("CLEAR", "POLL", "EOS") or on the bus. Raise core::EQXError as Send.
  void Clear();
  int SerialPoll();
  void SetTermination(TGpibTermination termination);
  void Close();
  bool IsOpen() const { return connector_ != nullptr || directOpen_; }
  // How long the next exchanges with the device-connector service may wait
  // for its reply (ms); the bus keeps its own time-out.
  void SetReplyTimeout(int ms) {
    if (connector_) connector_->SetReplyTimeout(ms);
  }

  int32_t Address() const { return address_; }
  uint8_t Mode() const { return mode_; }
  // The connector's server: "." for this computer, else the workstation's
  // name; empty for direct access.
  std::string Server() const;
  const TGpibConnector* Connector() const { return connector_.get(); }
  TGpibConnector* Connector() { return connector_.get(); }

 private:
  std::unique_ptr<TGpibConnector> connector_;
  int32_t address_;
  uint8_t mode_;
  TGpibSite site_;
  bool directOpen_ = false;
};

}  // namespace tarvio::devices
