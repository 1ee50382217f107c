/*
 * Checks the access record against bytes built by hand rather than by the code under test: its
 * exact layout, the refusal of damaged records, the sorting of rights and the stored text form.
 * Word and Record lay out what the tests expect: four header words (kind 10, version 1, a password
 * flag, a zero word), the digest length, the digest bytes, the rights count and one word per
 * right.
 */
#include <gtest/gtest.h>

#include "access/AccessRecord.h"

namespace tarvio::test {
namespace {

using access::TAccessInfo;

// Lowest byte first (little-endian); 0x300, for example, becomes the bytes 00 03 00 00.
std::string Word(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A record written word by word: header words, the digest, the count and rights.
std::string Record(std::vector<uint32_t> header, const std::string& digest, uint32_t count,
                   std::vector<uint32_t> rights, const std::string& tail = "") {
  std::string r;
  for (uint32_t w : header) r += Word(w);
  // The count is written as given, not taken from rights.size(), so the damaged cases can make the
  // count and the length disagree.
  r += Word(static_cast<uint32_t>(digest.size())) + digest + Word(count);
  for (uint32_t w : rights) r += Word(w);
  return r + tail;
}

TEST(AccessRecord, IsTheDocumentedLayoutByteForByte) {
  const TAccessInfo info{access::PasswordDigest("secret"), {0x300, 0x500}};
  const std::string record = access::BuildAccessRecord(info);
  // 20 bytes of digest and two rights: 20 + 8 + 24.
  ASSERT_EQ(record.size(), 52u);
  EXPECT_EQ(record, Record({10, 1, 1, 0}, info.passwordHash, 2, {0x300, 0x500}));
  // The round trip must give back an equal record, digest and rights alike.
  EXPECT_EQ(access::ParseAccessRecord(record), info);
  // Without a password: the flag word is 0 and no digest follows.
  EXPECT_EQ(access::BuildAccessRecord({}), Record({10, 1, 0, 0}, "", 0, {}));
  // The digest is SHA-1; the empty password has none.
  EXPECT_EQ(access::PasswordDigest("abc"),
            std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20));
  EXPECT_EQ(access::PasswordDigest(""), "");
}

// Every case must be refused and must also give a non-empty reason. In "digest past the end", the
// length 0xFFFFFFF0 added to the offset 20 wraps to 4 in 32 bits, so the length must not be
// checked with plain 32-bit sums.
TEST(AccessRecord, DamagedRecordsAreRefused) {
  const std::string digest(20, 'x');
  struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"53 bytes where the counts give 52", Record({10, 1, 1, 0}, digest, 2, {1, 2}, "!")},
      {"51 bytes", Record({10, 1, 1, 0}, digest, 2, {1, 2}).substr(0, 51)},
      {"shorter than the header", std::string(23, '\0')},
      {"empty", ""},
      {"another kind", Record({11, 1, 1, 0}, digest, 0, {})},
      {"another version", Record({10, 2, 1, 0}, digest, 0, {})},
      {"flag word 2", Record({10, 1, 2, 0}, digest, 0, {})},
      {"fourth word not 0", Record({10, 1, 1, 5}, digest, 0, {})},
      // 4N wraps to 0 in 32 bits: the length must not look right.
      {"count 0x40000000", Record({10, 1, 1, 0}, digest, 0x40000000, {})},
      {"count 0xFFFFFFFF", Record({10, 1, 1, 0}, digest, 0xFFFFFFFF, {1})},
      {"digest past the end", Word(10) + Word(1) + Word(1) + Word(0) + Word(0xFFFFFFF0) + "abcd"},
      {"digest of 5 bytes", Record({10, 1, 1, 0}, "12345", 0, {})},
      {"flag without a digest", Record({10, 1, 1, 0}, "", 0, {})},
      {"digest without the flag", Record({10, 1, 0, 0}, digest, 0, {})},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(access::ParseAccessRecord(c.record, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// The rights are stored as 0x600, 1, 0x300, and the parser must return them in ascending order.
TEST(AccessRecord, RightsComeBackSorted) {
  const auto info = access::ParseAccessRecord(Record({10, 1, 1, 0}, std::string(20, 'x'), 3, {0x600, 1, 0x300}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rights, (std::vector<uint32_t>{1, 0x300, 0x600}));
}

TEST(AccessRecord, StoredTextIsEncipheredBase64AndReadsBackTrimmed) {
  const std::string record = access::BuildAccessRecord({access::PasswordDigest("pw"), {0}});
  const std::string text = access::EncodeAccessText(record);
  // The text must contain no line feed, and its length must be a multiple of 4, as padded Base64
  // is.
  EXPECT_EQ(text.find("\x0a"), std::string::npos);
  EXPECT_EQ(text.size() % 4, 0u);
  // Surrounding spaces and the trailing newline are trimmed before decoding; input that is not
  // Base64 gives an empty optional.
  EXPECT_EQ(access::DecodeAccessText("  " + text + "\n"), record);
  EXPECT_FALSE(access::DecodeAccessText("not base64 at all!"));
}

}  // namespace
}  // namespace tarvio::test
