// Recording files (.msr): any bytes as a recording. The reader walks the
// samples, searches times and interpolates without faults; a recorder then
// appends a run to the same file, and what it recorded reads back last.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "FuzzSupport.h"
#include "measure/Export.h"
#include "measure/Recorder.h"

namespace {
std::string gPath, gCsv;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string work = tarvio::fuzz::PrepareFolders();
  gPath = work + "/fuzz.msr";
  gCsv = work + "/fuzz.csv";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio::measure;
  tarvio::fuzz::TMemoryBudget budget(tarvio::fuzz::kDefaultBudget);
  {
    std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TRecordingReader reader;
  if (!reader.Open(gPath)) std::abort();
  reader.FirstHeader();
  double lo = 0, hi = 0;
  long long n = 0;
  for (TValueRecord r = reader.First(); r.Time != 0; r = reader.Next()) {
    if (!IsSampleTime(r.Time)) {
      std::fprintf(stderr, "a sample with time %g was returned\n", r.Time);
      std::abort();
    }
    if (!n++) lo = r.Time;
    hi = std::max(hi, r.Time);
  }
  for (double t : {lo, hi, (lo + hi) / 2, lo - 1, hi + 1, lo + (hi - lo) / 3}) {
    const float v = reader.ValueAt(t);
    (void)v;
    const TValueRecord s = reader.SampleAt(t);
    if (s.Time != 0 && !(s.Time <= t)) {
      std::fprintf(stderr, "the sample in force at %f is later: %f\n", t, s.Time);
      std::abort();
    }
  }
  reader.LastSample();
  reader.Close();
  // The export flushes its file to the disk: one input in eight takes it.
  if (size % 8 == 0) ExportRecordingCsv(gPath, gCsv, TCsvOptions::FromBits(',' | kCsvQuote));

  TRecorder rec({TStorageMode::FirstAndLast, std::chrono::milliseconds(0)});
  if (!rec.Open(gPath, {})) std::abort();
  rec.RequestStart();
  const double t0 = std::max(rec.Last().Time, 45000.0) + 1;
  for (int i = 0; i < 3; ++i) {
    TValueRecord r;
    r.Time = t0 + i * 1e-4;
    r.Value = static_cast<float>(i);
    r.State = state::kValid;
    rec.Record(r);
  }
  rec.Close();
  TRecordingReader again;
  if (!again.Open(gPath) || again.LastSample().Value != 2.0f) {
    std::fprintf(stderr, "the appended run does not read back\n");
    std::abort();
  }
  return 0;
}
