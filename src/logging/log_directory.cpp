#include "logging/log_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelto::logging::detail {
namespace {

/// Links followed at most on the way, as the system's own path lookup allows.
constexpr int kMaxLinks = 40;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFolderMode = 0755;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

/// One name still to be looked up; names that come from a link's target are never created.
struct Step {
    std::string name;
    bool from_link = false;
};

/// The names of `path` in order, without empty ones and ".".
std::vector<Step> steps_of(std::string_view path, bool from_link) {
    std::vector<Step> steps;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(pos, end - pos);
        if (!name.empty() && name != ".") steps.push_back(Step{std::string(name), from_link});
        pos = end + 1;
    }
    return steps;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

bool owned_by_root_or_daemon(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

bool writable_by_others(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

/// The walk from the first folder to the log directory.
class Walk {
public:
    explicit Walk(const std::string& directory) {
        const bool absolute = directory.starts_with('/');
        shown_.assign(1, absolute ? '/' : '.');
        for (Step& step : steps_of(directory, false)) pending_.push_back(std::move(step));
        current_ = utils::FileDescriptor(::open(shown_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    LogDirectory run() {
        if (current_.get() < 0) return failed(shown_, errno);
        while (!pending_.empty()) {
            Step step = std::move(pending_.front());
            pending_.pop_front();
            if (auto stop = enter(step)) return std::move(*stop);
        }
        if (!created_) {
            struct stat info {};
            if (::fstat(current_.get(), &info) != 0) return failed(shown_, errno);
            if (auto refusal = check_owner(info)) return std::move(*refusal);
            if (writable_by_others(info)) return refused(fmt::format("{} may be written by other users", shown_));
        }
        LogDirectory result;
        result.outcome = DirectoryOutcome::opened;
        result.fd = std::move(current_);
        return result;
    }

private:
    static LogDirectory refused(std::string cause) {
        LogDirectory result;
        result.outcome = DirectoryOutcome::refused;
        result.cause = std::move(cause);
        return result;
    }

    static LogDirectory failed(const std::string& path, int err) { return failed(fmt::format("{}: {}", path, errno_text(err))); }

    static LogDirectory failed(std::string cause) {
        LogDirectory result;
        result.outcome = DirectoryOutcome::failed;
        result.cause = std::move(cause);
        return result;
    }

    std::optional<LogDirectory> check_owner(const struct stat& info) const {
        if (owned_by_root_or_daemon(info)) return std::nullopt;
        return refused(fmt::format("{} belongs to user {}, not to root or the daemon's user {}", shown_, info.st_uid,
                                   ::geteuid()));
    }

    /// Moves into the folder `step` names; a result when the walk ends there.
    std::optional<LogDirectory> enter(const Step& step) {
        struct stat here {};
        if (::fstat(current_.get(), &here) != 0) return failed(shown_, errno);
        // Where others may write, only what root or the daemon's user put there is used,
        // and only a sticky folder keeps others from replacing it.
        const bool shared = !created_ && writable_by_others(here);
        if (!created_) {
            if (auto refusal = check_owner(here)) return refusal;
            if (shared && (here.st_mode & S_ISVTX) == 0) {
                return refused(fmt::format("{} may be written by other users", shown_));
            }
        }
        const std::string path = joined(shown_, step.name);
        if (step.name == "..") return move_to(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path, false);

        int fd = ::openat(current_.get(), step.name.c_str(), kFolderFlags);
        bool made = false;
        if (fd < 0 && errno == ENOENT && !step.from_link) {
            if (::mkdirat(current_.get(), step.name.c_str(), kFolderMode) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                return failed(path, errno);
            }
            fd = ::openat(current_.get(), step.name.c_str(), kFolderFlags);
        }
        if (fd >= 0) return move_to(fd, path, made);

        const int err = errno;
        struct stat entry {};
        const bool link = (err == ENOTDIR || err == ELOOP) &&
                          ::fstatat(current_.get(), step.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(entry.st_mode);
        if (!link) return failed(step.from_link ? fmt::format("{}: {} (the link {} leads there)", path, errno_text(err), link_) : fmt::format("{}: {}", path, errno_text(err)));
        if (created_ || shared) return refused(fmt::format("{} is a symbolic link; it is not followed", path));
        return follow(step, path);
    }

    std::optional<LogDirectory> move_to(int fd, const std::string& path, bool made) {
        if (fd < 0) return failed(path, errno);
        current_ = utils::FileDescriptor(fd);
        shown_ = path;
        created_ = made;
        return std::nullopt;
    }

    /// Continues with the target of the link at `step`: it must lead to existing folders.
    std::optional<LogDirectory> follow(const Step& step, const std::string& path) {
        if (++links_ > kMaxLinks) return failed(path, ELOOP);
        link_ = path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(current_.get(), step.name.c_str(), target.data(), target.size());
        if (n < 0) return failed(path, errno);
        if (static_cast<std::size_t>(n) >= target.size()) return failed(path, ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        std::vector<Step> inner = steps_of(target, true);
        for (auto it = inner.rbegin(); it != inner.rend(); ++it) pending_.push_front(std::move(*it));
        if (target.starts_with('/')) {
            current_ = utils::FileDescriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            shown_.assign(1, '/');
            created_ = false;
            if (current_.get() < 0) return failed(shown_, errno);
        }
        return std::nullopt;
    }

    std::deque<Step> pending_;
    utils::FileDescriptor current_;
    /// The folder `current_` is, as the walk reached it, for messages.
    std::string shown_;
    /// True while `current_` is a folder the walk created.
    bool created_ = false;
    int links_ = 0;
    /// The last link followed, for messages about where it led.
    std::string link_;
};

}  // namespace

LogDirectory open_log_directory(const std::string& directory) { return Walk(directory).run(); }

}  // namespace zelto::logging::detail
