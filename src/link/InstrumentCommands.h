// Instrument commands the setup view, the properties view and the
// measurement window need besides the menu: the layout parameter, the range
// calibration, the larger-flash flag, the tare, and the PID programs'
// memory and store sequence. Each formats its own command text here, so the
// front ends and the configuration call a named function and never write
// wire text themselves.
//
// Threads: like every transaction, on the thread that owns the connection
// with the measurement thread paused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvio::link {

class TQXComm;

// The setup view's layout parameter: the reply ">CCLL" (CC columns, LL the
// layout style, both hexadecimal) or "?" (the instrument has none) in reply,
// empty when none came; the transaction's code (0 a reply came).
int32_t ReadSetupLayout(TQXComm& comm, std::string& reply);

// The instrument takes its present input as the low or the high point of its
// range. It may take up to 30 s; the reply is not judged (the instrument
// gives none on some firmware). The transaction's code.
inline constexpr uint32_t kCalibrationTimeoutMs = 30000;
int32_t CalibrateLowPoint(TQXComm& comm);
int32_t CalibrateHighPoint(TQXComm& comm);

// Whether the instrument reports the larger flash sizes (bit 14 of its
// parameter 0x54); false also when it does not answer.
bool HasLargeFlash(TQXComm& comm);

// The tare: the value shown now becomes the display's zero; clear takes it
// back. True when the instrument confirmed.
bool Tare(TQXComm& comm, bool clear);

// PID programs. A program is 64 steps of 8 bytes in the instrument's memory
// type 0x33, 16 hexadecimal digits each: command code, the value's IEEE
// single bits, hours, minutes, seconds.
inline constexpr int kPidSteps = 64;
struct TPidStep {
  uint8_t command = 0;
  float value = 0;
  uint8_t hours = 0;    // 0 to 99
  uint8_t minutes = 0;  // 0 to 59
  uint8_t seconds = 0;  // 0 to 59
};
// Reads program (1 and up) in two blocks of 32 steps into rows (16 digits
// each, appended); false when a block could not be read (rows holds what was
// read).
bool ReadPidProgram(TQXComm& comm, int program, std::vector<std::string>& rows);
// The commands that store program's steps: the selection of the program, two
// commands per step and the closing command; empty when program is not 1 to
// 256.
std::vector<std::string> PidProgramCommands(int program, const std::vector<TPidStep>& steps);

}  // namespace tarvio::link
