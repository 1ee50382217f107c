// Installing a script package of 50 files and 5 MB, beside the physical
// bound of the same work: writing the same bytes to files (flushed to the
// disk as the installation flushes them) and inflating the chunks with zlib
// alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "config/Qxdb.h"
#include "core/UserInterface.h"
#include "platform/Files.h"
#include "script/Packages.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvio;

constexpr int kFiles = 50;
constexpr size_t kFileBytes = 100 * 1024;  // 50 x 100 KiB = 5 MB

// Script-like text with numbers: compresses about as well as real scripts.
std::string FileText(int n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string out;
  while (out.size() < kFileBytes)
    out += "  v" + std::to_string(rng() % 1000) + " = QXREAD(\"" + std::to_string(rng()) + "\") * " +
           std::to_string(rng() % 97) + "\n";
  out.resize(kFileBytes);
  return out;
}

struct TFixture {
  std::string dir;
  std::string package;
  std::vector<std::string> files;
  TFixture() {
    std::string tmpl = (fs::temp_directory_path() / "tarvio-pkg-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    script::TPackageSource s;
    s.NameCZE = s.NameENG = "Bench";
    s.ID = "Bench";
    s.QXIDs = {"QX50  UNI20  V2.03"};
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(FileText(i));
      s.Files.push_back({i == 0 ? "main.qxs" : "f" + std::to_string(i) + ".qxs", i < 25 ? "" : "lib", files.back()});
    }
    package = dir + "/bench.qxspk";
    platform::WriteFileAtomic(package, script::MakePackage(s));
  }
  ~TFixture() { fs::remove_all(dir); }
};

TFixture& Fixture() {
  static TFixture f;
  return f;
}

class TYes : public core::IAsker {
 public:
  core::TAnswer AskQuestion(const std::string&, core::TButtons) override { return core::TAnswer::Yes; }
};

void BM_InstallPackage(benchmark::State& state) {
  TFixture& f = Fixture();
  const std::string db = f.dir + "/QXDB.xml";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.dir + "/scripts");
    fs::remove(f.dir + "/list.xml");
    platform::WriteFileAtomic(db, "<?xml version=\"1.0\"?>\n<QXDB/>\n");
    config::TQxdb qxdb;
    qxdb.Load(db);
    script::TInstallTarget target{f.dir + "/scripts/", f.dir + "/list.xml", &qxdb, "ENG"};
    TYes yes;
    state.ResumeTiming();
    if (!script::InstallScriptPackage(f.package, target, yes)) state.SkipWithError("not installed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileBytes));
}
BENCHMARK(BM_InstallPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The bound of the disk: the same files written, then the file system
// flushed once, as the installation flushes them.
void BM_CopyBytes(benchmark::State& state) {
  TFixture& f = Fixture();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.dir + "/copy");
    fs::create_directories(f.dir + "/copy");
    state.ResumeTiming();
    std::vector<int> fds;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = f.dir + "/copy/f" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::write(fd, f.files[size_t(i)].data(), kFileBytes) != ssize_t(kFileBytes)) state.SkipWithError("write");
      fds.push_back(fd);
    }
    if (::syncfs(fds.front()) != 0) state.SkipWithError("syncfs");
    for (int fd : fds) ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileBytes));
}
BENCHMARK(BM_CopyBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The bound of the codec: the chunks inflated in memory by zlib alone.
void BM_InflateOnly(benchmark::State& state) {
  TFixture& f = Fixture();
  std::vector<std::string> chunks;
  for (const auto& text : f.files) {
    uLongf n = compressBound(text.size());
    std::string c(n, '\0');
    compress2(reinterpret_cast<Bytef*>(c.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    c.resize(n);
    chunks.push_back(c);
  }
  std::string out(kFileBytes, '\0');
  for (auto _ : state) {
    for (const auto& c : chunks) {
      uLongf n = kFileBytes;
      uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(c.data()), c.size());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileBytes));
}
BENCHMARK(BM_InflateOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
