// tarvio msr: look into recording files (.msr), export them to CSV, read
// the value at a time, and write a test recording.
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/Commands.h"
#include "app/CsvArgs.h"
#include "app/Interrupt.h"
#include "app/Progress.h"
#include "app/common/DbPush.h"
#include "platform/Files.h"
#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "measure/Export.h"
#include "measure/Generator.h"
#include "measure/Recorder.h"

namespace tarvio::app {

namespace {

// Runs the msr subcommands: info, dump, export and value read a recording through
// TRecordingReader, generate writes a test recording through TRecorder, and push and pull move
// samples between recordings and a PostgreSQL table through TSampleStore. RegisterMsrCommands
// binds each subcommand to static options and has its callback store a lambda in action, so
// nothing runs until the caller invokes it. Dump, export and push clear gStop, keep OnMsrInterrupt
// installed while they work and check the flag to end early with StoppedExitCode. Pull streams its
// rows through TCsvSink, which replaces a target file only once the whole CSV is written.
std::atomic<bool> gStop{false};
// Only sets the flag; each long-running command clears it before installing this handler.
void OnMsrInterrupt(int) { gStop = true; }


// The reader's report of what it could not use, on stderr.
void ReportSkipped(const std::string& path, const measure::TSkipped& skipped) {
  if (skipped.Any()) std::cerr << "tarvio: " << path << ": skipped " << skipped.Text() << "\n";
}

// On failure the reader's own error goes to stderr; callers then exit with kExitFailed.
bool OpenReader(const std::string& path, measure::TRecordingReader& reader) {
  if (reader.Open(path)) return true;
  std::cerr << "tarvio: " << reader.Error() << "\n";
  return false;
}

// The low six bits hold the state kind and the run marks are tested as separate bits, so a valid
// sample that starts a run reads "valid, run start", and a kind outside the four named ones prints
// as two hex digits after 0x.
std::string StateText(uint8_t st) {
  std::string out;
  switch (st & 0x3F) {
    case measure::state::kValid: out = "valid"; break;
    case measure::state::kNoValue: out = "no value"; break;
    case measure::state::kError: out = "error"; break;
    case measure::state::kText: out = "text"; break;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%.2X", st & 0x3F);
      out = buf;
    }
  }
  if (st & measure::state::kFirstMark) out += ", run start";
  if (st & measure::state::kLastMark) out += ", run end";
  return out;
}

std::string ValueText(float v) {
  if (!measure::IsValidValue(v)) return "???";
  char buf[40];
  return std::string(buf, static_cast<size_t>(measure::FormatSignificant(v, 7, buf)));
}

int Info(const std::string& path) {
  measure::TRecordingReader reader;
  if (!OpenReader(path, reader)) return kExitFailed;
  // Two passes: block kinds first, then the samples through the reader's own iteration.
  const int64_t blocks = reader.BlockCount();
  int64_t headers = 0, dataBlocks = 0;
  std::optional<measure::TRecordingHeader> firstHeader;
  for (int64_t b = 0; b < blocks; ++b) {
    const uint8_t* bytes = reader.Block(b);
    // A block the reader cannot supply counts as neither header nor data, so the header and data
    // counts need not add up to the block count.
    if (!bytes) continue;
    // A block with a positive first time is data; any other block counts as a header only if it
    // parses as one.
    if (reader.FirstTime(b) > 0) {
      ++dataBlocks;
    } else if (auto h = measure::ParseHeaderBlock(bytes)) {
      // Post-increment: firstHeader takes the first header found; later headers only add to the
      // count.
      if (!headers++) firstHeader = h;
    }
  }
  int64_t samples = 0, runs = 0, invalid = 0;
  double first = 0, last = 0;
  // lo and hi start reversed, so lo <= hi further down holds only when some valid value was seen.
  float lo = INFINITY, hi = -INFINITY;
  for (auto s = reader.First(); s.Time != 0; s = reader.Next()) {
    if (!samples++) first = s.Time;
    last = s.Time;
    if (s.State & measure::state::kFirstMark) ++runs;
    if (measure::IsValidValue(s.Value)) {
      lo = std::min(lo, s.Value);
      hi = std::max(hi, s.Value);
    } else {
      ++invalid;
    }
  }
  std::printf("file:          %s\n", path.c_str());
  if (firstHeader) {
    std::printf("session:       %s\n", firstHeader->SessionName.c_str());
    std::printf("instrument:    %s\n", firstHeader->Identity.c_str());
    std::printf("value:         %s\n", firstHeader->ValueName.c_str());
    std::printf("opened:        %s\n", measure::FormatDayCount(firstHeader->OpenTime).c_str());
  } else {
    std::printf("header:        none (the first block is not a header)\n");
  }
  std::printf("blocks:        %lld (%lld header, %lld data)\n", static_cast<long long>(blocks),
              static_cast<long long>(headers), static_cast<long long>(dataBlocks));
  std::printf("samples:       %lld (%lld without a value), %lld run starts\n", static_cast<long long>(samples),
              static_cast<long long>(invalid), static_cast<long long>(runs));
  if (samples) {
    std::printf("first:         %s\n", measure::FormatDayCount(first).c_str());
    std::printf("last:          %s\n", measure::FormatDayCount(last).c_str());
  }
  if (lo <= hi) std::printf("range:         %s to %s\n", ValueText(lo).c_str(), ValueText(hi).c_str());
  std::printf("skipped:       %s\n", reader.Skipped().Text().c_str());
  // Only a file with neither a header nor any sample fails; skipped parts alone leave the exit
  // code at kExitOk.
  if (!firstHeader && samples == 0) {
    std::cerr << "tarvio: " << path << " is not a recording\n";
    return kExitFailed;
  }
  return kExitOk;
}

// A bound of 0 means none on that side; samples outside the range are passed over while the walk
// goes on to the end or an interrupt.
int Dump(const std::string& path, double from, double to) {
  measure::TRecordingReader reader;
  if (!OpenReader(path, reader)) return kExitFailed;
  gStop = false;
  const TInterruptGuard interrupt(OnMsrInterrupt);
  for (auto s = reader.First(); s.Time != 0 && !gStop; s = reader.Next()) {
    if ((from != 0 && s.Time < from) || (to != 0 && s.Time > to)) continue;
    std::printf("%s\t%s\t%u\t%u\t%s\n", measure::FormatDayCount(s.Time).c_str(), ValueText(s.Value).c_str(),
                s.Status, s.Status2, StateText(s.State).c_str());
  }
  // stdout is flushed first so the skipped report on stderr follows the last sample line when both
  // share a terminal.
  std::fflush(stdout);
  ReportSkipped(path, reader.Skipped());
  return gStop ? StoppedExitCode() : kExitOk;
}

struct TExportOptions {
  std::string csv;
  TCsvArgs format;
};

int Export(const std::string& path, const TExportOptions& e) {
  measure::TCsvOptions o;
  if (!BuildCsvOptions(e.format, o)) return kExitUsage;
  const std::string csv =
      e.csv.empty() ? std::filesystem::path(path).replace_extension(".csv").string() : e.csv;
  TProgress progress("export", 0);
  gStop = false;
  // Unlike msf export, the total is known here and goes to the progress on every call; returning
  // false after an interrupt asks the export to stop.
  o.Progress = [&](int64_t done, int64_t total) {
    progress.SetTotal(static_cast<uint64_t>(total));
    progress.Update(static_cast<uint64_t>(done));
    return !gStop.load();
  };
  measure::TExportResult r;
  {
    const TInterruptGuard interrupt(OnMsrInterrupt);
    r = measure::ExportRecordingCsv(path, csv, o);
  }
  if (r.Stopped) {
    progress.Finish("stopped, nothing written");
    return StoppedExitCode();
  }
  if (!r.Ok) {
    progress.Finish("failed");
    std::cerr << "tarvio: " << r.Error << "\n";
    return kExitFailed;
  }
  progress.Finish(std::to_string(r.Rows) + " rows");
  ReportSkipped(path, r.Skipped);
  // A missing header is only a warning; the export fails just when there is neither a header nor a
  // row.
  if (!r.HeaderFound) std::cerr << "tarvio: " << path << ": the first block is not a header\n";
  std::printf("%s: %lld rows\n", csv.c_str(), static_cast<long long>(r.Rows));
  if (!r.HeaderFound && r.Rows == 0) {
    std::cerr << "tarvio: " << path << " is not a recording\n";
    return kExitFailed;
  }
  return kExitOk;
}

int Value(const std::string& path, const std::string& timeText) {
  const auto t = measure::ParseTimeText(timeText);
  if (!t) {
    std::cerr << "tarvio: TIME must be yyyy-mm-dd[ hh:nn[:ss[.zzz]]] (local time) or a day count\n";
    return kExitUsage;
  }
  measure::TRecordingReader reader;
  if (!OpenReader(path, reader)) return kExitFailed;
  // A time as dump prints it (to the millisecond) names the sample printed
  // with it: the sample in force is looked up to the end of that millisecond.
  const double halfMs = 0.0005 / measure::kSecondsPerDay;
  // The lookup reaches 0.999 of half a millisecond, in days, past TIME, so a sample a fraction of
  // a millisecond later than the typed time is still found.
  const auto sample = reader.SampleAt(*t + halfMs * 0.999);
  // When the found sample prints exactly as TIME does, e.g. TIME copied from a dump line, its own
  // value is given, or no value if it has none; any other time is interpolated by ValueAt.
  const bool printedTime = sample.Time != 0 && measure::FormatDayCount(sample.Time) == measure::FormatDayCount(*t);
  const float v = !printedTime                             ? reader.ValueAt(*t)
                  : measure::IsValidValue(sample.Value) ? sample.Value
                                                        : measure::NoValue();
  std::printf("%s\n", std::isnan(v) ? "NaN" : ValueText(v).c_str());
  if (sample.Time != 0)
    std::fprintf(stderr, "sample in force: %s %s (%s)\n", measure::FormatDayCount(sample.Time).c_str(),
                 ValueText(sample.Value).c_str(), StateText(sample.State).c_str());
  else
    std::fprintf(stderr, "no sample at or before %s\n", measure::FormatDayCount(*t).c_str());
  ReportSkipped(path, reader.Skipped());
  // The exit code is kExitOk even when no sample lies at or before TIME.
  return kExitOk;
}

struct TGenerateOptions {
  int count = 10000;
  std::string period = "1000-1000";
  std::string curve = "sin";
  std::string output;
  std::string start;
  uint64_t seed = 0;
};

int Generate(const TGenerateOptions& g) {
  measure::TGeneratorOptions o;
  o.Count = g.count;
  o.Seed = g.seed;
  {
    int a = 0, b = 0, n = 0;
    // %n records how many characters were consumed, so the whole text must match: 200-800 gives
    // 200 to 800 ms, 500 gives 500 for both, and 500ms or 200-800x is a usage error.
    const int got = std::sscanf(g.period.c_str(), "%d-%d%n", &a, &b, &n);
    if (got == 2 && static_cast<size_t>(n) == g.period.size()) {
      o.MinPeriodMs = a;
      o.MaxPeriodMs = b;
    } else if (std::sscanf(g.period.c_str(), "%d%n", &a, &n) == 1 && static_cast<size_t>(n) == g.period.size()) {
      o.MinPeriodMs = o.MaxPeriodMs = a;
    } else {
      std::cerr << "tarvio: --period-ms must be MIN-MAX or one period in ms\n";
      return kExitUsage;
    }
  }
  // The option check limits --curve to the three names; any other text would fall back to a sine.
  o.Curve = g.curve == "random" ? measure::TCurve::Random
            : g.curve == "const" ? measure::TCurve::Constant
                                 : measure::TCurve::Sine;
  if (!g.start.empty()) {
    const auto t = measure::ParseTimeText(g.start);
    if (!t) {
      std::cerr << "tarvio: --start must be a time as yyyy-mm-dd[ hh:nn[:ss[.zzz]]] or a day count\n";
      return kExitUsage;
    }
    o.Start = *t;
  }
  if (const std::string error = measure::CheckGeneratorOptions(o); !error.empty()) {
    std::cerr << "tarvio: " << error << "\n";
    return kExitUsage;
  }
  const auto& app = core::App();
  // Without -o a new name in the configured measurement folder is used; an explicit output that
  // already exists is refused.
  const std::string path = g.output.empty() ? measure::NewRecordingPath(app.MeasurementFolder, "", "", false) : g.output;
  if (!g.output.empty() && std::filesystem::exists(path)) {
    std::cerr << "tarvio: " << path << " exists; a test recording goes into a new file\n";
    return kExitFailed;
  }
  const auto samples = measure::GenerateSamples(o);
  measure::TRecorder recorder;
  std::optional<measure::TDisplayRange> range;
  // range is handed to the import and printed below only when the import set it.
  if (!recorder.ImportSamples(samples, false, measure::kImportSetRange, path, {}, &range)) {
    std::cerr << "tarvio: " << recorder.Error() << "\n";
    return kExitFailed;
  }
  recorder.Close();
  std::printf("%s: %zu samples\n", path.c_str(), samples.size());
  if (range) std::printf("display range: %s to %s\n", ValueText(range->Min).c_str(), ValueText(range->Max).c_str());
  return kExitOk;
}

struct TPushOptions {
  std::vector<std::string> files;
  std::string db;
  std::string station;
  bool verify = false;
};

// push --verify: each file beside the database's rows of it, every
// difference named; nothing is sent.
int Verify(services::TSampleStore& store, const TPushOptions& o, const std::string& station) {
  int rc = kExitOk;
  for (const auto& f : o.files) {
    const auto r = VerifyRecording(store, station, f, [&](const std::string& line) {
      std::printf("%s: %s\n", f.c_str(), line.c_str());
    });
    if (!r.Ok) {
      // Flushed so the per-file lines printed so far come before the error on stderr.
      std::fflush(stdout);
      std::cerr << "tarvio: " << f << ": " << r.Error << "\n";
      rc = kExitFailed;
      if (!store.Connected()) {
        std::cerr << "tarvio: the database is lost: the files after it are not compared\n";
        return kExitFailed;
      }
      continue;
    }
    std::printf("%s: %lld samples, %lld in the database: %lld missing, %lld not in the file, %lld differ\n",
                f.c_str(), static_cast<long long>(r.Read), static_cast<long long>(r.Stored),
                static_cast<long long>(r.Missing), static_cast<long long>(r.Extra), static_cast<long long>(r.Differ));
    if (!r.Same()) rc = kExitFailed;
  }
  std::fflush(stdout);
  return rc;
}

// push: every file's samples that the database does not have yet.
int Push(const TPushOptions& o) {
  services::TSampleStore store(o.db);
  try {
    store.Connect();
  } catch (const services::TDbError& e) {
    std::cerr << "tarvio: database: " << e.what() << "\n";
    return kExitFailed;
  }
  // An empty --station falls back to DefaultStation for both push and verify.
  const std::string station = o.station.empty() ? DefaultStation() : o.station;
  if (o.verify) return Verify(store, o, station);
  gStop = false;
  const TInterruptGuard interrupt(OnMsrInterrupt);
  int rc = kExitOk;
  for (const auto& f : o.files) {
    // PushRecording polls the lambda, so an interrupt ends the current file's sending early.
    const auto r = PushRecording(store, station, f, [] { return gStop.load(); });
    // A stop ends the whole command at this file; the files after it are not sent.
    if (gStop) {
      std::printf("%s: stopped after %lld samples sent (a push again goes on from there)\n", f.c_str(),
                  static_cast<long long>(r.Sent));
      return StoppedExitCode();
    }
    if (!r.Ok) {
      std::cerr << "tarvio: " << f << ": " << r.Error << " (" << r.Sent << " samples sent before)\n";
      rc = kExitFailed;
      if (!store.Connected()) {
        std::cerr << "tarvio: the database is lost: the files after it are not sent\n";
        return kExitFailed;
      }
      continue;
    }
    std::printf("%s: %lld samples, %lld sent, %lld new", f.c_str(), static_cast<long long>(r.Read),
                static_cast<long long>(r.Sent), static_cast<long long>(r.Added));
    if (r.Updated) std::printf(", %lld updated", static_cast<long long>(r.Updated));
    std::printf("\n");
  }
  return rc;
}

struct TPullOptions {
  std::string db;
  std::vector<std::string> values;
  std::string station, session;
  TRangeArgs range;
  std::string csv;  // "-": standard output
  std::string separator = ";";
};

// Quotes a field only when it holds the separator, a quote or a newline, doubling each quote: with
// ; the text a;b becomes "a;b" and say "hi" becomes "say ""hi""".
std::string CsvField(const std::string& t, char sep) {
  if (t.find(sep) == std::string::npos && t.find('"') == std::string::npos && t.find('\n') == std::string::npos)
    return t;
  std::string out = "\"";
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The CSV of a pull, written as it comes: to standard output, or to a
// temporary file beside the target, renamed over it only when whole.
class TCsvSink {
 public:
  // An empty target means standard output and no temporary file. Otherwise the temporary is
  // dir/.name.XXXXXX, e.g. out/data.csv gives out/.data.csv.XXXXXX for mkstemp to fill in, in the
  // target's own folder so the final rename stays there. mkstemp creates the file with mode 0600;
  // the fchmod gives it the mode a plain create would get under the current umask, e.g. 0644 under
  // umask 022.
  explicit TCsvSink(const std::string& target) : target_(target) {
    if (target_.empty()) {
      out_ = stdout;
      return;
    }
    const std::filesystem::path t(target_);
    temp_ = (t.has_parent_path() ? t.parent_path() / "" : std::filesystem::path()).string() + "." +
            t.filename().string() + ".XXXXXX";
    const int fd = ::mkstemp(temp_.data());
    // On failure Ok turns false with the errno text, and the emptied temp_ keeps the destructor
    // from unlinking anything.
    if (fd < 0 || !(out_ = ::fdopen(fd, "w"))) {
      error_ = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      temp_.clear();
      return;
    }
    ::fchmod(fd, 0644 & ~CurrentUmask());
  }
  // temp_ is still set only when Close did not rename, so an unfinished or failed CSV is removed
  // and the target keeps its old content; standard output is never closed here.
  ~TCsvSink() {
    if (!temp_.empty()) {
      if (out_) std::fclose(out_);
      ::unlink(temp_.c_str());
    }
  }
  bool Ok() const { return out_ != nullptr; }
  const std::string& Error() const { return error_; }
  // Only the first write error is kept; later writes are still attempted and Close then reports
  // that first error.
  void Write(const char* p, size_t n) {
    if (out_ && std::fwrite(p, 1, n, out_) != n && error_.empty()) error_ = std::strerror(errno);
  }
  // Flushes (and for a file: syncs and renames). False with Error().
  bool Close() {
    if (!out_) return false;
    if (std::fflush(out_) != 0 && error_.empty()) error_ = std::strerror(errno);
    if (temp_.empty()) return error_.empty();
    // fsync comes before rename, so the renamed file already holds its data on disk; any earlier
    // error skips the rename and leaves the temporary to the destructor.
    if (error_.empty() && ::fsync(::fileno(out_)) != 0) error_ = std::strerror(errno);
    std::fclose(out_);
    out_ = nullptr;
    if (error_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) error_ = std::strerror(errno);
    // Clearing temp_ tells the destructor the file now belongs to the target.
    if (error_.empty()) temp_.clear();
    return error_.empty();
  }

 private:
  // umask can only be read by setting it, so it is set to 0 and restored at once; the change is
  // process-wide for that moment.
  static mode_t CurrentUmask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }
  std::string target_, temp_, error_;
  FILE* out_ = nullptr;
};

// Digits of v, width wide with leading zeros.
char* PutDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = char('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// "yyyy-mm-dd hh:nn:ss.zzz", as FormatDayCount writes it.
char* PutDayCount(char* p, double days) {
  const core::TDayTime t = core::SplitDayCount(days);
  p = PutDigits(p, t.Year, 4);
  *p++ = '-';
  p = PutDigits(p, t.Month, 2);
  *p++ = '-';
  p = PutDigits(p, t.Day, 2);
  *p++ = ' ';
  p = PutDigits(p, t.Hour, 2);
  *p++ = ':';
  p = PutDigits(p, t.Minute, 2);
  *p++ = ':';
  p = PutDigits(p, t.Second, 2);
  *p++ = '.';
  return PutDigits(p, t.Millisecond, 3);
}

// pull: the samples of the database as CSV, in time order, streamed.
int Pull(const TPullOptions& o) {
  services::TPullFilter f;
  // The range and separator are checked before any connection or file is opened.
  if (!ParseRange(o.range, f.From, f.To)) return kExitUsage;
  if (o.separator.size() != 1) {
    std::cerr << "tarvio: --separator must be one character\n";
    return kExitUsage;
  }
  const char sep = o.separator[0];
  f.ValueIds = o.values;
  f.Station = o.station;
  f.Session = o.session;
  services::TSampleStore store(o.db);
  // --csv given without a name, or as -, writes to standard output.
  const bool toFile = !o.csv.empty() && o.csv != "-";
  // The sink is opened before connecting, so an unwritable target fails before any database work.
  TCsvSink sink(toFile ? o.csv : std::string());
  if (!sink.Ok()) {
    std::cerr << "tarvio: " << o.csv << ": " << sink.Error() << "\n";
    return kExitFailed;
  }
  std::string text = std::string("station") + sep + "session" + sep + "value_id" + sep + "time" + sep + "value" +
                     sep + "status" + sep + "state\n";
  std::int64_t rows = 0;
  // The text fields repeat from row to row: their CSV form is kept.
  std::string lastStation, lastSession, lastValue, fields;
  try {
    store.Connect();
    rows = store.Pull(f, [&](const services::TPulledSample& p) {
      // The quoted station, session and value fields are rebuilt only when one of them changes,
      // e.g. a run of rows for one value reuses the same text.
      if (p.Station != lastStation || p.Session != lastSession || p.ValueId != lastValue) {
        lastStation = p.Station;
        lastSession = p.Session;
        lastValue = p.ValueId;
        fields = CsvField(p.Station, sep) + sep + CsvField(p.Session, sep) + sep + CsvField(p.ValueId, sep) + sep;
      }
      text += fields;
      // 96 bytes hold the 23-character time, two separators, the value text and up to 24 bytes of
      // status and state.
      char buf[96];
      char* q = PutDayCount(buf, p.Time);
      *q++ = sep;
      if (p.HasValue) {
        if (measure::IsValidValue(float(p.Value)))
          q += measure::FormatSignificant(float(p.Value), 7, q);
        else
          q = std::copy_n("???", 3, q);
      }
      *q++ = sep;
      q += std::snprintf(q, 24, "%d%c%d\n", p.Status, sep, p.State);
      text.append(buf, size_t(q - buf));
      // Text goes out in chunks past 64 KiB, so memory stays bounded however many rows come.
      if (text.size() > (1 << 16)) {
        sink.Write(text.data(), text.size());
        text.clear();
      }
    });
  } catch (const services::TDbError& e) {
    // Returning here leaves the sink unclosed; its destructor removes the temporary, so a target
    // file is not replaced by a partial pull.
    std::cerr << "tarvio: database: " << e.what() << "\n";
    return kExitFailed;
  }
  sink.Write(text.data(), text.size());
  if (!sink.Close()) {
    std::cerr << "tarvio: " << (toFile ? o.csv : std::string("standard output")) << ": " << sink.Error() << "\n";
    return kExitFailed;
  }
  // The row count is printed only for a file, so standard output carries nothing but CSV.
  if (toFile) std::printf("%s: %lld rows\n", o.csv.c_str(), static_cast<long long>(rows));
  return kExitOk;
}

}  // namespace

void RegisterMsrCommands(CLI::App& app, TAction& action) {
  auto* msr = app.add_subcommand("msr", "Recording files (.msr): look into, export, read values, generate");
  msr->require_subcommand(1);
  {
    auto* cmd = msr->add_subcommand("info", "The header, blocks, samples and time span of a recording");
    // Each subcommand keeps its options in function-local statics, which outlive registration and
    // are read when action runs.
    static std::string path;
    cmd->add_option("FILE", path, "Recording file")->required();
    cmd->callback([&action] { action = [] { return Info(path); }; });
  }
  {
    auto* cmd = msr->add_subcommand("dump", "Every sample: time, value, status bytes and state");
    static std::string path;
    static TRangeArgs range;
    cmd->add_option("FILE", path, "Recording file")->required();
    AddRangeOptions(cmd, range, "samples");
    cmd->callback([&action] {
      action = [] {
        double from, to;
        // The range text is parsed only when the action runs, so a bad range exits with kExitUsage
        // then rather than during parsing.
        if (!ParseRange(range, from, to)) return kExitUsage;
        return Dump(path, from, to);
      };
    });
  }
  {
    auto* cmd = msr->add_subcommand("export", "Export a recording to CSV");
    static std::string path;
    static TExportOptions e;
    cmd->add_option("FILE", path, "Recording file")->required();
    cmd->add_option("--csv", e.csv, "The CSV file (default: the recording's name with .csv)");
    AddCsvOptions(cmd, e.format, "samples");
    cmd->callback([&action] { action = [] { return Export(path, e); }; });
  }
  {
    auto* cmd = msr->add_subcommand("value", "The value at a time, interpolated between samples");
    static std::string path, time;
    cmd->add_option("FILE", path, "Recording file")->required();
    cmd->add_option("TIME", time, "yyyy-mm-dd hh:nn:ss.zzz (local time) or a day count")->required();
    cmd->callback([&action] { action = [] { return Value(path, time); }; });
  }
  {
    auto* cmd = msr->add_subcommand("generate", "Write a test recording");
    static TGenerateOptions g;
    cmd->add_option("--count", g.count, "Samples")->capture_default_str();
    cmd->add_option("--period-ms", g.period, "Period between samples in ms, drawn from MIN-MAX (MIN at least 50)")
        ->capture_default_str();
    cmd->add_option("--curve", g.curve, "sin: 100 x sin(t x 1000), random: 0 to 99, const: 50")
        ->capture_default_str()
        ->check(CLI::IsMember({"sin", "random", "const"}));
    cmd->add_option("-o,--output", g.output,
                    "The new recording file (default: a new name in the measurement-data folder)");
    cmd->add_option("--start", g.start, "Time of the first sample (default: one day before now)");
    cmd->add_option("--seed", g.seed, "Seed of the random periods and values (default: random)");
    cmd->callback([&action] { action = [] { return Generate(g); }; });
  }
  const char* const dbHelp = "PostgreSQL connection string or URI (\"host=... dbname=... user=...\", "
                             "\"postgresql://user@host/db\"; the password from ~/.pgpass or PGPASSWORD)";
  {
    auto* cmd = msr->add_subcommand(
        "push", "Send recordings into the PostgreSQL table tarvio_samples (what it has already is not sent again)");
    static TPushOptions p;
    cmd->add_option("FILE", p.files, "Recording files")->required();
    cmd->add_option("--db", p.db, dbHelp)->required();
    cmd->add_option("--station", p.station, "The station's name (default: the computer's name)");
    cmd->add_flag("--verify", p.verify,
                  "Send nothing: compare each file's samples with the database's, naming every difference "
                  "(exit 1 when any)");
    cmd->callback([&action] { action = [] { return Push(p); }; });
  }
  {
    auto* cmd = msr->add_subcommand("pull", "Read samples back from the PostgreSQL table as CSV, in time order");
    static TPullOptions p;
    cmd->add_option("--db", p.db, dbHelp)->required();
    cmd->add_option("--value", p.values, "Value ID (e.g. 1X); repeatable (default: all)");
    cmd->add_option("--station", p.station, "Only this station");
    cmd->add_option("--session", p.session, "Only this session");
    AddRangeOptions(cmd, p.range, "samples");
    // expected(0, 1) lets --csv appear without a name, which leaves it empty and means standard
    // output.
    cmd->add_option("--csv", p.csv, "CSV file, written whole or not at all (without a name or \"-\": standard output)")
        ->expected(0, 1)
        ->default_str("-");
    cmd->add_option("--separator", p.separator, "Field separator")->capture_default_str();
    cmd->callback([&action] { action = [] { return Pull(p); }; });
  }
}

}  // namespace tarvio::app
