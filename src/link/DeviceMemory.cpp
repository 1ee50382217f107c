/*
 * Reads and writes instrument memory over the connection with "~99R" and "~99W" text commands, and
 * covers the menu pre- and post-functions, access and condition queries, fast-save, EEPROM
 * variables, the sign and the counters. Single bytes take one transaction each. Words, dwords and
 * floats are built byte by byte, with the byte order set by the SecondGeneration capability. Block
 * reads grow a caller-owned text cache of two hex digits per byte forward from its end, switching
 * the turbo rate on for the duration of a long read. The class keeps the condition answers and the
 * last too-large offset; the counter table and the fast-save state go into the lent model, and
 * ResetCounters reads the counter table first when it is still unread.
 */
#include <cstdio>
#include <cstring>
#include <cstdarg>

#include "core/Printf.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/Hex.h"
#include "link/MeasurementPause.h"
#include "link/DeviceMemory.h"

#include "link/Connection.h"
#include "core/TextIds.h"

namespace tarvio::link {

namespace {

// Offsets above 20000, or ones that carry base plus offset past 0xFFFF, raise; offsets above 5000
// are only logged as a warning.
constexpr uint32_t kMaxBlockOffset = 20000;
constexpr uint32_t kSuspiciousBlockOffset = 5000;
constexpr uint32_t kTurboBlockBytes = 32;      // longer reads run at the turbo rate
constexpr uint32_t kModbusMaxBlockBytes = 120; // a MODBUS frame holds no more
// Pre-function timeouts: the default, the one for instruments with SlowPreFunction, and the one
// used when the caller asks for a long wait.
constexpr uint32_t kPreFunctionMs = 1000, kPreFunctionSlowMs = 4000, kPreFunctionLongMs = 15000;
// Post-function timeouts for modes 0, 1 (and any mode other than 0 and 2), and 2.
constexpr uint32_t kPostFunctionQuickMs = 3000, kPostFunctionMs = 30000, kPostFunctionLongMs = 60000;
// Switching fast-save off waits this long on every "~99d0", including the first probe.
constexpr uint32_t kFastSaveOffMs = 60000;
constexpr const char* kTurboBlockFailedText =
    "Reading a block of the instrument's memory at the turbo rate failed. Try switching the turbo mode off in the "
    "settings.";

using core::Printf;

// Turns the turbo on for a long block read and off again however it ends.
class TTurboForBlock {
 public:
  // switched_ becomes true only when SwitchTurboOn returned 0 and the turbo then reports on, so
  // the destructor turns off only a turbo this object turned on.
  TTurboForBlock(TConnection& comm, bool wanted) : comm_(comm) {
    // A held turbo stays as the job left it (on, or given up).
    if (wanted && !comm_.TurboOn() && !comm_.TurboHeld()) switched_ = comm_.SwitchTurboOn(false) == 0 && comm_.TurboOn();
  }
  ~TTurboForBlock() {
    if (switched_) comm_.SwitchTurboOff();
  }

 private:
  TConnection& comm_;
  bool switched_ = false;
};

}  // namespace

// 'e' maps to 1 on first-generation and 2 on second-generation instruments, and 'f' maps to 2 or
// 3. Plain numbers 0..3 pass through unchanged; anything else raises with code -1 before any
// transaction.
uint8_t TDeviceMemory::MapType(int type) const {
  const bool second = conn_.HasCaps(cap::SecondGeneration);
  if (type == 'e') return second ? 2 : 1;
  if (type == 'f') return second ? 3 : 2;
  if (type >= 0 && type <= 3) return static_cast<uint8_t>(type);
  throw EQXCommError(Printf("Read or write operation desires an unsupported memory type (%d)", type), 1, -1, &conn_);
}

// Type 0 uses the fixed "0001" suffix form, and other types send their two-digit type. The parsed
// hex reply is truncated to 8 bits.
uint8_t TDeviceMemory::ReadByteAs(uint16_t address, uint8_t memType) {
  std::string reply;
  const int32_t code = memType == 0 ? conn_.TransactFmt(reply, 0, 0, 4, "~99R%.4x0001", address)
                                    : conn_.TransactFmt(reply, 0, 0, 4, "~99R%.4x%.2x", address, memType);
  // The bytes of a cut-off reply are no value.
  if (code != 0)
    throw EQXCommError(Printf("Error reading the device memory at %.4X: %s", address, ErrorText(code).c_str()), 1,
                       code, &conn_);
  return static_cast<uint8_t>(conn_.ParseHex(reply));
}

uint8_t TDeviceMemory::ReadByte0(uint16_t address) { return ReadByteAs(address, 0); }

// Example: address 0x12, value 0xAB and type 'f' on a second-generation instrument give
// "~99W0012AB03". A bad type raises from MapType. Success needs code 0 and a reply that starts
// with '!'.
bool TDeviceMemory::WriteByte(int type, uint16_t address, uint8_t value) {
  std::string reply;
  char command[32];
  std::snprintf(command, sizeof command, "~99W%.4X%.2X%.2X", address, value, MapType(type));
  reply = command;
  return conn_.TransactChecked(reply, 4) == 0 && !reply.empty() && reply[0] == '!';
}

// Builds the same command as WriteByte with the type fixed to 'e'; it differs only in the
// transaction call.
bool TDeviceMemory::WriteWorkByte(uint16_t address, uint8_t value) {
  char command[32];
  std::snprintf(command, sizeof command, "~99W%.4X%.2X%.2X", address, value, MapType('e'));
  std::string reply = command;
  return conn_.Transact(reply, 4) == 0 && !reply.empty() && reply[0] == '!';
}

bool TDeviceMemory::WriteByte0(uint16_t address, uint8_t value) { return WriteByte(0, address, value); }

// The byte at address is the low byte on every generation. The two bytes take two transactions,
// and address + 1 wraps from 0xFFFF to 0 through the cast.
uint16_t TDeviceMemory::ReadWord0(uint16_t address) {
  const uint8_t low = ReadByte0(address);
  return static_cast<uint16_t>(low | ReadByte0(static_cast<uint16_t>(address + 1)) << 8);
}

std::string TDeviceMemory::ReadString0(uint16_t address, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = ReadByte0(static_cast<uint16_t>(address + i));
    // A byte with the top bit set yields its low seven bits followed by '.', so 0xB1 gives "1.".
    // The text can therefore reach twice length characters.
    if (b & 0x80) {
      text.push_back(static_cast<char>(b - 128));
      text.push_back('.');
    } else {
      text.push_back(static_cast<char>(b));
    }
  }
  return text;
}

uint8_t TDeviceMemory::ReadByteE(uint16_t address) { return ReadByteAs(address, MapType('e')); }

uint8_t TDeviceMemory::ReadByteF(uint16_t address) { return ReadByteAs(address, MapType('f')); }

bool TDeviceMemory::WriteByteF(uint16_t address, uint8_t value) { return WriteByte('f', address, value); }

// Example: 0x1234 writes 0x12 then 0x34 on second-generation instruments, and 0x34 then 0x12
// otherwise. A failed first write skips the second; a failed second write leaves the first byte
// written.
bool TDeviceMemory::WriteWordF(uint16_t address, uint16_t value) {
  const bool big = conn_.HasCaps(cap::SecondGeneration);
  const uint8_t first = big ? value >> 8 : value & 0xFF, second = big ? value & 0xFF : value >> 8;
  return WriteByteF(address, first) && WriteByteF(static_cast<uint16_t>(address + 1), second);
}

// Copies the float's bit pattern and writes the most significant byte first on second-generation
// instruments. It returns false at the first unacknowledged byte, so the bytes before it stay
// written.
bool TDeviceMemory::WriteFloatF(uint16_t address, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  const bool big = conn_.HasCaps(cap::SecondGeneration);
  for (int i = 0; i < 4; ++i) {
    const int shift = big ? 8 * (3 - i) : 8 * i;
    if (!WriteByteF(static_cast<uint16_t>(address + i), static_cast<uint8_t>(bits >> shift))) return false;
  }
  return true;
}

// The byte at address becomes the least significant byte of the bit pattern.
float TDeviceMemory::ReadFloatF(uint16_t address) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(ReadByteF(static_cast<uint16_t>(address + i))) << (8 * i);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

uint8_t TDeviceMemory::BlockByte(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base) {
  const uint8_t memType = MapType(type);
  uint32_t perRead = countPerRead;
  // In MODBUS mode a read is capped at 120 bytes; a count of 0 counts as "too many" here and is
  // capped as well.
  if (conn_.Mode() == TDeviceMode::Modbus && (perRead == 0 || perRead > kModbusMaxBlockBytes)) perRead = kModbusMaxBlockBytes;
  // d is the number of bytes each read brings in. A count of 0 stands for 256 and goes out as
  // field 00, because countField keeps only the low 8 bits.
  const uint32_t d = perRead == 0 ? 256 : perRead;
  const uint8_t countField = static_cast<uint8_t>(perRead & 0xFF);
  // The cache always starts at offset 0 of base and holds two hex digits per byte. An odd trailing
  // character is dropped, so f counts the whole bytes already cached.
  if (cache.size() % 2) cache.pop_back();
  uint32_t f = static_cast<uint32_t>(cache.size() / 2);
  // Reading happens only when offset lies past the cache. It then continues from base + f, so the
  // cache stays contiguous.
  if (offset >= f) {
    if (offset > kMaxBlockOffset || base + offset > 0xFFFF) {
      conn_.LogLink(Printf("Offset too large: reading block byte; base addr: %X; offset: %X", base, offset),
              core::LogKind::Error);
      // The key names the memory type, offset and base. The same request failing twice in a row
      // raises the "again" text and code, and any other key replaces the stored one.
      const std::string key = Printf("GBB_%d_%u_%u", memType, offset, base);
      if (key == lastOffsetKey_)
        throw EQXCommError(core::App().Text(core::text::OffsetOutOfRangeAgain), 1, ToInt(TCode::OffsetOutOfRange2), &conn_);
      lastOffsetKey_ = key;
      throw EQXCommError(core::App().Text(core::text::OffsetOutOfRange), 1, ToInt(TCode::OffsetOutOfRange), &conn_);
    }
    if (offset > kSuspiciousBlockOffset)
      conn_.LogLink(Printf("Offset suspiciously large: reading block byte; base addr: %X; offset: %X", base, offset),
              core::LogKind::Warning);
    // Example: countPerRead 16, a cache of 0 bytes and offset 40 give d = 16, which is not over
    // 32, but 40 - 0 > 32, so the turbo is wanted.
    TTurboForBlock turbo(conn_, d > kTurboBlockBytes || offset - f > kTurboBlockBytes);
    bool gaveUpTurbo = false;  // this read began at the held turbo rate, which failed
    // Continuing the example: reads at base + 0, + 16 and + 32 leave f = 48, which covers offset
    // 40.
    while (f <= offset) {
      const bool turboNow = conn_.TurboOn();
      const bool turboAtStart = turboNow || gaveUpTurbo;
      std::string reply;
      char command[32];
      std::snprintf(command, sizeof command, "~99R%.4X%.2X%.2X", static_cast<unsigned>(base + f), memType,
                    countField);
      reply = command;
      const int32_t code = conn_.TransactChecked(reply, static_cast<int32_t>(2 * d + 2));
      // A reply counts only when it starts with '>' and holds more than 2d characters, that is,
      // the marker and 2d hex digits.
      if (code != 0 || reply.empty() || reply[0] != '>' || reply.size() <= 2 * d) {
        if (turboNow && conn_.TurboHeld()) {
          // The held turbo failed: the rest of the job, this read first,
          // runs at the normal rate.
          conn_.GiveUpTurbo();
          // continue repeats the same read at the normal rate without advancing f. gaveUpTurbo
          // makes a later failure of this call still report the turbo error.
          gaveUpTurbo = true;
          continue;
        }
        // At the turbo rate the error names the turbo, so the user can
        // switch it off; the caller shows it (the measurement thread by
        // its code).
        if (turboAtStart)
          throw EQXCommError("Error reading a block from the device memory. " +
                                 core::App().TextOr(core::text::TurboBlockFailed, kTurboBlockFailedText),
                             1, ToInt(TCode::BlockReadFailed2), &conn_);
        throw EQXCommError("Error reading a block from the device memory", 1, ToInt(TCode::BlockReadFailed), &conn_);
      }
      // Exactly 2d characters after '>' are kept; anything beyond them is dropped.
      cache += reply.substr(1, 2 * d);
      f += d;
    }
  }
  // A negative HexDigit result marks a non-hex character. Example: "3F" gives 0x3F.
  const int hi = HexDigit(cache[2 * offset]), lo = HexDigit(cache[2 * offset + 1]);
  if (hi < 0 || lo < 0)
    throw EQXCommError(Printf("The read block contains non-hexadecimal characters; position: %u; %s", offset,
                              cache.c_str()),
                       1, -1, &conn_);
  return static_cast<uint8_t>(hi << 4 | lo);
}

uint16_t TDeviceMemory::BlockWord(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base) {
  const uint8_t a = BlockByte(cache, offset, countPerRead, type, base);
  const uint8_t b = BlockByte(cache, offset + 1, countPerRead, type, base);
  // Second-generation instruments put the byte at offset high; the others put it low.
  return conn_.HasCaps(cap::SecondGeneration) ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
}

// Example: bytes 01 02 03 04 give 0x01020304 on second-generation instruments and 0x04030201
// otherwise.
uint32_t TDeviceMemory::BlockDWord(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base) {
  uint32_t value = 0;
  const bool big = conn_.HasCaps(cap::SecondGeneration);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t b = BlockByte(cache, offset + i, countPerRead, type, base);
    value |= big ? b << (8 * (3 - i)) : b << (8 * i);
  }
  return value;
}

float TDeviceMemory::BlockFloat(std::string& cache, uint32_t offset, uint32_t countPerRead, int type, uint16_t base) {
  const uint32_t bits = BlockDWord(cache, offset, countPerRead, type, base);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

void TDeviceMemory::BlockString(std::string& cache, uint32_t offset, std::string& text, uint32_t countPerRead, int type,
                          uint16_t base, size_t length) {
  text.clear();
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = BlockByte(cache, offset + static_cast<uint32_t>(i), countPerRead, type, base);
    // The top-bit "." conversion applies only to types that map to 0.
    if (MapType(type) == 0 && (b & 0x80)) {
      text.push_back(static_cast<char>(b - 128));
      text.push_back('.');
    } else {
      text.push_back(static_cast<char>(b));
    }
  }
}

// The instrument is written first. The cache changes only for a byte it already holds, so an
// unread byte is fetched fresh by a later BlockByte.
bool TDeviceMemory::WriteBlockByte(std::string& cache, uint32_t offset, uint8_t value, int type, uint16_t base) {
  if (!WriteByte(type, static_cast<uint16_t>(base + offset), value)) return false;
  if (cache.size() % 2) cache.pop_back();
  if (2 * offset + 1 < cache.size()) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%.2X", value);
    cache[2 * offset] = digits[0];
    cache[2 * offset + 1] = digits[1];
  }
  return true;
}

uint8_t TDeviceMemory::ReadMemByte(int type, uint16_t base, uint32_t countPerRead, std::string& cache, uint32_t offset) {
  // With BlockReads the block cache serves the byte and countPerRead applies. Otherwise the cache
  // and count are ignored, and each byte takes up to two single reads.
  if (conn_.HasCaps(cap::BlockReads)) return BlockByte(cache, offset, countPerRead, type, base);
  const uint8_t memType = MapType(type);
  const uint16_t address = static_cast<uint16_t>(base + offset);
  int32_t code = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string reply;
    code = memType == 0 ? conn_.TransactFmt(reply, 0, 0, 4, "~99R%.4x0001", address)
                        : conn_.TransactFmt(reply, 0, 0, 4, "~99R%.4x%.2x", address, memType);
    int32_t value = 0;
    if (code == 0) code = conn_.ParseHexCode(reply, value);
    if (code == 0) return static_cast<uint8_t>(value);
  }
  // Codes below 0x20000 get a generic message, and higher ones add their error text. The message
  // is logged before it is raised.
  const std::string message = code < 0x20000 ? "QX reading error. (See log for details)"
                                             : "QX reading error: " + ErrorText(code) + " (See log for details)";
  conn_.LogLink(message, core::LogKind::Error);
  throw EQXCommError(message, 1, code, &conn_);
}

uint16_t TDeviceMemory::ReadMemWord(int type, uint16_t base, uint32_t countPerRead, std::string& cache, uint32_t offset) {
  // In the single-read path the byte at offset is the low byte whatever the generation, unlike
  // BlockWord.
  if (conn_.HasCaps(cap::BlockReads)) return BlockWord(cache, offset, countPerRead, type, base);
  const uint8_t low = ReadMemByte(type, base, countPerRead, cache, offset);
  return static_cast<uint16_t>(low | ReadMemByte(type, base, countPerRead, cache, offset + 1) << 8);
}

void TDeviceMemory::PreFunction(uint32_t itemIndex, bool longWait) {
  const uint32_t timeout = longWait ? kPreFunctionLongMs
                           : conn_.HasCaps(cap::SlowPreFunction) ? kPreFunctionSlowMs
                                                                    : kPreFunctionMs;
  auto send = [&] {
    std::string reply;
    // WideLinks instruments take the item index as four hex digits and others as two. NoRetry
    // makes each send a single attempt.
    const int32_t code = conn_.HasCaps(cap::WideLinks) ? conn_.TransactFmt(reply, cf::NoRetry, timeout, 4, "~99p%.4x", itemIndex)
                                                         : conn_.TransactFmt(reply, cf::NoRetry, timeout, 4, "~99p%.2x", itemIndex);
    return code == 0 && !reply.empty() && reply[0] == '!';
  };
  if (send()) return;
  int32_t work = 0;
  // Asks for the work-area address and uses the low 16 bits of the answer. The query result itself
  // is not checked before the resync and the second send.
  conn_.Query("~99a40", work);
  ResyncWorkArea(static_cast<uint16_t>(static_cast<unsigned>(work) & 0xFFFF));
  if (send()) return;
  throw EQXCommError(core::IsBackgroundThread() ? "Error accessing the device menu: pre-function failed"
                                                : core::App().Text(core::text::PreFunctionFailed),
                     1, -1, &conn_);
}

bool TDeviceMemory::PostFunction(uint32_t itemIndex, int mode, bool raiseOnFail) {
  const bool wide = conn_.HasCaps(cap::WideLinks);
  std::string reply;
  // Mode 0 only sends, with no expected length and no check of the reply, and always returns true.
  if (mode == 0) {
    if (wide) conn_.TransactFmt(reply, cf::NoRetry, kPostFunctionQuickMs, -1, "~99o%.4x", itemIndex);
    else conn_.TransactFmt(reply, cf::NoRetry, kPostFunctionQuickMs, -1, "~99o%.2x", itemIndex);
    return true;
  }
  const uint32_t timeout = mode == 2 ? kPostFunctionLongMs : kPostFunctionMs;
  // Modes other than 0 run without NoRetry and count as successful only with code 0 and a reply
  // starting with '!'.
  const int32_t code = wide ? conn_.TransactFmt(reply, 0, timeout, 4, "~99o%.4x", itemIndex)
                            : conn_.TransactFmt(reply, 0, timeout, 4, "~99o%.2x", itemIndex);
  const bool ok = code == 0 && !reply.empty() && reply[0] == '!';
  if (!ok && raiseOnFail) throw EQXCommError(core::App().Text(core::text::PostFunctionFailed), 1, -1, &conn_);
  return ok;
}

int32_t TDeviceMemory::CheckMenuAccess(int32_t accessCode) {
  conn_.LogLink("Checking menu access", 0);
  int32_t value = 0;
  // The access code goes out as the low 16 bits in four hex digits. The result is -1 when
  // QueryOrRefused returns false.
  return conn_.QueryOrRefused(Printf("~99a7F%.4X", static_cast<unsigned>(accessCode) & 0xFFFF), value) ? value : -1;
}

int32_t TDeviceMemory::LinTableAccess(int32_t code) {
  // Codes below 8 are logged as setting access and others as checking; only the low 8 bits are
  // sent.
  conn_.LogLink(code < 8 ? "Setting access to linearization tables" : "Checking access to linearization tables", 0);
  int32_t value = 0;
  return conn_.QueryOrRefused(Printf("~99a7E%.2X", static_cast<unsigned>(code) & 0xFF), value) ? value : -1;
}

bool TDeviceMemory::ItemAvailable(uint8_t condition) {
  // Condition 255 is always available and lies outside the 255-entry cache.
  if (condition == 255) return true;
  auto& entry = conditions_[condition];
  if (entry.first) return entry.second;
  int32_t value = 0;
  // A refused query offers the entry; a failed one is not remembered.
  if (!conn_.QueryOrRefused(Printf("~99a0E%.2X", condition), value)) return true;
  // Caches the answer, so later calls for this condition send nothing until ForgetConditions
  // clears it.
  entry = {true, value != 0};
  return entry.second;
}

void TDeviceMemory::ForgetConditions(int highest) {
  // highest is clamped to 254, and a negative value clears nothing.
  for (int i = 0; i <= highest && i < 255; ++i) conditions_[i] = {false, false};
}

void TDeviceMemory::ResyncWorkArea(uint16_t address) {
  // A one-byte block read: the instrument drops what it half took and the
  // running checksum counts both sides again. Only the exchange matters.
  std::string reply;
  // The type sent matches MapType('e'), with a count of 1. The reply and result are ignored.
  conn_.TransactFmt(reply, 0, 0, 4, "~99R%.4x%.2x%.2x", address, conn_.HasCaps(cap::SecondGeneration) ? 2 : 1, 1);
}

bool TDeviceMemory::SetFastSave(bool on, bool evenIfOff) {
  // Nothing to do when the mode is the requested one; the check itself
  // sends "~99d0", which would store the buffered data for nothing. After
  // a reconnection the connection no longer knows the instrument's mode:
  // evenIfOff sends the "off" (which commits what the instrument holds
  // back) all the same.
  if (on == model_.fastSaveOn && !(evenIfOff && !on)) return true;
  if (!model_.fastSaveChecked) {
    std::string reply = "~99d0";
    // The flag is set before the probe, so "~99d0" is sent as a probe at most once, even when it
    // fails.
    model_.fastSaveChecked = true;
    if (conn_.Transact(reply, 4, 0, kFastSaveOffMs) == 0 && !reply.empty() && reply[0] == '!') {
      // An acknowledged probe calls ChangeCapabilities for FastSave. A request for on continues
      // and sends "~99d1".
      conn_.ChangeCapabilities(cap::FastSave, 0);
      if (!on) {
        // The check was the "off" itself.
        model_.fastSaveOn = false;
        conn_.LogLink("Fast-save set off", 0);
        return true;
      }
    }
  }
  if (!conn_.HasCaps(cap::FastSave)) return false;
  std::string reply = on ? "~99d1" : "~99d0";
  // "On" uses the default timeout and "off" waits up to kFastSaveOffMs.
  if (conn_.Transact(reply, 4, 0, on ? 0 : kFastSaveOffMs) != 0 || reply.empty() || reply[0] != '!') return false;
  model_.fastSaveOn = on;
  conn_.LogLink(on ? "Fast-save set on" : "Fast-save set off", 0);
  return true;
}

uint32_t TDeviceMemory::ReadTableValue(const TEeVariable& entry) {
  uint32_t value = 0;
  std::string cache;
  // Reads at most four bytes, the byte at the entry's address lowest, on every generation. Block
  // reads use literal type 2 and one read of entry.length bytes; a length of 0 returns 0.
  for (uint16_t i = 0; i < entry.length && i < 4; ++i) {
    const uint8_t b = conn_.HasCaps(cap::BlockReads) ? BlockByte(cache, i, entry.length, 2, entry.address)
                                                         : ReadByteF(static_cast<uint16_t>(entry.address + i));
    value |= static_cast<uint32_t>(b) << (8 * i);
  }
  return value;
}

bool TDeviceMemory::WriteTableValue(const TEeVariable& entry, uint32_t value) {
  for (uint16_t i = 0; i < entry.length && i < 4; ++i)
    if (!WriteByteF(static_cast<uint16_t>(entry.address + i), static_cast<uint8_t>(value >> (8 * i)))) return false;
  return true;
}

std::string TDeviceMemory::ReadTableText(const TEeVariable& entry) {
  std::string text, cache;
  for (uint16_t i = 0; i < entry.length; ++i) {
    const uint8_t b = conn_.HasCaps(cap::BlockReads) ? BlockByte(cache, i, entry.length, 2, entry.address)
                                                         : ReadByteF(static_cast<uint16_t>(entry.address + i));
    // Control characters and 0xFF become spaces, so the text always has entry.length characters.
    text.push_back(b < 32 || b == 255 ? ' ' : static_cast<char>(b));
  }
  return text;
}

std::string TDeviceMemory::ReadSign() {
  const std::vector<TEeVariable>& variables = model_.eeVariables;
  int32_t value = 0;
  if (!conn_.QueryOrRefused("~99a80", value)) return {};
  if (conn_.HasCaps(cap::SecondGeneration)) {
    std::string cache, text;
    // On second-generation instruments the answer is an address, and eight bytes of type 3 come
    // from it in one read.
    BlockString(cache, 0, text, 8, 3, static_cast<uint16_t>(value), 8);
    return text;
  }
  // On first-generation instruments the low byte of the answer indexes the model's EEPROM variable
  // table; an index out of range gives "".
  const size_t index = static_cast<size_t>(value & 0xFF);
  if (index >= variables.size()) return {};
  return ReadTableText(variables[index]);
}

void TDeviceMemory::EnsureCounterTable() {
  if (model_.countersRead) return;
  conn_.LogLink("Initializing counters", 0);
  // A refusal ends the table; a failed transaction raises.
  model_.counterRefs =
      ReadCounterTable([this](uint8_t code, uint16_t& value) { return conn_.QueryParameter(code, value); });
  // Set only after ReadCounterTable returns. A raised exception leaves it false, so the next call
  // reads the table again.
  model_.countersRead = true;
}

bool TDeviceMemory::ReadCounters(std::vector<uint32_t>& values) {
  values.clear();
  const bool second = conn_.HasCaps(cap::SecondGeneration);
  const std::vector<TEeVariable>& variables = model_.eeVariables;
  // The first generation keeps its counters in EEPROM variables.
  if (!second && variables.empty()) return false;
  try {
    EnsureCounterTable();
    for (size_t i = 0; i < model_.counterRefs.size(); ++i) {
      const uint16_t ref = model_.counterRefs[i];
      uint32_t v = 0;
      if (second) {
        std::string cache;
        // Each second-generation counter is three bytes, most significant first, read through a
        // fresh cache. Example: 01 02 03 give 0x010203.
        v = static_cast<uint32_t>(BlockByte(cache, 0, 3, 3, ref)) << 16;
        v += static_cast<uint32_t>(BlockByte(cache, 1, 3, 3, ref)) << 8 | BlockByte(cache, 2, 3, 3, ref);
      } else {
        // A variable number the table does not hold is the instrument's fault.
        if (ref >= variables.size()) return values.clear(), false;
        v = ReadTableValue(variables[ref]);
      }
      // Only the second counter is multiplied by 4, and only when the instrument has CounterBy4.
      if (i == 1 && conn_.HasCaps(cap::CounterBy4)) v *= 4;
      values.push_back(v);
    }
    return true;
  } catch (const std::exception&) {
    // Any exception leaves values empty and turns into false.
    values.clear();
    return false;
  }
}

bool TDeviceMemory::ResetCounters() {
  std::vector<uint32_t> unused;
  // The counter table must be read before resetting; if that read fails, nothing is written.
  if (!model_.countersRead && !ReadCounters(unused)) return false;
  const bool second = conn_.HasCaps(cap::SecondGeneration);
  const std::vector<TEeVariable>& variables = model_.eeVariables;
  if (!second && variables.empty()) return false;
  conn_.LogLink("Resetting the counters", 0);
  // A TMeasurementPause is held in scope across all the writes.
  TMeasurementPause pause;
  bool ok = true;
  for (uint16_t ref : model_.counterRefs) {
    if (second) {
      // The write comes before "&& ok", so every byte is still written after an earlier failure;
      // for each second-generation counter, four zero bytes are written.
      for (uint16_t i = 0; i < 4; ++i) ok = WriteByteF(static_cast<uint16_t>(ref + i), 0) && ok;
    } else if (ref < variables.size()) {
      ok = WriteTableValue(variables[ref], 0) && ok;
    } else {
      ok = false;
    }
  }
  conn_.LogLink("Counters reset", 0);
  return ok;
}

void TDeviceMemory::ReadLocaleInfo(int32_t& value1, int32_t& value2, int32_t& value3) {
  value1 = value2 = -1;
  if (conn_.HasCaps(cap::MenuBase)) {
    std::string reply = "~99a85";
    if (conn_.Transact(reply, 6) == 0 && reply.size() >= 5 && reply[0] == '>') {
      // value1 is the digit at reply position 4 and value2 the digit at position 3. Both stay -1
      // without MenuBase or when the reply fails the check.
      value1 = reply[4] - '0';
      value2 = reply[3] - '0';
      // A character above '7' at position 1 calls ChangeCapabilities for CounterBy4.
      if (reply[1] > '7') conn_.ChangeCapabilities(cap::CounterBy4, 0);
    }
  }
  // value3 is 3 when the basic configuration is not valid.
  value3 = model_.basic.config.valid ? model_.basic.config.limitMask : 3;
}

}  // namespace tarvio::link
