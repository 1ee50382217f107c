// Whole-file reads and crash-safe writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvio::platform {

// Every file the program reads is far smaller; a larger one (or a device
// that never ends, such as /dev/zero) is refused rather than read into memory.
constexpr size_t kMaxReadBytes = size_t(256) << 20;

// Reads a whole file; empty optional (and the reason in error) when it
// cannot be read or is larger than kMaxReadBytes.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error = nullptr);

// Writes to a temporary file beside the target, flushes it to the disk and
// renames it over the target, so a failed write never damages what was
// there. Returns false with the reason in error.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// Renames a damaged file to "PATH.damaged-STAMP" (STAMP the local time to
// the millisecond, YYMMDDhhmmssmmmm) so that nothing written later replaces
// it. Returns the new name; empty optional (and the reason in error) when
// the file cannot be renamed.
std::optional<std::string> KeepDamagedAside(const std::string& path, std::string* error = nullptr);

}  // namespace tarvio::platform
