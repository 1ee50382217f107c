// Digital I/O cards (relays and inputs of a test bench): the adapter a
// script holds and the driver seam under it. The adapter keeps the output
// bytes it wrote (the shadow), so a masked write changes only its bits and
// still writes the whole byte; the card's outputs always hold the shadow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarvio::devices {

// Errors of cards and their drivers (a driver library that cannot be
// loaded, a device that cannot be opened, a function missing from the
// library, a failed read or write), with the whole message.
class EDioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a driver tells of an open card.
struct TDioFeatures {
  std::string board;       // the driver's board name
  uint16_t inputPorts = 0;   // 8-bit input ports
  uint16_t outputPorts = 0;  // 8-bit output ports
};

// One card as its driver library sees it. Result codes: 0 success, else
// the driver's code, whose text ErrorText gives. A function missing from
// the library raises EDioError ("Unable to link to function ...").
class IDioDriver {
 public:
  virtual ~IDioDriver() = default;
  // Opens the card of the device number.
  virtual int32_t Open(int32_t deviceNumber) = 0;
  virtual void Close() = 0;
  virtual std::string ErrorText(int32_t code) = 0;
  virtual TDioFeatures Features() = 0;
  // The input port's byte.
  virtual int32_t ReadPort(uint16_t port, uint8_t& value) = 0;
  // The bits of mask of the output port become those of state.
  virtual int32_t WritePort(uint16_t port, uint8_t mask, uint8_t state) = 0;
  // The byte the output port holds now (what another program left there).
  virtual int32_t ReadOutputs(uint16_t port, uint8_t& value) = 0;
};

// The adapter of one card (one device number). Used by one thread.
class TDioCard {
 public:
  static constexpr uint8_t kOutputPorts = 2;   // ports 0 and 1 have outputs
  static constexpr uint8_t kInputPorts = 32;   // ports read: 0 to 31

  // Takes a loaded driver; nothing is opened yet.
  explicit TDioCard(std::unique_ptr<IDioDriver> driver);
  ~TDioCard();
  TDioCard(const TDioCard&) = delete;
  TDioCard& operator=(const TDioCard&) = delete;

  // Opens the card: "Cannot initialize the device on Advantech card at
  // address %d. Error: %s" (the device number, the driver's text) when the
  // driver refuses. The shadow starts at 0: outputs written before count as 0.
  void Open(int32_t deviceNumber);
  // Closes an open card; nothing otherwise.
  void Close();
  bool Opened() const { return opened_; }
  int32_t DeviceNumber() const { return deviceNumber_; }
  const TDioFeatures& Features() const { return features_; }

  // The input port's byte; -1 for a port of 32 or more (no driver call).
  // Raises when the card is not open or the driver fails.
  int32_t ReadPortByte(int32_t port);
  // The bits of mask of the port's shadow take those of value and the whole
  // shadow byte is written (mask 255). A port without outputs (above 1)
  // changes nothing and calls nothing. A failed write raises and leaves the
  // shadow as it was.
  void WritePortByte(int32_t port, uint8_t mask, uint8_t value);
  // Bit bit (0 to 7) of the shadow of output port 0 or 1; 255 for any
  // other bit or port. No driver call.
  uint8_t GetBitState(int32_t port, int32_t bit) const;
  uint8_t Shadow(uint8_t port) const { return port < kOutputPorts ? shadow_[port] : 0; }
  // Takes the bytes the output ports hold now into the shadow, for a
  // program that goes on from another's writes (the command line).
  void AdoptOutputs();

 private:
  void CheckOpen() const;
  std::unique_ptr<IDioDriver> driver_;
  std::array<uint8_t, kOutputPorts> shadow_{};
  int32_t deviceNumber_ = 0;
  TDioFeatures features_;
  bool opened_ = false;
};

// ---- backends ----

// The driver of a card name: "comedi" (device N is /dev/comediN),
// "comedi:/dev/FILE" (that device file), or a registered prefix (the
// simulated card's "sim:"). Loads the driver library: EDioError when the
// name picks no backend or the library cannot be loaded.
std::unique_ptr<IDioDriver> MakeDioDriver(const std::string& name);

// The card name of a device number: the environment's TARVIO_DIO<N>
// (e.g. TARVIO_DIO0=sim:card,state=/tmp/bench.card), else "comedi".
std::string DioCardName(int32_t deviceNumber);

// A card of the device number through its backend, opened.
std::unique_ptr<TDioCard> OpenDioCard(int32_t deviceNumber, const std::string& name);

using TDioDriverMaker = std::unique_ptr<IDioDriver> (*)(const std::string& name);
// Registers a backend for card names that begin with prefix (e.g. "sim:"). Called
// at start-up before any card is opened; read-only afterwards.
void RegisterDioBackend(const std::string& prefix, TDioDriverMaker maker);

// The comedi backend. libraryPath empty: TARVIO_LIBCOMEDI from the
// environment, else "libcomedi.so.0"; deviceFile empty: /dev/comediN.
std::unique_ptr<IDioDriver> MakeComediDriver(const std::string& deviceFile, const std::string& libraryPath = "");

}  // namespace tarvio::devices
