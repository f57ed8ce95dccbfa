// Reads the local API's source files: only regular files (checked with fstat on a
// descriptor opened non-blocking, so a FIFO or device can never stall a request), the
// whole text or only the newest lines, which are found by reading blocks backwards
// from the end so that a long log costs no more than its tail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::ipc {

/// The whole content of the regular file at `path` as UTF-8 text; none when the file is
/// missing, not a regular file, cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::string& path);

/// The last `count` lines of the regular file at `path`, newest first. Lines end at a
/// line feed (a carriage return right before it goes with it); text after the last line
/// feed is a line when not empty. None when the file is missing, not a regular file,
/// cannot be read, or the lines taken are not valid UTF-8. `block_size` is the read unit.
std::optional<std::vector<std::string>> read_newest_lines(const std::string& path, std::size_t count,
                                                          std::size_t block_size = 64 * 1024);

}  // namespace zelto::ipc
