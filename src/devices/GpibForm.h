// The text of the GPIB device-connector messages: lines "name=value" ended
// by CR LF, values form-encoded (letters, digits and @*._-$!'() stay as
// they are, a space is '+', every other byte %XX in upper-case hex).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvio::devices {

// At most this many bytes of a message count; a longer request is cut.
inline constexpr size_t kConnectorMessageMax = 1024;

std::string FormEncode(std::string_view text);
// Raises core::EQXError on a '%' without two following characters or with
// two that are not hexadecimal (positions count from 1).
std::string FormDecode(std::string_view text);

// The request of one exchange ("READ" or "WRITE"), cut at the maximum.
std::string ConnectorRequest(std::string_view command, std::string_view data);
// Its length before any cut.
size_t ConnectorRequestSize(std::string_view command, std::string_view data);
// The value of a line of a message, false when it has none; the message is
// taken up to its first NUL and at most the maximum.
bool ConnectorValue(std::string_view message, std::string_view name, std::string& value);
// The decoded "Data" of a reply; empty when it has none.
std::string ConnectorReplyData(std::string_view reply);

}  // namespace tarvio::devices
