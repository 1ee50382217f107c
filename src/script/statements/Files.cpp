// Text files of scripts: FILEOPEN, FILECLOSE, READLN, WRITELN, DELETEFILE,
// GETFILENAME. A file variable holds the handle of the file's object in the
// program's object table as an integer (-1: the open failed, 0: no file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/UserInterface.h"
#include "script/statements/Statements.h"

namespace tarvio::script::statements {

namespace {

constexpr const char* kMsgNoFile = "File '%s' doesn't exist.";
constexpr const char* kMsgBadHandle = "'%s' is not a valid File handle.";
// READLN keeps a line in memory whole: a longer one stops the script.
constexpr size_t kMaxLineBytes = size_t(64) << 20;
constexpr const char* kMsgLineTooLong =
    "The line is longer than 64 MiB (67108864 bytes): READLN reads text files of shorter lines.";

std::string Format(const char* text, const std::string& arg) {
  std::string s = text;
  s.replace(s.find("%s"), 2, arg);
  return s;
}

class TFile : public TScriptObject {
 public:
  explicit TFile(int fd) : fd_(fd) {}
  ~TFile() override { Close(); }
  EObjectKind Kind() const override { return EObjectKind::File; }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A link counts by what it points at: a dangling one does not exist.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Only files are opened: a folder (which open() takes for reading) fails
// like any other open.
int OpenFd(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The handle the file variable holds.
int32_t FileHandle(TCall& call) {
  const TValue v = call.ReadObjectVariable();
  if (v.Kind() != QXVT_INTEGER) TCall::Fail(Format(kMsgBadHandle, call.ObjectName()));
  return v.AsInt();
}

TFile* FileOf(TCall& call, int32_t handle) { return handle > 0 ? call.Objects().Find<TFile>(handle) : nullptr; }

int32_t Keep(TCall& call, int fd) {
  if (fd < 0) return -1;
  return call.Objects().Add(std::make_unique<TFile>(fd));
}

void FileOpen(TCall& call) {
  const std::string path = call.Str(0, "FilePath", "");
  const int32_t mode = call.Int(1, "FileMode", 0);
  const int32_t access = call.Int(2, "FileAccess", 0);
  int32_t handle = 0;
  if (mode == 0) {
    if (!Exists(path)) TCall::Fail(Format(kMsgNoFile, path));
    int fd = OpenFd(path, O_RDONLY);
    if (fd < 0) {
      // The variable may still hold this file open from before.
      const TValue old = call.PeekObjectVariable();
      if (old.Kind() == QXVT_INTEGER && FileOf(call, old.AsInt())) call.Objects().Release(old.AsInt());
      fd = OpenFd(path, O_RDONLY);
    }
    handle = Keep(call, fd);
  } else if (mode == 1 && access == 0) {
    ::unlink(path.c_str());
    int fd = OpenFd(path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) fd = OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC);
    handle = Keep(call, fd);
  } else if (mode == 1 && access == 1) {
    if (!Exists(path)) TCall::Fail(Format(kMsgNoFile, path));
    const int fd = OpenFd(path, O_WRONLY);
    if (fd >= 0) ::lseek(fd, 0, SEEK_END);
    handle = Keep(call, fd);
  }
  call.StoreObjectVariable(TValue::Int(handle));
}

void FileClose(TCall& call) {
  const int32_t handle = FileHandle(call);
  if (FileOf(call, handle)) call.Objects().Release(handle);
}

// Text + CR LF, cut at its first NUL: the bytes written, -1 when the write
// fails, 0 for a negative handle.
void WriteLn(TCall& call) {
  const int32_t handle = FileHandle(call);
  std::string line = call.Str(0, "Text", "") + "\r\n";
  if (handle < 0) {
    call.Result().SetInt(0);
    return;
  }
  line.resize(std::strlen(line.c_str()));
  TFile* f = FileOf(call, handle);
  if (!f) {
    call.Result().SetInt(-1);
    return;
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(f->Fd(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      call.Result().SetInt(-1);
      return;
    }
    done += size_t(n);
  }
  call.Result().SetInt(int32_t(done));
}

// Bytes up to and including a CR (or the end of the file); CR and LF bytes
// are not kept. A read error counts as the end of the file.
void ReadLn(TCall& call) {
  const int32_t handle = FileHandle(call);
  std::string line;
  TFile* f = handle < 0 ? nullptr : FileOf(call, handle);
  if (f) {
    const off_t start = ::lseek(f->Fd(), 0, SEEK_CUR);
    char buf[4096];
    off_t pos = start;
    bool done = false;
    while (!done) {
      const ssize_t n = start < 0 ? ::read(f->Fd(), buf, sizeof buf) : ::pread(f->Fd(), buf, sizeof buf, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t i = 0;
      for (; i < n; ++i) {
        const char c = buf[i];
        if (c == '\r') {
          done = true;
          ++i;
          break;
        }
        if (c != '\n') line += c;
      }
      pos += i;
      if (line.size() > kMaxLineBytes) TCall::Fail(kMsgLineTooLong);
    }
    if (start >= 0) ::lseek(f->Fd(), pos, SEEK_SET);
  }
  call.Result() = TValue::Str(std::move(line));
}

void DeleteFile(TCall& call) {
  const std::string path = call.Str(0, "FilePath", "");
  const bool silent = call.Bool(1, "Silent", false);
  int32_t result = 0;
  if (!silent && call.UI().AskQuestion("Do you really want to delete file:\r\n" + path, core::TButtons::YesNo) !=
                     core::TAnswer::Yes) {
    result = 0;
  } else if (struct stat st {}; ::lstat(path.c_str(), &st) == 0) {
    result = ::unlink(path.c_str()) == 0 ? 1 : 0;  // a link itself, dangling or not
  }
  call.Result().SetInt(result);
}

// The chosen file; ".txt" added to a name without an extension; "" when cancelled.
void GetFileName(TCall& call) {
  std::string name;
  IScriptFront* front = call.Context().front;
  if (!front || !front->ChooseFile(name)) name.clear();
  if (!name.empty() && std::filesystem::path(name).extension().empty()) name += ".txt";
  call.Result() = TValue::Str(std::move(name));
}

const TStatementReg kRows[] = {
    {"FILEOPEN", FileOpen}, {"FILECLOSE", FileClose},   {"WRITELN", WriteLn},
    {"READLN", ReadLn},     {"DELETEFILE", DeleteFile}, {"GETFILENAME", GetFileName},
};

}  // namespace

void RegisterFiles(THost& host) { host.Register(kRows); }

}  // namespace tarvio::script::statements
