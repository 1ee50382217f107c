/*
 * Builds and reads the text of the device connector's messages. ConnectorRequest joins a command
 * and its form-encoded data into two CR LF lines, and ConnectorRequestSize gives that length first
 * so a caller can refuse a request before it is cut. ConnectorValue finds a named line of a reply,
 * and ConnectorReplyData decodes its Data value with FormDecode.
 */
#include "devices/GpibForm.h"

#include <cstring>

#include "core/Errors.h"
#include "core/Printf.h"

namespace tarvio::devices {

namespace {

bool Plain(unsigned char c) {
  // The c != 0 test is needed because strchr also finds the terminating NUL, which would otherwise
  // make byte 0 a plain character.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("@*._-$!'()", c) != nullptr);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The message is cut to kConnectorMessageMax first and then at its first NUL, so no value reaches
// past either.
std::string_view Bounded(std::string_view message) {
  message = message.substr(0, std::min(message.size(), kConnectorMessageMax));
  const size_t nul = message.find('\0');
  return nul == std::string_view::npos ? message : message.substr(0, nul);
}

}  // namespace

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserved for the worst case of three characters per byte; for example "a b/" becomes "a+b%2F".
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Plain(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (i + 2 >= text.size()) {
      throw core::EQXError(core::Printf("Error decoding URL style (%%XX) encoded string at position %d", int(i + 1)));
    } else {
      const int hi = Hex(text[i + 1]), lo = Hex(text[i + 2]);
      if (hi < 0 || lo < 0)
        throw core::EQXError(core::Printf("Invalid URL encoded character (%s) at position %d",
                                          std::string(text.substr(i, 3)).c_str(), int(i + 1)));
      out += char(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

std::string ConnectorRequest(std::string_view command, std::string_view data) {
  std::string request = "Command=" + std::string(command) + "\r\nData=" + FormEncode(data) + "\r\n";
  if (request.size() > kConnectorMessageMax) request.resize(kConnectorMessageMax);
  return request;
}

size_t ConnectorRequestSize(std::string_view command, std::string_view data) {
  // The fixed text is 17 bytes, so "READ" with empty data gives 21, the length ConnectorRequest
  // builds before any cut.
  return std::string_view("Command=\r\nData=\r\n").size() + command.size() + FormEncode(data).size();
}

bool ConnectorValue(std::string_view message, std::string_view name, std::string& value) {
  message = Bounded(message);
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The name must be followed by '=', so "Data" does not match a "DataX=" line, and a bare
    // "Data=" gives an empty value and true; the first matching line wins, compared
    // case-sensitively.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=') {
      value = std::string(line.substr(name.size() + 1));
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string ConnectorReplyData(std::string_view reply) {
  std::string data;
  if (!ConnectorValue(reply, "Data", data)) return "";
  return FormDecode(data);
}

}  // namespace tarvio::devices
