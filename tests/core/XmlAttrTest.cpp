/*
 * Tests the attribute reader on one-element XML documents, whose fixture passes a context prefix
 * and a list that collects problems. Int and Read keep the default or the field's earlier value
 * when an attribute cannot be read or lies outside the allowed range, and record one problem line
 * for each such attribute. A missing attribute is silent. TryInt returns nullopt for an unusable
 * value and records nothing.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "core/XmlAttr.h"

using tarvio::core::TAttrReader;

namespace {

struct TFixture {
  explicit TFixture(const char* xml) { EXPECT_TRUE(doc.load_string(xml)); }
  TAttrReader Reader() { return TAttrReader(doc.first_child(), "w.cfg: Graph 2", problems); }
  pugi::xml_document doc;
  std::vector<std::string> problems;
};

}  // namespace

TEST(AttrReader, NumbersAreReadOrNamedAndTheDefaultKept) {
  struct {
    const char* value;
    std::int64_t want;  // 7 = the default
    bool named;
  } cases[] = {
      {"12", 12, false},     {" -3 ", -3, false},  {"0x1F", 31, false}, {"0Xa", 10, false}, {"0XaF", 7, true} /* 175: outside the range */,
      {"", 7, true},         {"12a", 7, true},     {"1.5", 7, true},    {"0x", 7, true},
      {"101", 7, true},  // outside the range
      {"-11", 7, true},      {"99999999999999999999", 7, true},
  };
  // Hex is accepted with either case of the prefix, and spaces around the value are trimmed. An
  // empty value, trailing letters, a fraction, a bare 0x, a value outside -10 to 100 and one
  // beyond the int64 range each give the default and one problem.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TFixture f((std::string("<e N=\"") + c.value + "\"/>").c_str());
    EXPECT_EQ(f.Reader().Int("N", 7, -10, 100), c.want);
    ASSERT_EQ(f.problems.size(), c.named ? 1u : 0u);
    if (c.named) {
      EXPECT_EQ(f.problems[0],
                std::string("w.cfg: Graph 2: attribute N=\"") + c.value + "\" cannot be read; the default is used");
    }
  }
  TFixture missing("<e/>");
  // With no range given, a missing attribute gives the default without a problem.
  EXPECT_EQ(missing.Reader().Int("N", 7), 7);
  EXPECT_TRUE(missing.problems.empty());
}

TEST(AttrReader, FieldsOfEachTypeKeepTheirValueUnlessReadable) {
  TFixture f(R"(<e F="2,5" D="1e300" Big="1e39" B1="true" B0="0" Bx="yes" U8="256" I32="-2147483648" U32="4294967295" Inf="inf"/>)");
  const TAttrReader r = f.Reader();
  float fl = 1, big = 1, inf = 1;
  double d = 0;
  bool b1 = false, b0 = true, bx = true;
  std::uint8_t u8 = 4;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  r.Read("F", fl);
  r.Read("D", d);
  r.Read("Big", big);
  r.Read("Inf", inf);
  r.Read("B1", b1);
  r.Read("B0", b0);
  r.Read("Bx", bx);
  r.Read("U8", u8);
  r.Read("I32", i32);
  r.Read("U32", u32);
  r.Read("Missing", i32);
  EXPECT_FLOAT_EQ(fl, 2.5f);  // the user's locale wrote a comma
  EXPECT_DOUBLE_EQ(d, 1e300);
  EXPECT_EQ(big, 1);  // too large for a float
  EXPECT_EQ(inf, 1);
  EXPECT_TRUE(b1);
  EXPECT_FALSE(b0);
  EXPECT_TRUE(bx);
  EXPECT_EQ(u8, 4);  // outside the field's type
  // The most negative int32 fits exactly and is taken.
  EXPECT_EQ(i32, -2147483647 - 1);
  // The largest uint32 is taken as well.
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(f.problems.size(), 4u);  // Big, Inf, Bx, U8
}

TEST(AttrReader, TryIntLetsTheCallerRefuseTheElement) {
  TFixture f(R"(<e Mode="5" Rate="x"/>)");
  const TAttrReader r = f.Reader();
  // A value above the maximum and an unreadable one both give nullopt but add no problem, which
  // leaves the caller free to refuse the whole element; a missing attribute gives its default.
  EXPECT_EQ(r.TryInt("Mode", 0, 0, 4), std::nullopt);
  EXPECT_EQ(r.TryInt("Rate", 9600, 1, 1000000), std::nullopt);
  EXPECT_EQ(r.TryInt("Parity", 0, 0, 4), 0);
  EXPECT_EQ(r.TryInt("Mode", 0, 0, 9), 5);
  EXPECT_TRUE(f.problems.empty());
}
