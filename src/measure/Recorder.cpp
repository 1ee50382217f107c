#include "measure/Recorder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "core/AppInfo.h"
#include "measure/Export.h"

namespace tarvio::measure {

namespace {

constexpr double kFiveSeconds = 5.0 / kSecondsPerDay;
constexpr double kHalfDay = 0.5;

// Writes all bytes at offset; errno is kept from the failing call (a short
// write that cannot go on reports ENOSPC).
bool WriteAt(int fd, const std::uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool BothInvalidOrClose(float a, float b) {
  const bool va = IsValidValue(a), vb = IsValidValue(b);
  if (!va && !vb) return true;
  if (va != vb) return false;
  const double da = a, db = b;
  return std::fabs(da - db) <= 1e-7 * std::max(std::fabs(da), std::fabs(db));
}

}  // namespace

TRecorder::TRecorder(TOptions options) : options_(options) {}

TRecorder::~TRecorder() { Close(); }

bool TRecorder::Fail(const std::string& what, int err) {
  failed_ = true;
  error_ = path_ + ": " + what + ": " + std::strerror(err);
  run_ = TRunState::Stopped;
  return false;
}

bool TRecorder::Open(const std::string& path, const TRecordingHeader& header) {
  Close();
  failed_ = false;
  error_.clear();
  // Read and write on one descriptor; never through a symbolic link (a link
  // planted in the data folder must not get a recording written over what
  // it points to).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  struct stat st {};
  std::string why;
  if (fd < 0) why = errno == ELOOP ? "a symbolic link; refused" : std::strerror(errno);
  else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "not a regular file";
  else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    why = errno == EWOULDBLOCK ? "another recorder (in this program or another) is writing it; refused"
                               : std::strerror(errno);
  if (!why.empty()) {
    if (fd >= 0) ::close(fd);
    error_ = path + ": cannot open the recording file: " + why;
    return false;
  }
  fd_ = fd;
  path_ = path;
  blockCount_ = st.st_size / kBlockBytes;
  bufferFirst_ = blockCount_;
  bufferCount_ = 0;
  dirtyFrom_ = -1;
  cursor_ = -1;
  firstSample_ = true;
  cursorFree_ = false;
  reader_.Borrow(fd_);
  reader_.SetSource(this);
  last_ = reader_.LastSample();
  TRecordingHeader opened = header;
  if (opened.OpenTime == 0) opened.OpenTime = NowDays();
  const TBlockBytes h = BuildHeaderBlock(opened);
  if (!WriteAt(fd_, h.data(), h.size(), static_cast<off_t>(blockCount_) * kBlockBytes)) {
    const int err = errno;
    Fail("cannot write the header block", err);
    reader_.Close();
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  ++blockCount_;
  bufferFirst_ = blockCount_;
  return true;
}

bool TRecorder::OpenReadOnly(const std::string& path) {
  Close();
  failed_ = false;
  error_.clear();
  // Checked now (a file, not a link), read for its last sample, and let go:
  // a measurement of hundreds of off-line values holds no descriptors until
  // they are read.
  if (!reader_.Open(path, true)) {
    error_ = reader_.Error();
    return false;
  }
  last_ = reader_.LastSample();
  reader_.Close();
  readOnly_ = true;
  path_ = path;
  return true;
}

TRecordingReader& TRecorder::Reader() {
  if (readOnly_ && !reader_.IsOpen() && !reader_.Open(path_, true)) error_ = reader_.Error();
  return reader_;
}

void TRecorder::Close() {
  if (fd_ >= 0) {
    Flush();
    ::close(fd_);
  }
  fd_ = -1;
  readOnly_ = false;
  reader_.Close();
  path_.clear();
  last_ = {};
  cursor_ = -1;
  bufferCount_ = 0;
  dirtyFrom_ = -1;
  blockCount_ = 0;
  firstSample_ = true;
  cursorFree_ = false;
}

std::uint8_t* TRecorder::CurrentBlock() { return buffer_[static_cast<size_t>(bufferCount_ - 1)].data(); }

const std::uint8_t* TRecorder::MemoryBlock(std::int64_t block) const {
  if (block < bufferFirst_ || block >= bufferFirst_ + bufferCount_) return nullptr;
  return buffer_[static_cast<size_t>(block - bufferFirst_)].data();
}

void TRecorder::MarkPending() {
  if (dirtyFrom_ >= 0) return;
  dirtyFrom_ = bufferCount_ - 1;
  dirtySince_ = std::chrono::steady_clock::now();
}

// Put: Last into the slot at the cursor. Without a block being filled a new
// zero-filled block is numbered after the file's blocks.
void TRecorder::Put(std::uint8_t marks) {
  if (run_ == TRunState::StartRequested && (marks & state::kFirstMark)) {
    last_.State |= state::kFirstMark;
    run_ = TRunState::Recording;
  } else if (run_ == TRunState::StopRequested && (marks & state::kLastMark)) {
    last_.State |= state::kLastMark;
    run_ = TRunState::Stopped;
  }
  if (cursor_ < 0) {
    if (dirtyFrom_ < 0) {  // everything in memory is on disk: start afresh
      bufferFirst_ = blockCount_;
      bufferCount_ = 0;
    } else if (bufferCount_ == kWriteBufferBlocks && !Flush()) {
      return;
    }
    if (bufferCount_ == 0) bufferFirst_ = blockCount_;
    buffer_[static_cast<size_t>(bufferCount_)].fill(0);
    ++bufferCount_;
    ++blockCount_;
    cursor_ = 0;
  }
  std::memcpy(CurrentBlock() + cursor_ * kSlotBytes, &last_, kSlotBytes);
  MarkPending();
}

// Advance: the cursor moves one slot on; after the block's last slot there
// is no block being filled, and 4 full blocks waiting are written.
bool TRecorder::Advance() {
  cursorFree_ = true;
  if (cursor_ < 0) return true;
  if (++cursor_ < kSlotsPerBlock) return true;
  cursor_ = -1;
  if (bufferCount_ == kWriteBufferBlocks) return Flush();
  return true;
}

void TRecorder::StampTime(double time) {
  last_.Time = time;
  std::memcpy(CurrentBlock() + cursor_ * kSlotBytes, &time, sizeof time);
  MarkPending();
}

bool TRecorder::EqualsLast(const TValueRecord& s) const {
  if (run_ == TRunState::StartRequested || run_ == TRunState::StopRequested) return false;
  if (last_.State == 0 || (last_.State & state::kMarks)) return false;
  return s.Status == last_.Status && s.Status2 == last_.Status2 && BothInvalidOrClose(s.Value, last_.Value);
}

bool TRecorder::Record(const TValueRecord& sample) {
  if (fd_ < 0 || failed_ || run_ == TRunState::Stopped) return true;
  const bool reduced = options_.Mode != TStorageMode::All;
  const bool firstAndLast = options_.Mode == TStorageMode::FirstAndLast;
  // In first-and-last mode a stored sample goes in twice: the first copy
  // may take a start mark, the second (the run's last) a stop mark.
  // The run's end goes in once, with its mark.
  auto putTwice = [&] {
    if (!firstAndLast || run_ == TRunState::StopRequested) return;
    last_ = sample;
    Put(state::kFirstMark);
    Advance();
  };
  if (firstSample_) {
    // The cursor rests on the most recent stored sample: in the reduced
    // modes the first sample stays under the cursor, so that the run's later
    // samples move its time instead of stamping an empty slot.
    putTwice();
    last_ = sample;
    Put(state::kMarks);
    if (!reduced) Advance();
    firstSample_ = false;
  } else if (!reduced || cursor_ < 0 || cursorFree_ || !EqualsLast(sample)) {
    if (!cursorFree_) Advance();
    putTwice();
    last_ = sample;
    Put(state::kMarks);
    cursorFree_ = false;
  } else {
    StampTime(sample.Time);
  }
  if (failed_) return false;
  return FlushIfDue();
}

bool TRecorder::FlushIfDue() { return FlushIfDue(std::chrono::steady_clock::now()); }

bool TRecorder::FlushIfDue(std::chrono::steady_clock::time_point now) {
  if (dirtyFrom_ < 0 || now - dirtySince_ < options_.FlushInterval) return !failed_;
  return Flush();
}

// Flush: the pending blocks in one write at their place; the block being
// filled stays in memory, alone, and is written again as it grows.
bool TRecorder::Flush() {
  if (fd_ < 0 || failed_) return !failed_;
  if (dirtyFrom_ < 0) return true;
  const auto* data = buffer_[static_cast<size_t>(dirtyFrom_)].data();
  const size_t size = static_cast<size_t>(bufferCount_ - dirtyFrom_) * kBlockBytes;
  if (!WriteAt(fd_, data, size, static_cast<off_t>(bufferFirst_ + dirtyFrom_) * kBlockBytes))
    return Fail("cannot write the recording", errno);
  dirtyFrom_ = -1;
  if (cursor_ >= 0 && bufferCount_ > 1) {
    buffer_[0] = buffer_[static_cast<size_t>(bufferCount_ - 1)];
    bufferFirst_ += bufferCount_ - 1;
    bufferCount_ = 1;
  } else if (cursor_ < 0) {
    bufferFirst_ = blockCount_;
    bufferCount_ = 0;
  }
  return true;
}

bool TRecorder::ImportSamples(std::span<const TValueRecord> samples, bool continuing, std::uint32_t options,
                              const std::string& newPath, const TRecordingHeader& header,
                              std::optional<TDisplayRange>* range) {
  if (continuing && readOnly_) {
    // A recording opened to be read goes on: it is opened to be written now.
    const std::string path = path_;
    if (!Open(path, header)) return false;
  } else if (!continuing || fd_ < 0) {
    Close();
    if (!Open(newPath, header)) return false;
  }
  if (failed_) return false;
  const bool held = last_.Time != 0;
  // The samples taken: after what the recorder already holds, with a real
  // time, in time order (equal times are kept: a clock set back logs the
  // same seconds twice).
  std::vector<TValueRecord> taken;
  taken.reserve(samples.size());
  double previous = 0;
  importSkipped_ = 0;
  for (const TValueRecord& s : samples) {
    if (!IsSampleTime(s.Time) || (held && s.Time <= last_.Time) || s.Time < previous) {
      ++importSkipped_;
      continue;
    }
    taken.push_back(s);
    previous = s.Time;
  }
  const size_t n = taken.size();
  float lo = INFINITY, hi = -INFINITY;
  bool startsRun = !held;
  for (size_t i = 0; i < n && !failed_; ++i) {
    const double t = taken[i].Time;
    double g1 = i > 0 ? t - taken[i - 1].Time : held ? t - last_.Time : (n > 1 ? taken[1].Time - t : 0);
    const double g2 = i + 1 < n ? taken[i + 1].Time - t : g1;
    if (i == 0 && !held) g1 = g2;
    last_ = taken[i];
    last_.State &= static_cast<std::uint8_t>(~state::kMarks);
    if (startsRun || g1 > kHalfDay || (g1 >= 5 * g2 && g1 >= kFiveSeconds)) last_.State |= state::kFirstMark;
    Put(0);
    startsRun = g2 >= 5 * g1 && g2 >= kFiveSeconds;
    Advance();
    if (IsValidValue(taken[i].Value)) {
      lo = std::min(lo, taken[i].Value);
      hi = std::max(hi, taken[i].Value);
    }
  }
  firstSample_ = false;
  if ((options & kImportSetRange) && !held && range && lo <= hi && lo > -1e15f && hi < 1e15f) {
    const float half = (hi - lo) / 2;
    *range = TDisplayRange{lo - half - 0.1f, hi + half + 0.1f};
  }
  if (!Flush() || failed_) return false;
  return true;
}

TRecorder::TOptions RecorderOptionsFromSettings() {
  auto& app = tarvio::core::App();
  TRecorder::TOptions o;
  o.Mode = StorageModeFromFlags(app.Settings()->EnvironmentFlags);
  const std::int32_t ms = app.ReadInt("RecordingFlushInterval", kDefaultFlushIntervalMs);
  o.FlushInterval = std::chrono::milliseconds(ms >= 0 && ms <= 3600000 ? ms : kDefaultFlushIntervalMs);
  return o;
}

std::string NewRecordingPath(const std::string& folder, const std::string& sessionName, const std::string& valueName,
                             bool withSession) {
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    const TDayTime t = SplitDayCount(NowDays());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                  t.Second, t.Millisecond);
    const std::string key = withSession ? sessionName + valueName + stamp : std::string("offline") + stamp;
    const std::string path = folder + ShortName(key, 12) + ".msr";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return path;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(2, 20)(rng)));
  }
}

}  // namespace tarvio::measure
