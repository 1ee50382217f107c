/*
 * Simulates the boot loaders of an instrument's processors as a serial line hears them, holding
 * the main chip and a second chip, each with its own flash image and mode. Take is handed the
 * bytes received so far and returns how many it consumed, filling reply and setting hold when a
 * frame is still incomplete. It routes 300 Bd cable bytes, the cable's LED records, pass-through
 * to the second chip, and otherwise by processor kind to TakeAtmel for ':' hex records (answered
 * by AnswerAtmel) or TakeNative for binary SOH/STX frames (answered by AnswerNative). Flash,
 * modes, passThrough_, wrongClock_ and the programming cursor are shared state guarded by mutex_,
 * which Take, Iap and the getters lock before touching them. The main flash and its start flag
 * come from the flash file at construction and are written back after erases, programming ends and
 * resets.
 */
#include "sim/BootChip.h"

#include <cctype>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "platform/Files.h"

namespace tarvio::sim {

namespace {

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEtb = 0x17;
constexpr uint8_t kCableOn = 0x80;          // at 300 Bd: the cable puts the processor into its loader
constexpr uint8_t kCableCancelSecond = 0xF0; // at 300 Bd: the line goes back to the main chip
constexpr uint32_t kCableRate = 300;
const std::string kAccessCode = "574130268";
const char* kIapDone = "!00";  // four bytes with the CR
const char* kIapRefused = "?00";
const char* kNecLoaderId = "QX NEC LOADER 1.20";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the two hex digits at at and at+1 as one byte, so "1F" gives 31; it gives -1 when fewer
// than two characters remain or either is not a hex digit.
int HexByteAt(const std::string& s, size_t at) {
  if (at + 1 >= s.size()) return -1;
  const int hi = HexDigit(s[at]), lo = HexDigit(s[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// STX LEN bytes SUM ETX.
std::string NecFrame(const std::string& payload, uint8_t end = kEtx) {
  std::string f;
  f.push_back(static_cast<char>(kStx));
  f.push_back(static_cast<char>(payload.size()));
  f += payload;
  uint8_t sum = 0;
  // The sum covers LEN and the payload but not STX; appending its negation makes LEN, payload and
  // check byte add to zero mod 256. For the payload {0x06}, LEN 1 plus 6 is 7, so 0xF9 is sent.
  for (size_t i = 1; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(f[i]));
  f.push_back(static_cast<char>(-sum));
  f.push_back(static_cast<char>(end));
  return f;
}

std::string Status(uint8_t st1) { return NecFrame(std::string(1, static_cast<char>(st1))); }
std::string Status(uint8_t st1, uint8_t st2) {
  return NecFrame(std::string{static_cast<char>(st1), static_cast<char>(st2)});
}

// Big-endian three-byte address: bytes 01 23 45 give 0x012345. The caller must make sure three
// bytes exist at at.
uint32_t Address3(const std::string& d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8 | static_cast<uint8_t>(d[at + 2]);
}

}  // namespace

TBootChip::TBootChip(TBootOptions options) : options_(std::move(options)) {
  // An empty (factory) chip starts erased to 0xFF with no start flag. An Atmel chip then waits in
  // its loader, while the other kinds sit in Program mode, where ProgramRuns still reports false.
  // Load may replace all of this.
  main_.flash.assign(options_.flashSize, options_.empty ? 0xFF : 0x00);
  if (options_.empty) {
    main_.startProgram = false;
    main_.mode = options_.kind == TBootKind::Atmel ? TMode::Loader : TMode::Program;
  }
  second_.flash.assign(0x10000, 0x00);
  Load();
}

void TBootChip::Load() {
  // The image is taken only when the file opens and has exactly flashSize bytes; otherwise the
  // fill from the constructor stays. Without a readable state file the constructor's mode and
  // start flag also stay.
  if (options_.flashFile.empty()) return;
  std::ifstream in(options_.flashFile, std::ios::binary);
  if (!in) return;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != options_.flashSize) return;
  main_.flash = std::move(bytes);
  std::ifstream state(options_.flashFile + ".state");
  std::string line;
  if (state && std::getline(state, line)) {
    main_.startProgram = line == "start=1";
    // A chip that was left without a program comes back in its loader.
    main_.mode = main_.startProgram || options_.kind != TBootKind::Atmel ? TMode::Program : TMode::Loader;
  }
}

void TBootChip::Save() const {
  if (options_.flashFile.empty()) return;
  // Image and state are written as two separate atomic writes, and Load reads them in the same
  // pairing.
  platform::WriteFileAtomic(options_.flashFile,
                            std::string_view(reinterpret_cast<const char*>(main_.flash.data()), main_.flash.size()));
  platform::WriteFileAtomic(options_.flashFile + ".state", main_.startProgram ? "start=1\n" : "start=0\n");
}

bool TBootChip::ProgramRuns() const {
  std::lock_guard lock(mutex_);
  // A program counts as running only on the main chip, outside pass-through, in Program mode and
  // with its start flag set.
  return !passThrough_ && main_.mode == TMode::Program && main_.startProgram;
}

std::vector<uint8_t> TBootChip::Flash() const {
  std::lock_guard lock(mutex_);
  return main_.flash;
}

std::vector<uint8_t> TBootChip::SecondFlash() const {
  std::lock_guard lock(mutex_);
  return second_.flash;
}

std::vector<std::string> TBootChip::Phase2() const {
  std::lock_guard lock(mutex_);
  return phase2_;
}

bool TBootChip::Phase2Command(const std::string& command, std::string& reply) {
  // Only these four second-phase commands are recorded; "#999dUPLOAD " begins a fresh list.
  // Anything else returns false and leaves reply untouched.
  if (command == "#999dUPLOAD " || command == "#999dFINISH" || command.compare(0, 4, "~99F") == 0 ||
      command.compare(0, 4, "~99f") == 0) {
    std::lock_guard lock(mutex_);
    if (command == "#999dUPLOAD ") phase2_.clear();
    phase2_.push_back(command);
    reply = "!0";  // three bytes with the CR
    return true;
  }
  return false;
}

TBootOptions BootOptionsOf(const std::string& chip) {
  static const std::map<std::string, TBootKind> kKinds = {
      {"atmel", TBootKind::Atmel}, {"nec", TBootKind::NecLoader}, {"nec-native", TBootKind::NecNative}};
  // The suffix needs at least one character before it, so "-empty" alone names no processor. For
  // example, "nec-empty" gives NecLoader with empty set; the other option fields keep their
  // defaults.
  const bool empty = chip.size() > 6 && chip.compare(chip.size() - 6, 6, "-empty") == 0;
  const auto it = kKinds.find(empty ? chip.substr(0, chip.size() - 6) : chip);
  if (it == kKinds.end())
    throw std::runtime_error("\"" + chip + "\" is not a processor (atmel, nec, nec-native, with -empty for the factory state)");
  TBootOptions boot;
  boot.kind = it->second;
  boot.empty = empty;
  return boot;
}

std::string TBootChip::Iap(const std::string& command, const std::string& product) {
  std::lock_guard lock(mutex_);
  // The argument is whatever follows the four-character "~NNx" prefix.
  const std::string argument = command.substr(4);
  if (command.compare(0, 4, "~99&") == 0) {
    // "~99&" switches the line through to the second chip, and only when one is configured.
    if (!options_.secondChip) return kIapRefused;
    passThrough_ = true;
    return kIapDone;
  }
  if (argument == kAccessCode) {
    if (options_.kind != TBootKind::Atmel) return kIapRefused;
    main_.mode = TMode::Loader;
    return kIapDone;
  }
  // The other accepted argument is the product name cut or padded with spaces to nine characters,
  // each byte inverted as 255 minus its value ('Q', 0x51, becomes 0xAE). Only an Atmel chip
  // accepts it.
  std::string expected = (product + "         ").substr(0, 9);
  for (char& c : expected) c = static_cast<char>(255 - static_cast<uint8_t>(c));
  if (argument != expected || options_.kind != TBootKind::Atmel) return kIapRefused;
  main_.mode = TMode::Loader;
  return kIapDone;
}

// A result of 0 with hold set means wait for more bytes. A result of 0 without hold, given when
// the main program runs, leaves the bytes unconsumed.
size_t TBootChip::Take(const std::string& rx, const platform::TLineSettings& line, std::string& reply, bool& hold) {
  std::lock_guard lock(mutex_);
  hold = false;
  if (rx.empty()) return 0;
  if (line.rate == kCableRate) {
    // The cable's own bytes: never for a program.
    const uint8_t b = static_cast<uint8_t>(rx[0]);
    // 0x80 clears the wrong-clock state and moves an NEC loader chip into its loader and a native
    // NEC chip into Cable mode; an Atmel chip's mode is unchanged. Every 300 Bd byte is consumed
    // singly.
    if (b == kCableOn) {
      wrongClock_ = false;
      if (options_.kind == TBootKind::NecLoader) main_.mode = TMode::Loader;
      if (options_.kind == TBootKind::NecNative) main_.mode = TMode::Cable;
    }
    if (b == kCableCancelSecond) passThrough_ = false;
    return 1;
  }
  // The Tarvio cable answers its alert LED records itself, whatever runs
  // behind it; no command of an instrument program begins with ':'.
  if (rx[0] == ':' && main_.mode == TMode::Program && !passThrough_) {
    static const std::string kLedOn = ":00000012EE", kLedOff = ":00000013ED";
    const size_t n = std::min(rx.size(), kLedOn.size());
    // A prefix of either record makes Take hold until all eleven characters have arrived, so
    // ":0000" waits. The full record is echoed with ".\r\n".
    if (rx.compare(0, n, kLedOn, 0, n) == 0 || rx.compare(0, n, kLedOff, 0, n) == 0) {
      if (rx.size() < kLedOn.size()) {
        hold = true;
        return 0;
      }
      reply = rx.substr(0, kLedOn.size()) + ".\r\n";
      return kLedOn.size();
    }
  }
  if (passThrough_) {
    // A second chip outside its program speaks the Atmel record form, without the NEC replies.
    if (second_.mode != TMode::Program) return TakeAtmel(second_, false, rx, reply, hold);
    // The second chip's program knows only its IAP switch.
    const size_t cr = rx.find('\r');
    if (cr == std::string::npos) {
      // A line without CR is held while under 64 bytes and then discarded whole, so a stream
      // without CR cannot grow without bound.
      hold = rx.size() < 64;
      return hold ? 0 : rx.size();
    }
    // It answers at the address of the instrument in front of it: "~NN@"
    // with any two digits, then the access code.
    const std::string command = rx.substr(0, cr);
    // The expected line is four prefix characters plus the access code, e.g. "~07@" followed by
    // kAccessCode. Any other line is consumed without a reply.
    const bool addressed = command.size() == 4 + kAccessCode.size() && command[0] == '~' &&
                           std::isdigit(static_cast<unsigned char>(command[1])) &&
                           std::isdigit(static_cast<unsigned char>(command[2])) && command[3] == '@';
    if (addressed && command.compare(4, std::string::npos, kAccessCode) == 0) {
      second_.mode = TMode::Loader;
      reply = std::string(kIapDone) + "\r";
    }
    return cr + 1;
  }
  // The Tarvio cable of an NEC 78K0/Kx2 instrument answers its control
  // records whatever the processor does; the instrument program's commands
  // never begin with ':'.
  if (options_.kind == TBootKind::NecNative && rx[0] == ':') return TakeAtmel(main_, false, rx, reply, hold);
  // A running main program consumes nothing here.
  if (main_.mode == TMode::Program && main_.startProgram) return 0;
  switch (options_.kind) {
    case TBootKind::Atmel:
      if (main_.mode == TMode::Loader) return TakeAtmel(main_, false, rx, reply, hold);
      break;
    case TBootKind::NecLoader:
      if (main_.mode == TMode::Loader) return TakeAtmel(main_, true, rx, reply, hold);
      break;
    case TBootKind::NecNative:
      // A native chip takes 'U' sync bytes in Cable or programming mode, but binary frames only
      // after the type 34 control record; in Cable mode other bytes fall through and are
      // discarded.
      if (main_.mode == TMode::Cable || main_.mode == TMode::NecProgramming) {
        if (rx[0] == 'U') return TakeAtmel(main_, false, rx, reply, hold);
        if (main_.mode == TMode::NecProgramming) return TakeNative(rx, reply, hold);
      }
      break;
  }
  // A processor without a running program hears nothing.
  return rx.size();
}

size_t TBootChip::TakeAtmel(TChip& chip, bool nec, const std::string& rx, std::string& reply, bool& hold) {
  // 'U' is echoed at once as the baud-rate sync.
  if (rx[0] == 'U') {
    reply = "U";
    return 1;
  }
  if (rx[0] != ':') return 1;  // noise between frames
  if (rx.size() < 3) {
    hold = true;
    return 0;
  }
  const int n = HexByteAt(rx, 1);
  // A non-hex length drops only the ':' so the parser can resynchronise on the next character.
  if (n < 0) return 1;
  // ':' plus two length, four address, two type and two checksum characters plus two per data
  // byte; a length of 0x10 needs 43 characters.
  const size_t length = 11 + 2 * static_cast<size_t>(n);
  if (rx.size() < length) {
    hold = true;
    return 0;
  }
  reply = AnswerAtmel(chip, nec, rx.substr(0, length));
  return length;
}

std::string TBootChip::AnswerAtmel(TChip& chip, bool nec, const std::string& frame) {
  const bool native = options_.kind == TBootKind::NecNative && &chip == &main_;
  const std::string ok = frame + ".\r\n";
  std::vector<uint8_t> bytes;
  for (size_t at = 1; at + 1 < frame.size(); at += 2) {
    const int b = HexByteAt(frame, at);
    // NEC loaders mark a malformed record with "!", the Atmel form with "X".
    if (b < 0) return frame + (nec ? "!" : "X") + "\r\n";
    bytes.push_back(static_cast<uint8_t>(b));
  }
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  // All decoded bytes, checksum included, must add to zero mod 256, and at least length, address,
  // type and checksum must be present.
  if (sum != 0 || bytes.size() < 5) return frame + (nec ? "!" : "X") + "\r\n";
  const uint16_t address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
  const uint8_t type = bytes[3];
  const std::vector<uint8_t> data(bytes.begin() + 4, bytes.end() - 1);
  const size_t size = chip.flash.size();
  if (native) {
    // The cable's control records: 34 ends the set that puts the processor
    // into programming mode, 19 the hardware reset.
    if (type == 17) return frame + ".?\r\n";
    if (type == 34) chip.mode = TMode::NecProgramming;
    if (type == 19) {
      chip.mode = TMode::Program;
      Save();
    }
    return ok;
  }
  switch (type) {
    case 0:
      // An NEC loader reports writes past the flash with "?", the Atmel form with "P".
      if (address + data.size() > size) return frame + (nec ? "?" : "P") + "\r\n";
      // Writing ANDs into the cell, so bits only go from 1 to 0. An NEC loader then compares: a
      // cell holding 0x0F written with 0xF0 becomes 0x00 and is answered "?".
      for (size_t i = 0; i < data.size(); ++i) chip.flash[address + i] &= data[i];
      if (nec && !std::equal(data.begin(), data.end(), chip.flash.begin() + address)) return frame + "?\r\n";
      return ok;
    case 1: Save(); return ok;
    case 3:
      if (data.empty()) break;
      if (data[0] == 7) {
        // Erase command 7 blanks the whole flash and clears the start flag, so the next reset
        // stays in the loader.
        std::fill(chip.flash.begin(), chip.flash.end(), 0xFF);
        chip.startProgram = false;
        Save();
        return ok;
      }
      if (data[0] == 6) return ok;  // BSB
      if (data[0] == 10) {           // BLJB: a reset now starts the program
        chip.startProgram = true;
        Save();
        return ok;
      }
      if (data[0] == 3) {  // hardware reset: the echo only
        chip.mode = chip.startProgram ? TMode::Program : TMode::Loader;
        Save();
        return frame;
      }
      break;
    case 4: {
      if (data.size() < 5) break;
      const uint32_t from = static_cast<uint32_t>(data[0] << 8 | data[1]);
      // The end address is clamped to the last flash cell, and a start beyond it yields no lines.
      const uint32_t to = std::min<uint32_t>(static_cast<uint32_t>(data[2] << 8 | data[3]), static_cast<uint32_t>(size - 1));
      // Sub-command 1 is a blank check that reports the first non-0xFF address as four hex digits.
      if (data[4] == 1) {
        for (uint32_t a = from; a <= to; ++a)
          if (chip.flash[a] != 0xFF) {
            char text[8];
            std::snprintf(text, sizeof text, "%.4X", a);
            return frame + text + "\r\n";
          }
        return ok;
      }
      std::string out = frame + "\r\n";
      char line[48];
      // The dump prints lines of "AAAA=" and 32 hex digits, padding past the end with FF: a range
      // from 0 to 5 gives one line of six real bytes and ten FF.
      for (uint32_t a = from; a <= to; a += 16) {
        std::snprintf(line, sizeof line, "%.4X=", a);
        out += line;
        for (uint32_t i = a; i < a + 16; ++i) {
          std::snprintf(line, sizeof line, "%.2X", i <= to ? chip.flash[i] : 0xFF);
          out += line;
        }
        out += "\r\n";
      }
      return out;
    }
    case 16: return nec ? ok : frame + "%\r\n";
    case 17: return frame + "." + (nec ? kNecLoaderId : "ATMEL C51 ISP") + "\r\n";
    case 18: case 19: return ok;
    case 32:
      if (!nec) break;
      if (address + data.size() > size) return frame + "?\r\n";
      return std::equal(data.begin(), data.end(), chip.flash.begin() + address) ? ok : frame + "?\r\n";
    default:
      if (type >= 20 && type <= 34) return ok;
      break;
  }
  // Unknown record types, and malformed erase or read requests, are answered with "%".
  return frame + "%\r\n";
}

size_t TBootChip::TakeNative(const std::string& rx, std::string& reply, bool& hold) {
  const uint8_t first = static_cast<uint8_t>(rx[0]);
  if (first != kSoh && first != kStx) return 1;  // the synchronising zero bytes, noise
  if (rx.size() < 2) {
    hold = true;
    return 0;
  }
  size_t len = static_cast<uint8_t>(rx[1]);
  // STX with length 0 stands for 256 data bytes. The whole frame is start, length, body, check
  // byte and end, so SOH 01 00 sum ETX takes five bytes.
  if (first == kStx && len == 0) len = 256;
  const size_t total = len + 4;
  if (rx.size() < total) {
    hold = true;
    return 0;
  }
  // After a wrong clock has been set, whole frames are consumed without any answer until a 0x80
  // cable byte clears it.
  if (wrongClock_) return total;  // heard as noise
  uint8_t sum = 0;
  for (size_t i = 1; i < len + 2; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(rx[i]));
  const uint8_t end = static_cast<uint8_t>(rx[total - 1]);
  const bool sumOk = static_cast<uint8_t>(-sum) == static_cast<uint8_t>(rx[len + 2]);
  if (first == kSoh) {
    if (!sumOk || end != kEtx) {
      reply = Status(0x07);
      return total;
    }
    // For SOH the length counts the command byte plus its data.
    reply = AnswerNative(static_cast<uint8_t>(rx[2]), rx.substr(3, len - 1));
    return total;
  }
  if (!sumOk || (end != kEtx && end != kEtb)) {
    reply = Status(0x07, 0x00);
    return total;
  }
  const std::string data = rx.substr(2, len);
  // Data frames stream from dataAt_, which 0x40 or 0x13 set. ETB means more frames follow and ETX
  // ends the run; status 0x1C flags data past the flash and 0x0F a mismatch.
  if (programming_ || verifying_) {
    bool same = true;
    for (size_t i = 0; i < data.size() && dataAt_ + i < main_.flash.size(); ++i) {
      auto& cell = main_.flash[dataAt_ + i];
      if (programming_) cell &= static_cast<uint8_t>(data[i]);
      same = same && cell == static_cast<uint8_t>(data[i]);
    }
    const bool beyond = dataAt_ + data.size() > main_.flash.size();
    dataAt_ += static_cast<uint32_t>(data.size());
    reply = Status(0x06, beyond ? 0x1C : same ? 0x06 : 0x0F);
    if (end == kEtx) {
      if (programming_) {
        main_.startProgram = true;
        Save();
        reply += Status(0x06);  // the internal verify after the last frame
      }
      programming_ = verifying_ = false;
    }
    return total;
  }
  // A data frame outside programming or verifying is answered with status 0x15.
  reply = Status(0x15, 0x00);
  return total;
}

std::string TBootChip::AnswerNative(uint8_t command, const std::string& data) {
  const uint32_t last = static_cast<uint32_t>(main_.flash.size() - 1);
  switch (command) {
    case 0x00: return Status(0x06);
    case 0xC0: {
      std::string s;
      s.push_back(0x10);  // vendor
      s.push_back(0x7F);  // id
      s.push_back(0x04);  // electrical information
      s.push_back(0x7F);
      // The last address goes out in 7-bit groups, low first; a 64 KiB flash (last 0xFFFF) gives
      // 7F 7F 03.
      s.push_back(static_cast<char>(last & 0x7F));
      s.push_back(static_cast<char>((last >> 7) & 0x7F));
      s.push_back(static_cast<char>((last >> 14) & 0x7F));
      s += (options_.deviceName + "          ").substr(0, 10);
      s.push_back(0x03);  // block information
      s.push_back(0x00);
      return Status(0x06) + NecFrame(s);
    }
    case 0x90: {
      // A D78F0485 runs at 10 MHz: told 9.22 MHz it answers the frequency
      // set, then misses everything at the new rate until a reset.
      if (data.size() == 4) {
        // Three digits and a power of ten: 9, 2, 2, 4 gives 922 × 10^4 = 9 220 000 Hz, which sets
        // wrongClock_ on a D78F0485. The exponent loop stops at 12.
        uint64_t hz = (uint8_t(data[0]) * 100u + uint8_t(data[1]) * 10u + uint8_t(data[2]));
        for (int i = 0; i < uint8_t(data[3]) && i < 12; ++i) hz *= 10;
        if (options_.deviceName == "D78F0485" && hz != 10000000) wrongClock_ = true;
      }
      return Status(0x06);
    }
    case 0xC5: return Status(0x06) + NecFrame(std::string{1, 0, 0, 2, 1, 0});
    case 0x20:
      std::fill(main_.flash.begin(), main_.flash.end(), 0xFF);
      main_.startProgram = false;
      Save();
      return Status(0x06);
    case 0x32: {
      if (data.size() < 6) return Status(0x05);
      // Blank check from start to the end address clamped to the last cell; status 0x1B reports a
      // programmed cell.
      const uint32_t to = std::min(Address3(data, 3), last);
      for (uint32_t a = Address3(data, 0); a <= to; ++a)
        if (main_.flash[a] != 0xFF) return Status(0x1B);
      return Status(0x06);
    }
    case 0x40:
    case 0x13:
      // Only the end address is checked against the flash. The start becomes the cursor for the
      // following STX frames, and 0x40 programs while 0x13 only compares.
      if (data.size() < 6 || Address3(data, 3) > last) return Status(0x05);
      programming_ = command == 0x40;
      verifying_ = command == 0x13;
      dataAt_ = Address3(data, 0);
      return Status(0x06);
    // Any other command gets status 0x04.
    default: return Status(0x04);
  }
}

}  // namespace tarvio::sim
