#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "TempDir.h"
#include "platform/Files.h"
#include "platform/PseudoTerminal.h"

using namespace tarvio::platform;
using tarvio::test::ReadFile;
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

TEST(PseudoTerminal, TheSimulatedLineMarkIsSeenFromTheSlaveSideOnly) {
  TPseudoTerminal pty;
  ASSERT_EQ(pty.Open(), 0);
  const int plain = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  EXPECT_FALSE(IsMarkedSimulatedLine(plain));
  ASSERT_EQ(pty.MarkSimulatedLine(), 0);
  EXPECT_TRUE(IsMarkedSimulatedLine(plain));
  // A terminal someone sized for a shell, and a file that is no terminal,
  // carry no mark.
  struct winsize shell {};
  shell.ws_row = 24;
  shell.ws_col = 80;
  ASSERT_EQ(::ioctl(pty.MasterFd(), TIOCSWINSZ, &shell), 0);
  EXPECT_FALSE(IsMarkedSimulatedLine(plain));
  ::close(plain);
  TTempDir dir;
  const int file = ::open(dir.Write("f", "x").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(IsMarkedSimulatedLine(file));
  ::close(file);
}

TEST(Files, DamagedFilesKeptAsideInTheSameMillisecondAllStay) {
  TTempDir dir;
  const std::string path = dir / "tarvio.settings";
  constexpr int kRounds = 20;  // far quicker than a millisecond each
  std::set<std::string> names;
  for (int i = 0; i < kRounds; ++i) {
    dir.Write("tarvio.settings", "damaged " + std::to_string(i));
    std::string error;
    const auto aside = tarvio::platform::KeepDamagedAside(path, &error);
    ASSERT_TRUE(aside) << error;
    names.insert(*aside);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kRounds));
  std::set<std::string> contents;
  for (const auto& name : names) contents.insert(ReadFile(name));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kRounds));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Files, AFileLockWaitsForItsHolder) {
  TTempDir dir;
  const std::string lockPath = dir / "x.lock";
  std::atomic<bool> held = false, secondHas = false;
  std::thread second;
  {
    tarvio::platform::TFileLock first(lockPath);
    ASSERT_TRUE(first.Locked());
    second = std::thread([&] {
      tarvio::platform::TFileLock lock(lockPath);  // a second open: flock conflicts within a process too
      secondHas = lock.Locked() && !held;
    });
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held = false;
  }
  second.join();
  EXPECT_TRUE(secondHas);
  std::string error;
  tarvio::platform::TFileLock bad(dir / "missing/x.lock", &error);
  EXPECT_FALSE(bad.Locked());
  EXPECT_NE(error.find("missing/x.lock"), std::string::npos);
}
