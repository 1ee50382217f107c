/*
 * Sends the samples of recording files to a sample store, and checks a file against the store.
 * PushRecording reads a file from the block of the store's mark on and sends the samples at or
 * after the mark in batches. VerifyRecording walks the file and the store's rows of the same
 * series side by side. TDbFeeder runs PushRecording over its files on a thread every period,
 * connecting lazily and logging each outage once. Its Finish stops that thread before retrying the
 * files itself until a deadline.
 */
#include "app/common/DbPush.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/DayTime.h"
#include "core/Log.h"
#include "measure/RecordingFile.h"

namespace tarvio::app {

std::string DefaultStation() {
  char name[256] = {};
  // The buffer is zeroed and gethostname is given one byte less, so the name ends in a zero even
  // when cut short; a failure or an empty name gives "station".
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "station";
  return name;
}

namespace {

// The recording at path: its series (identity from the first block, a
// header) or the reason it is none.
bool OpenSeries(measure::TRecordingReader& reader, const std::string& station, const std::string& path,
                services::TSeries& series, std::string& error) {
  if (!reader.Open(path)) {
    error = reader.Error();
    return false;
  }
  const auto h = reader.FirstHeader();
  if (!h) {
    error = path + ": the first block is not a header: not a recording";
    return false;
  }
  series.Station = station;
  series.Session = h->SessionName;
  series.ValueId = h->ValueName;
  series.File = path;
  series.Recording = services::RecordingIdentity(reader.Block(0), measure::kBlockBytes);
  return true;
}

// A place number: block b, slot k becomes b * kSlotsPerBlock + k, and PlaceText splits it back
// with / and %.
std::int64_t SeqOf(const measure::TSamplePos& p) { return p.Block * measure::kSlotsPerBlock + p.Slot; }

std::string PlaceText(std::int64_t seq) {
  return "sample " + std::to_string(seq) + " (block " + std::to_string(seq / measure::kSlotsPerBlock) + ", slot " +
         std::to_string(seq % measure::kSlotsPerBlock) + ")";
}

std::string SampleText(double time, bool hasValue, float value, int status, int state) {
  char buf[48];
  std::string out = core::FormatDayCount(time) + " ";
  if (hasValue) {
    std::snprintf(buf, sizeof buf, "%.9g", double(value));
    out += buf;
  } else {
    out += "no value";
  }
  std::snprintf(buf, sizeof buf, " status %d state 0x%02X", status, state);
  return out + buf;
}

// NaN, and anything at or below -1e15, count as no value.
bool HasValue(float v) { return !std::isnan(v) && v > -1e15f; }

// Each sample from block on with its place, as the reader's First and Next
// find them (data blocks only, slots with a time); false from fn stops.
void ForEachSample(measure::TRecordingReader& reader, std::int64_t from,
                   const std::function<bool(std::int64_t, const measure::TValueRecord&)>& fn) {
  const std::int64_t count = reader.BlockCount();
  for (std::int64_t b = std::max<std::int64_t>(from, 0); b < count; ++b) {
    const std::uint8_t* bytes = reader.Block(b);
    // Blocks that cannot be read or have no data time, the header among them, are skipped; a
    // negative from starts at block 0.
    if (!bytes || measure::DataBlockTime(bytes) == 0) continue;
    for (int slot = 0; slot < measure::kSlotsPerBlock; ++slot) {
      const measure::TValueRecord r = measure::SlotRecord(bytes, slot);
      if (measure::IsSampleTime(r.Time) && !fn(b * measure::kSlotsPerBlock + slot, r)) return;
    }
  }
}

}  // namespace

TPushResult PushRecording(services::TSampleStore& store, const std::string& station, const std::string& path,
                          const std::function<bool()>& stop, std::size_t batch, bool countAll) {
  TPushResult out;
  measure::TRecordingReader reader;
  services::TSeries series;
  if (!OpenSeries(reader, station, path, series, out.Error)) return out;
  try {
    const std::int64_t mark = store.Mark(series);
    std::vector<services::TStoredSample> pending;
    pending.reserve(batch);
    const auto send = [&] {
      if (pending.empty()) return;
      const auto n = store.Send(series, pending);
      out.Added += n.Added;
      out.Updated += n.Updated;
      // Sent counts only samples past the mark. The sample at the mark, sent again, adds to Added
      // or Updated but not to Sent.
      for (const auto& x : pending) out.Sent += x.Seq > mark;
      pending.clear();
    };
    bool stopped = false;
    // The samples before the mark's block are only counted (or, for a
    // feeder's pass, not even read).
    const std::int64_t from = countAll ? 0 : mark / measure::kSlotsPerBlock;
    ForEachSample(reader, from, [&](std::int64_t seq, const measure::TValueRecord& s) {
      ++out.Read;
      if (seq < mark) return true;
      pending.push_back({seq, s.Time, s.Value, s.Status, s.State, s.Status2});
      // With batch 0 the size is never below it, so each sample goes alone. stop is asked only
      // after a full batch; the last partial batch is sent after the loop.
      if (pending.size() < batch) return true;
      send();
      stopped = stop && stop();
      return !stopped;
    });
    // Batches sent before the stop stay in the store and in the counts; Ok stays false.
    if (stopped) {
      out.Error = "stopped";
      return out;
    }
    send();
  } catch (const services::TDbError& e) {
    out.Error = e.what();
    return out;
  }
  out.Ok = true;
  return out;
}

TVerifyResult VerifyRecording(services::TSampleStore& store, const std::string& station, const std::string& path,
                              const std::function<void(const std::string&)>& report) {
  TVerifyResult out;
  measure::TRecordingReader reader;
  services::TSeries series;
  if (!OpenSeries(reader, station, path, series, out.Error)) return out;
  services::TUtcClock utc;
  services::TLocalClock local;
  // Both sides come in place order: one pass merges them.
  measure::TValueRecord s = reader.First();
  // An exhausted reader (time 0) reads as the highest place, so every remaining row counts as
  // Extra.
  const auto fileSeq = [&] { return s.Time != 0 ? SeqOf(reader.Position()) : INT64_MAX; };
  const auto missing = [&] {
    ++out.Missing;
    report(PlaceText(fileSeq()) + ": not in the database: " +
           SampleText(s.Time, HasValue(s.Value), s.Value, s.Status, s.State));
    ++out.Read;
    s = reader.Next();
  };
  try {
    out.Stored = store.Stored(series, [&](const services::TStoredRow& r) {
      while (fileSeq() < r.Seq) missing();
      if (fileSeq() > r.Seq) {
        ++out.Extra;
        report(PlaceText(r.Seq) + ": in the database, not in the file: " +
               SampleText(local.Days(r.UnixUs), r.HasValue, r.Value, r.Status, r.State));
        return;
      }
      const bool fileHas = HasValue(s.Value);
      // Times are compared as UTC microseconds, and values only when both sides have one.
      const bool same = utc.UnixUs(s.Time) == r.UnixUs && fileHas == r.HasValue &&
                        (!fileHas || s.Value == r.Value) && s.Status == r.Status && s.State == r.State;
      if (!same) {
        ++out.Differ;
        report(PlaceText(r.Seq) + ": differs: the file has " +
               SampleText(s.Time, fileHas, s.Value, s.Status, s.State) + ", the database " +
               SampleText(local.Days(r.UnixUs), r.HasValue, r.Value, r.Status, r.State));
      }
      ++out.Read;
      s = reader.Next();
    });
    while (s.Time != 0) missing();
  } catch (const services::TDbError& e) {
    out.Error = e.what();
    return out;
  }
  out.Ok = true;
  return out;
}

// The store is not connected here; the first Pass connects it.
TDbFeeder::TDbFeeder(std::string conninfo, std::string station, int periodMs)
    : store_(std::move(conninfo)), station_(std::move(station)), periodMs_(periodMs) {}

TDbFeeder::~TDbFeeder() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under the mutex, so the thread cannot check it and begin waiting between the
    // set and the notify.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TDbFeeder::Start(std::vector<std::string> files) {
  // files_ is set before the thread starts and is not changed after, so the thread reads it
  // unlocked. Start is called once: assigning to a joinable std::thread ends the program.
  files_ = std::move(files);
  thread_ = std::thread([this] { Loop(); });
}

bool TDbFeeder::Pass(std::vector<std::string>* unsent) {
  if (!store_.Connected()) {
    try {
      store_.Connect();
      // reported_ logs each outage once: the first failure warns, and the next success logs the
      // return.
      if (reported_) core::Log("Database reached again: sending the recordings");
      reported_ = false;
    } catch (const services::TDbError& e) {
      error_ = e.what();
      if (!reported_) core::Log("Database not reached (recording goes on locally): " + error_, core::LogKind::Warning);
      reported_ = true;
      if (unsent) *unsent = files_;
      return false;
    }
  }
  bool all = true;
  for (const auto& f : files_) {
    // Each file is read from its mark's block on, in batches of 50000, with no stop.
    const auto r = PushRecording(store_, station_, f, {}, 50000, false);
    sent_ += r.Sent;
    if (r.Ok) continue;
    all = false;
    error_ = r.Error;
    if (unsent) unsent->push_back(f);
    // A failure while the connection is still up affects only that file, and the next files are
    // tried. A lost connection ends the pass, and every other file not yet listed goes into
    // unsent.
    if (!store_.Connected()) {
      if (!reported_) core::Log("Database connection lost (recording goes on locally): " + error_, core::LogKind::Warning);
      reported_ = true;
      store_.Disconnect();
      if (unsent)
        for (const auto& rest : files_)
          if (rest != f && std::find(unsent->begin(), unsent->end(), rest) == unsent->end()) unsent->push_back(rest);
      return false;
    }
  }
  return all;
}

void TDbFeeder::Loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The first pass comes one period after Start. Pass runs unlocked so that stop_ can be set
    // meanwhile, and stop_ is checked again after the pass.
    wake_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stop_; });
    if (stop_) break;
    lock.unlock();
    Pass(nullptr);
    lock.lock();
  }
}

bool TDbFeeder::Finish(double waitS) {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The thread is joined before the retries, so only one Pass at a time uses store_.
  if (thread_.joinable()) thread_.join();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitS);
  for (;;) {
    // Cleared each try, so Unsent lists only the last pass's files. Even with waitS 0 one pass is
    // made; passes then repeat 500 ms apart until one sends everything or the deadline passes.
    unsent_.clear();
    if (Pass(&unsent_)) {
      error_.clear();
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace tarvio::app
