// A menu reader over the memory image of a shipped or inline menu description.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/MenuReader.h"
#include "sim/ImageMemory.h"
#include "sim/MenuImage.h"

namespace tarvio::test {

inline std::string MenuFile(const std::string& name) { return std::string(TARVIO_SOURCE_DATA_DIR) + "/menus/" + name; }

struct TMenuRig {
  sim::TMenuImage Image;
  sim::TImageMemory Memory;
  config::TMenuReader Reader;
  explicit TMenuRig(const sim::TMenuDecl& decl, bool blockReads = true)
      : Image(decl), Memory(Image), Reader(Memory) {
    Memory.BlockReadsWork = blockReads;
    Reader.Base().SetPauseMs(0);
    Reader.Connected();
  }
  const sim::TMenuDecl& Decl() const { return Image.Decl(); }
  // Program-memory address of a table of the image.
  uint16_t At(const std::string& table) const { return Image.Table(table)->Address; }
};

}  // namespace tarvio::test
