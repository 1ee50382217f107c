/*
 * Turns a profile text into a TProfile and gives the moving values of its waves. LoadProfile reads
 * the file and passes the text to ParseProfile, which walks it line by line, splits each "key =
 * value" line, splits the key again into a word and an optional argument, checks the value and
 * fills one TProfile field. Every refusal throws std::runtime_error prefixed with "file:line: ".
 * ProfileFileName maps a bare name into the shipped profiles folder, and the menu setting reuses
 * it to find the shipped menus folder. TWave::At computes a value from the time alone, with noise
 * hashed from the millisecond.
 */
#include "sim/Profile.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "core/AppInfo.h"
#include "core/Text.h"
#include "link/Hex.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "sim/RtcLog.h"

namespace tarvio::sim {

namespace {

// Callers ask for at most 4 digits and range-check the result themselves where a smaller bound
// applies, such as memory type 0 to 3.
bool ParseHex(const std::string& s, size_t maxDigits, uint32_t& value) {
  int32_t v = 0;
  if (!link::ParseHexDigits(s, v, maxDigits)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

namespace {
// -1..1 from the millisecond of t (splitmix64), so a wave is a function of
// time alone.
double NoiseAt(double seconds) {
  // Truncating to whole milliseconds makes 1.2345 s and 1.2349 s both hash 1234, so the same time
  // always gives the same noise.
  uint64_t x = static_cast<uint64_t>(static_cast<int64_t>(seconds * 1000.0)) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  // The top 53 bits divided by 2^52 lie in 0 to just under 2, so subtracting 1 gives -1 up to just
  // under 1.
  return static_cast<double>(x >> 11) / static_cast<double>(1ull << 52) - 1.0;
}
}  // namespace

double TWave::At(double seconds) const {
  constexpr double kPi = 3.14159265358979323846;
  // The fraction of the current period: with a period of 10 s, 23 s gives 2.3 - 2 = 0.3. A
  // non-positive period pins the phase at 0.
  const double phase = periodS > 0 ? seconds / periodS - static_cast<int64_t>(seconds / periodS) : 0;
  const double jitter = noise > 0 ? noise * NoiseAt(seconds) : 0;
  switch (shape) {
    case TShape::Sine: return mid + amplitude * std::sin(2 * kPi * phase) + jitter;
    // Rises from -1 at phase 0 to +1 at phase 0.5, then falls back; phase 0.75 gives 3 - 3 = 0.
    case TShape::Triangle: return mid + amplitude * (phase < 0.5 ? 4 * phase - 1 : 3 - 4 * phase) + jitter;
    case TShape::Square: return mid + (phase < 0.5 ? amplitude : -amplitude) + jitter;
    // Climbs from -amplitude at the start of each period to nearly +amplitude, then jumps back.
    case TShape::Ramp: return mid + amplitude * (2 * phase - 1) + jitter;
    // Constant lands here, giving mid plus any noise.
    default: return mid + jitter;
  }
}

// "meter" becomes the app folder + "profiles/meter.prof"; ".prof" counts only when the name is
// longer than the suffix itself.
std::string ProfileFileName(const std::string& name) {
  if (name.find('/') != std::string::npos ||
      (name.size() > 5 && name.compare(name.size() - 5, 5, ".prof") == 0))
    return name;
  std::string folder = core::App().AppFolder;
  // Falls back to the resolved application folder when the app info has none.
  if (folder.empty()) folder = platform::ResolveFolders().app;
  return folder + "profiles/" + name + ".prof";
}

TProfile LoadProfile(const std::string& fileName) {
  std::string error;
  const auto text = platform::ReadWholeFile(fileName, &error);
  if (!text) throw std::runtime_error(fileName + ": cannot read the profile: " + error);
  return ParseProfile(*text, fileName);
}

TProfile ParseProfile(const std::string& text, const std::string& fileName) {
  TProfile profile;
  size_t lineNo = 0, pos = 0;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(fileName + ":" + std::to_string(lineNo) + ": " + why);
  };
  // Using <= also handles a last line with no newline. A text ending in '\n' adds one empty line,
  // which is then skipped.
  while (pos <= text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = core::Trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    // Blank and comment lines are counted as well, so each message names the file's real line.
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) fail("expected \"key = value\"");
    const std::string key = core::Trimmed(line.substr(0, eq));
    const std::string value = core::Trimmed(line.substr(eq + 1));
    // "param 0A" splits into word "param" and argument "0A". Settings that take no argument
    // require an empty one, so "name x = y" ends as an unknown setting.
    const size_t space = key.find(' ');
    const std::string word = key.substr(0, space);
    const std::string arg = space == std::string::npos ? std::string() : core::Trimmed(key.substr(space + 1));
    if (word == "name" && arg.empty()) {
      profile.name = value;
    } else if (word == "address" && arg.empty()) {
      // Allowing only one or two decimal digits means stoi cannot throw; 99 is refused just below.
      if (value.empty() || value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos)
        fail("address must be a number 0 to 98");
      profile.address = static_cast<uint8_t>(std::stoi(value));
      if (profile.address > 98) fail("address must be a number 0 to 98");
    } else if (word == "identification" && arg.empty()) {
      // Up to 26 characters, padded with blanks; a leading '=' or '>' in
      // quotes is not needed: "identification-ack" sets it.
      if (value.size() > 26) fail("identification longer than 26 characters");
      // The stored text is always exactly 26 characters long.
      profile.identification = value + std::string(26 - value.size(), ' ');
    } else if (word == "identification-ack" && arg.empty()) {
      if (value.size() != 1 || (value[0] != '>' && value[0] != '=')) fail("identification-ack must be '>' or '='");
      profile.identAck = value[0];
    } else if (word == "product" && arg.empty()) {
      if (value.size() != 9) fail("product number must have 9 characters");
      profile.product = value;
    } else if (word == "param") {
      uint32_t index = 0, v = 0;
      if (!ParseHex(arg, 2, index)) fail("param needs a hexadecimal index of 1 or 2 digits");
      if (!ParseHex(value, 4, v)) fail("param value must be 1 to 4 hexadecimal digits");
      // A repeated index replaces the earlier answer. The same holds for item, wave and reply
      // codes.
      profile.params[static_cast<uint8_t>(index)] = static_cast<uint16_t>(v);
    } else if (word == "item") {
      if (arg.empty() || arg.size() > 4) fail("item needs a code such as 1X");
      if (value.size() > 255) fail("item text longer than 255 characters");
      profile.items[arg] = value;
    } else if (word == "wave") {
      if (arg.empty() || arg.size() > 4) fail("wave needs an item code such as 1x");
      std::istringstream in(value);
      std::string shape;
      TWave wave;
      // For example "sine 20 5 60 1 C noise 0.2": the five leading fields are mandatory, and the
      // period must be above 0.
      if (!(in >> shape >> wave.mid >> wave.amplitude >> wave.periodS >> wave.decimals) || wave.decimals < 0 ||
          wave.decimals > 6 || wave.periodS <= 0)
        fail("wave needs: SHAPE MID AMPLITUDE PERIOD-S DECIMALS (0..6) [UNIT] [noise N]");
      std::string word2;
      // A word other than "noise" becomes the unit, and the word after it is read next. For this
      // reason a unit spelled "noise" cannot be given.
      if (in >> word2 && word2 != "noise") {
        wave.unit = word2;
        word2.clear();
        in >> word2;
      }
      if (word2 == "noise") {
        // Writing !(noise >= 0) also refuses NaN.
        if (!(in >> wave.noise) || !(wave.noise >= 0) || wave.noise > 1e9) fail("noise needs a size of 0 or more");
      } else if (!word2.empty()) {
        fail("after the unit only \"noise N\" may follow");
      }
      // Anything after the noise size is refused.
      if (in >> word2) fail("after the unit only \"noise N\" may follow");
      if (shape == "sine") wave.shape = TWave::TShape::Sine;
      else if (shape == "triangle") wave.shape = TWave::TShape::Triangle;
      else if (shape == "square") wave.shape = TWave::TShape::Square;
      else if (shape == "ramp") wave.shape = TWave::TShape::Ramp;
      else if (shape == "constant") wave.shape = TWave::TShape::Constant;
      else fail("unknown wave shape \"" + shape + "\"");
      profile.waves[arg] = wave;
    } else if (word == "turbo" && arg.empty()) {
      std::istringstream in(value);
      int index;
      // Reads numbers until extraction fails. An empty value adds nothing, and repeated turbo
      // lines append to the list.
      while (in >> index) {
        if (index < 0 || index > 5 || index == 2) fail("turbo indexes are 0, 1, 3, 4, 5");
        profile.turbo.push_back(index);
      }
      // Reaching the end of the text means every token was a number; stopping anywhere else means
      // a token such as "x" could not be read.
      if (!in.eof()) fail("turbo needs rate indexes separated by blanks");
    } else if (word == "restart-ms" && arg.empty()) {
      // At most six digits, so stoul cannot overflow and the largest value is 999999 ms.
      if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
        fail("restart-ms must be a number of ms");
      profile.restartMs = static_cast<uint32_t>(std::stoul(value));
    } else if (word == "validated" && arg.empty()) {
      std::istringstream in(value);
      std::string a, b, c, rest;
      uint32_t x = 0, y = 0, z = 0;
      // Requires exactly three hex words; a fourth word fails the check.
      if (!(in >> a >> b >> c) || (in >> rest) || !ParseHex(a, 4, x) || !ParseHex(b, 4, y) || !ParseHex(c, 4, z))
        fail("validated needs: PROGRAM-CRC DATA-CRC ACCESS-COUNTER (hexadecimal)");
      profile.validated = true;
      profile.programCrc = static_cast<uint16_t>(x);
      profile.dataCrc = static_cast<uint16_t>(y);
      profile.accessCounter = static_cast<uint16_t>(z);
    } else if (word == "display-status" && arg.empty()) {
      uint32_t v = 0;
      if (!ParseHex(value, 2, v)) fail("display-status must be 1 or 2 hexadecimal digits");
      profile.displayStatus = static_cast<uint8_t>(v);
    } else if (word == "mem") {
      std::istringstream in(arg);
      std::string type, address, rest;
      uint32_t t = 0, a = 0;
      // The type and address come from the key, as in "mem 1 0100 = 12 34 AB". Blanks in the bytes
      // are dropped below.
      if (!(in >> type >> address) || (in >> rest) || !ParseHex(type, 1, t) || t > 3 || !ParseHex(address, 4, a))
        fail("mem needs a memory type 0 to 3 and a hexadecimal address: mem T AAAA = HEX BYTES");
      std::string hex;
      for (char c : value)
        if (c != ' ') hex.push_back(c);
      if (hex.empty() || hex.size() % 2) fail("mem needs an even number of hexadecimal digits");
      for (size_t i = 0; i < hex.size(); i += 2) {
        uint32_t b = 0;
        if (!ParseHex(hex.substr(i, 2), 2, b)) fail("mem bytes must be hexadecimal");
        // Byte i/2 goes to a + i/2. At address FFFE, two bytes fit and a third fails. Later lines
        // overwrite the same addresses.
        if (a + i / 2 > 0xFFFF) fail("mem bytes run past address FFFF");
        profile.memory[static_cast<uint8_t>(t)][static_cast<uint16_t>(a + i / 2)] = static_cast<uint8_t>(b);
      }
    } else if (word == "readonly") {
      std::istringstream in(value);
      std::string from, to, rest;
      uint32_t t = 0, f = 0, e = 0;
      // A range whose end lies below its start is refused; a range with equal start and end is
      // accepted.
      if (!ParseHex(arg, 1, t) || t > 3 || !(in >> from >> to) || (in >> rest) || !ParseHex(from, 4, f) ||
          !ParseHex(to, 4, e) || e < f)
        fail("readonly needs: readonly T = FROM TO (hexadecimal addresses)");
      profile.readOnly.push_back({static_cast<uint8_t>(t), static_cast<uint16_t>(f), static_cast<uint16_t>(e)});
    } else if (word == "access-code" && arg.empty()) {
      std::istringstream in(value);
      int code = -1, level = 1;
      std::string rest;
      // The level is optional and defaults to 1. A failed second read is accepted only when the
      // text has run out.
      if (!(in >> code) || code < 0 || code > 9999 || (!(in >> level) && !in.eof()) || level < 0 || level > 3 ||
          (in >> rest))
        fail("access-code needs: CODE (0..9999) [LEVEL (0..3)]");
      profile.accessCode = code;
      profile.accessLevel = static_cast<uint8_t>(level);
    } else if (word == "user-menu" && arg.empty()) {
      std::istringstream in(value);
      int level = -1;
      std::string rest;
      // "off" stores -1, which refuses the user menu.
      if (value == "off") profile.userMenuLevel = -1;
      else if (!(in >> level) || level < 0 || level > 3 || (in >> rest)) fail("user-menu needs: LEVEL (0..3) or off");
      else profile.userMenuLevel = level;
    } else if (word == "access-guard" && arg.empty()) {
      std::istringstream in(value);
      int seconds = -1;
      std::string rest;
      if (!(in >> seconds) || seconds < 0 || seconds > 86400 || (in >> rest))
        fail("access-guard needs: SECONDS (0..86400) the access lasts after the last access query, 0 for ever");
      profile.accessGuardS = seconds;
    } else if (word == "table-access" && arg.empty()) {
      uint32_t v = 0;
      // Two checked hex digits mean stoul cannot throw, and the result lies in 0 to FF.
      if (value.size() != 2 || !std::isxdigit(static_cast<unsigned char>(value[0])) ||
          !std::isxdigit(static_cast<unsigned char>(value[1])))
        fail("table-access needs: HH (two hexadecimal digits)");
      v = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
      profile.tableAccess = static_cast<int32_t>(v);
    } else if (word == "unknown" && arg.empty()) {
      if (value != "refuse" && value != "silent") fail("unknown must be refuse or silent");
      profile.silentOnUnknown = value == "silent";
    } else if (word == "menu" && arg.empty()) {
      // A relative path is taken from the profile's folder; a bare name not
      // found there is a shipped description (the menus folder beside the
      // profiles folder, else the program's).
      if (value.empty()) fail("menu needs a menu description file");
      namespace fs = std::filesystem;
      const fs::path folder = fs::path(fileName).parent_path();
      std::error_code ec;
      // Search order: an absolute path as given; a path with '/' or a file beside the profile,
      // taken from the profile's folder; then ../menus beside it; else the menus folder next to
      // the shipped profiles folder.
      if (value[0] == '/') profile.menu = value;
      else if (value.find('/') != std::string::npos || fs::exists(folder / value, ec))
        profile.menu = (folder / value).lexically_normal();
      else if (fs::exists(folder / ".." / "menus" / value, ec))
        profile.menu = (folder / ".." / "menus" / value).lexically_normal();
      else
        profile.menu = fs::path(ProfileFileName("x")).parent_path().parent_path() / "menus" / value;
    } else if (word == "rtc" && arg.empty()) {
      try {
        // Called only to check the setup, so a bad value is reported with this line number. The
        // raw text is what gets stored.
        ParseRtcSetup(value);
      } catch (const std::exception& e) {
        fail(e.what());
      }
      profile.rtc = value;
    } else if (word == "chip" && arg.empty()) {
      if (value != "atmel" && value != "nec" && value != "nec-native") fail("chip must be atmel, nec or nec-native");
      profile.chip = value;
    } else if (word == "reply") {
      // A reply command has at least three characters and starts with '~' or '#'.
      if (arg.size() < 3 || (arg[0] != '~' && arg[0] != '#')) fail("reply needs a command such as ~99X");
      profile.replies[arg] = value;
    } else {
      // The message quotes the whole key, argument included.
      fail("unknown setting \"" + key + "\"");
    }
  }
  if (profile.identification.empty()) {
    // No single line is at fault, so the message reads "file:0: ...".
    lineNo = 0;
    fail("the profile gives no identification");
  }
  return profile;
}

}  // namespace tarvio::sim
