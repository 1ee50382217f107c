// The expected cipher texts were computed with an independent Blowfish
// implementation (Python's pycryptodome), not with the code under test.
#include <gtest/gtest.h>

#include "core/TextCipher.h"

using namespace tarvio::core;

namespace {
// Two lower-case hex digits per byte, high nibble first, so cipher bytes compare as text.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
}  // namespace

TEST(TextCipher, MatchesIndependentVectors) {
  struct Case {
    std::string plain, cipherHex;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "3d0e51"},                                   // only a partial block
      {"12345678", "f0cd5a5d11117741"},                    // one whole block
      {"Hello, Tarvio!", "513f90c6d4bcba3d6d071363d638"},  // block + tail
      {"FUNCTION F(X) RETURN X*2; END",
       "060798c4682397711ff700cb186f686a01beeb886b95605e61d79fa632"},
  };
  // Each case checks the cipher text against its vector and then the way back; the vectors show
  // that the cipher text is as long as the plain text, with no padding.
  for (const auto& c : cases) {
    const std::string enc = FuncDefsCipher().Encipher(c.plain);
    EXPECT_EQ(Hex(enc), c.cipherHex) << c.plain;
    EXPECT_EQ(FuncDefsCipher().Decipher(enc), c.plain);
  }
}

TEST(TextCipher, PackagePassPhraseKeysItsOwnCipher) {
  // A separate cipher keyed by kPackagePassPhrase, checked against its own vector.
  TTextCipher package(kPackagePassPhrase);
  EXPECT_EQ(Hex(package.Encipher("package data 123")), "6e460b4f82baee954c71daf11ecbd9bf");
}

TEST(TextCipher, StoredPasswordFromIndependentVector) {
  // A 3-character password padded with zero bytes, enciphered independently.
  const std::string stored =
      "WwXejYPg9DzSeVXIkWstWyFEzdpUQADdQ3zcQgEqKVmmgYrAGUJnXvqIZRkdITA/C7ZJ6AOHumcF35Zhbz71EhNjkLpiKuSYwpsPcrOgvsX0"
      "J3F+GVFaBZrBSTEC4MS23GlCFPJPVd1nG+5uGggFGLaikGDT/tAn7cYb9NTCTT4=";
  // The stored form is Base64 text; deciphering yields the password without its zero padding.
  EXPECT_EQ(DecipherPassword(stored), std::optional<std::string>("abc"));
}

TEST(TextCipher, PasswordRoundTripsAndBoundaries) {
  // The lengths cover empty, short and just below and above 127 and 128, up to the 255 that is
  // accepted.
  for (size_t len : {0u, 1u, 126u, 127u, 200u, 255u}) {
    const std::string pw(len, 'x');
    auto stored = EncipherPassword(pw);
    ASSERT_TRUE(stored);
    auto bytes = Base64Decode(*stored);
    ASSERT_TRUE(bytes);
    // The deciphered bytes number 128 or len + 1, whichever is larger: 0 gives 128, 127 gives 128
    // and 200 gives 201.
    EXPECT_EQ(bytes->size(), std::max<size_t>(128, len + 1)) << len;
    EXPECT_EQ(DecipherPassword(*stored), pw) << len;
  }
  // 256 characters would need 257 bytes and are refused.
  EXPECT_FALSE(EncipherPassword(std::string(256, 'x')));  // refused, not cut
  // Random fill: two encipherings of the same password differ.
  EXPECT_NE(EncipherPassword("pw"), EncipherPassword("pw"));
}

TEST(TextCipher, GarbageIsRefused) {
  EXPECT_FALSE(DecipherPassword("not base64 !"));
  EXPECT_FALSE(DecipherPassword(""));
  // A length byte beyond the block.
  std::string block(8, '\0');
  block[0] = static_cast<char>(200);
  // Valid Base64 and a valid block still fail when the length byte asks for more than the block
  // holds.
  EXPECT_FALSE(DecipherPassword(Base64Encode(FuncDefsCipher().Encipher(block))));
}

TEST(Base64, EncodesAndDecodesStandardAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    EXPECT_EQ(Base64Decode(text), plain);
  }
  // Line breaks inside the text are skipped.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg=="), "foob");
  // Refused: lengths that are not a multiple of four, padding in the wrong place, padding in the
  // middle and a character outside the alphabet.
  for (const char* bad : {"Zm9", "Z===", "Zg==Zg==", "Zm$v", "Z"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}
