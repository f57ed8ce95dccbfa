// Reads the local API's source files: only regular files (checked with fstat on a
// descriptor opened non-blocking, so a FIFO or device can never stall a request), the
// whole text or only the newest lines, which are found by reading blocks backwards
// from the end so that a long log costs no more than its tail.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::ipc {

/// A read-only descriptor of a regular file, opened non-blocking and checked with fstat;
/// not open when the path names anything else or cannot be opened.
class RegularFile {
public:
    explicit RegularFile(const std::string& path);
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    bool is_open() const { return fd_ >= 0; }
    /// Size when opened; later appends are not looked at.
    std::size_t size() const { return size_; }
    /// The fstat taken when opened (device and inode tell the file apart from another).
    const struct stat& info() const { return info_; }

    /// Reads exactly out.size() bytes at `offset`; false on error or early end of file.
    bool read_at(std::size_t offset, std::string& out) const;
    /// Reads from the start to the end of file (the file may have grown since fstat).
    bool read_all(std::string& out) const;

private:
    int fd_ = -1;
    std::size_t size_ = 0;
    struct stat info_ {};
};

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
