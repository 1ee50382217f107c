// Enciphers a readable script-definitions source into the shipped file.
//   tarvio-qxscc SOURCE.qxs OUTPUT.qxsc
// The text is taken as UTF-8 (a byte-order mark is dropped) and given a
// final line break, which the program checks to find a damaged file.
#include <iostream>

#include "core/TextCipher.h"
#include "platform/Files.h"

namespace {

bool IsText(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f') return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarvio-qxscc SOURCE OUTPUT\n";
    return 2;
  }
  std::string error;
  auto text = tarvio::platform::ReadWholeFile(argv[1], &error);
  if (!text) {
    std::cerr << error << "\n";
    return 1;
  }
  if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
  if (!IsText(*text)) {
    std::cerr << argv[1] << ": control characters in the source\n";
    return 1;
  }
  if (text->empty() || text->back() != '\n') *text += '\n';
  const std::string cipher = tarvio::core::FuncDefsCipher().Encipher(*text);
  if (!tarvio::platform::WriteFileAtomic(argv[2], cipher, &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  return 0;
}
