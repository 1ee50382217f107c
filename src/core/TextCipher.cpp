/*
 * Enciphers text with Blowfish under a key taken from the SHA-1 digest of a pass phrase, and
 * stores passwords as Base64 of such a cipher. TTextCipher builds the key schedule and a start
 * vector once. Encipher chains full 8-byte blocks and covers a short tail with a key stream, so
 * the output is as long as the input and Decipher reverses it exactly. EncipherPassword prefixes a
 * length byte and adds random fill before enciphering and encoding; DecipherPassword decodes,
 * deciphers and reads the length byte back.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/TextCipher.h"

#include <openssl/blowfish.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>

namespace tarvio::core {

using namespace std::string_view_literals;

const std::string_view kFuncDefsPassPhrase = "Kb-{WQ%\x11pz5\x02^h4M"sv;
const std::string_view kPackagePassPhrase = "Rq8;Vd\x0e\x1a\x05Lm2^\x0f" "c!"sv;

// The low-level Blowfish interface takes the key length as given: the key is
// the whole 20-byte digest (the EVP interface of OpenSSL 3 would cut it to
// 16 bytes unless told otherwise, and needs the legacy provider).
struct TTextCipher::Key {
  BF_KEY bf;
};

// The start vector is a block of 0xFF bytes enciphered under the key, so it depends on the pass
// phrase and is the same on every run.
TTextCipher::TTextCipher(std::string_view passPhrase) : key_(new Key) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(passPhrase.data()), passPhrase.size(), digest);
  BF_set_key(&key_->bf, SHA_DIGEST_LENGTH, digest);
  iv_.fill(0xFF);
  EncryptBlock(iv_.data());
}

TTextCipher::~TTextCipher() { delete key_; }

void TTextCipher::EncryptBlock(uint8_t block[8]) const {
  BF_ecb_encrypt(block, block, &key_->bf, BF_ENCRYPT);
}

void TTextCipher::DecryptBlock(uint8_t block[8]) const {
  BF_ecb_encrypt(block, block, &key_->bf, BF_DECRYPT);
}

std::string TTextCipher::Encipher(std::string_view plain) const {
  std::string out(plain);
  uint8_t prev[8];
  std::memcpy(prev, iv_.data(), 8);
  size_t i = 0;
  // Each full block is XORed with the previous cipher block, or with the start vector for the
  // first, before it is enciphered.
  for (; i + 8 <= out.size(); i += 8) {
    uint8_t block[8];
    for (int j = 0; j < 8; ++j) block[j] = static_cast<uint8_t>(out[i + j]) ^ prev[j];
    EncryptBlock(block);
    std::memcpy(&out[i], block, 8);
    std::memcpy(prev, block, 8);
  }
  // A tail of 1 to 7 bytes is XORed with the encryption of the last cipher block, so no padding is
  // added: 13 bytes of text give 13 bytes of cipher.
  if (i < out.size()) {
    EncryptBlock(prev);
    for (size_t j = 0; i + j < out.size(); ++j) out[i + j] = static_cast<char>(out[i + j] ^ prev[j]);
  }
  return out;
}

std::string TTextCipher::Decipher(std::string_view cipher) const {
  std::string out(cipher);
  uint8_t prev[8];
  std::memcpy(prev, iv_.data(), 8);
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint8_t block[8];
    std::memcpy(block, &out[i], 8);
    uint8_t saved[8];
    std::memcpy(saved, block, 8);
    DecryptBlock(block);
    for (int j = 0; j < 8; ++j) out[i + j] = static_cast<char>(block[j] ^ prev[j]);
    // The chain needs the cipher block as received, saved before decrypting overwrote it.
    std::memcpy(prev, saved, 8);
  }
  if (i < out.size()) {
    // The tail is undone with EncryptBlock, as it was made, since XOR with the same key stream
    // restores the text.
    EncryptBlock(prev);
    for (size_t j = 0; i + j < out.size(); ++j) out[i + j] = static_cast<char>(out[i + j] ^ prev[j]);
  }
  return out;
}

const TTextCipher& FuncDefsCipher() {
  static const TTextCipher cipher(kFuncDefsPassPhrase);
  return cipher;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four symbols per three bytes, rounded up: 5 bytes give 8 symbols, the last being one '='.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  size_t symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++symbols;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    ++symbols;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Each '=' counts as a symbol, so a text must come in whole groups of four. Bits left over below
  // a byte, such as 4 of the 12 in a group ending "==", are dropped.
  if (pad > 2 || symbols % 4 != 0) return std::nullopt;  // stored texts are always padded
  return out;
}

namespace {
constexpr size_t kPasswordBlock = 128;
}

std::optional<std::string> EncipherPassword(std::string_view password) {
  if (password.size() > 255) return std::nullopt;
  std::string block;
  block.reserve(kPasswordBlock);
  // The first byte is the length, 0 to 255, so the password can be found again inside the fill.
  // "abc" makes 4 bytes plus 124 of fill: 128 bytes, enciphered to 172 Base64 symbols.
  block += static_cast<char>(password.size());
  block.append(password);
  if (block.size() < kPasswordBlock) {
    std::string fill(kPasswordBlock - block.size(), '\0');
    // Fill comes from OpenSSL's generator, or from std::random_device when that fails; a password
    // of 127 bytes or more leaves no room and gets no fill.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fill.data()), static_cast<int>(fill.size())) != 1) {
      std::random_device rd;
      for (char& c : fill) c = static_cast<char>(rd() & 0xFF);
    }
    block += fill;
  }
  return Base64Encode(FuncDefsCipher().Encipher(block));
}

std::optional<std::string> DecipherPassword(std::string_view stored) {
  auto bytes = Base64Decode(stored);
  if (!bytes || bytes->empty()) return std::nullopt;
  const std::string plain = FuncDefsCipher().Decipher(*bytes);
  const size_t len = static_cast<uint8_t>(plain[0]);
  // A length byte that points past the deciphered bytes is refused; otherwise the trailing fill is
  // cut off.
  if (len + 1 > plain.size()) return std::nullopt;
  return plain.substr(1, len);
}

}  // namespace tarvio::core
