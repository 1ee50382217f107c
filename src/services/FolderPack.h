// Folder packs (the download of a folder item) and zlib streams.
//
// A pack, little-endian: uint32 L, the index (L bytes of entries: uint16 n,
// n bytes of a member's file name, uint32 s the size of its compressed
// data), then the members' zlib streams in index order, s bytes each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::services {

struct TPackMember {
  std::string name;
  std::string_view compressed;  // points into the pack
};

// Reads the index. Refused: a truncated index or entry, a member name that
// could leave the folder (empty, ".", "..", with '/', '\\', ':' or a control
// character) or appears twice, and compressed sizes that do not add up to
// the bytes after the index.
std::optional<std::vector<TPackMember>> ReadFolderPack(std::string_view pack, std::string* error);

// Inflates one whole zlib stream; refused when it is damaged, ends early,
// has bytes after its end or inflates to more than maxBytes.
std::optional<std::string> Inflate(std::string_view stream, size_t maxBytes, std::string* error);

// The member names a pack may hold.
bool IsSafeMemberName(std::string_view name);

}  // namespace tarvio::services
