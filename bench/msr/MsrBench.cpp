// Recording speed, CSV export speed and the time search of recording files.
//   tarvio_msr_bench FOLDER [SAMPLES]
// Prints "record S CPU_S", "export S CPU_S", "cpu_per_sample_us X",
// "valueat_per_s N reads_per_call R", "scan_per_s N" (seconds of wall and
// processor time).
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "measure/Export.h"
#include "measure/Recorder.h"

namespace {

double Cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvio::measure;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [SAMPLES]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const long n = argc > 2 ? std::atol(argv[2]) : 1000000;
  const std::string msr = folder + "/bench.msr", csv = folder + "/bench.csv";
  std::remove(msr.c_str());
  const double t0 = 46000.0, period = 0.1 / 86400;  // 10 samples a second

  // Recording: every sample through Record, as a recording client feeds it.
  double w = Wall(), c = Cpu();
  {
    TRecorder rec;
    if (!rec.Open(msr, {t0, "Bench", "QX-1", "1X"})) {
      std::fprintf(stderr, "%s\n", rec.Error().c_str());
      return 1;
    }
    rec.RequestStart();
    TValueRecord r;
    r.State = state::kValid;
    for (long i = 0; i < n; ++i) {
      r.Time = t0 + static_cast<double>(i) * period;
      r.Value = static_cast<float>(100.0 * std::sin(static_cast<double>(i) * 0.001));
      if (!rec.Record(r)) {
        std::fprintf(stderr, "%s\n", rec.Error().c_str());
        return 1;
      }
    }
  }
  const double recordWall = Wall() - w, recordCpu = Cpu() - c;
  std::printf("record %.4f %.4f\n", recordWall, recordCpu);
  std::printf("cpu_per_sample_us %.4f\n", recordCpu / static_cast<double>(n) * 1e6);

  w = Wall();
  c = Cpu();
  const auto result = ExportRecordingCsv(msr, csv, TCsvOptions::FromBits(';'));
  if (!result.Ok || result.Rows != n) {
    std::fprintf(stderr, "export: %s (%lld rows)\n", result.Error.c_str(), static_cast<long long>(result.Rows));
    return 1;
  }
  std::printf("export %.4f %.4f\n", Wall() - w, Cpu() - c);

  // ValueAt at random times, against a scan from the first sample.
  TRecordingReader reader;
  reader.Open(msr);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> at(t0, t0 + static_cast<double>(n - 1) * period);
  const int calls = 100000;
  double sum = 0;
  const auto reads0 = reader.FileReads();
  w = Wall();
  for (int i = 0; i < calls; ++i) sum += reader.ValueAt(at(rng));
  const double valueAt = Wall() - w;
  std::printf("valueat_per_s %.0f reads_per_call %.2f\n", calls / valueAt,
              static_cast<double>(reader.FileReads() - reads0) / calls);
  const int scans = 20;
  w = Wall();
  for (int i = 0; i < scans; ++i) {
    const double t = at(rng);
    TValueRecord prev = reader.First(), r = prev;
    while (r.Time != 0 && r.Time <= t) {
      prev = r;
      r = reader.Next();
    }
    sum += prev.Value;
  }
  std::printf("scan_per_s %.1f\n", scans / (Wall() - w));
  if (std::isnan(sum)) std::printf("(sum %g)\n", sum);
  return 0;
}
