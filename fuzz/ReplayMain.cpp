// Replays inputs through the fuzz targets without libFuzzer: every file of
// the given folders (and every file given) is one input, in name order. The
// plain test build runs each target's seed corpus this way, with any
// compiler, so a seed that a parser change breaks fails there and not only
// under clang. A fault aborts the process, as it would stop the fuzzer.
//   tarvio_fuzz_replay TARGET PATH...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each target's entry points, renamed when its source was compiled for the
// replay (see fuzz/CMakeLists.txt).
#define TARVIO_REPLAY_TARGET(name)                                                 \
  extern "C" int TarvioReplayInit_##name(int*, char***);                          \
  extern "C" int TarvioReplayInput_##name(const uint8_t*, size_t);
#include "ReplayTargets.inc"
#undef TARVIO_REPLAY_TARGET

namespace {

namespace fs = std::filesystem;

struct TTarget {
  const char* name;
  int (*init)(int*, char***);
  int (*input)(const uint8_t*, size_t);
};

const TTarget kTargets[] = {
#define TARVIO_REPLAY_TARGET(name) {#name, TarvioReplayInit_##name, TarvioReplayInput_##name},
#include "ReplayTargets.inc"
#undef TARVIO_REPLAY_TARGET
};

std::vector<fs::path> Inputs(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(argv[i], ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(argv[i], ec)) {
      inputs.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
    }
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  const TTarget* target = nullptr;
  for (const auto& t : kTargets)
    if (argc > 1 && std::strcmp(argv[1], t.name) == 0) target = &t;
  if (!target || argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET PATH...\ntargets:", argv[0]);
    for (const auto& t : kTargets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  const auto inputs = Inputs(argc, argv);
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no inputs to replay\n", target->name);
    return 1;
  }
  target->init(&argc, &argv);
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s\n", path.filename().c_str());
    std::fflush(stdout);
    target->input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%s: %zu inputs replayed\n", target->name, inputs.size());
  return 0;
}
