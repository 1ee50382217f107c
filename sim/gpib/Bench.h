// The simulated GPIB bench: a voltage source and a meter wired to it, each
// at a primary address, answering SCPI-style commands. The meter reads what
// the source is set to plus a small offset, so a calibration script has a
// value to check. Shared by the device-connector service of tarvio-sim and
// the stand-in bus library of the tests; safe from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarvio::sim::gpib {

// What the meter adds to the source's voltage.
inline constexpr double kMeterOffset = 0.00012;
// The default addresses.
inline constexpr int kSourceAddress = 5;
inline constexpr int kMeterAddress = 7;
// Readings the meter's "TRAC:DATA?" gives, joined by ','.
inline constexpr int kTraceReadings = 200;

class TBench {
 public:
  TBench(int sourceAddress = kSourceAddress, int meterAddress = kMeterAddress);
  // The addresses that have an instrument, in order.
  std::vector<int> Addresses() const;
  bool Has(int address) const;
  // One message to an instrument: commands separated by ';'. Queries put
  // their answers, joined by ';' and ended by CR LF, in the output queue;
  // a message with a query first clears answers nobody read. False when no
  // instrument has the address.
  bool Write(int address, const std::string& message);
  // The next answer (with its CR LF), empty when none is waiting.
  std::string Read(int address);
  // Device clear: the answers waiting are dropped.
  void Clear(int address);
  // The status byte of a serial poll: 0x10 (MAV) while an answer waits.
  int StatusByte(int address);
  double SourceVolts() const;

 private:
  struct TUnit {
    int address;
    bool meter;
    std::deque<std::string> output;
  };
  TUnit* Find(int address);
  std::string Answer(TUnit& unit, const std::string& command);

  mutable std::mutex mutex_;
  std::vector<TUnit> units_;
  double volts_ = 0;
};

}  // namespace tarvio::sim::gpib
