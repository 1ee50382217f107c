#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "platform/Files.h"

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
