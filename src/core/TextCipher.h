// The program's text cipher: Blowfish in CBC mode keyed by the SHA-1 digest
// of a pass phrase, with a ciphertext exactly as long as the plain text.
// It protects the script-function definitions, enciphered scripts, script
// packages, the stored e-mail and proxy passwords and the access record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvio::core {

// The built-in pass phrases (16 bytes each).
extern const std::string_view kFuncDefsPassPhrase;  // definitions, scripts, passwords, access record
extern const std::string_view kPackagePassPhrase;   // script packages

class TTextCipher {
 public:
  explicit TTextCipher(std::string_view passPhrase);
  ~TTextCipher();
  TTextCipher(const TTextCipher&) = delete;
  TTextCipher& operator=(const TTextCipher&) = delete;

  // Whole 8-byte blocks are chained (XOR with the previous cipher block, the
  // initial vector for the first, then enciphered); a final part of k < 8
  // bytes is XORed with the first k bytes of the encryption of the last
  // cipher block (or of the initial vector).
  std::string Encipher(std::string_view plain) const;
  std::string Decipher(std::string_view cipher) const;

 private:
  void EncryptBlock(uint8_t block[8]) const;
  void DecryptBlock(uint8_t block[8]) const;

  struct Key;
  Key* key_;
  std::array<uint8_t, 8> iv_{};
};

// The cipher of the script-function definitions, shared by all its users.
const TTextCipher& FuncDefsCipher();

// Standard Base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Empty optional on text that is not Base64 (white space is skipped).
std::optional<std::string> Base64Decode(std::string_view text);

// A stored password: one length byte, the password, random bytes up to a
// 128-byte block, enciphered and written as Base64. Passwords are limited to
// 255 bytes; longer ones are refused (empty optional) rather than cut.
std::optional<std::string> EncipherPassword(std::string_view password);
// Empty optional when the text is not a stored password.
std::optional<std::string> DecipherPassword(std::string_view stored);

}  // namespace tarvio::core
