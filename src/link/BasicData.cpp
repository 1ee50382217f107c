#include "link/BasicData.h"

#include "core/Log.h"
#include "link/CommCodes.h"
#include "link/Connection.h"
#include "link/Hex.h"

namespace tarvio::link {

namespace {

constexpr uint8_t kQueryEeTab = 0x01;
constexpr uint8_t kQueryMenuTab = 0x02;      // 8-bit menu links
constexpr uint8_t kQueryMenuTabWide = 0x10;  // 16-bit menu links
constexpr uint8_t kQueryLinTab = 0xA1;
constexpr uint8_t kHeaderLength = 4, kHeaderLengthWide = 5;
// A title longer than this is no title: the table is not what it claims.
constexpr int kMaxTitle = 254;
constexpr int kProgramMemory = 0;

void Log(const std::string& message) { core::Log(message, core::LogKind::Instrument, "QXComm"); }

// Item 1's record follows item 0's and starts with its parent link 0xFF:
// the first byte below 0x20 or equal to 0xFF after item 0's title ends it.
bool EndsTitle(uint8_t b) { return b < 0x20 || b == 0xFF; }

[[noreturn]] void NoRecordLength() {
  throw EQXCommError("The menu table has no recognizable record length", 1, -1);
}

// The title length of item 0: by block reads when they work (and then
// capability 0x20), else byte by byte.
void ProbeMenuTextLength(TInstrumentAccess& access, TBasicData& data) {
  const int h = data.menuHeaderLength;
  try {
    for (int k = h + 1;; ++k) {
      if (k > h + kMaxTitle) NoRecordLength();
      if (EndsTitle(access.BlockByte(data.menuTabCache, k, 0, kProgramMemory, data.menuTabBase))) {
        data.menuTextLength = static_cast<uint8_t>(k - h);
        access.SetCapabilities(access.Capabilities() | cap::BlockReads);
        return;
      }
    }
  } catch (const core::EQXError&) {
    // Second-generation instruments read blocks only.
    if (access.Capabilities() & cap::SecondGeneration) throw;
    data.menuTabCache.clear();
  }
  if (access.Capabilities() & cap::BlockReads) return;
  // Single reads: the record has the 4-byte header of 8-bit links.
  for (int k = kHeaderLength + 1;; ++k) {
    if (k > kHeaderLength + kMaxTitle) NoRecordLength();
    if (EndsTitle(access.ReadByte0(static_cast<uint16_t>(data.menuTabBase + k)))) {
      data.menuTextLength = static_cast<uint8_t>(k - kHeaderLength);
      return;
    }
  }
}

}  // namespace

TBasicConfig TBasicConfig::FromNumber(uint32_t value) {
  TBasicConfig c;
  c.valid = true;
  c.analogOutput = (value >> 8) & 1;
  c.dataOutput = (value >> 9) & 1;
  c.dataOutputKind = ((value >> 9) & 1) && !((value >> 10) & 1) ? 1 : 2;
  const uint32_t flash = (value >> 11) & 7;
  c.flashCode = flash == 0 ? 255 : flash == 7 ? 0 : static_cast<uint8_t>(flash);
  c.rtcClock = (value >> 14) & 1;
  c.fastFlash = (value >> 15) & 1;
  c.limitMask = static_cast<uint8_t>((value >> 16) & 0xFF);
  return c;
}

bool ParseBasicConfig(const std::string& text, TBasicConfig& config) {
  config = TBasicConfig();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  int32_t value = 0;
  if (!ParseHexDigits(std::string_view(text).substr(b, e - b), value)) return false;
  config = TBasicConfig::FromNumber(static_cast<uint32_t>(value));
  return true;
}

TBasicData RunBasicDataStep(TInstrumentAccess& access) {
  Log("Initializing basic QX data");
  TBasicData data;
  access.SetCapabilities(access.FamilyCapabilities());

  std::string reply;
  const int32_t code = access.ReadBasicConfigText(reply);
  if (code == 0) {
    if (!ParseBasicConfig(reply, data.config)) Log("The hardware configuration \"1Z\" is not a number: " + reply);
  } else if (code == ToInt(TCode::NoAnswer) && (access.Capabilities() & cap::Simple)) {
    access.SetCapabilities(access.Capabilities() | cap::NoExtendedQueries);
  }
  access.UseBasicConfig(data.config);
  access.StartChecksumMode();

  auto caps = [&] { return access.Capabilities(); };
  auto add = [&](uint32_t bits) { access.SetCapabilities(access.Capabilities() | bits); };
  if (!(caps() & cap::NoExtendedQueries)) {
    if (access.Query(kQueryMenuTab, data.menuTabBase)) {
      add(cap::MenuBase);
      data.menuHeaderLength = kHeaderLength;
    } else if (access.Query(kQueryMenuTabWide, data.menuTabBase)) {
      add(cap::MenuBase | cap::WideLinks);
      data.menuHeaderLength = kHeaderLengthWide;
    }
  }
  if (caps() & cap::MenuBase) {
    if (!access.Query(kQueryEeTab, data.eeTabBase)) add(cap::SecondGeneration | cap::BlockReads);
    if (access.Query(kQueryLinTab, data.linTabRef)) add(cap::LinTables);
    ProbeMenuTextLength(access, data);
    access.ProbeTurbo();
  }
  Log("Basic QX data initialized");
  return data;
}

}  // namespace tarvio::link
