/*
 * Sends fixed instrument commands through TQXComm and judges their replies. Each function puts a
 * template with the "99" address placeholder into a string, lets Transact replace it with the
 * reply, and checks the returned code or the reply's first character; the PID helpers also build
 * block-read and store commands with snprintf.
 */
#include "link/InstrumentCommands.h"

#include <cstdio>
#include <cstring>

#include "link/QXComm.h"

namespace tarvio::link {

namespace {

constexpr int32_t kLargeFlashBit = 0x4000;
constexpr int32_t kLayoutReplyLength = 5;  // ">CCLL"
constexpr int32_t kTareReplyLength = 4;    // "!3T"
constexpr int32_t kPidBlockReplyLength = 514;  // '>' and 256 bytes as hexadecimal digits
constexpr size_t kPidRowDigits = 16;
constexpr int kPidRowsPerBlock = 32;

int32_t Calibrate(TQXComm& comm, const char* command) {
  std::string text = command;
  // Expected length -1 reads up to the CR; the long timeout covers the calibration itself.
  return comm.Transact(text, -1, 0, kCalibrationTimeoutMs);
}

}  // namespace

int32_t ReadSetupLayout(TQXComm& comm, std::string& reply) {
  reply = "~99a8E";
  const int32_t rc = comm.Transact(reply, kLayoutReplyLength);
  // On any nonzero code reply is emptied, whatever the transaction left in it.
  if (rc != 0) reply.clear();
  return rc;
}

int32_t CalibrateLowPoint(TQXComm& comm) { return Calibrate(comm, "~99L00"); }
int32_t CalibrateHighPoint(TQXComm& comm) { return Calibrate(comm, "~99H00"); }

bool HasLargeFlash(TQXComm& comm) {
  int32_t flags = 0;
  return comm.Query("~99a54", flags) && (flags & kLargeFlashBit);
}

bool Tare(TQXComm& comm, bool clear) {
  std::string reply = clear ? "#991T" : "#993T";
  return comm.Transact(reply, kTareReplyLength) == 0 && !reply.empty() && reply[0] == '!';
}

bool ReadPidProgram(TQXComm& comm, int program, std::vector<std::string>& rows) {
  if (program < 1) return false;
  bool ok = true;
  for (int half = 0; half < 2; ++half) {
    // The block-read form: address (4P - 4 + half) x 256, type 0x33, count
    // 0 (256 bytes).
    char command[24];
    // Program 3, second half: 4 x 3 - 4 + 1 = 9, giving "~99R09003300".
    std::snprintf(command, sizeof command, "~99R%.2X003300", (4 * program - 4 + half) & 0xFF);
    std::string text = command;
    if (comm.Transact(text, kPidBlockReplyLength) != 0 || text.empty() || text[0] != '>') {
      // A failed half still lets the other half be read, so rows may hold one block only.
      ok = false;
      continue;
    }
    int n = 0;
    for (size_t at = 1; at + kPidRowDigits <= text.size() && n < kPidRowsPerBlock; at += kPidRowDigits, ++n)
      rows.push_back(text.substr(at, kPidRowDigits));
  }
  return ok;
}

std::vector<std::string> PidProgramCommands(int program, const std::vector<TPidStep>& steps) {
  if (program < 1 || program > 256) return {};
  char buffer[40];
  // Program 1 is selected as "~99F00".
  std::snprintf(buffer, sizeof buffer, "~99F%.2X", program - 1);
  std::vector<std::string> out{buffer};
  for (size_t s = 0; s < steps.size() && s < size_t(kPidSteps); ++s) {
    const TPidStep& step = steps[s];
    uint32_t bits = 0;
    std::memcpy(&bits, &step.value, sizeof bits);
    char digits[9];
    // A step with command 0x12 and value 1.0 (bits 3F800000) at 1:02:03 gives "~99f123F8000" and
    // then "~99f00010203".
    std::snprintf(digits, sizeof digits, "%.8X", bits);
    // Each part after the command letters is 8 characters.
    std::snprintf(buffer, sizeof buffer, "~99f%.2X%.6s", step.command, digits);
    out.push_back(buffer);
    std::snprintf(buffer, sizeof buffer, "~99f%.2s%.2X%.2X%.2X", digits + 6, step.hours, step.minutes, step.seconds);
    out.push_back(buffer);
  }
  out.push_back("~99FFF");
  return out;
}

}  // namespace tarvio::link
