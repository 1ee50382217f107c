#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "TempDir.h"
#include "platform/Files.h"
#include "platform/PseudoTerminal.h"

using namespace tarvio::platform;
using tarvio::test::TTempDir;

TEST(Files, AtomicWriteReplacesOrLeavesTheOldFile) {
  TTempDir dir;
  const std::string path = dir.Write("f.txt", "old");
  std::string error;
  ASSERT_TRUE(WriteFileAtomic(path, "new contents", &error)) << error;
  EXPECT_EQ(ReadWholeFile(path), "new contents");
  // A target that cannot be replaced (a folder) fails and leaves no temporary file.
  std::filesystem::create_directories(dir / "folder/sub");
  EXPECT_FALSE(WriteFileAtomic(dir / "folder", "x", &error));
  EXPECT_FALSE(error.empty());
  // A missing parent folder fails before touching anything.
  EXPECT_FALSE(WriteFileAtomic(dir / "no/such/f.txt", "x", &error));
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(ReadWholeFile(dir / "none", &error));
  EXPECT_NE(error.find("none"), std::string::npos);
}

TEST(Files, EndlessDeviceIsRefusedNotReadIntoMemory) {
  std::string error;
  EXPECT_FALSE(ReadWholeFile("/dev/zero", &error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

TEST(PseudoTerminal, LinkReplacesOnlyAnOldLinkAndRemovesOnlyItsOwn) {
  TTempDir dir;
  // A file of the link's name is the user's: refused, kept.
  const std::string file = dir.Write("notes.txt", "keep me");
  {
    TPseudoTerminal pty;
    EXPECT_EQ(pty.Open(file), EEXIST);
  }
  EXPECT_EQ(ReadWholeFile(file), "keep me");
  // A link left by an earlier run is replaced, and removed on close.
  const std::string link = dir / "line";
  std::filesystem::create_symlink("/dev/null", link);
  {
    TPseudoTerminal pty;
    ASSERT_EQ(pty.Open(link), 0);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), pty.SlavePath());
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  // A link another program made over it meanwhile stays.
  {
    TPseudoTerminal pty;
    ASSERT_EQ(pty.Open(link), 0);
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/dev/null", link);
  }
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "/dev/null");
}
