/*
 * Turns the program protection into bytes and back. BuildAccessRecord writes the header words, the
 * digest, the count and the rights in that order, each word little-endian. ParseAccessRecord
 * checks every length against the record's size before reading a word past the header, then
 * returns the rights sorted. EncodeAccessText and DecodeAccessText wrap the plain record in the
 * text cipher and Base64, and PasswordDigest makes the SHA-1 digest the record carries.
 */
#include "access/AccessRecord.h"

#include <openssl/sha.h>

#include <algorithm>

#include "core/Text.h"
#include "core/TextCipher.h"

namespace tarvio::access {

namespace {

// Five 4-byte words come before the digest and one follows it, so a record is 24 + L + 4N bytes: a
// 20-byte digest with 3 rights gives 24 + 20 + 12 = 56 bytes.
constexpr size_t kHeaderBytes = 24;  // five words before the digest, the count after it
constexpr uint32_t kRecordKind = 10;
constexpr uint32_t kRecordVersion = 1;

void PutWord(std::string& out, uint32_t value) {
  // Least significant byte first: 10 is written as 0A 00 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Does no bounds check; every caller must first make sure that offset + 4 does not exceed the
// size.
uint32_t WordAt(std::string_view bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  return value;
}

// Fills why only when the caller passed one, and always gives the empty optional, so each refusal
// below is a single return.
std::optional<TAccessInfo> Refuse(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return std::nullopt;
}

}  // namespace

std::string PasswordDigest(std::string_view password) {
  if (password.empty()) return {};
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string BuildAccessRecord(const TAccessInfo& info) {
  std::string out;
  out.reserve(kHeaderBytes + info.passwordHash.size() + 4 * info.rights.size());
  PutWord(out, kRecordKind);
  PutWord(out, kRecordVersion);
  // The flag word is 1 exactly when a digest follows, and the parser refuses a record where the
  // two disagree.
  PutWord(out, info.passwordHash.empty() ? 0 : 1);
  PutWord(out, 0);
  // The parser accepts only 0 or 20 here, so passwordHash must be empty or come from
  // PasswordDigest.
  PutWord(out, static_cast<uint32_t>(info.passwordHash.size()));
  out += info.passwordHash;
  PutWord(out, static_cast<uint32_t>(info.rights.size()));
  // Rights are written in the order they are held; reading sorts them, so a record does not need
  // to be sorted.
  for (const uint32_t right : info.rights) PutWord(out, right);
  return out;
}

std::optional<TAccessInfo> ParseAccessRecord(std::string_view record, std::string* why) {
  if (record.size() < kHeaderBytes)
    return Refuse(why, "the record has " + std::to_string(record.size()) + " bytes, fewer than its header");
  const uint32_t flag = WordAt(record, 8);
  if (WordAt(record, 0) != kRecordKind || WordAt(record, 4) != kRecordVersion || flag > 1 || WordAt(record, 12) != 0)
    return Refuse(why, "the record's header is not 10, 1, 0 or 1, 0");
  // 64-bit sums: counts near 2^32 must not wrap around to a plausible length.
  const uint64_t digestLength = WordAt(record, 16);
  // Because kHeaderBytes already counts the count word, this also puts bytes 20 + L to 23 + L
  // inside the record before the count is read.
  if (kHeaderBytes + digestLength > record.size())
    return Refuse(why, "the digest runs past the end of the record");
  const uint64_t count = WordAt(record, 20 + static_cast<size_t>(digestLength));
  // Done in 64 bits: with a count of 0xFFFFFFFF, 4 * count stays exact instead of wrapping, so it
  // can never equal a small size.
  const uint64_t expected = kHeaderBytes + digestLength + 4 * count;
  if (expected != record.size())
    return Refuse(why, "the record has " + std::to_string(record.size()) + " bytes where its counts give " +
                           std::to_string(expected));
  // The program writes no digest or a whole SHA-1 digest, flagged as such.
  if ((digestLength != 0 && digestLength != SHA_DIGEST_LENGTH) || (flag == 1) != (digestLength != 0))
    return Refuse(why, "the record's password digest is not one the program writes");
  TAccessInfo info;
  info.passwordHash = std::string(record.substr(20, static_cast<size_t>(digestLength)));
  const size_t rightsAt = 24 + static_cast<size_t>(digestLength);
  info.rights.reserve(static_cast<size_t>(count));
  for (size_t i = 0; i < count; ++i) info.rights.push_back(WordAt(record, rightsAt + 4 * i));
  // Sorted so that binary_search and lower_bound in the protection can find rights; duplicates are
  // kept.
  std::sort(info.rights.begin(), info.rights.end());
  return info;
}

std::string EncodeAccessText(std::string_view record) {
  return core::Base64Encode(core::FuncDefsCipher().Encipher(record));
}

std::optional<std::string> DecodeAccessText(std::string_view text) {
  // Trimming drops the newline that the saved file ends with.
  const std::string trimmed = core::Trimmed(text);
  auto bytes = core::Base64Decode(trimmed);
  if (!bytes) return std::nullopt;
  // The deciphered bytes are not checked here; ParseAccessRecord decides whether they form a
  // record.
  return core::FuncDefsCipher().Decipher(*bytes);
}

}  // namespace tarvio::access
