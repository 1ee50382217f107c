// The input of the menu-tables target, and the seeds' writer of it:
//   count of parameter answers (1 byte), then per answer: code (1 byte),
//   value (2 bytes, high first);
//   length of the "1Z" reply (1 byte) and its characters (none: not answered);
//   then memory chunks to the end: wire type (1 byte, low 2 bits), address
//   (2 bytes, high first), length (2 bytes, high first) and the bytes (cut
//   at the end of the input and of the 64 KiB memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tarvio::fuzz {

struct TMemoryChunk {
  int Type = 0;
  uint16_t Address = 0;
  std::vector<uint8_t> Bytes;
};

struct TMenuTablesInput {
  std::map<uint8_t, uint16_t> Params;
  std::string BasicConfig;
  std::vector<TMemoryChunk> Chunks;
};

inline bool ParseMenuTablesInput(const uint8_t* data, size_t size, TMenuTablesInput& out) {
  size_t at = 0;
  auto left = [&] { return size - at; };
  if (left() < 1) return false;
  const int params = data[at++];
  for (int i = 0; i < params; ++i) {
    if (left() < 3) return false;
    out.Params[data[at]] = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
  }
  if (left() < 1) return false;
  const size_t n = data[at++];
  if (left() < n) return false;
  out.BasicConfig.assign(reinterpret_cast<const char*>(data + at), n);
  at += n;
  while (left() >= 5) {
    TMemoryChunk c;
    c.Type = data[at] & 3;
    c.Address = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
    size_t length = static_cast<size_t>(data[at + 3] << 8 | data[at + 4]);
    at += 5;
    length = std::min({length, left(), size_t(0x10000) - c.Address});
    c.Bytes.assign(data + at, data + at + length);
    at += length;
    out.Chunks.push_back(std::move(c));
  }
  return true;
}

inline std::string FormatMenuTablesInput(const TMenuTablesInput& in) {
  std::string s;
  s += static_cast<char>(in.Params.size());
  for (const auto& [code, value] : in.Params) {
    s += static_cast<char>(code);
    s += static_cast<char>(value >> 8);
    s += static_cast<char>(value & 0xFF);
  }
  s += static_cast<char>(in.BasicConfig.size());
  s += in.BasicConfig;
  for (const auto& c : in.Chunks) {
    s += static_cast<char>(c.Type);
    s += static_cast<char>(c.Address >> 8);
    s += static_cast<char>(c.Address & 0xFF);
    s += static_cast<char>(c.Bytes.size() >> 8);
    s += static_cast<char>(c.Bytes.size() & 0xFF);
    s.append(c.Bytes.begin(), c.Bytes.end());
  }
  return s;
}

}  // namespace tarvio::fuzz
