/*
 * Unit tests for two readers the updater uses: the parser of the sectioned update description,
 * with the rule that picks an item, and the reader of folder packs, whose members are zlib streams
 * that Inflate unpacks under a size cap. Row turns an item name into an index into a parsed
 * configuration's items. Zlib, Le32 and Pack build packs in the reader's layout: a 4-byte
 * little-endian index length, then index entries of a 2-byte name length, the name and a 4-byte
 * compressed size, then the members' data in index order. A seeded random test feeds damaged bytes
 * to both readers.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "services/FolderPack.h"
#include "services/UpdateConfig.h"

using namespace tarvio::services;

namespace {

// Exact, case-sensitive search of the item table; SIZE_MAX when the name is absent, so only names
// in the table can index cfg.items.
size_t Row(const std::string& name) {
  for (size_t i = 0; i < kUpdateItems.size(); ++i)
    if (name == kUpdateItems[i].name) return i;
  return SIZE_MAX;
}

TEST(UpdateConfig, SectionsKeysAndValues) {
  // Each line checks one rule: text before the first section is dropped, CRLF and LF both end
  // lines, keys match in any letter case, blanks around keys, values and section names are
  // trimmed, and unknown or empty keys are skipped. Lines under a section name missing from the
  // table are skipped too, even one without '=', which would end parsing under a known section.
  const auto cfg = ParseUpdateConfig(
      "ignored=before the sections\r\n"
      "[Tarvio.exe]\r\n"
      "  webname = Tarvio_exe.z \r\n"
      "Version=2.0.4.1\n"
      "FILETIME=2009-03-17 14:05:00\n"
      "FileSize=123456\n"
      "PACKSIZE=5000\n"
      "Unknown=1\n"
      "=no key\n"
      "\n"
      "[ images ]\n"
      "FLAGS=65536\n"
      "SHA256=" + std::string(64, 'A') + "\n"
      "[Tarvio.EXE]\n"          // names are case-sensitive: not in the table
      "WEBNAME=other\n"
      "line without equals in a skipped section\n"
      "[Tarvio.lng]\n"
      "WEBNAME=first\n"
      "[Tarvio.lng]\n"          // a repeated section replaces the earlier
      "FILESIZE=7\n");
  EXPECT_EQ(cfg.stoppedAtLine, 0);
  const auto& exe = cfg.items[Row("Tarvio.exe")];
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->WebName, "Tarvio_exe.z");
  EXPECT_TRUE(exe->HasVersion);
  EXPECT_EQ(exe->Version, (TItemVersion{2, 0, 4, 1}));
  // FileTime is a floating day count, so the expected value comes from DaysSince1899 rather than a
  // written number.
  EXPECT_DOUBLE_EQ(exe->FileTime, DaysSince1899(2009, 3, 17, 14, 5, 0));
  EXPECT_EQ(exe->FileSize, 123456);
  EXPECT_EQ(exe->PackSize, 5000);
  const auto& images = cfg.items[Row("images")];
  ASSERT_TRUE(images);
  EXPECT_EQ(images->Flags, kFolderFlag);
  // The 64 uppercase hex digits come back lowercase.
  EXPECT_EQ(images->Sha256, std::string(64, 'a'));
  const auto& lng = cfg.items[Row("Tarvio.lng")];
  ASSERT_TRUE(lng);
  // The second section of the same name starts from an empty record: the first one's WEBNAME is
  // gone, and only its own FILESIZE is set.
  EXPECT_EQ(lng->WebName, "");
  EXPECT_EQ(lng->FileSize, 7);
  EXPECT_FALSE(cfg.items[Row("QXDB.xml")]);
}

TEST(UpdateConfig, ParsingEnds) {
  struct Case {
    const char* what;
    std::string text;
    int stoppedAt;
  } cases[] = {
      {"a line without '=' in a section", "[QXDB.xml]\nFILESIZE 1234\n[images]\nFLAGS=65536\n", 2},
      {"a '[' line without ']'", "[QXDB.xml]\nFILESIZE=1\n[images\nFLAGS=65536\n", 3},
  };
  for (const auto& c : cases) {
    const auto cfg = ParseUpdateConfig(c.text);
    EXPECT_EQ(cfg.stoppedAtLine, c.stoppedAt) << c.what;
    ASSERT_TRUE(cfg.items[Row("QXDB.xml")]) << c.what;  // what was read stays
    EXPECT_FALSE(cfg.items[Row("images")]) << c.what;   // the rest is ignored
  }
}

TEST(UpdateConfig, UnreadableValuesLeaveTheFieldUnchanged) {
  // Among the cases: 2009 has no February 29, month 13 and hour 24 are out of range, a time
  // without seconds, hex flags, a negative or eleven-digit size, a version with a letter, five
  // parts, a part of 70000 or an empty part, and a digest that is not 64 digits.
  struct Case {
    const char* line;
  } cases[] = {
      {"FILETIME=2009-02-29 10:00:00"},  // not a leap year
      {"FILETIME=2009-13-01 10:00:00"}, {"FILETIME=2009-03-17 24:00:00"}, {"FILETIME=2009-03-17 14:05"},
      {"FILETIME=20x9-03-17 14:05:00"}, {"FILESIZE=-5"},   {"FILESIZE=12abc"},
      {"FILESIZE=99999999999"},         {"PACKSIZE="},     {"FLAGS=0x10"},
      {"VERSION=2.0.x.1"},              {"VERSION=1.2.3.4.5"}, {"VERSION=70000"},
      {"VERSION=2..1"},                 {"VERSION="},      {"SHA256=abc"},
  };
  // Every field is first set to a readable value, then one bad line follows; the field it names
  // must keep the earlier value.
  for (const auto& c : cases) {
    const auto cfg = ParseUpdateConfig(std::string("[QXDB.xml]\nFILETIME=2008-01-02 03:04:05\nFILESIZE=10\n"
                                                   "PACKSIZE=20\nFLAGS=1\nVERSION=1.2\nSHA256=") +
                                       std::string(64, '0') + "\n" + c.line + "\n");
    const auto& r = cfg.items[Row("QXDB.xml")];
    ASSERT_TRUE(r) << c.line;
    EXPECT_DOUBLE_EQ(r->FileTime, DaysSince1899(2008, 1, 2, 3, 4, 5)) << c.line;
    EXPECT_EQ(r->FileSize, 10) << c.line;
    EXPECT_EQ(r->PackSize, 20) << c.line;
    EXPECT_EQ(r->Flags, 1) << c.line;
    // VERSION=1.2 gives {1, 2, 0, 0}: parts not written count as 0.
    EXPECT_EQ(r->Version, (TItemVersion{1, 2, 0, 0})) << c.line;
    EXPECT_EQ(r->Sha256, std::string(64, '0')) << c.line;
  }
  // A missing FILESIZE is told apart from a size of 0.
  EXPECT_FALSE(ParseUpdateConfig("[QXDB.xml]\nFILESIZE=x\n").items[Row("QXDB.xml")]->HasFileSize);
  EXPECT_TRUE(ParseUpdateConfig("[QXDB.xml]\nFILESIZE=0\n").items[Row("QXDB.xml")]->HasFileSize);
  // An unreadable VERSION leaves the record without a version.
  EXPECT_FALSE(ParseUpdateConfig("[QXDB.xml]\nVERSION=1.x\n").items[Row("QXDB.xml")]->HasVersion);
}

TEST(UpdateConfig, VersionsCompareByParts) {
  // Packed into one number with 8-bit shifts, 1.0.256.0 would equal 1.1.0.0
  // and 1.0.0.300 would be above 1.0.1.0.
  EXPECT_LT(CompareVersions({1, 0, 256, 0}, {1, 1, 0, 0}), 0);
  EXPECT_LT(CompareVersions({1, 0, 0, 300}, {1, 0, 1, 0}), 0);
  EXPECT_EQ(CompareVersions({2, 0, 3, 0}, {2, 0, 3, 0}), 0);
  EXPECT_LT(CompareVersions({2, 0, 3, 0}, {2, 0, 4, 0}), 0);
}

TEST(UpdateConfig, Selection) {
  // Noon on 2020-05-01 as a day count; the cases move it by whole days or, once, by 1.0 / 86400,
  // one second.
  const double t = DaysSince1899(2020, 5, 1, 12, 0, 0);
  // Builds a record with only the fields the selection rule reads; the rest keep their defaults.
  auto rec = [](bool hasVersion, TItemVersion v, double time, int32_t size, int32_t flags = 0) {
    TUpdCfgRec r;
    r.HasVersion = hasVersion;
    r.Version = v;
    r.FileTime = time;
    r.FileSize = size;
    r.Flags = flags;
    return r;
  };
  // The rules the cases show: with no server section nothing is selected; when both sides have a
  // version, only versions decide, so a newer version wins over an older time and an equal version
  // loses despite a newer time; otherwise a newer server time selects, an equal time selects only
  // for another size, and an older time selects only a folder whose size changed.
  struct Case {
    const char* what;
    std::optional<TUpdCfgRec> server;
    TUpdCfgRec local;
    bool selected;
  } cases[] = {
      {"no section", std::nullopt, rec(false, {}, t, 1), false},
      {"newer version, older time", rec(true, {2, 0, 4, 0}, t - 10, 1), rec(true, {2, 0, 3, 0}, t, 1), true},
      {"same version, newer time", rec(true, {2, 0, 3, 0}, t + 10, 2), rec(true, {2, 0, 3, 0}, t, 1), false},
      {"release above 255", rec(true, {1, 1, 0, 0}, t, 1), rec(true, {1, 0, 256, 0}, t, 1), true},
      {"no local version: newer time", rec(true, {9, 0, 0, 0}, t + 1.0 / 86400, 1), rec(false, {}, t, 1), true},
      {"equal times, equal sizes", rec(false, {}, t, 5), rec(false, {}, t, 5), false},
      {"equal times, another size", rec(false, {}, t, 6), rec(false, {}, t, 5), true},
      {"older time, another size", rec(false, {}, t - 1, 6), rec(false, {}, t, 5), false},
      {"folder, older time, another size", rec(false, {}, t - 1, 6, kFolderFlag), rec(false, {}, t, 5), true},
      {"folder, older time, same size", rec(false, {}, t - 1, 5, kFolderFlag), rec(false, {}, t, 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsItemSelected(c.server, c.local), c.selected) << c.what;
}

// compress() writes at most compressBound bytes and sets len to the real length, so the string is
// cut down to the stream.
std::string Zlib(const std::string& data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(len);
  return out;
}

// Low byte first: 0x0102 gives the bytes 02 01 00 00.
std::string Le32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// A pack of members (name, compressed data as stored).
std::string Pack(const std::vector<std::pair<std::string, std::string>>& members) {
  // Example: one member "a.png" with a 12-byte stream gives an index of 2 + 5 + 4 = 11 bytes and a
  // pack of 4 + 11 + 12 = 27 bytes.
  std::string index, data;
  for (const auto& [name, z] : members) {
    index += char(name.size()) + std::string(1, char(name.size() >> 8)) + name + Le32(uint32_t(z.size()));
    data += z;
  }
  return Le32(uint32_t(index.size())) + index + data;
}

TEST(FolderPack, ReadsMembersInIndexOrder) {
  const std::string pack = Pack({{"qx301.png", Zlib("picture one")}, {"qx302.png", Zlib(std::string(5000, 'x'))}});
  std::string error;
  // Members come back in index order, each name with its still-compressed bytes; Inflate unpacks
  // one with a cap of 1 << 20, 1 MiB.
  auto members = ReadFolderPack(pack, &error);
  ASSERT_TRUE(members) << error;
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].name, "qx301.png");
  EXPECT_EQ(Inflate((*members)[0].compressed, 1 << 20, &error), "picture one");
  EXPECT_EQ(Inflate((*members)[1].compressed, 1 << 20, &error), std::string(5000, 'x'));
  // L = 0: an empty folder.
  auto empty = ReadFolderPack(Le32(0), &error);
  ASSERT_TRUE(empty) << error;
  EXPECT_TRUE(empty->empty());
}

TEST(FolderPack, DamagedPacksAreRefused) {
  // A real stream, so each case fails only for its layout.
  const std::string z = Zlib("data");
  const std::string good = Pack({{"a.png", z}});
  // "truncated entry name" announces a 9-byte name in a 4-byte index holding 2 name bytes; in
  // "truncated entry size" the last literal ends at its first zero byte, so one size byte follows
  // the name while the index claims 7. The pack cases refuse names with "..", a slash, a
  // backslash, a colon, an empty name, a control character, or one name twice.
  struct Case {
    const char* what;
    std::string pack;
  } cases[] = {
      {"no length", "ab"},
      {"index longer than the pack", Le32(100) + "xx"},
      {"truncated entry name", Le32(4) + std::string("\x09\x00", 2) + "ab"},
      {"truncated entry size", Le32(7) + std::string("\x01\x00", 2) + "a" + "\x05\x00\x00\x00"},
      {"size beyond the end", good.substr(0, good.size() - 1)},
      {"bytes after the last member", good + "!"},
      {"parent folder", Pack({{"..", z}})},
      {"path", Pack({{"../evil", z}})},
      {"sub-folder", Pack({{"sub/a.png", z}})},
      {"absolute path", Pack({{"/etc/passwd", z}})},
      {"backslash", Pack({{"..\\evil", z}})},
      {"drive", Pack({{"C:evil", z}})},
      {"empty name", Pack({{"", z}})},
      {"control character", Pack({{"a\nb", z}})},
      {"twice", Pack({{"a.png", z}, {"a.png", z}})},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ReadFolderPack(c.pack, &error)) << c.what;
    EXPECT_NE(error.find("Damaged folder pack"), std::string::npos) << c.what;
  }
}

TEST(FolderPack, StreamsThatDoNotInflate) {
  // 1000 equal letters; the cases cut the stream, add a byte after it, replace it, leave it empty,
  // or cap the output one byte short.
  const std::string z = Zlib(std::string(1000, 'q'));
  struct Case {
    const char* what;
    std::string stream;
    size_t max;
  } cases[] = {
      {"truncated", z.substr(0, z.size() / 2), 1 << 20},
      {"garbage", "not zlib at all", 1 << 20},
      {"bytes after the end", z + "x", 1 << 20},
      {"empty", "", 1 << 20},
      {"larger than allowed", z, 999},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Inflate(c.stream, c.max, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // With a cap of exactly 1000 the same stream inflates, so output equal to the cap is allowed;
  // the error pointer may be null.
  EXPECT_TRUE(Inflate(z, 1000, nullptr));
}

// Garbage never crashes the readers, and what a pack reader accepts holds
// only safe names whose data lie inside the pack.
TEST(FolderPack, GarbageIsReadSafely) {
  // The fixed seed gives every run the same 3000 inputs.
  std::mt19937 random(16);
  const std::string good = Pack({{"a.png", Zlib("data")}, {"b.png", Zlib("more data")}});
  for (int i = 0; i < 3000; ++i) {
    // Odd rounds change bytes of the valid pack with a chance of 1 in 16 each; even rounds use 0
    // to 63 wholly random bytes.
    std::string bytes = i % 2 ? good : std::string(random() % 64, '\0');
    for (auto& c : bytes)
      if (i % 2 == 0 || random() % 16 == 0) c = static_cast<char>(random());
    std::string error;
    if (auto members = ReadFolderPack(bytes, &error)) {
      for (const auto& m : *members) {
        EXPECT_TRUE(IsSafeMemberName(m.name));
        // The compressed bytes of each member point into the input buffer, so they must lie within
        // it.
        EXPECT_GE(m.compressed.data(), bytes.data());
        EXPECT_LE(m.compressed.data() + m.compressed.size(), bytes.data() + bytes.size());
        // The result is ignored; the call only has to return.
        Inflate(m.compressed, 1 << 20, &error);
      }
    }
    const auto cfg = ParseUpdateConfig(bytes);
    (void)cfg;
  }
}

TEST(UpdateConfig, Sha256OfTheDownload) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
