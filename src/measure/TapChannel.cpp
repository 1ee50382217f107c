/*
 * Turns the bytes of a tapped serial line into measured values. A channel is defined either by XML
 * attributes (SaveTapChannel and LoadTapChannel) or by the command line's NAME:key=value text.
 * TTapParser finds messages in a shared receive buffer by the channel's start and end sequences
 * and lengths, can check a Modbus CRC, and cuts out the payload by position or by index.
 * ConvertTapPayload then reads that payload by the channel's input form and number type.
 * TTapCapture keeps one parser per channel over one buffer. Its Pass runs each active parser until
 * no message candidate is left, then trims bytes that every parser has searched past and enforces
 * a size cap. All buffer positions are 1-based, so a parser's position and the Consume and Shift
 * amounts must be kept in that counting.
 */
#include "measure/TapChannel.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/XmlAttr.h"
#include "link/Crc16.h"
#include "link/QXComm.h"

namespace tarvio::measure {

namespace {

// Eight hex digits and four binary bytes both fill the 32-bit integer ConvertTapPayload assembles,
// so longer payloads are refused rather than truncated.
constexpr size_t kMaxHexDigits = 8;
constexpr size_t kMaxBinaryBytes = 4;

// Always two uppercase digits: 0x1F gives "1F" and 0x05 gives "05". The hex CRC comparison in
// Parse relies on this exact form.
std::string HexByte(unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[c >> 4], digits[c & 15]};
}

// The number text parser of instrument value texts: leading blanks and
// "vwxyz" skipped; digits, a first '-', a first '.'; "e" or a later '-'
// followed by one digit is the exponent and ends the number.
bool ParseValueText(const std::string& text, double& value, int& decimals) {
  // Example: "  -12.34e5" skips the two blanks, collects "-12.34" with the dot at index 3, then
  // turns "e5" into the exponent. The result is 1234000 with 2 decimals. "1.5-3" becomes "1.5e-3",
  // and only one exponent digit is ever taken.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= 'v' && text[i] <= 'z'))) ++i;
  std::string number;
  size_t dot = std::string::npos;
  const size_t begin = i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const bool nextDigit = i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]));
    if (std::isdigit(static_cast<unsigned char>(c))) {
      number.push_back(c);
    } else if (c == '-' && i == begin) {
      number.push_back(c);
    } else if (c == '.' && dot == std::string::npos) {
      dot = number.size();
      number.push_back(c);
    } else if ((c == 'e' || c == '-') && nextDigit && i != begin) {
      number += c == 'e' ? "e" : "e-";
      number.push_back(text[i + 1]);
      break;
    } else {
      break;
    }
  }
  const size_t e = number.find('e');
  // Decimals counts only the digits between the dot and the exponent, so "-12.34e5" reports 2, not
  // 4.
  decimals = dot == std::string::npos ? 0 : static_cast<int>((e == std::string::npos ? number.size() : e) - dot - 1);
  // Texts with no digit at all are refused here, because strtod could accept a prefix of them.
  if (number.empty() || number == "-" || number == "." || number == "-.") return false;
  char* end = nullptr;
  // strtod reads '.' in the "C" locale the program runs in.
  value = std::strtod(number.c_str(), &end);
  // The parse succeeds only if strtod consumed the whole collected number.
  return end == number.c_str() + number.size();
}

// A decimal number that is the whole text, with the given separator.
bool ParseDecimal(const std::string& text, char separator, double& value, int& decimals) {
  if (text.empty()) return false;
  std::string number = text;
  const size_t sep = number.find(separator);
  // Example: "3,25" with ',' gives 2 decimals and becomes "3.25" before strtod. A text with no
  // separator has 0 decimals.
  decimals = sep == std::string::npos ? 0 : static_cast<int>(number.size() - sep - 1);
  if (sep != std::string::npos) number[sep] = '.';
  // Only digits, the dot, e or E, and signs at the front or right after an exponent letter are
  // allowed. Any other character, such as a blank, fails the whole text.
  for (size_t i = 0; i < number.size(); ++i) {
    const char c = number[i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || ((c == '-' || c == '+') && i == 0) ||
          c == 'e' || c == 'E' || ((c == '-' || c == '+') && i > 0 && (number[i - 1] == 'e' || number[i - 1] == 'E'))))
      return false;
  }
  char* end = nullptr;
  value = std::strtod(number.c_str(), &end);
  // isfinite refuses overflow such as "1e999", which strtod returns as infinity.
  return end == number.c_str() + number.size() && std::isfinite(value);
}

// 6 significant digits, as values are shown.
std::string SixDigits(double v, char separator, int& decimals) {
  // Rounding to 5 decimal places comes first. 0.123456 becomes 0.12346, and %.6f then prints
  // "0.123460", trimmed to "0.12346" with 5 decimals.
  const double rounded = std::round(v * 1e5) / 1e5;
  char text[64];
  if (std::fabs(rounded) >= 1) {
    // For magnitudes of 1 or more, %g keeps 6 significant digits: 1234.5678 prints "1234.57" with
    // 2 decimals. Large values may print as "1e+07", which has no dot and so 0 decimals.
    std::snprintf(text, sizeof text, "%.*g", 6, rounded);
  } else {
    std::snprintf(text, sizeof text, "%.*f", 6, rounded);
    std::string t = text;
    if (t.find('.') != std::string::npos) {
      while (!t.empty() && t.back() == '0') t.pop_back();
      if (!t.empty() && t.back() == '.') t.pop_back();
    }
    std::snprintf(text, sizeof text, "%s", t.c_str());
  }
  std::string out = text;
  const size_t dot = out.find('.');
  decimals = dot == std::string::npos ? 0 : static_cast<int>(out.size() - dot - 1);
  if (dot != std::string::npos) out[dot] = separator;
  return out;
}

char LocaleSeparator() {
  const std::lconv* l = std::localeconv();
  // Uses the first character of the C library's current decimal point, and '.' when localeconv
  // gives none.
  return l && l->decimal_point && l->decimal_point[0] ? l->decimal_point[0] : '.';
}

// Positions below are 1-based, as the channel's fields are.
size_t Find(const std::string& data, const std::string& what, int32_t from) {
  // An empty search text or a start below 1 finds nothing. Example: in "AB\x02", searching "\x02"
  // from 1 finds index 2 and returns position 3.
  if (what.empty() || from < 1) return std::string::npos;
  const size_t at = data.find(what, static_cast<size_t>(from - 1));
  return at == std::string::npos ? at : at + 1;
}

}  // namespace

std::string EscapeText(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Escapes so control bytes survive as attribute text. A CR LF pair becomes "\n", a lone CR
    // "\r", a tab "\t", a backslash "\\" and any other byte below 32 "\xHH". A lone LF therefore
    // appears as "\x0A".
    if (c == '\t') out += "\\t";
    else if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') out += "\\n", ++i;
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (c < 32) out += "\\x" + HexByte(c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string UnescapeText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Reverses EscapeText: "\n" yields CR LF, and any unlisted escaped character yields itself, so
    // "\\" gives one backslash.
    if (i + 1 >= text.size()) break;  // a '\' at the very end is dropped
    const char c = text[++i];
    if (c == 'n' || c == 'N') out += "\r\n";
    else if (c == 'r' || c == 'R') out.push_back('\r');
    else if (c == 't' || c == 'T') out.push_back('\t');
    else if ((c == 'x' || c == 'X') && i + 1 < text.size() && tarvio::core::HexDigit(text[i + 1]) >= 0) {
      int v = tarvio::core::HexDigit(text[++i]);
      if (i + 1 < text.size() && tarvio::core::HexDigit(text[i + 1]) >= 0) v = v * 16 + tarvio::core::HexDigit(text[++i]);
      out.push_back(static_cast<char>(v));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void TTapChannel::SetFormat(TTapInput input, TTapNumber number, bool msbFirst) {
  // The input form goes in the low bits, the number type is shifted by 8 and the byte order sits
  // at bit 16. Only the top byte of the previous value survives; bits 17 to 23 are cleared.
  ValueFormat = (ValueFormat & 0xFF000000u) | static_cast<uint32_t>(input) | static_cast<uint32_t>(number) << 8 |
                (msbFirst ? 1u : 0u) << 16;
}

// ---------------------------------------------------------------------------
// Stored form

void SaveTapChannel(pugi::xml_node node, const TTapChannel& c) {
  node.append_attribute("Name") = c.Name.c_str();
  node.append_attribute("Special") = std::to_string(c.Special).c_str();
  // Stored as a signed 32-bit number; LoadTapChannel reads it back as int32_t and casts it, so all
  // 32 bits round-trip.
  node.append_attribute("ValueFormat") = std::to_string(static_cast<int32_t>(c.ValueFormat)).c_str();
  node.append_attribute("MsgStart") = EscapeText(c.MsgStart).c_str();
  node.append_attribute("MsgEnd") = EscapeText(c.MsgEnd).c_str();
  node.append_attribute("MinLength") = std::to_string(c.MinLength).c_str();
  node.append_attribute("MaxLength") = std::to_string(c.MaxLength).c_str();
  node.append_attribute("DataStart") = std::to_string(c.DataStart).c_str();
  node.append_attribute("DataLen") = std::to_string(c.DataLen).c_str();
  node.append_attribute("DataIdx") = std::to_string(c.DataIdx).c_str();
  node.append_attribute("ValueSep") = EscapeText(c.ValueSep).c_str();
  node.append_attribute("Flags") = std::to_string(c.Flags).c_str();
  node.append_attribute("Operand") = c.Operand.c_str();
}

TTapChannel LoadTapChannel(pugi::xml_node node, int position, std::vector<std::string>& warnings) {
  TTapChannel c;
  // A channel without a usable Name is named by its 1-based position, and warnings use that name.
  c.Name = std::to_string(position + 1);
  if (const auto a = node.attribute("Name"); a && *a.value()) c.Name = a.value();
  const tarvio::core::TAttrReader r(node, "TapChannel " + c.Name, warnings);
  r.Read("Special", c.Special);
  int32_t format = static_cast<int32_t>(c.ValueFormat);
  r.Read("ValueFormat", format);
  c.ValueFormat = static_cast<uint32_t>(format);
  // A format beyond the known inputs or number types is replaced by ValueFormat 2, with a warning.
  if (c.Input() > TTapInput::Binary || c.Number() > TTapNumber::Single) {
    warnings.push_back("TapChannel " + c.Name + ": attribute ValueFormat names no format: " + std::to_string(format));
    c.ValueFormat = 2;
  }
  if (const auto a = node.attribute("MsgStart")) c.MsgStart = UnescapeText(a.value());
  if (const auto a = node.attribute("MsgEnd")) c.MsgEnd = UnescapeText(a.value());
  // A start sequence is required: Find never matches an empty text, so the channel could otherwise
  // never find a message.
  if (c.MsgStart.empty()) {
    warnings.push_back("TapChannel " + c.Name + ": attribute MsgStart is empty; the default is used");
    c.MsgStart = TTapChannel().MsgStart;
  }
  r.Read("MinLength", c.MinLength);
  r.Read("MaxLength", c.MaxLength);
  r.Read("DataStart", c.DataStart);
  r.Read("DataLen", c.DataLen);
  r.Read("DataIdx", c.DataIdx);
  if (const auto a = node.attribute("ValueSep")) c.ValueSep = UnescapeText(a.value());
  r.Read("Flags", c.Flags);
  // A missing Operand attribute reads as an empty string in pugixml.
  c.Operand = node.attribute("Operand").value();
  return c;
}

// ---------------------------------------------------------------------------
// The command line's form

bool ParseTapChannelText(const std::string& text, TTapChannel& c, std::string& error) {
  // Example: "T1:start=\x02,end=\r,format=hex,type=signed,crc". Items are split at every ',', so a
  // comma inside a value must be written "\x2C". Empty items, such as from a trailing comma, are
  // skipped.
  c = TTapChannel();
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) {
    error = "a channel is NAME:DEFINITION, not \"" + text + "\"";
    return false;
  }
  c.Name = text.substr(0, colon);
  bool positional = false, indexed = false;
  size_t pos = colon + 1;
  while (pos < text.size()) {
    const size_t end = std::min(text.find(',', pos), text.size());
    const std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    // A value must be a whole decimal integer within the inclusive range given. "min=12a" and
    // "min=70000" both fail with the range in the message.
    auto integer = [&](int32_t& field, int32_t low, int32_t high) {
      int32_t v = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || ec != std::errc() || p != value.data() + value.size() || v < low || v > high) {
        error = "channel " + c.Name + ": " + key + " needs a number " + std::to_string(low) + " to " +
                std::to_string(high) + ", not \"" + value + "\"";
        return false;
      }
      field = v;
      return true;
    };
    static const std::map<std::string, TTapInput> inputs = {{"decimal", TTapInput::Decimal},
                                                            {"locale", TTapInput::Locale},
                                                            {"display", TTapInput::Display},
                                                            {"hex", TTapInput::HexText},
                                                            {"binary", TTapInput::Binary}};
    static const std::map<std::string, TTapNumber> numbers = {
        {"unsigned", TTapNumber::Unsigned}, {"signed", TTapNumber::Signed}, {"float", TTapNumber::Single}};
    if (key == "start") {
      c.MsgStart = UnescapeText(value);
    } else if (key == "end") {
      c.MsgEnd = UnescapeText(value);
    } else if (key == "format" && inputs.count(value)) {
      c.SetFormat(inputs.at(value), c.Number(), c.MsbFirst());
    } else if (key == "type" && numbers.count(value)) {
      c.SetFormat(c.Input(), numbers.at(value), c.MsbFirst());
    } else if (key == "order" && (value == "lsb" || value == "msb")) {
      c.SetFormat(c.Input(), c.Number(), value == "msb");
    } else if (key == "min") {
      if (!integer(c.MinLength, 0, 65535)) return false;
    } else if (key == "max") {
      if (!integer(c.MaxLength, 0, 65535)) return false;
    } else if (key == "data-start") {
      if (!integer(c.DataStart, 1, 65535)) return false;
      positional = true;
    } else if (key == "data-len") {
      // A data length of -1 is accepted here, and any length below 1 makes Parse take the payload
      // to its end.
      if (!integer(c.DataLen, -1, 65535)) return false;
      positional = true;
    } else if (key == "index") {
      if (!integer(c.DataIdx, 1, 65535)) return false;
      indexed = true;
    } else if (key == "sep") {
      c.ValueSep = UnescapeText(value);
    } else if (key == "include" && value.empty()) {
      c.Flags |= tapflag::kLengthsIncludeSequences;
    } else if (key == "crc" && value.empty()) {
      c.Flags |= tapflag::kCheckCrc;
    } else {
      error = "channel " + c.Name + ": \"" + item +
              "\" is not one of start=, end=, format=decimal|locale|display|hex|binary, "
              "type=unsigned|signed|float, order=lsb|msb, min=, max=, data-start=, data-len=, index=, sep=, "
              "include, crc";
      return false;
    }
  }
  if (c.MsgStart.empty()) {
    error = "channel " + c.Name + ": the start sequence is required";
    return false;
  }
  if (positional && indexed) {
    error = "channel " + c.Name + ": data-start/data-len (positional) and index (indexed) exclude each other";
    return false;
  }
  // An indexed channel without a separator gets ";", the same default Parse falls back to.
  if (indexed && c.ValueSep.empty()) c.ValueSep = ";";
  // Positional extraction sets DataIdx to -1, so an index left from the defaults is not kept.
  if (positional) c.Flags |= tapflag::kPositional, c.DataIdx = -1;
  if (indexed) c.Flags |= tapflag::kIndexed;
  // The CRC check is for the hexadecimal and the binary forms only.
  if (c.Input() != TTapInput::HexText && c.Input() != TTapInput::Binary && (c.Flags & tapflag::kCheckCrc)) {
    error = "channel " + c.Name + ": crc needs format=hex or format=binary";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Conversion

TTapValue ConvertTapPayload(const TTapChannel& channel, const std::string& payload) {
  // The result starts valid and carries the raw payload as its text. The Unsigned, Signed and
  // Single types replace that text with the number they read.
  TTapValue out;
  out.record.State = state::kValid;
  out.text = payload;
  auto fail = [&] {
    out.record.Value = NoValue();
    out.record.State = state::kError;
    out.decimals = 0;
    return out;
  };
  double value = 0;
  switch (channel.Input()) {
    case TTapInput::Decimal:
      if (!ParseDecimal(payload, '.', value, out.decimals)) return fail();
      break;
    case TTapInput::Locale:
      if (!ParseDecimal(payload, LocaleSeparator(), value, out.decimals)) return fail();
      break;
    case TTapInput::Display: {
      std::string d = payload;
      // A display text may carry two status characters in front.
      if (d.size() >= 2 && (d[1] == ' ' || (static_cast<unsigned char>(d[1]) >= 0x40 && static_cast<unsigned char>(d[1]) <= 0x4F)))
        d = tarvio::core::TrimmedRight(d), d = d.size() > 2 ? d.substr(2) : std::string();
      if (!ParseValueText(d, value, out.decimals)) return fail();
      break;
    }
    case TTapInput::HexText:
    case TTapInput::Binary: {
      uint32_t integer = 0;
      size_t n = 0;
      if (channel.Input() == TTapInput::HexText) {
        if (payload.empty() || payload.size() > kMaxHexDigits) return fail();
        for (char ch : payload) {
          const int digit = tarvio::core::HexDigit(ch);
          if (digit < 0) return fail();
          // Hex digits are read most significant first. n counts bytes rounded up, so "ABC" is
          // 0xABC with n = 2.
          integer = integer << 4 | static_cast<uint32_t>(digit);
        }
        n = (payload.size() + 1) / 2;
        // Least-significant-first reverses the n bytes: "1234" is read as 0x1234 and becomes
        // 0x3412.
        if (!channel.MsbFirst()) {
          uint32_t reversed = 0;
          for (size_t i = 0; i < n; ++i) reversed |= (integer >> (8 * i) & 0xFF) << (8 * (n - 1 - i));
          integer = reversed;
        }
      } else {
        if (payload.empty() || payload.size() > kMaxBinaryBytes) return fail();
        n = payload.size();
        for (size_t i = 0; i < n; ++i) {
          const uint32_t b = static_cast<unsigned char>(payload[i]);
          integer |= channel.MsbFirst() ? b << (8 * (n - 1 - i)) : b << (8 * i);
        }
      }
      switch (channel.Number()) {
        case TTapNumber::Unsigned:
          value = integer;
          out.text = std::to_string(integer);
          break;
        case TTapNumber::Signed: {
          // Sign extension follows the byte count: "FF" signed gives -1 and "FFFE" gives -2. Three
          // or four bytes are taken as int32_t, so three bytes are not sign-extended.
          const int32_t s = n == 1 ? static_cast<int8_t>(integer) : n == 2 ? static_cast<int16_t>(integer)
                                                                          : static_cast<int32_t>(integer);
          value = s;
          out.text = std::to_string(s);
          break;
        }
        default: {
          float f;
          // The 32 bits are reinterpreted as an IEEE single float. NaN and infinity fail, and the
          // text is formatted by SixDigits with the locale's separator.
          std::memcpy(&f, &integer, sizeof f);
          if (!std::isfinite(f)) return fail();
          value = f;
          out.text = SixDigits(f, LocaleSeparator(), out.decimals);
          return out.record.Value = f, out;
        }
      }
      out.decimals = 0;
      break;
    }
    default:
      return fail();
  }
  if (!std::isfinite(value)) return fail();
  // Stored as float, so integers above 2^24 lose precision: 16777217 becomes 16777216.
  out.record.Value = static_cast<float>(value);
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

bool TTapParser::Parse(const tarvio::link::TTapBuffer& buffer, TTapValue& value, bool& candidate) {
  const TTapChannel& ch = channel_;
  const std::string& data = buffer.Data();
  const int32_t n = static_cast<int32_t>(data.size());
  const int32_t s = static_cast<int32_t>(ch.MsgStart.size()), e = static_cast<int32_t>(ch.MsgEnd.size());
  const bool include = ch.Flags & tapflag::kLengthsIncludeSequences;
  candidate = false;
  // Without a candidate, the next search start moves up to one longest message before the end.
  // Example: n = 1000, MaxLength 20, s = 1, e = 2 and lengths without the sequences give a window
  // of 23, so parsePos_ becomes 977.
  auto notParsed = [&] {
    if (!candidate) {
      // Without a message in sight the search need not go back further
      // than one longest message.
      int32_t window = ch.MaxLength == 0 ? kMaxWindow : include ? ch.MaxLength : ch.MaxLength + s + e;
      window = std::min(window, kMaxWindow);
      if (n - parsePos_ > window) parsePos_ = n - window;
    }
    return false;
  };
  const size_t found = Find(data, ch.MsgStart, parsePos_);
  if (found == std::string::npos) return notParsed();
  const int32_t p = static_cast<int32_t>(found);
  int32_t c = 0;
  // Example: p = 10, s = 1, MinLength 4 with lengths excluding the start gives c = 15. The packet
  // fills positions 10 to 14, and the buffer must already hold position 15.
  if (ch.MsgEnd.empty() && ch.MinLength > 0 && ch.MaxLength == ch.MinLength) {
    // Fixed-length packets: complete once the byte after them is in.
    c = include ? p + ch.MinLength : p + s + ch.MinLength;
    if (n < c) return notParsed();
  } else {
    // The end search starts no earlier than the minimum length allows, and never at p itself.
    // Without an end sequence, the next start sequence marks the end of this message.
    const int32_t from = ch.MinLength > 0 ? (include ? p + ch.MinLength - e : p + s + ch.MinLength) : p + s;
    const size_t end = Find(data, ch.MsgEnd.empty() ? ch.MsgStart : ch.MsgEnd, std::max(from, p + 1));
    if (end == std::string::npos) return notParsed();
    c = static_cast<int32_t>(end);
  }
  candidate = true;
  // Moving past this start sequence before any rejection means a refused message is not found
  // again. candidate stays true, so Pass tries the next one.
  parsePos_ = p + s;
  // With the sequences included, the length runs from the start through the end sequence;
  // otherwise it is the payload alone. Example: p = 10, s = 1, c = 20, e = 2 gives 12 included or
  // 9 excluded.
  if (ch.MaxLength > 0 && (include ? e + c - p : c - (p + s)) > ch.MaxLength) {
    ++rejected_;
    return false;
  }
  if (ch.Flags & tapflag::kCheckCrc) {
    // The checked packet runs from the start sequence up to the end sequence, not including it.
    // The CRC covers everything before its own last 2 bytes (binary) or 4 characters (hex).
    const std::string packet = data.substr(static_cast<size_t>(p - 1), static_cast<size_t>(c - p));
    bool ok = false;
    if (ch.Input() == TTapInput::Binary && packet.size() >= 2) {
      const uint16_t crc = tarvio::link::Crc16Modbus(std::string_view(packet).substr(0, packet.size() - 2));
      ok = static_cast<uint8_t>(packet[packet.size() - 2]) == (crc & 0xFF) &&
           static_cast<uint8_t>(packet.back()) == crc >> 8;
    } else if (ch.Input() == TTapInput::HexText && packet.size() >= 4) {
      const uint16_t crc = tarvio::link::Crc16Modbus(std::string_view(packet).substr(0, packet.size() - 4));
      // The hex CRC is low byte then high byte, in uppercase as HexByte writes it, so lowercase
      // CRC text does not match.
      ok = packet.compare(packet.size() - 4, 4, HexByte(crc & 0xFF) + HexByte(static_cast<unsigned char>(crc >> 8))) == 0;
    }
    if (!ok) {
      ++rejected_;
      return false;
    }
  }
  // The next search starts at c, where the end sequence begins. Without an end sequence this is
  // the next message's start sequence, so that message is not skipped.
  parsePos_ = c;
  const int32_t from = p + s;  // first payload byte
  std::string payload = from < c ? data.substr(static_cast<size_t>(from - 1), static_cast<size_t>(c - from)) : "";
  if (ch.Flags & tapflag::kIndexed) {
    std::string item;
    const std::string& sep = ch.ValueSep.empty() ? std::string(";") : ch.ValueSep;
    size_t at = 0;
    bool present = ch.DataIdx >= 1;
    // Example: payload "1;22;333" with DataIdx 2 gives "22". An index past the last item gives an
    // empty payload, which then fails conversion.
    for (int32_t k = 1; present && k < ch.DataIdx; ++k) {
      const size_t next = payload.find(sep, at);
      if (next == std::string::npos) present = false;
      else at = next + sep.size();
    }
    if (present) item = payload.substr(at, payload.find(sep, at) == std::string::npos ? std::string::npos
                                                                                     : payload.find(sep, at) - at);
    payload = item;
  } else if (ch.Flags & tapflag::kPositional) {
    // Example: "ABCDEF" with DataStart 3 and DataLen 2 gives "CD". A start past the end gives an
    // empty payload.
    const size_t start = static_cast<size_t>(std::max(ch.DataStart, 1) - 1);
    payload = start >= payload.size() ? std::string()
                                      : payload.substr(start, ch.DataLen < 1 ? std::string::npos
                                                                             : static_cast<size_t>(ch.DataLen));
  }
  // Binary payloads keep blanks and other bytes, because they are data.
  if (ch.Input() != TTapInput::Binary) payload = tarvio::core::Trimmed(payload);
  if (tarvio::core::App().IsFlag(tarvio::core::CommFlag::TraceAll))
    tarvio::core::Log("Parsed value: " + tarvio::core::ReplaceControlChars(payload) + " (" + std::to_string(from) + " - " +
                  std::to_string(c - 1) + ")",
              tarvio::core::LogKind::Verbose);
  value = ConvertTapPayload(ch, payload);
  // The value is timestamped at position c - 1, the last byte before the end sequence or the next
  // start.
  value.record.Time = buffer.TimeOfPosition(parsePos_ - 1);
  ++parsed_;
  // A conversion error still returns true and reaches the sink, with its state set to error.
  if (value.record.State == state::kError) ++conversionErrors_;
  return true;
}

// ---------------------------------------------------------------------------
// The channels of one line

size_t TTapCapture::AddChannel(TTapChannel channel) {
  // The returned index identifies the channel in the sink calls and in active_, which runs
  // parallel to parsers_.
  parsers_.emplace_back(std::move(channel));
  active_.push_back(true);
  return parsers_.size() - 1;
}

void TTapCapture::Pass(const TSink& sink) {
  for (size_t i = 0; i < parsers_.size(); ++i) {
    if (!active_[i]) continue;
    TTapValue value;
    bool candidate = true;
    // candidate starts true, so each active channel is parsed at least once and then repeatedly
    // while Parse reports a message in sight, whether it was accepted or rejected.
    while (candidate) {
      if (parsers_[i].Parse(buffer_, value, candidate) && sink) sink(i, value);
    }
  }
  Trim();
}

void TTapCapture::Trim() {
  if (buffer_.TakeNews() && !parsers_.empty()) {
    // Up to the channel that has searched least far.
    int32_t m = parsers_.front().ParsePos();
    for (const auto& p : parsers_) m = std::min(m, p.ParsePos());
    // Buffer position m becomes the first byte and the parsers shift by m - 1, the bytes before
    // it. m >= 2 ensures at least one byte goes.
    if (m >= 2 && buffer_.Data().size() >= static_cast<size_t>(m) && buffer_.Consume(m))
      for (auto& p : parsers_) p.Shift(m - 1);
  }
  // The cap: the oldest bytes go, whoever has not searched them yet; down
  // to three quarters, so a line at the cap does not move the whole buffer
  // on every pass.
  const size_t size = buffer_.Data().size();
  if (size > cap_) {
    // Example: cap 4096 and size 5000 give drop = 5000 - 3072 = 1928. A parser still at position
    // 1000 adds 1928 - 1000 + 1 = 929 unsearched bytes to dropped_. Parsers at or past 1929 add
    // nothing.
    const int32_t drop = static_cast<int32_t>(size - cap_ / 4 * 3);
    int32_t m = drop + 1;
    for (const auto& p : parsers_) m = std::min(m, p.ParsePos());
    if (buffer_.Consume(drop + 1)) {
      dropped_ += static_cast<uint64_t>(drop - m + 1);
      for (auto& p : parsers_) p.Shift(drop);
    }
  }
}

}  // namespace tarvio::measure
