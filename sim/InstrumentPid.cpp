// The PID programs of a controller: program P (1 and up) lies in memory type
// 0x33 at (4P - 4) x 256, 64 steps of 8 bytes (command code, the value's
// IEEE single, hours, minutes, seconds), read by the block read
// "~99R AAAA 33 00" (256 bytes). A store sequence selects the program with
// "~99F" + P - 1, sends each step as two "~99f" commands of 8 characters
// (code and the value's first 6 digits, then its last 2 digits and the
// time) and ends with "~99FFF"; each command answers "!" and its letter.
// Steps take effect as they come. The range calibration "~99L00" and
// "~99H00" answers "!" and its letter; what it measured is not simulated.
#include <cstdio>

#include "link/Hex.h"
#include "sim/Instrument.h"

namespace tarvio::sim {

namespace {

constexpr int kSteps = 64;
constexpr size_t kStepBytes = 8;
constexpr size_t kProgramBytes = kSteps * kStepBytes;

bool Hex(const std::string& text, size_t at, uint8_t& value) {
  int32_t v = 0;
  if (!link::HexField(text, at, 2, v)) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

size_t StepAddress(int program, int step) {
  return static_cast<size_t>(4 * program - 4) * 256 + static_cast<size_t>(step) * kStepBytes;
}

}  // namespace

bool TInstrument::PidAnswer(const std::string& command, std::optional<std::string>& reply) {
  const bool read = command.size() == 12 && command.compare(0, 4, "~99R") == 0 && command.compare(8, 2, "33") == 0;
  if (!read && command.compare(0, 4, "~99F") != 0 && command.compare(0, 4, "~99f") != 0) return false;
  if (pidMemory_.empty()) pidMemory_.assign(0x10000, 0);
  if (read) {
    uint8_t hi = 0, lo = 0, count = 0;
    if (!Hex(command, 4, hi) || !Hex(command, 6, lo) || !Hex(command, 10, count)) return false;
    const size_t address = static_cast<size_t>(hi) << 8 | lo;
    const size_t n = count == 0 ? 256 : count;
    if (address + n > pidMemory_.size()) {
      reply = "?";
      return true;
    }
    reply = ">";
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(digits, sizeof digits, "%.2X", pidMemory_[address + i]);
      *reply += digits;
    }
    return true;
  }
  if (command == "~99FFF") {
    reply = pidProgram_ >= 0 && pidHalf_.empty() ? "!F" : "?";
    pidProgram_ = -1;
    pidHalf_.clear();
    return true;
  }
  if (command.size() == 6 && command.compare(0, 4, "~99F") == 0) {
    uint8_t p = 0;
    if (!Hex(command, 4, p) || StepAddress(p + 1, kSteps) > pidMemory_.size()) {
      reply = "?";
      return true;
    }
    pidProgram_ = p + 1;
    pidStep_ = 0;
    pidHalf_.clear();
    reply = "!F";
    return true;
  }
  if (command.size() == 12 && command.compare(0, 4, "~99f") == 0) {
    uint8_t b = 0;
    bool hex = true;
    for (size_t at = 4; at < 12; at += 2) hex = hex && Hex(command, at, b);
    if (pidProgram_ < 0 || pidStep_ >= kSteps || !hex) {
      reply = "?";
      return true;
    }
    if (pidHalf_.empty()) {
      pidHalf_ = command.substr(4);
    } else {
      const std::string digits = pidHalf_ + command.substr(4);
      pidHalf_.clear();
      const size_t at = StepAddress(pidProgram_, pidStep_++);
      for (size_t i = 0; i < kStepBytes; ++i) Hex(digits, 2 * i, pidMemory_[at + i]);
    }
    reply = "!f";
    return true;
  }
  return false;
}

bool TInstrument::CalibrationAnswer(const std::string& command, std::optional<std::string>& reply) {
  if (command != "~99L00" && command != "~99H00") return false;
  calibrations_ += command[3];
  reply = std::string("!") + command[3];
  return true;
}

std::string TInstrument::PidStep(int program, int step) const {
  std::lock_guard lock(mutex_);
  std::string out;
  if (program < 1 || step < 0 || step >= kSteps || pidMemory_.empty()) return out;
  const size_t at = StepAddress(program, step);
  if (at + kStepBytes > pidMemory_.size()) return out;
  char digits[3];
  for (size_t i = 0; i < kStepBytes; ++i) {
    std::snprintf(digits, sizeof digits, "%.2X", pidMemory_[at + i]);
    out += digits;
  }
  return out;
}

void TInstrument::SetPidStep(int program, int step, const std::string& digits) {
  std::lock_guard lock(mutex_);
  if (pidMemory_.empty()) pidMemory_.assign(0x10000, 0);
  if (program < 1 || step < 0 || step >= kSteps || digits.size() != 2 * kStepBytes) return;
  const size_t at = StepAddress(program, step);
  if (at + kStepBytes > pidMemory_.size()) return;
  for (size_t i = 0; i < kStepBytes; ++i) Hex(digits, 2 * i, pidMemory_[at + i]);
}

std::string TInstrument::Calibrations() const {
  std::lock_guard lock(mutex_);
  return calibrations_;
}

}  // namespace tarvio::sim
