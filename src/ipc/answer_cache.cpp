#include "ipc/answer_cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace zelto::ipc {
namespace {

/// A file modified less than this long ago may still change without changing its stamp
/// (file times move in ticks of the kernel's coarse clock, a few milliseconds).
constexpr std::int64_t kSettleNanoseconds = 100'000'000;

FileStamp to_stamp(const struct stat& st) {
    return FileStamp{st.st_dev,
                     st.st_ino,
                     st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     st.st_ctim.tv_nsec};
}

/// True when the modification time lies far enough in the past.
bool settled(const FileStamp& stamp) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const std::int64_t mtime_ns = stamp.mtime_seconds * 1'000'000'000 + stamp.mtime_nanoseconds;
    return mtime_ns + kSettleNanoseconds <= now_ns;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// True for "YYYY-MM-DD" (digits and hyphens in that shape).
bool is_date_text(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_digit(text[i])) return false;
    }
    return true;
}

/// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return to_stamp(st);
}

std::string newest_day_file(const std::string& base) {
    const std::filesystem::path base_path(base);
    const std::string prefix = base_path.filename().string() + ".";
    const std::string directory = directory_of(base_path);
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return base;
    std::string newest;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.size() != prefix.size() + 10 || !name.starts_with(prefix)) continue;
        const std::string_view date = name.substr(prefix.size());
        if (is_date_text(date) && date > std::string_view(newest)) newest = date;
    }
    ::closedir(dir);
    return newest.empty() ? base : (base_path.parent_path() / (prefix + newest)).string();
}

std::shared_ptr<const std::string> AnswerCache::body(std::size_t slot, const std::string& path,
                                                     const std::function<std::string()>& build) {
    const std::optional<FileStamp> before = stamp_of(path);
    if (before && slot < kSlots) {
        std::lock_guard lock(mutex_);
        const auto& entry = entries_[slot];
        if (entry && entry->path == path && entry->stamp == *before) return entry->body;
    }
    auto built = std::make_shared<const std::string>(build());
    if (!before || slot >= kSlots || !settled(*before)) return built;
    // Kept only when the file is the one stamped before the build.
    if (stamp_of(path) != before) return built;
    std::lock_guard lock(mutex_);
    entries_[slot] = Entry{path, *before, built};
    return built;
}

std::string AnswerCache::log_file(const std::string& base) {
    const std::string directory = directory_of(base);
    const std::optional<FileStamp> before = stamp_of(directory);
    if (before) {
        std::lock_guard lock(mutex_);
        if (log_directory_ && log_directory_->path == base && log_directory_->stamp == *before) {
            return *log_directory_->body;
        }
    }
    auto found = std::make_shared<const std::string>(newest_day_file(base));
    if (before && settled(*before) && stamp_of(directory) == before) {
        std::lock_guard lock(mutex_);
        log_directory_ = Entry{base, *before, found};
    }
    return *found;
}

}  // namespace zelto::ipc
