/*
 * Builds small language files in a temporary directory from tab-separated source text and checks
 * how TLanguageFile opens them, lists their codes, selects a language and finds texts by number.
 * When the selected language lacks a number, the English text is used, or the first language's
 * text if there is no English. A damaged file must throw ELanguageFile naming the file and leave
 * the object closed, and a bad source line must throw naming its line. The shipped data file is
 * checked for the message-box captions.
 */
#include <gtest/gtest.h>

#include "TempDir.h"
#include "core/AppInfo.h"
#include "core/Language.h"

using namespace tarvio::core;
using tarvio::test::TTempDir;

namespace {
// Three languages; "ENG" in the middle so the fallback is found by code.
std::string SampleFile() {
  // Each source line is a number, a tab, a three-letter code, a tab and the text; the "# sample"
  // line is accepted, and the escaped \n in the 0x40 text becomes a real line break, as the check
  // on 0x40 shows.
  return BuildLanguageFile(ParseLanguageSource(
      "# sample\n"
      "0x10\tCZE\tAno\n0x10\tENG\tYes\n0x10\tFRA\tOui\n"
      "0x20\tENG\tOnly English\n"
      "0x30\tCZE\tJen česky\n"
      "0x40\tENG\tTwo\\nlines\n"));
}

// Writes v little-endian over four bytes of b starting at at, in place; the caller must keep at +
// 4 inside b.
void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
}  // namespace

TEST(LanguageFile, SelectsWithEnglishFallback) {
  TTempDir dir;
  TLanguageFile lng;
  lng.Open(dir.Write("t.lng", SampleFile()));
  EXPECT_EQ(lng.Codes(), (std::vector<std::string>{"CZE", "ENG", "FRA"}));
  ASSERT_TRUE(lng.Select("CZE"));
  EXPECT_EQ(lng.Find(0x10), "Ano");
  // Czech has no 0x20, so the English text is returned.
  EXPECT_EQ(lng.Find(0x20), "Only English");
  EXPECT_EQ(lng.Find(0x30), "Jen česky");
  EXPECT_EQ(lng.Find(0x40), "Two\nlines");
  EXPECT_FALSE(lng.Find(0x50));
  ASSERT_TRUE(lng.Select("FRA"));
  EXPECT_EQ(lng.Find(0x10), "Oui");
  // 0x30 exists only in Czech, so with French selected neither the language nor the fallback has
  // it.
  EXPECT_FALSE(lng.Find(0x30));  // neither French nor English
  EXPECT_FALSE(lng.Select("RUS"));
  EXPECT_EQ(lng.Selected(), "FRA");  // a failed selection keeps the texts
}

TEST(LanguageFile, FirstLanguageIsFallbackWithoutEnglish) {
  TTempDir dir;
  TLanguageFile lng;
  // RUS lacks 0x1 and there is no ENG, so CZE, the first language in the file, supplies the text.
  lng.Open(dir.Write("t.lng", BuildLanguageFile(ParseLanguageSource("0x1\tCZE\tJedna\n0x2\tRUS\tDva\n"))));
  ASSERT_TRUE(lng.Select("RUS"));
  EXPECT_EQ(lng.Find(0x1), "Jedna");
}

TEST(LanguageFile, DamagedFilesGiveAClearError) {
  TTempDir dir;
  const std::string good = SampleFile();
  std::vector<std::pair<const char*, std::string>> cases;
  cases.push_back({"empty", ""});
  cases.push_back({"truncated header", good.substr(0, 20)});
  // Each case below spoils one thing in a copy of the good file: a cut, the signature byte, a
  // count or offset overwritten by PutU32, or a code length byte.
  cases.push_back({"truncated index", good.substr(0, 24 + 3 * 180 + 10)});
  std::string sig = good;
  sig[0] = 'X';
  cases.push_back({"signature", sig});
  std::string count = good;
  PutU32(count, 16, 0x7FFFFFFF);  // text count far past the end
  cases.push_back({"text count", count});
  std::string langs = good;
  PutU32(langs, 8, 0xFFFFFFFF);
  cases.push_back({"language count", langs});
  std::string offset = good;
  PutU32(offset, 24 + 3 * 180 + 8, static_cast<uint32_t>(good.size() - 1));  // text runs past the end
  cases.push_back({"text offset", offset});
  std::string code = good;
  code[24 + 129] = static_cast<char>(120);  // code length past its record
  cases.push_back({"code length", code});
  for (const auto& [what, bytes] : cases) {
    TLanguageFile lng;
    const std::string name = dir.Write(std::string(what) + ".lng", bytes);
    try {
      lng.Open(name);
      ADD_FAILURE() << what;
    } catch (const ELanguageFile& e) {
      // The message must contain the fixed prefix followed by the file's path in quotes.
      EXPECT_NE(std::string(e.what()).find("Error while openning language file \"" + name + "\""),
                std::string::npos)
          << what;
    }
    // A failed Open must leave the object closed, not half-loaded.
    EXPECT_FALSE(lng.IsOpen());
  }
  TLanguageFile missing;
  EXPECT_THROW(missing.Open(dir / "none.lng"), ELanguageFile);
}

TEST(LanguageFile, SourceErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"0x1\tENG\n", "line 1"},
      {"# c\n12\tENG\tx\n", "line 2"},
      {"0x1\tEN\tx\n", "line 1"},
      {"0x1\tENG\ta\n0x1\tENG\tb\n", "line 2"},
      {"0x1\tENG\tbad \\q escape\n", "line 1"},
  };
  for (const auto& [src, where] : cases) {
    try {
      ParseLanguageSource(src);
      ADD_FAILURE() << src;
    } catch (const ELanguageFile& e) {
      EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
    }
  }
}

TEST(LanguageFile, ShippedFileHasTheMessageBoxCaptions) {
  TLanguageFile lng;
  // TARVIO_BUILD_DATA_DIR comes from the build, so this reads the real data file rather than a
  // sample built here.
  lng.Open(std::string(TARVIO_BUILD_DATA_DIR) + "/Tarvio.lng");
  ASSERT_TRUE(lng.Select("CZE"));
  EXPECT_EQ(lng.Find(0x1000003), "Upozornění");
  EXPECT_EQ(lng.Find(0x1000004), "Chyba");
  ASSERT_TRUE(lng.Select("ENG"));
  EXPECT_EQ(lng.Find(0x1000004), "Error");
}
