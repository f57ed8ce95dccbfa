// Reading files that the daemon did not create and that outside events point it at (the
// antivirus walk, file events): only regular files are opened, they are opened
// non-blocking, and at most a fixed number of bytes is read, so that a FIFO, a device or a
// link to /dev/zero can neither hang the reader nor exhaust its memory.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "utils/result.h"

namespace zelto::utils {

/// A cap for callers without a size rule of their own (50 MB, osquery's limit for the same job).
inline constexpr std::size_t kDefaultFileReadCap = 50'000'000;

/// The whole content of the regular file at `path` (symbolic links followed) when it holds
/// at most `max_bytes` bytes. Anything that is not a regular file is refused before it is
/// opened; a file that is larger, or grows past the cap while it is read, is refused too.
/// A requested `stop` ends the read with an error. The error text is the cause alone (the
/// system's text, "not a regular file", "larger than N bytes"); callers add the path.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes = kDefaultFileReadCap,
                                      std::stop_token stop = {});

}  // namespace zelto::utils
