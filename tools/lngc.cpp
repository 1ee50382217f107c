// Compiles the plain language source into the binary language file.
//   tarvio-lngc SOURCE.txt OUTPUT.lng
#include <iostream>

#include "core/Language.h"
#include "platform/Files.h"

// Exits with 2 on wrong usage and 1 on any read, parse or write failure.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarvio-lngc SOURCE OUTPUT\n";
    return 2;
  }
  std::string error;
  auto text = tarvio::platform::ReadWholeFile(argv[1], &error);
  if (!text) {
    std::cerr << error << "\n";
    return 1;
  }
  // Parse errors arrive as exceptions and are reported with the source path. Read and write
  // failures print the message the file helpers fill in.
  try {
    const auto source = tarvio::core::ParseLanguageSource(*text);
    if (!tarvio::platform::WriteFileAtomic(argv[2], tarvio::core::BuildLanguageFile(source), &error)) {
      std::cerr << error << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
