// Direct access to GPIB board 0 through the NI-488.2 routines of
// linux-gpib's libgpib.so.0 (TARVIO_LIBGPIB names another file), loaded at
// first use with dlopen: the program builds and runs without it.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvio::devices {

// How a device's messages end: a read ends at ReadChar (-1: only at EOI,
// the end the device signals on its last byte), a send ends as SendEnd
// says (NI-488.2's eot modes: 0 no EOI, 1 a NL with EOI, 2 EOI with the
// last byte).
struct TGpibTermination {
  int readChar = '\n';
  int sendEnd = 1;
};

// The library file: $TARVIO_LIBGPIB, else "libgpib.so.0".
std::string GpibLibraryName();

// Loads the library once per process: 0 loaded, -1 it cannot be loaded, -2
// an entry point is missing (it is then unloaded again). Later calls give
// the first result.
int LoadGpibLibrary();
// What keeps the library from being used, as a text for the user (which
// file, and how to get it); empty when it is loaded.
std::string GpibLibraryProblem();

// The bus of board 0, one per process. Creating it resets the bus
// (interface clear), lists the listeners and puts them into local lockout.
// One exchange at a time: a mutex serialises the bus calls of all threads
// (and the library's status variables with them).
class TGpibBus {
 public:
  // The process's bus, created at first use; raises core::EQXError when it
  // cannot be created (GpibLibraryProblem() when the library is missing; a
  // later call tries again).
  static TGpibBus& Instance();
  ~TGpibBus();
  TGpibBus(const TGpibBus&) = delete;
  TGpibBus& operator=(const TGpibBus&) = delete;

  // Marks the address opened (its messages ending as usual again) and, with
  // reset, sends "*RST" to it.
  void OpenAddress(uint8_t address, bool reset = true);
  void CloseAddress(uint8_t address);
  bool IsOpen(uint8_t address) const;
  // Nothing for an empty text; raises "Send Error by ibsta" on a bus error.
  void Send(uint8_t address, const std::string& text);
  // Byte by byte up to and including the address's read character (LF
  // unless set); raises "Receive Error" on a bus error. A message that
  // ends (EOI) without it, or passes 64 KiB, ends the text there; a
  // time-out before the first byte gives the empty text (no answer).
  std::string Receive(uint8_t address);
  // Device clear (the device's input and output queues emptied): DevClear;
  // raises "DevClear error by ibsta" on a bus error.
  void Clear(uint8_t address);
  // Serial poll: the device's status byte (ReadStatusByte); raises
  // "ReadStatusByte error by ibsta" on a bus error.
  int SerialPoll(uint8_t address);
  // How the address's messages end, from now on.
  void SetTermination(uint8_t address, TGpibTermination termination);
  // The listeners found when the bus was created.
  const std::vector<int>& Listeners() const { return listeners_; }

 private:
  TGpibBus();
  mutable std::mutex mutex_;
  std::bitset<256> opened_;
  TGpibTermination termination_[256];  // per primary address
  std::vector<int> listeners_;
};

}  // namespace tarvio::devices
