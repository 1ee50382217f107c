/*
 * Reads folder packs and inflates their zlib members without trusting any size or name in the
 * input. ReadFolderPack validates the index and returns members whose compressed bytes are views
 * into the pack, so the pack's buffer must outlive them. Each member is then handed to Inflate
 * with a cap on the output size.
 */
#include "services/FolderPack.h"

#include <zlib.h>

#include <set>

namespace tarvio::services {

namespace {
// Assembles a little-endian value; the caller must make sure the four bytes exist.
uint32_t Le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
}  // namespace

bool IsSafeMemberName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < ' ' || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

std::optional<std::vector<TPackMember>> ReadFolderPack(std::string_view pack, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<TPackMember>> {
    if (error) *error = "Damaged folder pack: " + why;
    return std::nullopt;
  };
  if (pack.size() < 4) return fail("no index length");
  const uint64_t indexLen = Le32(pack, 0);
  // Comparing with pack.size() - 4, which cannot wrap after the check above, avoids adding to an
  // untrusted length.
  if (indexLen > pack.size() - 4) return fail("the index is longer than the pack");
  const std::string_view index = pack.substr(4, indexLen);
  std::vector<TPackMember> members;
  std::vector<uint32_t> sizes;
  std::set<std::string> names;
  size_t at = 0;
  while (at < index.size()) {
    if (index.size() - at < 2) return fail("truncated index entry");
    const size_t n = Le16(index, at);
    at += 2;
    // Checks subtract from the bytes remaining, so a large n cannot wrap. Example: the entry for
    // name "ab" takes 2 + 2 + 4 = 8 bytes.
    if (index.size() - at < n + 4) return fail("truncated index entry");
    std::string name(index.substr(at, n));
    at += n;
    sizes.push_back(Le32(index, at));
    at += 4;
    if (!IsSafeMemberName(name)) return fail("the member name \"" + name + "\" leaves the folder");
    if (!names.insert(name).second) return fail("the member \"" + name + "\" appears twice");
    members.push_back({std::move(name), {}});
  }
  size_t data = 4 + indexLen;
  for (size_t i = 0; i < members.size(); ++i) {
    // Each size is checked against what is left of the pack before the view is taken.
    if (sizes[i] > pack.size() - data)
      return fail("the member \"" + members[i].name + "\" is larger than the rest of the pack");
    members[i].compressed = pack.substr(data, sizes[i]);
    data += sizes[i];
  }
  // The sizes must add up exactly: trailing bytes are refused as well.
  if (data != pack.size()) return fail(std::to_string(pack.size() - data) + " bytes after the last member");
  return members;
}

// Inflates in 64 KiB chunks and checks the cap before each append. inflateEnd runs on every path
// after a successful inflateInit.
std::optional<std::string> Inflate(std::string_view stream, size_t maxBytes, std::string* error) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    if (error) *error = "zlib cannot be started";
    return std::nullopt;
  }
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  char buf[65536];
  int rc = Z_OK;
  // The loop ends on Z_STREAM_END, on Z_BUF_ERROR when the input runs out early, or on an error
  // code.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    // Example: with maxBytes 100000, the first full chunk of 65536 fits and the second would reach
    // 131072, so the stream is refused.
    if (out.size() + got > maxBytes) {
      inflateEnd(&z);
      if (error) *error = "the data inflate to more than " + std::to_string(maxBytes) + " bytes";
      return std::nullopt;
    }
    out.append(buf, got);
  }
  // Success needs both the end of the stream and every input byte consumed.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  const std::string why = rc == Z_STREAM_END ? "bytes after the end of the compressed data"
                          : z.msg           ? std::string("damaged compressed data (") + z.msg + ")"
                                            : "the compressed data end early";
  inflateEnd(&z);
  if (!whole) {
    if (error) *error = why;
    return std::nullopt;
  }
  return out;
}

}  // namespace tarvio::services
