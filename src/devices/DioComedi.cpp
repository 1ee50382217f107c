// The comedi backend of digital I/O cards: libcomedi ("libcomedi.so.0",
// the Linux drivers of the PCI digital I/O cards, adv_pci_dio among them)
// loaded with dlopen when a card is made; the program builds and runs
// without it. A card's 8-bit ports count its channels in whole bytes:
// input ports over its digital-input and bidirectional subdevices, output
// ports over its digital-output and bidirectional ones, each in the order
// of the subdevices.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "devices/DigitalIo.h"

namespace tarvio::devices {

namespace {

// What libcomedi declares (comedilib.h), by value.
struct comedi_t;
constexpr int kSubdDi = 3, kSubdDo = 4, kSubdDio = 5;
constexpr unsigned kComediOutput = 1;

// The library's functions the backend calls, looked up by name at loading;
// a missing one is null and raises when it is called.
struct TComediApi {
  comedi_t* (*open)(const char*) = nullptr;
  int (*close)(comedi_t*) = nullptr;
  int (*errnum)() = nullptr;
  const char* (*strerror)(int) = nullptr;
  int (*nSubdevices)(comedi_t*) = nullptr;
  int (*subdeviceType)(comedi_t*, unsigned) = nullptr;
  int (*nChannels)(comedi_t*, unsigned) = nullptr;
  const char* (*boardName)(comedi_t*) = nullptr;
  int (*bitfield2)(comedi_t*, unsigned, unsigned, unsigned*, unsigned) = nullptr;
  int (*dioConfig)(comedi_t*, unsigned, unsigned, unsigned) = nullptr;
};

constexpr int32_t kNoSuchPort = -1000;  // the backend's own code: no channels behind the port
constexpr int32_t kUnknownError = -1;   // the library failed without saying why

// One byte of channels of one subdevice.
struct TPortMap {
  unsigned subdevice = 0;
  unsigned firstChannel = 0;
  unsigned channels = 0;  // 1 to 8
  bool bidirectional = false;
  bool configured = false;  // bidirectional channels switched to output
};

class TComediDriver : public IDioDriver {
 public:
  TComediDriver(std::string deviceFile, std::string library) : deviceFile_(std::move(deviceFile)), library_(std::move(library)) {
    handle_ = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      throw EDioError("Cannot load the digital I/O driver library \"" + library_ + "\" (" +
                      (why ? why : "unknown reason") + "); install comedi's library (libcomedi0).");
    }
    Bind(api_.open, "comedi_open");
    Bind(api_.close, "comedi_close");
    Bind(api_.errnum, "comedi_errno");
    Bind(api_.strerror, "comedi_strerror");
    Bind(api_.nSubdevices, "comedi_get_n_subdevices");
    Bind(api_.subdeviceType, "comedi_get_subdevice_type");
    Bind(api_.nChannels, "comedi_get_n_channels");
    Bind(api_.boardName, "comedi_get_board_name");
    Bind(api_.bitfield2, "comedi_dio_bitfield2");
    Bind(api_.dioConfig, "comedi_dio_config");
  }
  ~TComediDriver() override {
    Close();
    ::dlclose(handle_);
  }

  int32_t Open(int32_t deviceNumber) override {
    Close();
    const std::string file = deviceFile_.empty() ? "/dev/comedi" + std::to_string(deviceNumber) : deviceFile_;
    device_ = Need(api_.open, "comedi_open")(file.c_str());
    if (!device_) return LastError();
    MapPorts();
    return 0;
  }

  void Close() override {
    if (!device_) return;
    Need(api_.close, "comedi_close")(device_);
    device_ = nullptr;
    inputs_.clear();
    outputs_.clear();
  }

  std::string ErrorText(int32_t code) override {
    if (code == kNoSuchPort) return "the card has no such port";
    if (code == kUnknownError) return "unknown error";
    const char* text = Need(api_.strerror, "comedi_strerror")(int(code));
    return text ? text : "error " + std::to_string(code);
  }

  TDioFeatures Features() override {
    TDioFeatures f;
    if (!device_) return f;
    const char* board = Need(api_.boardName, "comedi_get_board_name")(device_);
    f.board = board ? board : "";
    f.inputPorts = uint16_t(inputs_.size());
    f.outputPorts = uint16_t(outputs_.size());
    return f;
  }

  int32_t ReadPort(uint16_t port, uint8_t& value) override { return Bits(inputs_, port, 0, 0, value); }

  int32_t WritePort(uint16_t port, uint8_t mask, uint8_t state) override {
    if (port >= outputs_.size()) return kNoSuchPort;
    TPortMap& map = outputs_[port];
    if (map.bidirectional && !map.configured) {
      for (unsigned c = 0; c < map.channels; ++c)
        if (Need(api_.dioConfig, "comedi_dio_config")(device_, map.subdevice, map.firstChannel + c, kComediOutput) < 0)
          return LastError();
      map.configured = true;
    }
    uint8_t ignored = 0;
    return Bits(outputs_, port, mask, state, ignored);
  }

  int32_t ReadOutputs(uint16_t port, uint8_t& value) override { return Bits(outputs_, port, 0, 0, value); }

 private:
  template <class F>
  void Bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(::dlsym(handle_, name));
  }
  template <class F>
  F Need(F fn, const char* name) const {
    if (!fn) throw EDioError("Unable to link to function \"" + std::string(name) + "\" in DLL \"" + library_ + "\"!");
    return fn;
  }
  int32_t LastError() const {
    const int e = Need(api_.errnum, "comedi_errno")();
    return e != 0 ? e : kUnknownError;
  }

  // The ports of the card's digital subdevices, a byte of channels each.
  void MapPorts() {
    inputs_.clear();
    outputs_.clear();
    const int n = Need(api_.nSubdevices, "comedi_get_n_subdevices")(device_);
    for (int s = 0; s < n; ++s) {
      const int type = Need(api_.subdeviceType, "comedi_get_subdevice_type")(device_, unsigned(s));
      if (type != kSubdDi && type != kSubdDo && type != kSubdDio) continue;
      const int channels = Need(api_.nChannels, "comedi_get_n_channels")(device_, unsigned(s));
      for (int first = 0; first < channels; first += 8) {
        TPortMap map{unsigned(s), unsigned(first), unsigned(std::min(8, channels - first)), type == kSubdDio, false};
        if (type != kSubdDo) inputs_.push_back(map);
        if (type != kSubdDi) outputs_.push_back(map);
      }
    }
  }

  // One bitfield exchange on a port: the mask's bits take those of state,
  // and value gets the port's byte. The base channel is a multiple of 32,
  // as every driver accepts it.
  int32_t Bits(const std::vector<TPortMap>& ports, uint16_t port, uint8_t mask, uint8_t state, uint8_t& value) {
    if (!device_ || port >= ports.size()) return kNoSuchPort;
    const TPortMap& map = ports[port];
    const unsigned base = map.firstChannel / 32 * 32;
    const unsigned shift = map.firstChannel - base;
    const unsigned width = (1u << map.channels) - 1;
    unsigned bits = (unsigned(state) & width) << shift;
    if (Need(api_.bitfield2, "comedi_dio_bitfield2")(device_, map.subdevice, (unsigned(mask) & width) << shift, &bits, base) < 0)
      return LastError();
    value = uint8_t((bits >> shift) & width);
    return 0;
  }

  std::string deviceFile_;
  std::string library_;
  void* handle_ = nullptr;
  TComediApi api_;
  comedi_t* device_ = nullptr;
  std::vector<TPortMap> inputs_, outputs_;
};

}  // namespace

std::unique_ptr<IDioDriver> MakeComediDriver(const std::string& deviceFile, const std::string& libraryPath) {
  std::string library = libraryPath;
  if (library.empty()) {
    const char* env = std::getenv("TARVIO_LIBCOMEDI");
    library = env && *env ? env : "libcomedi.so.0";
  }
  return std::make_unique<TComediDriver>(deviceFile, library);
}

}  // namespace tarvio::devices
