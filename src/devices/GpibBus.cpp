#include "devices/GpibBus.h"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "core/Errors.h"
#include "core/Printf.h"

namespace tarvio::devices {

namespace {

using Addr4882 = unsigned short;
constexpr Addr4882 kNoAddr = 0xFFFF;
constexpr int kErrBit = 0x8000;
constexpr int kEndBit = 0x2000;
constexpr int kStopEnd = 0x100;
constexpr int kEABO = 6;  // the I/O timed out
constexpr int kBoard = 0;
constexpr size_t kReceiveLimit = 64 * 1024;

// The entry points of the library.
struct TLibrary {
  void* handle = nullptr;
  int result = 1;  // not tried yet
  std::string name;
  volatile int* ibsta = nullptr;
  volatile int* iberr = nullptr;
  volatile int* ibcnt = nullptr;
  void (*sendIFC)(int) = nullptr;
  void (*findLstn)(int, const Addr4882*, Addr4882*, int) = nullptr;
  void (*sendLLO)(int) = nullptr;
  void (*send)(int, Addr4882, const void*, long, int) = nullptr;
  void (*receive)(int, Addr4882, void*, long, int) = nullptr;
  // Not needed to load: a library without them fails when they are called.
  void (*devClear)(int, Addr4882) = nullptr;
  void (*readStatusByte)(int, Addr4882, short*) = nullptr;

  ~TLibrary() {
    if (handle) ::dlclose(handle);
  }
};

std::mutex& LoadMutex() {
  static std::mutex m;
  return m;
}

TLibrary& Library() {
  static TLibrary library;
  return library;
}

template <class T>
bool Bind(void* handle, const char* name, T& target) {
  target = reinterpret_cast<T>(::dlsym(handle, name));
  return target != nullptr;
}

// An entry point that is not there.
template <class T>
T Entry(T pointer, const char* name) {
  if (!pointer)
    throw core::EQXError(core::Printf("Unable to link to function \"%s\" in DLL \"%s\"!", name, Library().name.c_str()));
  return pointer;
}

// After a bus call: the call's text, CR, and the error number (or the
// status word when there is none).
void Check(const char* text) {
  TLibrary& l = Library();
  const int status = *Entry(l.ibsta, "ibsta");
  if (!(status & kErrBit)) return;
  const int error = *Entry(l.iberr, "iberr");
  throw core::EQXError(std::string(text) + "\r" +
                       (error != 0 ? core::Printf("Error: %d", error) : core::Printf("State: %d", status)));
}

std::mutex& InstanceMutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<TGpibBus>& InstancePtr() {
  static std::unique_ptr<TGpibBus> bus;
  return bus;
}

}  // namespace

std::string GpibLibraryName() {
  const char* name = std::getenv("TARVIO_LIBGPIB");
  return name && *name ? name : "libgpib.so.0";
}

int LoadGpibLibrary() {
  std::lock_guard lock(LoadMutex());
  TLibrary& l = Library();
  if (l.result != 1) return l.result;
  l.name = GpibLibraryName();
  l.handle = ::dlopen(l.name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!l.handle) return l.result = -1;
  const bool all = Bind(l.handle, "ibsta", l.ibsta) && Bind(l.handle, "iberr", l.iberr) &&
                   Bind(l.handle, "ibcnt", l.ibcnt) && Bind(l.handle, "SendIFC", l.sendIFC) &&
                   Bind(l.handle, "FindLstn", l.findLstn) && Bind(l.handle, "SendLLO", l.sendLLO) &&
                   Bind(l.handle, "Send", l.send) && Bind(l.handle, "Receive", l.receive);
  Bind(l.handle, "DevClear", l.devClear);
  Bind(l.handle, "ReadStatusByte", l.readStatusByte);
  if (!all) {
    ::dlclose(l.handle);
    const std::string name = l.name;
    l = TLibrary();
    l.name = name;
    return l.result = -2;
  }
  return l.result = 0;
}

std::string GpibLibraryProblem() {
  const int result = LoadGpibLibrary();
  if (result == -1)
    return "The GPIB library " + GpibLibraryName() +
           " cannot be loaded (install linux-gpib, or name the library in TARVIO_LIBGPIB).";
  if (result == -2) return "The GPIB library " + GpibLibraryName() + " lacks an NI-488.2 routine.";
  return "";
}

TGpibBus& TGpibBus::Instance() {
  std::lock_guard lock(InstanceMutex());
  auto& bus = InstancePtr();
  if (!bus) bus.reset(new TGpibBus());
  return *bus;
}

TGpibBus::TGpibBus() {
  // Without the library no entry point can be reached: say which file is
  // missing instead of the first routine it would have had.
  if (const std::string problem = GpibLibraryProblem(); !problem.empty()) throw core::EQXError(problem);
  TLibrary& l = Library();
  std::lock_guard lock(mutex_);
  Entry(l.sendIFC, "SendIFC")(kBoard);
  Check("SendIFC error by ibsta");
  Addr4882 addresses[32];
  for (int i = 0; i <= 30; ++i) addresses[i] = Addr4882(i);
  addresses[31] = kNoAddr;
  Addr4882 found[32];
  for (auto& f : found) f = kNoAddr;
  Entry(l.findLstn, "FindLstn")(kBoard, addresses, found, 31);
  Check("FindLstn error by ibsta");
  for (int i = 0; i < 31 && found[i] != kNoAddr; ++i) listeners_.push_back(found[i] & 0xFF);
  Entry(l.sendLLO, "SendLLO")(kBoard);
  Check("LLO error by ibsta");
}

TGpibBus::~TGpibBus() {
  // Closing an address only forgets it; nothing goes on the bus.
  std::lock_guard lock(mutex_);
  opened_.reset();
}

void TGpibBus::OpenAddress(uint8_t address, bool reset) {
  {
    std::lock_guard lock(mutex_);
    opened_.set(address);
    termination_[address] = TGpibTermination{};  // a device opened afresh ends its messages as usual
  }
  if (!reset) return;
  try {
    Send(address, "*RST");
  } catch (...) {
    CloseAddress(address);
    throw;
  }
}

void TGpibBus::CloseAddress(uint8_t address) {
  std::lock_guard lock(mutex_);
  opened_.reset(address);
}

bool TGpibBus::IsOpen(uint8_t address) const {
  std::lock_guard lock(mutex_);
  return opened_.test(address);
}

void TGpibBus::Send(uint8_t address, const std::string& text) {
  if (text.empty()) return;
  TLibrary& l = Library();
  std::lock_guard lock(mutex_);
  Entry(l.send, "Send")(kBoard, address, text.data(), long(text.size()), termination_[address].sendEnd);
  Check("Send Error by ibsta");
}

void TGpibBus::Clear(uint8_t address) {
  TLibrary& l = Library();
  std::lock_guard lock(mutex_);
  Entry(l.devClear, "DevClear")(kBoard, address);
  Check("DevClear error by ibsta");
}

int TGpibBus::SerialPoll(uint8_t address) {
  TLibrary& l = Library();
  std::lock_guard lock(mutex_);
  short status = 0;
  Entry(l.readStatusByte, "ReadStatusByte")(kBoard, address, &status);
  Check("ReadStatusByte error by ibsta");
  return status & 0xFF;
}

void TGpibBus::SetTermination(uint8_t address, TGpibTermination termination) {
  std::lock_guard lock(mutex_);
  termination_[address] = termination;
}

std::string TGpibBus::Receive(uint8_t address) {
  TLibrary& l = Library();
  std::lock_guard lock(mutex_);
  const int end = termination_[address].readChar;
  std::string text;
  for (;;) {
    char byte = 0;
    Entry(l.receive, "Receive")(kBoard, address, &byte, 1, kStopEnd);
    // A device with nothing to say lets the read time out before its
    // first byte: no answer (yet), which the caller polls for.
    if (text.empty() && (*l.ibsta & kErrBit) && *l.iberr == kEABO) break;
    Check("Receive Error");
    const int count = *Entry(l.ibcnt, "ibcnt");
    if (count <= 0) break;  // the device ended its message with nothing more
    text += byte;
    if ((end >= 0 && static_cast<unsigned char>(byte) == end) || text.size() >= kReceiveLimit) break;
    if (*l.ibsta & kEndBit) break;  // EOI on the last byte
  }
  return text;
}

}  // namespace tarvio::devices
