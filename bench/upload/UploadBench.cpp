// Upload speed over a paced line: a 64 KiB image through the ATMEL boot
// loader (and the NEC 78K0/Kx2 protocol) at 115200 Bd against the
// simulator, compared with the wire time of the frames and replies the
// protocol needs (every byte on the line at its rate, start and stop bits
// included). Also checks that no frame went twice.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "core/UserInterface.h"
#include "firmware/Upload.h"
#include "sim/SimLine.h"

using namespace tarvio;

namespace {

struct TResult {
  double seconds = 0;  // from the first byte at the upload rate to the last
  double bound = 0;    // wire time of the same bytes
  double turnProgram = 0;  // summed gaps: reply end to the next request (the program's turn)
  double turnLoader = 0;   // request end to its reply (the loader's turn)
  uint64_t bytes = 0;
  uint64_t frames = 0;
  uint64_t repeated = 0;
  bool flashOk = false;
  int32_t rc = 0;
};

TResult Run(sim::TBootKind kind, int32_t chipType, uint32_t bitsPerByte) {
  firmware::TUploadImage image;
  image.bytes.assign(0x10000, 0xFF);
  uint32_t x = 7;
  for (auto& b : image.bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  image.maxFrame = 511;
  sim::TSimLine line;
  line.AddInstrument(sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni640.prof"), 1);
  sim::TBootOptions boot;
  boot.kind = kind;
  auto chip = std::make_shared<sim::TBootChip>(boot);
  line.SetBootChip(chip);
  line.Start({true, "", ""});
  firmware::TUploadParams params;
  params.port = line.Path();
  params.deviceId = 1;
  params.chipType = chipType;
  params.actionFilter = firmware::action::Erase | firmware::action::BlankCheck | firmware::action::Program |
                        firmware::action::Verify;
  firmware::TUploadOptions options;
  options.timing = {0, 0, 0, 0, 200, 1000};
  firmware::TUploader uploader(params, image, options);
  TResult r;
  r.rc = uploader.Run();
  line.Stop();
  r.repeated = uploader.Stats().framesRepeated;
  const auto flash = chip->Flash();
  r.flashOk = flash == image.bytes;
  // The loading phase: every entry at 115200 Bd.
  double first = -1, last = 0, previousEnd = -1;
  bool previousToInstrument = false;
  std::map<std::string, int> seen;
  for (const auto& e : line.Transcript()) {
    if (e.rate != 115200) continue;
    if (first < 0) first = e.time;
    const double wire = static_cast<double>(e.bytes.size()) * bitsPerByte / e.rate;
    last = std::max(last, e.time + wire);
    if (previousEnd >= 0) (previousToInstrument ? r.turnLoader : r.turnProgram) += std::max(0.0, e.time - previousEnd);
    previousEnd = e.time + wire;
    previousToInstrument = e.toInstrument;
    r.bound += wire;
    r.bytes += e.bytes.size();
    if (e.toInstrument) {
      ++r.frames;
      // A command frame starts a new transfer: verification sends the
      // program frames again by design.
      if (!e.bytes.empty() && e.bytes[0] == '\x01') seen.clear();
      if (e.bytes.size() > 100) r.repeated += seen[e.bytes]++ > 0;
    }
  }
  r.seconds = last - first;
  return r;
}

void Print(const char* name, const TResult& r) {
  std::printf("%-22s rc %d, flash %s, %llu frames, %llu repeated, %llu bytes: %.3f s on the line, "
              "wire-time bound %.3f s, ratio %.3f\n",
              name, r.rc, r.flashOk ? "equal" : "DIFFERENT", static_cast<unsigned long long>(r.frames),
              static_cast<unsigned long long>(r.repeated), static_cast<unsigned long long>(r.bytes), r.seconds,
              r.bound, r.bound / r.seconds);
  std::printf("%-22s idle on the line: %.3f s waiting for the program, %.3f s for the loader\n", "", r.turnProgram,
              r.turnLoader);
}

}  // namespace

int main() {
  core::THeadlessUI ui;
  core::SetUI(&ui);
  // The ATMEL loader runs with 2 stop bits (11 bits a byte), the NEC
  // processor with 1 (10 bits).
  const auto atmel = Run(sim::TBootKind::Atmel, firmware::chiptype::Atmel, 11);
  Print("ATMEL, 115200 Bd", atmel);
  const auto nec = Run(sim::TBootKind::NecNative, firmware::chiptype::NecNative, 10);
  Print("NEC 78K0/Kx2, 115200 Bd", nec);
  core::SetUI(nullptr);
  const bool ok = atmel.rc == 0 && atmel.flashOk && atmel.repeated == 0 && atmel.bound / atmel.seconds >= 0.97 &&
                  nec.rc == 0 && nec.flashOk && nec.repeated == 0;
  return ok ? 0 : 1;
}
