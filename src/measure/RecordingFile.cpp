/*
 * Builds and reads the 1024-byte blocks of recording files. Header blocks are written and parsed
 * field by field, and data blocks are recognised by their first time. TRecordingReader serves
 * blocks from a writer's memory (TBlockSource) first, then from a direct-mapped cache, then by
 * pread on its descriptor. Sequential reading (First, Next) goes through Seek, which passes over
 * non-data blocks and bad slots and judges each block once for Skipped(). Lookups by time go
 * through FindBlock's interpolation search, then SampleAt, whose position ValueAt and Next
 * continue from. Refresh must run after the file grows before the new blocks count.
 */
#include "measure/RecordingFile.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/TextCipher.h"

namespace tarvio::measure {

namespace {

// Bytes 0-7 are zero, 8-15 hold the open time and 16-19 the version, so the names begin at byte
// 20.
constexpr int kNameStart = 20;  // the session name's length byte

bool AllZero(const std::uint8_t* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// A slot's time is its first 8 bytes, read by memcpy so that alignment does not matter; slot 3,
// for example, starts at byte 48.
double SlotTime(const std::uint8_t* block, int slot) {
  double t;
  std::memcpy(&t, block + slot * kSlotBytes, sizeof t);
  return t;
}

}  // namespace

// NaN and infinities fail isfinite; any finite value at or below -1e15 is also treated as no
// value.
bool IsValidValue(float v) { return std::isfinite(v) && v > -1e15f; }

bool IsSampleTime(double t) { return t >= kMinDayCount && t < kMaxDayCount; }

TBlockBytes BuildHeaderBlock(const TRecordingHeader& header) {
  TBlockBytes b{};
  std::memcpy(b.data() + 8, &header.OpenTime, 8);
  std::memcpy(b.data() + 16, &kFormatVersion, 4);
  int at = kNameStart;
  // Each name is stored as a length byte followed by its bytes. Names of 4, 4 and 5 bytes put
  // their length bytes at 20, 25 and 30; a 300-byte name is cut to 255.
  for (const std::string* s : {&header.SessionName, &header.Identity, &header.ValueName}) {
    const int room = kBlockBytes - at - 1;
    const int n = static_cast<int>(std::min<size_t>({s->size(), 255, static_cast<size_t>(std::max(room, 0))}));
    if (room < 0) break;
    b[static_cast<size_t>(at)] = static_cast<std::uint8_t>(n);
    std::memcpy(b.data() + at + 1, s->data(), static_cast<size_t>(n));
    at += 1 + n;
  }
  return b;
}

std::optional<TRecordingHeader> ParseHeaderBlock(const std::uint8_t* block) {
  // A data block holds a non-zero time in bytes 0-7, so it fails this check at once.
  if (!AllZero(block, 8)) return std::nullopt;
  TRecordingHeader h;
  std::int32_t version;
  std::memcpy(&h.OpenTime, block + 8, 8);
  std::memcpy(&version, block + 16, 4);
  // An open time of 0 is accepted here, as well as any day count.
  if (version != kFormatVersion || !(h.OpenTime == 0 || IsSampleTime(h.OpenTime))) return std::nullopt;
  int at = kNameStart;
  for (std::string* s : {&h.SessionName, &h.Identity, &h.ValueName}) {
    // Every length is checked against the block end, so a garbage block cannot make the parse read
    // past byte 1023.
    if (at >= kBlockBytes) return std::nullopt;
    const int n = block[at];
    if (at + 1 + n > kBlockBytes) return std::nullopt;
    s->assign(reinterpret_cast<const char*>(block + at + 1), static_cast<size_t>(n));
    at += 1 + n;
  }
  return h;
}

// Copies the record's bytes exactly as stored, starting at slot*16, so the host must be
// little-endian.
TValueRecord SlotRecord(const std::uint8_t* block, int slot) {
  TValueRecord r;
  std::memcpy(&r, block + slot * kSlotBytes, sizeof r);
  return r;
}

// Example: the first slot is not a day count and 10 other slots are non-zero, 8 of them good:
// used=11 and 16>11, so the first good time is returned. With only 5 good, 10>11 fails and the
// block is treated as non-data.
double DataBlockTime(const std::uint8_t* block) {
  const double first = SlotTime(block, 0);
  if (IsSampleTime(first)) return first;
  // A header has its first 8 bytes zero; an empty block all of them.
  if (first == 0) return 0;
  int used = 1, good = 0;  // the damaged first slot counts as used
  double goodFirst = 0;
  for (int s = 1; s < kSlotsPerBlock; ++s) {
    const double t = SlotTime(block, s);
    if (t == 0) continue;
    ++used;
    if (!IsSampleTime(t)) continue;
    if (good == 0) goodFirst = t;
    ++good;
  }
  // Garbage holds a day count now and then; a damaged data block mostly.
  return good * 2 > used ? goodFirst : 0;
}

// Joins the non-zero counts with ", ", singular or plural by count, in a fixed order.
std::string TSkipped::Text() const {
  std::string out;
  auto add = [&](std::int64_t n, const char* what) {
    if (!n) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + what;
  };
  add(GarbageBlocks, GarbageBlocks == 1 ? "garbage block" : "garbage blocks");
  add(UnreadBlocks, UnreadBlocks == 1 ? "unreadable block" : "unreadable blocks");
  add(BadSlots, BadSlots == 1 ? "slot with a bad time" : "slots with a bad time");
  add(OutOfOrder, OutOfOrder == 1 ? "sample out of time order" : "samples out of time order");
  add(PartialBytes, PartialBytes == 1 ? "byte of a partial block" : "bytes of a partial block");
  return out.empty() ? "nothing" : out;
}

TRecordingReader::TRecordingReader() = default;

TRecordingReader::~TRecordingReader() { Close(); }

// With noFollow, O_NOFOLLOW makes open fail with ELOOP on a link. fstat then refuses anything that
// is not a regular file, and Refresh takes the block count.
bool TRecordingReader::Open(const std::string& path, bool noFollow) {
  Close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd_ < 0) {
    error_ = path + ": " + (noFollow && errno == ELOOP ? "a symbolic link; refused" : std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = path + ": not a regular file";
    Close();
    return false;
  }
  Refresh();
  return true;
}

// ownsFd_ false keeps Close from closing the caller's descriptor; Close sets ownsFd_ back to true
// for the next Open.
void TRecordingReader::Borrow(int fd) {
  Close();
  fd_ = fd;
  ownsFd_ = false;
  Refresh();
}

void TRecordingReader::Close() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
  ownsFd_ = true;
  fileBlocks_ = 0;
  cache_.reset();
  pos_ = {};
  lastTime_ = 0;
  skipped_ = {};
  counted_.clear();
}

// Must run before fileBlocks_ is replaced: cached entries from the old last block on are dropped
// because those bytes may have grown since they were cached. Only a reader without a writer's
// source counts the trailing bytes as partial.
void TRecordingReader::Refresh() {
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  const std::int64_t blocks = st.st_size / kBlockBytes;
  // The old last block may have grown since it was cached.
  if (cache_)
    for (auto& e : *cache_)
      if (e.Block >= fileBlocks_ - 1) e.Block = -1;
  fileBlocks_ = blocks;
  if (!source_) skipped_.PartialBytes = st.st_size % kBlockBytes;
}

// Example: 10 whole blocks in the file and a writer counting 12 gives 12; blocks 10 and 11 can
// then come only from memory.
std::int64_t TRecordingReader::BlockCount() const {
  return source_ ? std::max(fileBlocks_, source_->BlockCountInMemory()) : fileBlocks_;
}

const std::uint8_t* TRecordingReader::Block(std::int64_t block) {
  if (block < 0 || block >= BlockCount()) return nullptr;
  // Memory is asked first, so unflushed or growing blocks win over older bytes in the file or
  // cache.
  if (source_)
    if (const std::uint8_t* m = source_->MemoryBlock(block)) return m;
  if (fd_ < 0) return nullptr;
  if (!cache_) {
    cache_ = std::make_unique<std::array<TCacheEntry, kReadCacheEntries>>();
    for (auto& e : *cache_) e.Block = -1;
  }
  // Direct-mapped: block 5 and block 1029 share entry 5 and evict each other.
  TCacheEntry& e = (*cache_)[static_cast<size_t>(block % kReadCacheEntries)];
  if (e.Block == block) return e.Bytes->data();
  // An entry's bytes come with its first block: a recording opened to go
  // on with it reads one block, and a workspace opens dozens of them.
  if (!e.Bytes) e.Bytes = std::make_unique<TBlockBytes>();
  ++fileReads_;
  // pread leaves the descriptor's offset alone, which matters when the descriptor is borrowed from
  // a writer.
  const ssize_t got = ::pread(fd_, e.Bytes->data(), kBlockBytes, block * kBlockBytes);
  if (got != kBlockBytes) {
    e.Block = -1;
    // A failed read counts once per block. The counted_ flags are shared with CountBlock, so such
    // a block is not judged again as garbage.
    if (static_cast<size_t>(block) >= counted_.size() || !counted_[static_cast<size_t>(block)]) {
      if (static_cast<size_t>(block) >= counted_.size()) counted_.resize(static_cast<size_t>(block) + 1);
      counted_[static_cast<size_t>(block)] = true;
      ++skipped_.UnreadBlocks;
    }
    return nullptr;
  }
  e.Block = block;
  e.FirstTime = DataBlockTime(e.Bytes->data());
  return e.Bytes->data();
}

double TRecordingReader::FirstTime(std::int64_t block) {
  const std::uint8_t* b = Block(block);
  return b ? DataBlockTime(b) : 0;
}

std::optional<TRecordingHeader> TRecordingReader::FirstHeader() {
  const std::uint8_t* b = Block(0);
  return b ? ParseHeaderBlock(b) : std::nullopt;
}

// A block is judged once for Skipped(): a non-data block that is neither a
// header nor all zero is garbage.
void TRecordingReader::CountBlock(std::int64_t block, const std::uint8_t* bytes) {
  const auto i = static_cast<size_t>(block);
  // Grows by doubling, so a forward pass over many blocks does few resizes.
  if (i >= counted_.size()) counted_.resize(std::max(i + 1, counted_.size() * 2));
  if (counted_[i]) return;
  counted_[i] = true;
  // Bad slots are counted only in data blocks, once per block because of counted_.
  if (DataBlockTime(bytes) > 0) {
    for (int s = 0; s < kSlotsPerBlock; ++s) {
      const double t = SlotTime(bytes, s);
      if (t != 0 && !IsSampleTime(t)) ++skipped_.BadSlots;
    }
    return;
  }
  if (!ParseHeaderBlock(bytes) && !AllZero(bytes, kBlockBytes)) ++skipped_.GarbageBlocks;
}

// pos.Slot applies only to the starting block; later blocks are scanned from slot 0. Returns an
// invalid position past the last block.
TSamplePos TRecordingReader::Seek(TSamplePos pos) {
  const std::int64_t count = BlockCount();
  for (std::int64_t b = pos.Block; b < count; ++b) {
    const std::uint8_t* bytes = Block(b);
    if (!bytes) continue;
    CountBlock(b, bytes);
    if (DataBlockTime(bytes) == 0) continue;  // not a data block
    for (int s = b == pos.Block ? pos.Slot : 0; s < kSlotsPerBlock; ++s)
      if (IsSampleTime(SlotTime(bytes, s))) return {b, s};
  }
  return {};
}

TValueRecord TRecordingReader::First() {
  // Resetting lastTime_ makes out-of-order counting start over on each pass.
  lastTime_ = 0;
  pos_ = Seek({0, 0});
  if (!pos_.Valid()) return {};
  const TValueRecord r = SlotRecord(Block(pos_.Block), pos_.Slot);
  lastTime_ = r.Time;
  return r;
}

TValueRecord TRecordingReader::Next() {
  if (!pos_.Valid()) return {};
  TSamplePos from = pos_;
  // Stepping past slot 63 moves to slot 0 of the next block.
  if (++from.Slot >= kSlotsPerBlock) from = {from.Block + 1, 0};
  pos_ = Seek(from);
  if (!pos_.Valid()) return {};
  const TValueRecord r = SlotRecord(Block(pos_.Block), pos_.Slot);
  // A sample out of order is counted but still returned.
  if (r.Time < lastTime_) ++skipped_.OutOfOrder;
  lastTime_ = r.Time;
  return r;
}

// The first data block from block on, stepping by step (+1 or -1), not
// reaching stop; Block -1 when there is none.
TSamplePos TRecordingReader::FirstDataBlockFrom(std::int64_t block, int step, std::int64_t stop) {
  // stop is excluded, so FindBlock can pass lo-1 or hi as the bound.
  for (std::int64_t b = block; b != stop; b += step)
    if (FirstTime(b) > 0) return {b, 0};
  return {};
}

int TRecordingReader::LastUsedSlot(const std::uint8_t* block) const {
  for (int s = kSlotsPerBlock - 1; s >= 0; --s)
    if (IsSampleTime(SlotTime(block, s))) return s;
  return -1;
}

std::int64_t TRecordingReader::FindBlock(double t) {
  const std::int64_t count = BlockCount();
  const TSamplePos first = FirstDataBlockFrom(0, 1, count);
  if (!first.Valid()) return -1;
  std::int64_t lo = first.Block;
  double tLo = FirstTime(lo);
  // The negated comparison also returns -1 when t is NaN.
  if (!(tLo <= t)) return -1;
  std::int64_t hi = FirstDataBlockFrom(count - 1, -1, lo - 1).Block;
  double tHi = FirstTime(hi);
  if (tHi <= t) return hi;
  // Invariant: tLo <= t < tHi. Interpolation guesses, with a halving step
  // after a guess that did not at least halve the range, so that a badly
  // spread file still costs only a logarithmic number of reads.
  bool halve = false;
  // Example: lo is block 2 at time 100, hi is block 102 at time 200, t is 150. Then f=0.5 and the
  // guess is block 52; if the new range is more than half of 100 blocks, the next guess halves it.
  while (hi - lo > 1) {
    std::int64_t m;
    if (halve || !(tHi > tLo)) {
      m = lo + (hi - lo) / 2;
    } else {
      const double f = (t - tLo) / (tHi - tLo);
      m = lo + static_cast<std::int64_t>(f * static_cast<double>(hi - lo));
    }
    // Keeping m strictly between lo and hi lets every found block narrow the range.
    m = std::clamp(m, lo + 1, hi - 1);
    TSamplePos d = FirstDataBlockFrom(m, 1, hi);
    // When no data block lies from m up to hi, it searches down towards lo instead.
    if (!d.Valid()) d = FirstDataBlockFrom(m - 1, -1, lo);
    if (!d.Valid()) break;  // nothing but non-data blocks between lo and hi
    const std::int64_t before = hi - lo;
    const double tm = FirstTime(d.Block);
    if (tm <= t) {
      lo = d.Block;
      tLo = tm;
    } else {
      hi = d.Block;
      tHi = tm;
    }
    halve = (hi - lo) * 2 > before;
  }
  return lo;
}

TValueRecord TRecordingReader::SampleAt(double t) {
  const std::int64_t b = FindBlock(t);
  if (b < 0) return {};
  const std::uint8_t* bytes = Block(b);
  if (!bytes) return {};
  // Setting pos_ here moves where a later Next continues, and gives ValueAt the slot to step from.
  for (int s = LastUsedSlot(bytes); s >= 0; --s) {
    const double ts = SlotTime(bytes, s);
    if (IsSampleTime(ts) && ts <= t) {
      pos_ = {b, s};
      return SlotRecord(bytes, s);
    }
  }
  return {};
}

float TRecordingReader::ValueAt(double t) {
  if (!IsSampleTime(t)) return NoValue();
  const TValueRecord a = SampleAt(t);
  if (a.Time == 0) return NoValue();
  if (a.Time == t) return IsValidValue(a.Value) ? a.Value : NoValue();
  TSamplePos from = pos_;
  if (++from.Slot >= kSlotsPerBlock) from = {from.Block + 1, 0};
  const TSamplePos nextPos = Seek(from);
  if (!nextPos.Valid()) return NoValue();  // after the last sample
  // Something between them was skipped (a bad slot, a damaged or unread
  // block): what it held is unknown, so nothing is made up across it.
  if (nextPos.Block != from.Block || nextPos.Slot != from.Slot) return NoValue();
  const TValueRecord b = SlotRecord(Block(nextPos.Block), nextPos.Slot);
  if (!IsValidValue(a.Value) || !IsValidValue(b.Value)) return NoValue();
  if ((a.State & state::kLastMark) || (b.State & state::kFirstMark)) return NoValue();
  if (!(b.Time > a.Time) || b.Time < t) return NoValue();  // out of order
  const double f = (t - a.Time) / (b.Time - a.Time);
  // Example: 10 at 45000.0 and 20 at 45000.5 with t=45000.125 give f=0.25 and 12.5.
  return static_cast<float>(a.Value + f * (static_cast<double>(b.Value) - a.Value));
}

TValueRecord TRecordingReader::LastSample() {
  // Non-data and unreadable blocks are passed over from the end, so a trailing header or empty
  // block does not hide the last sample.
  for (std::int64_t b = BlockCount() - 1; b >= 0; --b) {
    const std::uint8_t* bytes = Block(b);
    if (!bytes || DataBlockTime(bytes) == 0) continue;
    const int s = LastUsedSlot(bytes);
    if (s >= 0) return SlotRecord(bytes, s);
  }
  return {};
}

TStorageMode StorageModeFromFlags(std::uint32_t environmentFlags) {
  // When both flags are set, 0x80 wins.
  if (environmentFlags & 0x80) return TStorageMode::FirstAndLast;
  if (environmentFlags & 0x100) return TStorageMode::FirstOnly;
  return TStorageMode::All;
}

// Upper-case letters are lowered, and '+', '/' and '=' are dropped, so the result has at most n
// characters.
std::string ShortName(const std::string& text, int n) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  const std::string b64 =
      tarvio::core::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  std::string out;
  for (char c : b64) {
    if (static_cast<int>(out.size()) >= n) break;
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out += l;
  }
  return out;
}

}  // namespace tarvio::measure
