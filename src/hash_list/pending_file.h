// Atomic replacement of a file that others read while the daemon rewrites it: the new
// content goes to a fresh file beside the target (created exclusively, never through a
// link), is flushed, and is then renamed over the target, so a reader sees either the old
// or the new file, never a partly written one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/own_files.h"
#include "utils/result.h"

namespace zelto::hash_list {

/// A new version of a file, not yet in place; removed unless committed.
class PendingFile {
public:
    /// Creates the temporary file in the target's directory (permissions 0644 under the
    /// process umask: readable as a plainly created file would be, but never writable by
    /// others, whatever the umask). The error is the system's text.
    /// With `own_files`, the file is one of the daemon's from its creation on: the
    /// temporary file while pending, the target once committed; a file that is not
    /// committed is dropped from the set when it is removed. The set must outlive the file.
    static Result<PendingFile> create(std::string target, platform::OwnFiles* own_files = nullptr);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    /// Appends `bytes` to the new content.
    Result<void> write(std::string_view bytes);

    /// Where the new content is while it is pending (readable before commit).
    const std::string& temp_path() const { return temp_path_; }

    /// Flushes the new content and renames it over the target.
    Result<void> commit();

private:
    PendingFile(std::string target, std::string temp_path, int fd, platform::OwnFiles* own_files);

    std::string target_;
    std::string temp_path_;
    int fd_ = -1;
    platform::OwnFiles* own_files_ = nullptr;
    std::optional<platform::FileIdentity> identity_;
    bool committed_ = false;
};

}  // namespace zelto::hash_list
