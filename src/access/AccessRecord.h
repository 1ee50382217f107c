// The access record: the program protection's password digest and its
// protected functions as one little-endian record, enciphered with the text
// cipher of the script-function definitions and stored as Base64 text.
//
//   offset 0   10            offset 16      L (digest length)
//   offset 4   1             offset 20      the digest (L bytes)
//   offset 8   1 with a digest, else 0      20 + L   N (number of rights)
//   offset 12  0             24 + L         the rights (N x uint32)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::access {

struct TAccessInfo {
  std::string passwordHash;      // SHA-1 digest of the password; empty = no password
  std::vector<uint32_t> rights;  // protected functions, sorted ascending
  bool operator==(const TAccessInfo&) const = default;
};

// The SHA-1 digest (20 bytes) of a password; an empty password gives an
// empty digest, so it never matches a stored one.
std::string PasswordDigest(std::string_view password);

// The plain record of the protection: exactly L + 4N + 24 bytes.
std::string BuildAccessRecord(const TAccessInfo& info);

// Reads a plain record; empty optional (and the reason in why) when it is
// shorter than its header, its header words are not 10, 1, 0|1, 0, its
// length is not exactly L + 4N + 24, or the digest is neither empty nor a
// SHA-1 digest. The rights come back sorted.
std::optional<TAccessInfo> ParseAccessRecord(std::string_view record, std::string* why = nullptr);

// The stored text of a plain record (enciphered, Base64) and back; Decode
// trims the text first and gives an empty optional on text that is not
// Base64.
std::string EncodeAccessText(std::string_view record);
std::optional<std::string> DecodeAccessText(std::string_view text);

}  // namespace tarvio::access
