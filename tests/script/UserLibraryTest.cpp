// The user script libraries: the file byte for byte, replacement in place,
// the index growing, and damaged files refused without a write.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "core/Errors.h"
#include "script/UserLibrary.h"

namespace tarvio::script {
namespace {

using test::ReadFile;

// Reads four bytes little-endian from the highest one down, so 00 04 00 00 gives 1024; at() throws
// when the bytes run past the end.
int32_t Le32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(at + i));
  return static_cast<int32_t>(v);
}

// The inverse of Le32At: lowest byte first, so -1 becomes four 0xFF bytes.
std::string Le32(int32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return b;
}

// Members are built in order: the folder, then the path inside it, then the library on that path.
// Image parses the file again on each call, so offsets reflect the latest write.
struct TLib {
  test::TTempDir dir;
  std::string path = dir / "UserChannels.qxslib";
  TUserLibrary lib{path, "user channel library"};
  TLibraryImage Image() const { return TLibraryImage::Parse(ReadFile(path)); }
  // -1 means the name is not in the index.
  int32_t OffsetOf(const std::string& name) const {
    for (const auto& e : Image().entries)
      if (e.name == name) return e.offset;
    return -1;
  }
};

TEST(UserLibrary, FirstItemMakesHeaderIndexAndRecord) {
  TLib t;
  const TLibraryItem item{"QX", "result = QXGETVALUE(QX, \"1X\") * 2"};
  EXPECT_EQ(t.lib.Store("double", item), TStoreWay::Appended);
  const std::string b = ReadFile(t.path);
  const std::string packed = PackItem(item);
  // Layout: a 16-byte header, a 1024-byte index, then each record as a 4-byte length followed by
  // the packed item.
  ASSERT_EQ(b.size(), 16u + 1024 + 4 + packed.size());
  EXPECT_EQ(b.substr(0, 4), "QXSL");
  EXPECT_EQ(Le32At(b, 4), 1);
  EXPECT_EQ(Le32At(b, 8), 1024);
  // The header holds the magic "QXSL", the value 1, the index size and the item count.
  EXPECT_EQ(Le32At(b, 12), 1);
  // An index entry is a length byte, the name and a 4-byte offset into the data area: 1 + 6 + 4 =
  // 11 bytes here, with zeros after it.
  EXPECT_EQ(b.substr(16, 11), std::string("\x06") + "double" + Le32(0));
  EXPECT_EQ(b.substr(27, 1024 - 11), std::string(1024 - 11, '\0'));
  EXPECT_EQ(Le32At(b, 16 + 1024), static_cast<int32_t>(packed.size()));
  // A zlib stream (RFC 1950) at level 9: 0x78 0xDA.
  EXPECT_EQ(static_cast<uint8_t>(b[16 + 1024 + 4]), 0x78);
  EXPECT_EQ(static_cast<uint8_t>(b[16 + 1024 + 5]), 0xDA);
  const auto back = t.lib.Load("double");
  EXPECT_EQ(back.connObjIdent, "QX");
  EXPECT_EQ(back.body, item.body);
  EXPECT_FALSE(std::filesystem::exists(t.lib.BackupPath())) << "nothing to back up before the first item";
}

TEST(UserLibrary, ReplacingKeepsOrMovesTheRecord) {
  TLib t;
  const std::string mid(200, 'm');
  t.lib.Store("a", {"QX", "first " + mid});
  t.lib.Store("b", {"QX", "second " + mid});
  t.lib.Store("c", {"QX", "third"});
  // The 200-character padding keeps the records of a and b large, so a shorter body for a fits
  // where it is.
  const int32_t a = t.OffsetOf("a"), b = t.OffsetOf("b"), c = t.OffsetOf("c");

  EXPECT_EQ(t.lib.Store("a", {"QX", "short"}), TStoreWay::InPlace);
  EXPECT_EQ(t.OffsetOf("a"), a);
  // The last record may grow where it is.
  std::string random;
  for (int i = 0; i < 3000; ++i) random += static_cast<char>('!' + (i * 7919 % 89));
  EXPECT_EQ(t.lib.Store("c", {"QX", random}), TStoreWay::InPlace);
  EXPECT_EQ(t.OffsetOf("c"), c);
  // One in the middle that grows goes to the end of the data area.
  const size_t end = ReadFile(t.path).size() - (16 + 1024);
  EXPECT_EQ(t.lib.Store("b", {"QX", random + "!"}), TStoreWay::Moved);
  EXPECT_EQ(t.OffsetOf("b"), static_cast<int32_t>(end));
  EXPECT_NE(t.OffsetOf("b"), b);

  EXPECT_EQ(t.lib.Load("a").body, "short");
  EXPECT_EQ(t.lib.Load("b").body, random + "!");
  EXPECT_EQ(t.lib.Load("c").body, random);
  EXPECT_EQ(t.lib.List(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.Image().entries.size(), 3u);
}

TEST(UserLibrary, FullIndexGrowsAndPacksTheRecords) {
  TLib t;
  // Entries of 5 + 250 bytes: four fill 1020 of the 1024 index bytes.
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'd'; ++c) names.push_back(std::string(250, c));
  for (const auto& n : names) EXPECT_EQ(t.lib.Store(n, {"QX", "body " + n.substr(0, 1)}), TStoreWay::Appended);
  // A moved record leaves a gap that packing closes.
  EXPECT_EQ(t.lib.Store(names[0], {"QX", std::string(500, 'x') + "long"}), TStoreWay::Moved);
  const size_t before = ReadFile(t.path).size();

  // A fifth entry does not fit, so the index doubles to 2048 and the records are rewritten back to
  // back in index order, as the offset loop checks.
  EXPECT_EQ(t.lib.Store("e", {"QX", "body e"}), TStoreWay::Repacked);
  const auto image = t.Image();
  EXPECT_EQ(image.indexSize, 2048);
  ASSERT_EQ(image.entries.size(), 5u);
  size_t expected = 0;
  for (size_t i = 0; i < image.entries.size(); ++i) {
    EXPECT_EQ(image.entries[i].offset, static_cast<int32_t>(expected)) << image.entries[i].name;
    expected += 4 + image.Record(i).size();
  }
  EXPECT_EQ(image.bytes.size(), 16 + 2048 + expected);
  // Minus the 1024 extra index bytes, the file is less than 20 bytes larger than before, though it
  // gained a record, so the gap left by the move is gone.
  EXPECT_LT(image.bytes.size() - 1024, before + 20) << "the old record's space is gone";
  EXPECT_EQ(t.lib.Load(names[0]).body, std::string(500, 'x') + "long");
  EXPECT_EQ(t.lib.Load("e").body, "body e");
  EXPECT_EQ(t.lib.Load(names[3]).body, "body d");
}

TEST(UserLibrary, BackupHoldsTheStateBeforeEachWrite) {
  TLib t;
  t.lib.Store("one", {"QX", "1"});
  const std::string afterOne = ReadFile(t.path);
  t.lib.Store("two", {"QX", "2"});
  // The backup is the file as it was before the latest write, and it sits beside the library with
  // the extension .bkp.
  EXPECT_EQ(ReadFile(t.lib.BackupPath()), afterOne);
  EXPECT_EQ(t.lib.BackupPath(), t.dir / "UserChannels.bkp");
  const std::string afterTwo = ReadFile(t.path);
  EXPECT_TRUE(t.lib.Remove("one"));
  EXPECT_EQ(ReadFile(t.lib.BackupPath()), afterTwo);
  EXPECT_EQ(t.lib.List(), std::vector<std::string>{"two"});
  EXPECT_EQ(t.lib.Load("two").body, "2");
  // Removing a name that is not there returns false rather than throwing.
  EXPECT_FALSE(t.lib.Remove("one"));
  EXPECT_THROW(t.lib.Load("one"), core::EQXError);
}

TEST(UserLibrary, NamesOutsideTheRulesAreRefused) {
  TLib t;
  EXPECT_THROW(t.lib.Store("", {"QX", "x"}), core::EQXError);
  // Names run from 1 to 255 bytes, matching the entry's one-byte length.
  EXPECT_THROW(t.lib.Store(std::string(256, 'n'), {"QX", "x"}), core::EQXError);
  EXPECT_NO_THROW(t.lib.Store(std::string(255, 'n'), {"QX", "x"}));
  EXPECT_TRUE(t.lib.List().size() == 1);
  // A missing library file lists as empty.
  EXPECT_TRUE(TUserLibrary(t.dir / "none.qxslib", "x").List().empty());
}

// Builds a library of two items and spoils it.
std::string GoodLibrary() {
  // Only the bytes outlive the call; the temporary folder goes with it.
  test::TTempDir dir;
  TUserLibrary lib(dir / "l.qxslib", "l");
  lib.Store("one", {"QX", "result = 1"});
  lib.Store("two", {"QX", "result = 2"});
  return ReadFile(dir / "l.qxslib");
}

TEST(UserLibrary, DamagedFilesAreRefusedAndLeftAlone) {
  const std::string good = GoodLibrary();
  const size_t data = 16 + 1024;
  // The first record sits at data-area offset 0, so the second begins after its 4-byte length and
  // its bytes.
  const size_t secondRecord = data + 4 + static_cast<size_t>(Le32At(good, data));
  struct TCase {
    const char* what;
    std::string bytes;
    const char* reason;    // part of the message
    bool listsFine;        // the index is sound; only loading finds the fault
  };
  // Overwrites bytes at a position without changing the size.
  auto with = [&](size_t at, const std::string& patch) {
    std::string b = good;
    b.replace(at, patch.size(), patch);
    return b;
  };
  // Offsets 8 and 12 are the index size and the count; 16 + 4 is the first entry's offset (length
  // byte, "one", then the offset); 16 + 8 + 1 is the second entry's name; and secondRecord + 6
  // lies inside the compressed bytes, past the length and the two stream-header bytes.
  const std::vector<TCase> cases = {
      {"truncated header", good.substr(0, 10), "less than its 16-byte header", false},
      {"index beyond the file", with(8, Le32(4096)), "goes beyond the end of the file", false},
      {"foreign magic", with(0, "PK\x03\x04"), "not a script library", false},
      {"count beyond the entries", with(12, Le32(90)), "item 3 of its index has no name", false},
      {"negative count", with(12, Le32(-1)), "counts -1 items", false},
      {"offset beyond the file", with(16 + 4, Le32(1 << 20)), "beyond the end of the file", false},
      {"record longer than the file", with(data, Le32(1 << 24)), "beyond the end of the file", false},
      {"cut in the data area", good.substr(0, good.size() - 3), "\"two\" lies beyond", false},
      {"duplicate name", with(16 + 8 + 1, "one"), "twice", false},
      {"bad compressed record", with(secondRecord + 6, std::string(6, '\xA5')), "does not decompress", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TTempDir dir;
    const std::string path = dir.Write("UserActions.qxslib", c.bytes);
    const std::string bkp = dir.Write("UserActions.bkp", "last good state");
    TUserLibrary lib(path, "user action library");
    try {
      // Only the bad record passes List; loading that item is where it fails.
      if (c.listsFine) {
        EXPECT_EQ(lib.List().size(), 2u);
        lib.Load("two");
      } else {
        lib.List();
      }
      ADD_FAILURE() << "accepted";
    } catch (const core::EQXError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // After damage is found, adding, replacing and removing all throw, and neither the library nor
    // its backup is written.
    EXPECT_THROW(lib.Store("three", {"QX", "result = 3"}), core::EQXError);
    EXPECT_THROW(lib.Store("one", {"QX", "r"}), core::EQXError);
    EXPECT_THROW(lib.Remove("one"), core::EQXError);
    EXPECT_EQ(ReadFile(path), c.bytes) << "the library was written";
    EXPECT_EQ(ReadFile(bkp), "last good state") << "the backup was replaced by a damaged file";
  }
}

TEST(UserLibrary, RecordsThatInflateWithoutBoundAreRefused) {
  // Packing refuses a body over kMaxBodyBytes; a body of exactly that size packs and unpacks to
  // full length, and half of the packed bytes does not unpack.
  TLibraryItem huge{"QX", std::string(kMaxBodyBytes + 1, ' ')};
  EXPECT_THROW(PackItem(huge), core::EQXError);
  TLibraryItem fits{"QX", std::string(kMaxBodyBytes, ' ')};
  std::string packed = PackItem(fits);
  EXPECT_EQ(UnpackItem(packed).body.size(), kMaxBodyBytes);
  EXPECT_THROW(UnpackItem(std::string_view(packed).substr(0, packed.size() / 2)), core::EQXError);
}

// A library written elsewhere may give two names one record ("twice" and
// a long name here share offset 0): replacing one of them must not write
// over the other's body. Each item keeps its body through a new item and
// a replacement of the first.
TEST(UserLibrary, ReplacingAnItemLeavesANameSharingItsRecordAlone) {
  TLib t;
  const std::string bytes = ReadFile(std::string(TARVIO_SCRIPT_TEST_DIR) + "/userlib-shared-record.qxslib");
  std::filesystem::copy_file(std::string(TARVIO_SCRIPT_TEST_DIR) + "/userlib-shared-record.qxslib", t.path);
  const auto image = TLibraryImage::Parse(bytes);
  ASSERT_EQ(image.entries.front().name, "twice");
  ASSERT_EQ(image.entries.back().offset, image.entries.front().offset);
  std::vector<std::pair<std::string, std::string>> before;
  for (const auto& e : image.entries) before.emplace_back(e.name, t.lib.Load(e.name).body);

  EXPECT_EQ(t.lib.Store("fuzz new item", {"QX", "result = 1"}), TStoreWay::Appended);
  // Replacing "twice" moves it, so the long name keeps the old record and its body untouched.
  EXPECT_EQ(t.lib.Store("twice", {"QX", std::string(164, 'x')}), TStoreWay::Moved);
  EXPECT_EQ(t.lib.Load("twice").body, std::string(164, 'x'));
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(t.lib.Load(before[i].first).body, before[i].second) << i;
  EXPECT_EQ(t.lib.Load("fuzz new item").body, "result = 1");
  // Alone at the shared place now, the other one is replaced in place.
  EXPECT_EQ(t.lib.Store(before.back().first, {"QX", "r"}), TStoreWay::InPlace);
  EXPECT_EQ(t.lib.Load("twice").body, std::string(164, 'x'));
}

// Storing without replacing: an existing name is refused under the lock,
// with nothing written.
TEST(UserLibrary, StoringANewNameRefusesOneThatIsThere) {
  TLib t;
  t.lib.Store("one", {"QX", "result = 1"});
  const std::string bytes = ReadFile(t.path);
  // Passing false means no replacement: an existing name throws ELibraryItemExists and the file
  // stays byte for byte the same.
  EXPECT_THROW(t.lib.Store("one", {"QX", "result = 2"}, false), ELibraryItemExists);
  EXPECT_EQ(ReadFile(t.path), bytes);
  EXPECT_EQ(t.lib.Store("two", {"QX", "result = 2"}, false), TStoreWay::Appended);
}

}  // namespace
}  // namespace tarvio::script
