/*
 * Exercises TSettingsFile, which keeps typed int, string and binary values by name under keys,
 * where "" is the top-level key. Values are written, turned into text with Format, and read back
 * with Parse or through Load and Save on disk. Other checks cover names that could break the line
 * syntax, and damaged lines that Parse reports by line number while still reading every other
 * line.
 */
#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/SettingsFile.h"

using tarvio::platform::TSettingsFile;
using tarvio::test::TTempDir;

TEST(SettingsFile, RoundTripsEveryType) {
  TSettingsFile s;
  ASSERT_TRUE(s.WriteInt("", "Flags", -5));
  // 0xFFFFFFFF cast to int32_t is -1, which is what comes back below.
  ASSERT_TRUE(s.WriteInt("", "Max", static_cast<int32_t>(0xFFFFFFFF)));
  ASSERT_TRUE(s.WriteString("", "Port", "/dev/ttyUSB0"));
  // A quote, a backslash, a tab, a newline and a non-ASCII letter all have to survive being turned
  // into text and parsed back.
  ASSERT_TRUE(s.WriteString("Internet", "Odd", "quote \" back \\ tab\t nl\n ž"));
  ASSERT_TRUE(s.WriteBinary("", "MsrColors", {0x80, 0x80, 0x80, 0x00, 0xFF}));
  ASSERT_TRUE(s.WriteString("Internet", "Empty", ""));
  TSettingsFile back;
  std::string error;
  ASSERT_TRUE(back.Parse(s.Format(), &error)) << error;
  EXPECT_EQ(back.ReadInt("", "Flags"), -5);
  EXPECT_EQ(back.ReadInt("", "Max"), -1);
  EXPECT_EQ(back.ReadString("", "Port"), "/dev/ttyUSB0");
  EXPECT_EQ(back.ReadString("Internet", "Odd"), "quote \" back \\ tab\t nl\n ž");
  EXPECT_EQ(back.ReadString("Internet", "Empty"), "");
  EXPECT_EQ(back.ReadBinary("", "MsrColors"), (TSettingsFile::Binary{0x80, 0x80, 0x80, 0x00, 0xFF}));
  // Another type reads as missing, as a typed registry read fails.
  EXPECT_FALSE(back.ReadString("", "Flags"));
  // A value stored as a string does not read as an int.
  EXPECT_FALSE(back.ReadInt("", "Port"));
  EXPECT_FALSE(back.ReadInt("Other", "Flags"));
  // Names come back sorted: Empty before Odd, even though Odd was written first.
  EXPECT_EQ(back.Names("Internet"), (std::vector<std::string>{"Empty", "Odd"}));
}

TEST(SettingsFile, RefusesNamesThatWouldBreakTheFile) {
  TSettingsFile s;
  // The bad names are empty, contain "=" or a newline, start with "[", "#" or ";", or have leading
  // space.
  for (const char* bad : {"", "a=b", "[x", "#c", ";c", "line\nbreak", " padded"})
    EXPECT_FALSE(s.WriteInt("", bad, 1)) << bad;
  // A key containing "]" would end the key line early.
  EXPECT_FALSE(s.WriteInt("bad]key", "x", 1));
  EXPECT_TRUE(s.WriteInt("", "Tap_Port", 1));
}

TEST(SettingsFile, DamagedLinesAreNamedAndTheRestIsRead) {
  // Each case is the damaged text and the line within it where Parse must report the damage.
  const std::pair<const char*, const char*> cases[] = {
      {"Flags = int:1\nFlags\n", "line 2"},
      {"Flags = 1\n", "line 1"},
      {"Flags = int:12x\n", "line 1"},
      {"Flags = int:99999999999\n", "line 1"},
      {"# ok\n\nName = str:\"unterminated\n", "line 3"},
      {"Name = str:\"bad \\q escape\"\n", "line 1"},
      {"Name = str:\"trailing backslash\\\"\n", "line 1"},
      {"Bin = bin:ABC\n", "line 1"},
      {"Bin = bin:zz\n", "line 1"},
      {"[Internet\n", "line 1"},
      {"X = float:1\n", "line 1"},
  };
  for (const auto& [text, where] : cases) {
    TSettingsFile s;
    s.WriteInt("", "Kept", 1);
    std::string error;
    // A good value before and after the damaged text is read all the same.
    const std::string whole = std::string("Before = int:1\n") + text + "\n[After]\nValue = int:2\n";
    EXPECT_FALSE(s.Parse(whole, &error)) << text;
    const std::string line = "line " + std::to_string(std::stoi(std::string(where).substr(5)) + 1);
    EXPECT_NE(error.find(line), std::string::npos) << text << " -> " << error;
    // Kept, written before Parse, is gone, so Parse replaces the earlier contents even when it
    // fails.
    EXPECT_FALSE(s.Exists("", "Kept"));
    EXPECT_EQ(s.ReadInt("", "Before"), 1) << text;
    EXPECT_EQ(s.ReadInt("After", "Value"), 2) << text;
  }
  // Values under a damaged key line belong to no key and are dropped.
  TSettingsFile s;
  std::string error;
  EXPECT_FALSE(s.Parse("[Internet\nSmtpPort = int:25\n", &error));
  EXPECT_NE(error.find("line 2: a value under a damaged key line"), std::string::npos) << error;
  // SmtpPort is not filed under the top-level key either.
  EXPECT_TRUE(s.Names("").empty());
}

TEST(SettingsFile, LoadAndSaveThroughTheDisk) {
  TTempDir dir;
  TSettingsFile s;
  std::string error;
  // Loading a missing file succeeds and leaves the settings empty.
  EXPECT_TRUE(s.Load(dir / "missing.settings", &error));  // a first run has none
  s.WriteInt("", "Flags", 3);
  ASSERT_TRUE(s.Save(dir / "a.settings", &error)) << error;
  TSettingsFile back;
  ASSERT_TRUE(back.Load(dir / "a.settings", &error)) << error;
  EXPECT_EQ(back.ReadInt("", "Flags"), 3);
  dir.Write("bad.settings", "garbage\n");
  // The error names the file it failed on.
  EXPECT_FALSE(back.Load(dir / "bad.settings", &error));
  EXPECT_NE(error.find("bad.settings"), std::string::npos);
}
