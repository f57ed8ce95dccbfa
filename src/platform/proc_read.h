// Small readers for the text files and links of /proc and /sys that the platform stand-ins
// use. Each keeps errno's meaning so callers can tell "gone" from "not allowed".
#pragma once

#include <cstddef>
#include <dirent.h>
#include <memory>
#include <optional>
#include <string>

namespace zelto::platform::detail {

/// What a read of a small kernel file gave: its bytes, or the errno of the failure.
struct FileText {
    std::optional<std::string> text;
    int error = 0;
};

/// Reads at most `cap` bytes of a file (kernel files report size 0, so no fstat sizing).
/// Only regular files (and the kernel's pseudo files, which are regular) are read.
FileText read_small_file(const std::string& path, std::size_t cap = 4 * 1024 * 1024);

/// The target of a symbolic link, or none (errno in `error`).
FileText read_link(const std::string& path);

/// Closes a directory stream at scope exit.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
/// An open directory stream (empty when opendir failed).
using DirHandle = std::unique_ptr<DIR, DirCloser>;

/// True when `text` is one or more decimal digits.
bool all_digits(const std::string& text);

}  // namespace zelto::platform::detail
