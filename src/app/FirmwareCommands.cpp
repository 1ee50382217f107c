// tarvio firmware: look into Intel HEX firmware files.
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "firmware/HexImage.h"

namespace tarvio::app {

namespace {

int PrintInfo(const std::string& fileName) {
  firmware::THexImage image;
  if (!image.LoadFile(fileName)) {
    if (image.ErrorLine() > 0)
      std::cerr << "tarvio: " << fileName << ": " << image.ErrorText() << ": " << image.ErrorDetail() << "\n";
    else
      std::cerr << "tarvio: " << image.ErrorDetail() << "\n";
    return kExitFailed;
  }
  std::printf("file:        %s\n", fileName.c_str());
  std::printf("size:        %u bytes of data (%s)\n", image.Total(), image.SizeText().c_str());
  const auto ranges = image.Ranges();
  std::printf("ranges:      %zu\n", ranges.size());
  for (const auto& [first, last] : ranges)
    std::printf("  %.4X-%.4X  %u bytes\n", first, last, last - first + 1);
  std::printf("frames:      %u of %u bytes (0 to %u)\n", image.MaxFrame() + 1, firmware::kFrameSize, image.MaxFrame());
  std::printf("crc32:       %.8X (frames 0 to %u)\n", image.FramesCrc32(), image.MaxFrame());
  const std::string phase2 = image.Phase2Text();
  if (phase2.empty()) {
    std::printf("phase 2:     no data\n");
    return kExitOk;
  }
  const auto commands = image.Phase2Commands();
  std::printf("phase 2:     %zu characters (E_IndexTexty %zu, DATA_S %zu, Public E_IndexTexty %zu items), %zu commands\n",
              phase2.size(), image.Phase2List(0).size(), image.Phase2List(1).size(), image.Phase2List(2).size(),
              commands.size());
  return kExitOk;
}

}  // namespace

void RegisterFirmwareCommands(CLI::App& app, TAction& action) {
  auto* firmware = app.add_subcommand("firmware", "Firmware files and uploads");
  firmware->require_subcommand(1);
  auto* info = firmware->add_subcommand("info", "Show what an Intel HEX firmware file holds: address ranges, size, "
                                                "frames, second-phase data and the image's CRC-32");
  static std::string file;
  info->add_option("FILE", file, "The Intel HEX file (.hex)")->required();
  info->callback([&action] { action = [] { return PrintInfo(file); }; });
}

}  // namespace tarvio::app
