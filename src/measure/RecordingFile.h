#pragma once
// Recording files (".msr"): a sequence of 1024-byte blocks, little-endian.
// A header block opens every recording run (bytes 0-7 zero, the opening
// time, format version 2, then the session name, the instrument identity and
// the value name, each after a length byte); a data block holds 64 value
// records. A slot whose time is 0 is empty; a block whose first slot has no
// time is not a data block (a header, or an empty block) and every reader
// skips it. A trailing partial block does not count.
//
// TRecordingReader reads a file sample by sample, finds the block for a time
// by an interpolation search over the blocks' first times, and interpolates
// values. It never trusts the file: slots with a time that is not a day
// count, garbage blocks and a partial block are skipped and counted in
// Skipped(), never read as samples. A data block whose first time was
// damaged keeps its good slots (most of its used slots hold day counts), and
// no value is interpolated across anything the reader skipped.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measure/ValueRecord.h"

namespace tarvio::measure {

inline constexpr int kBlockBytes = 1024;
inline constexpr int kSlotsPerBlock = 64;
inline constexpr int kSlotBytes = 16;
inline constexpr int32_t kFormatVersion = 2;
inline constexpr int kReadCacheEntries = 1024;
// Times a reader accepts as sample times: from 1899-12-31 on and before the
// year 9999 ends. Anything else in a slot (a tiny positive number from
// garbage bytes included) is not a time.
inline constexpr double kMinDayCount = 1.0;
inline constexpr double kMaxDayCount = 2958466.0;

using TBlockBytes = std::array<std::uint8_t, kBlockBytes>;

// A value is invalid when it is NaN, infinite, or not above -1e15.
bool IsValidValue(float v);
// A slot time a reader accepts: kMinDayCount <= t < kMaxDayCount.
bool IsSampleTime(double t);

// The header block of a recording run.
struct TRecordingHeader {
  double OpenTime = 0;             // day count; 0: the recorder writes the time it opens
  std::string SessionName = "TEST";
  std::string Identity = "TEST";   // the session's instrument identity
  std::string ValueName;
};

// The 1024 bytes of a header block (names longer than 255 bytes are cut,
// and all three together are cut to fit the block).
TBlockBytes BuildHeaderBlock(const TRecordingHeader& header);
// The header in a block; empty when the block is not a header (bytes 0-7
// not zero, another version, a time that is not a day count, lengths that
// run past the block).
std::optional<TRecordingHeader> ParseHeaderBlock(const std::uint8_t* block);

// The value record of a slot (bytes as stored, little-endian host).
TValueRecord SlotRecord(const std::uint8_t* block, int slot);

// The time that makes a block a data block: its first slot's time, or for a
// data block whose first time is damaged (not zero, not a day count, while
// most of its used slots hold day counts) the first good slot's time; 0 for
// a header, an empty block or garbage.
double DataBlockTime(const std::uint8_t* block);

// What a reader could not use, counted as it meets it.
struct TSkipped {
  std::int64_t PartialBytes = 0;    // bytes of a trailing partial block
  std::int64_t GarbageBlocks = 0;   // blocks that are neither data, header nor empty
  std::int64_t BadSlots = 0;        // slots with a time that is not a day count
  std::int64_t OutOfOrder = 0;      // samples earlier than the sample before them
  std::int64_t UnreadBlocks = 0;    // blocks the file would not give (read errors)
  bool Any() const { return PartialBytes || GarbageBlocks || BadSlots || OutOfOrder || UnreadBlocks; }
  // "3 garbage blocks, 12 bytes of a partial block" or "nothing".
  std::string Text() const;
};

// A source of blocks still in a writer's memory: the recorder serves the
// blocks it has not flushed yet (and the block being filled) to its reader.
class TBlockSource {
 public:
  virtual ~TBlockSource() = default;
  // The block from memory, or nullptr when it is not held there.
  virtual const std::uint8_t* MemoryBlock(std::int64_t block) const = 0;
  // Blocks counted so far, those in memory included.
  virtual std::int64_t BlockCountInMemory() const = 0;
};

// A position in a recording: block and slot.
struct TSamplePos {
  std::int64_t Block = -1;
  int Slot = 0;
  bool Valid() const { return Block >= 0; }
};

class TRecordingReader {
 public:
  TRecordingReader();
  ~TRecordingReader();
  TRecordingReader(const TRecordingReader&) = delete;
  TRecordingReader& operator=(const TRecordingReader&) = delete;

  // Opens the file read-only; false with the reason in Error(). With
  // noFollow a symbolic link is refused rather than followed.
  bool Open(const std::string& path, bool noFollow = false);
  // Reads through a descriptor the caller keeps open (a recorder reads its
  // recording through the descriptor it writes with); Close leaves it open.
  void Borrow(int fd);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }
  // Blocks that can be read now: whole blocks of the file, or the writer's
  // count when it has blocks in memory.
  std::int64_t BlockCount() const;
  // Takes the file's length again (a file that another program writes) and
  // forgets cached blocks from the old end on.
  void Refresh();
  void SetSource(const TBlockSource* source) { source_ = source; }

  // The header of the file's first block, when it is one.
  std::optional<TRecordingHeader> FirstHeader();
  // The block's bytes (from the writer's memory, the cache or the file);
  // nullptr when it cannot be read.
  const std::uint8_t* Block(std::int64_t block);
  // The block's first time when it is a data block, else 0.
  double FirstTime(std::int64_t block);

  // Samples in file order: the first data sample, then the one after the
  // previous result; the empty record (Time 0) at the end. Empty and bad
  // slots and non-data blocks are passed over.
  TValueRecord First();
  TValueRecord Next();
  // Where the last First/Next result came from.
  TSamplePos Position() const { return pos_; }

  // The last data block whose first time is not after t; -1 when the first
  // sample is later than t or there is no data.
  std::int64_t FindBlock(double t);
  // The value at time t, interpolated between the sample in force and the
  // next one; NaN when either is invalid, when the earlier sample ends a
  // run (0x80) or the later one starts one (0x40), when either time is 0,
  // and outside the recording.
  float ValueAt(double t);
  // The sample in force at t (the last one not after t), or the empty record.
  TValueRecord SampleAt(double t);
  // The last sample of the file (searching back from its last block).
  TValueRecord LastSample();

  const TSkipped& Skipped() const { return skipped_; }
  // Block reads that went to the file (for the search's cost).
  std::int64_t FileReads() const { return fileReads_; }

 private:
  struct TCacheEntry {
    std::int64_t Block = -1;
    double FirstTime = 0;
    std::unique_ptr<TBlockBytes> Bytes;  // made when the entry is first used
  };
  // The next usable sample from pos on (pos included), or an invalid position.
  TSamplePos Seek(TSamplePos pos);
  TSamplePos FirstDataBlockFrom(std::int64_t block, int step, std::int64_t stop);
  int LastUsedSlot(const std::uint8_t* block) const;
  void CountBlock(std::int64_t block, const std::uint8_t* bytes);

  int fd_ = -1;
  bool ownsFd_ = true;
  std::string error_;
  std::int64_t fileBlocks_ = 0;
  const TBlockSource* source_ = nullptr;
  std::unique_ptr<std::array<TCacheEntry, kReadCacheEntries>> cache_;
  TSamplePos pos_;
  double lastTime_ = 0;
  TSkipped skipped_;
  std::vector<bool> counted_;  // blocks already judged for Skipped()
  std::int64_t fileReads_ = 0;
};

// Sample-storage modes of recorders ("EnvironmentFlags" 0x80 and 0x100).
enum class TStorageMode {
  All,           // every sample
  FirstAndLast,  // the first and the last sample of each run of equal samples
  FirstOnly,     // one sample per run of equal samples, its time following the run
};
TStorageMode StorageModeFromFlags(std::uint32_t environmentFlags);

// The first n characters of the lower-cased Base64 of the text's SHA-1 that
// are digits or lower-case letters (recording files take 12).
std::string ShortName(const std::string& text, int n);

}  // namespace tarvio::measure
