// One program per serial port: a second process on a held pseudo-terminal
// is refused with the holder's PID, the lock ends with the holder however it
// ends, a stale lock file is taken over, a shared tap listens without taking
// the line, and a USB adapter's latency timer is lowered on open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>

#include "SecondUser.h"
#include "TempDir.h"
#include "platform/PortLock.h"
#include "platform/PseudoTerminal.h"
#include "platform/SerialPort.h"

namespace tarvio::platform {
namespace {

using test::ReadFile;

class PortLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pty_.Open(), 0);
    places_ = {dir_ / "lock", dir_ / "sys"};
    std::filesystem::create_directories(places_.lockFolder);
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  std::string LockFile() const { return places_.lockFolder + "/" + PortLockFileName(pty_.SlavePath()); }

  // Another program that opens the port and holds it until told to close it
  // (a byte on its pipe) and end.
  void StartHolder() {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      auto port = MakeTermiosPort(TPortAccess::ReadWrite, places_);
      const char ok = port->Open(pty_.SlavePath()) == 0 ? 'y' : 'n';
      bool parity = false;
      port->SetLine({9600, 0, TParity::None}, parity);
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(go[0], &c, 1);
      port->Close();
      ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    go_ = go[1];
  }
  void EndHolder() {
    (void)!::write(go_, "x", 1);
    ASSERT_EQ(::waitpid(child_, nullptr, 0), child_);
    child_ = -1;
  }

  test::TTempDir dir_;
  TPseudoTerminal pty_;
  TPortPlaces places_;
  pid_t child_ = -1;
  int go_ = -1;
};

TEST_F(PortLockTest, SecondProgramIsRefusedWithTheHoldersPidUntilTheHolderCloses) {
  StartHolder();
  EXPECT_EQ(std::stoi(ReadFile(LockFile())), child_);
  EXPECT_EQ(ReadFile(LockFile()).size(), 11u) << "ten digits and a newline";

  auto port = MakeTermiosPort(TPortAccess::ReadWrite, places_);
  EXPECT_EQ(port->Open(pty_.SlavePath()), EBUSY);
  ASSERT_TRUE(port->Holder());
  EXPECT_EQ(port->Holder()->pid, child_);
  EXPECT_FALSE(port->Holder()->program.empty());
  EXPECT_EQ(InUseText("/dev/ttyUSB0", *port->Holder()),
            "/dev/ttyUSB0 is in use by " + port->Holder()->program + " (PID " + std::to_string(child_) + ")");
  auto holder = FindPortHolder(pty_.SlavePath(), places_.lockFolder);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, child_);

  EndHolder();
  EXPECT_FALSE(std::filesystem::exists(LockFile())) << "closing removes the lock file";
  EXPECT_FALSE(FindPortHolder(pty_.SlavePath(), places_.lockFolder));
  EXPECT_EQ(port->Open(pty_.SlavePath()), 0);
  EXPECT_EQ(std::stoi(ReadFile(LockFile())), ::getpid());
}

TEST_F(PortLockTest, AKilledHoldersLockIsTakenOver) {
  StartHolder();
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
  child_ = -1;
  ASSERT_TRUE(std::filesystem::exists(LockFile())) << "a killed program leaves its lock file";
  auto port = MakeTermiosPort(TPortAccess::ReadWrite, places_);
  EXPECT_EQ(port->Open(pty_.SlavePath()), 0);
  EXPECT_EQ(std::stoi(ReadFile(LockFile())), ::getpid());
}

TEST_F(PortLockTest, StaleLockFilesAreTakenOver) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // A dead process, a live one that does not have the device open, and a
  // file that names no process.
  for (const std::string& text : {std::to_string(gone), std::to_string(::getppid()), std::string("garbage")}) {
    std::ofstream(LockFile()) << "      " << text << "\n";
    auto port = MakeTermiosPort(TPortAccess::ReadWrite, places_);
    EXPECT_EQ(port->Open(pty_.SlavePath()), 0) << text;
    EXPECT_EQ(std::stoi(ReadFile(LockFile())), ::getpid()) << text;
    port->Close();
  }
}

// Anyone may write a lock file naming any process: another user's file is
// believed only for a process of that user, and is left where it is.
TEST_F(PortLockTest, AnotherUsersLockFileForAProcessNotTheirsDoesNotLockThePort) {
  if (!test::CanBecomeNobody()) GTEST_SKIP() << "needs root to write a lock file as another user";
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct TCase {
    int pid;
    const char* said;
  };
  for (const TCase& c : {TCase{1, "names PID 1, which does not hold the port: ignored"},
                         TCase{gone, "which does not exist: ignored"}}) {
    SCOPED_TRACE(c.pid);
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", c.pid);
    std::ofstream(LockFile()) << text;
    ASSERT_EQ(::chown(LockFile().c_str(), test::NobodyUid(), 0), 0);
    EXPECT_FALSE(FindPortHolder(pty_.SlavePath(), places_.lockFolder));
    auto port = MakeTermiosPort(TPortAccess::ReadWrite, places_);
    ASSERT_EQ(port->Open(pty_.SlavePath()), 0);
    EXPECT_NE(port->OpenNotes().find(std::string("a lock file by user nobody ") + (c.pid == 1 ? "" : "names PID ")),
              std::string::npos)
        << port->OpenNotes();
    EXPECT_NE(port->OpenNotes().find(c.said), std::string::npos) << port->OpenNotes();
    EXPECT_EQ(ReadFile(LockFile()), text) << "not ours to remove";
    // The flock still keeps the port.
    auto second = MakeTermiosPort(TPortAccess::ReadWrite, places_);
    EXPECT_EQ(second->Open(pty_.SlavePath()), EBUSY);
    port->Close();
    ::unlink(LockFile().c_str());
  }
}

// A holder killed while the device was exclusive leaves the flag on a
// pseudo-terminal: an ordinary user is told why, not just "busy".
TEST_F(PortLockTest, APortLeftExclusiveByAKilledHolderIsExplained) {
  if (!test::CanBecomeNobody()) GTEST_SKIP() << "needs root to open the port as an ordinary user";
  ASSERT_EQ(::chown(pty_.SlavePath().c_str(), test::NobodyUid(), 0), 0);
  ::chmod(places_.lockFolder.c_str(), 01777);
  ::chmod(dir_.Path().c_str(), 0755);
  const std::string path = pty_.SlavePath();
  const auto places = places_;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  child_ = ::fork();
  ASSERT_GE(child_, 0);
  if (child_ == 0) {
    if (!test::BecomeNobody()) ::_exit(1);
    auto port = MakeTermiosPort(TPortAccess::ReadWrite, places);
    const char ok = port->Open(path) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
  child_ = -1;
  const int result = test::AsNobody([&] {
    auto port = MakeTermiosPort(TPortAccess::ReadWrite, places);
    if (port->Open(path) != EBUSY || port->Holder()) return 1;
    return port->OpenNotes().find("left exclusive by a program that ended without releasing it") != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(PortLockTest, ExclusiveWhileOpenForPrivilegedOpenersToo) {
  auto port = MakeTermiosPort(TPortAccess::ReadWrite, places_);
  ASSERT_EQ(port->Open(pty_.SlavePath()), 0);
  const int other = ::open(pty_.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  int exclusive = 0;
  if (other >= 0) {  // only a privileged process gets here at all
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }
  port->Close();
  if (other >= 0) {
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(other);
  }
}

TEST_F(PortLockTest, TappingOpensReadOnlyAndListensBesideTheHolderOnlyWhenShared) {
  StartHolder();
  auto tap = MakeTermiosPort(TPortAccess::ReadOnly, places_);
  EXPECT_EQ(tap->Open(pty_.SlavePath()), EBUSY);

  auto shared = MakeTermiosPort(TPortAccess::ReadOnlyShared, places_);
  ASSERT_EQ(shared->Open(pty_.SlavePath()), 0);
  ASSERT_TRUE(shared->Holder());
  EXPECT_EQ(shared->Holder()->pid, child_);
  // The holder's line settings stay.
  bool parity = false;
  EXPECT_EQ(shared->SetLine({19200, 2, TParity::None}, parity), 0);
  TLineSettings line;
  ASSERT_EQ(ReadTerminalLine(pty_.MasterFd(), line), 0);
  EXPECT_EQ(line.rate, 9600u);
  EXPECT_EQ(line.stopBits, 0);
  // Nothing can be sent, and the holder keeps its lock.
  size_t written = 0;
  EXPECT_NE(shared->Write(reinterpret_cast<const uint8_t*>("#01\r"), 4, written), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(std::stoi(ReadFile(LockFile())), child_);
  // Bytes from the line arrive.
  ASSERT_EQ(::write(pty_.MasterFd(), ">1\r", 3), 3);
  shared->SetTimeouts({kNoLimit, kNoLimit, 1000}, {});
  uint8_t buf[8];
  size_t got = 0;
  EXPECT_EQ(shared->Read(buf, sizeof buf, got), 0);
  EXPECT_GT(got, 0u);
  shared->Close();
  EndHolder();

  // Alone on the line, the exclusive read-only port takes the lock and
  // still sends nothing.
  ASSERT_EQ(tap->Open(pty_.SlavePath()), 0);
  EXPECT_EQ(std::stoi(ReadFile(LockFile())), ::getpid());
  EXPECT_NE(tap->Write(reinterpret_cast<const uint8_t*>("#01\r"), 4, written), 0);
}

TEST_F(PortLockTest, AUsbAdaptersLatencyTimerIsSetTo1Ms) {
  const std::string name = pty_.SlavePath().substr(pty_.SlavePath().find_last_of('/') + 1);
  const std::string timer = dir_.Write("sys/class/tty/" + name + "/device/latency_timer", "16\n");
  auto port = MakeTermiosPort(TPortAccess::ReadWrite, places_);
  ASSERT_EQ(port->Open(pty_.SlavePath()), 0);
  EXPECT_EQ(std::stoi(ReadFile(timer)), 1);
  EXPECT_NE(port->OpenNotes().find("latency_timer 16 ms -> 1 ms"), std::string::npos) << port->OpenNotes();
  port->Close();
  // Already at 1 ms: nothing to set, nothing to say.
  ASSERT_EQ(port->Open(pty_.SlavePath()), 0);
  EXPECT_EQ(port->OpenNotes().find("latency_timer"), std::string::npos) << port->OpenNotes();
}

TEST(PortLockName, EveryNameOfADeviceHasOneLockFile) {
  EXPECT_EQ(PortLockFileName("/dev/null"), "LCK..null");
  test::TTempDir dir;
  std::filesystem::create_symlink("/dev/null", dir / "link");
  EXPECT_EQ(PortLockFileName(dir / "link"), "LCK..null");
  EXPECT_EQ(PortLockFileName("/dev/pts/3x-missing"), "LCK..pts_3x-missing");
}

}  // namespace
}  // namespace tarvio::platform
