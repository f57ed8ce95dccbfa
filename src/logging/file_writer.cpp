#include "logging/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zelto::logging::detail {

namespace {

// Bytes collected before the writer hands them to the file in one call.
constexpr std::size_t kWriteChunk = 64 * 1024;

struct Entry {
    Clock::time_point time;
    std::string line;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool create_log_directory(const std::string& directory, std::string& cause) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        cause = ec.message();
        return false;
    }
    return true;
}

/// How an attempt to open a day file ended.
enum class OpenOutcome { opened, failed, refused };

/// Opens a day file for appending, creating it when missing. A symbolic link in its place
/// is not followed, and an existing file is used only when it belongs to the daemon's user
/// and is a regular file with one link (or a FIFO, which only that user can have put
/// there): where the log directory is writable by another user, a name planted there
/// cannot make the daemon append to a file of its choosing. Such a file is refused
/// (`cause` says why); any other failure leaves errno set.
OpenOutcome open_append(const std::string& path, int& fd, std::string& cause) {
    // Not blocking: a FIFO in the file's place is refused instead of hanging the writer.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) {
            cause = fmt::format("{} is a symbolic link; it is not followed", path);
            return OpenOutcome::refused;
        }
        if (err == ENXIO) {  // a FIFO that nobody reads
            cause = fmt::format("{} is not a regular file", path);
            return OpenOutcome::refused;
        }
        errno = err;
        return OpenOutcome::failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        cause = fmt::format("{}: {}", path, errno_text(errno));
    } else if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        cause = fmt::format("{} is not a regular file", path);
    } else if (info.st_uid != ::geteuid()) {
        cause = fmt::format("{} belongs to user {}, not to the daemon's user {}", path, info.st_uid, ::geteuid());
    } else if (S_ISREG(info.st_mode) && info.st_nlink != 1) {
        cause = fmt::format("{} has {} hard links", path, info.st_nlink);
    } else {
        // Writes wait as before: a reader that is slow only stalls the writer thread.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return OpenOutcome::opened;
    }
    ::close(fd);
    fd = -1;
    return OpenOutcome::refused;
}

// Writes all of `data`; gives up silently on an error (there is nowhere to report it).
// Nothing is written without a file (standard output has had the lines already).
void write_all(int fd, std::string_view data) {
    if (fd < 0) return;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

/// The line on standard error for a day file that cannot be used.
void report_unusable(const std::string& cause) {
    write_all(STDERR_FILENO, fmt::format("Couldn't create writer for logs: {}\n", cause));
}

// Opens the day file for the time `t`; on failure `step` names what failed and `cause` says
// why. A file that is refused gives -1 with `refused` set and no retry.
int try_open_day_file(const LogLocation& location, Clock::time_point t, std::string& step,
                      std::string& cause, bool& refused) {
    refused = false;
    const std::string path = day_file_path(location, t);
    // A directory that cannot be created now may still be usable: the open decides.
    create_log_directory(location.directory, cause);
    int fd = -1;
    OpenOutcome outcome = open_append(path, fd, cause);
    if (outcome == OpenOutcome::opened) return fd;
    if (outcome == OpenOutcome::failed) {
        if (!create_log_directory(location.directory, cause)) {
            step = "failed to create log directory";
            return -1;
        }
        outcome = open_append(path, fd, cause);
        if (outcome == OpenOutcome::opened) return fd;
    }
    step = "failed to create initial log file";
    if (outcome == OpenOutcome::failed) cause = errno_text(errno);
    refused = outcome == OpenOutcome::refused;
    return -1;
}

}  // namespace

Result<int> open_day_file(const LogLocation& location, Clock::time_point t) {
    std::string step;
    std::string cause;
    bool refused = false;
    const int fd = try_open_day_file(location, t, step, cause, refused);
    if (fd < 0) return make_error(fmt::format("{}: {}", step, cause));
    return fd;
}

struct FileWriter::Shared {
    Shared(LogLocation loc, int file, Clock::time_point opened, std::size_t cap)
        : location(std::move(loc)), fd(file), next_day(next_utc_midnight(opened)), capacity(cap) {}
    ~Shared() {
        if (fd >= 0) ::close(fd);
    }

    // Owned by the writer thread once it runs.
    const LogLocation location;
    int fd;
    Clock::time_point next_day;

    // Shared with the logging threads.
    /// The day file of `fd`; guarded by `mutex`.
    std::string open_path;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable done;
    std::deque<Entry> queue;
    bool stopping = false;
    bool finished = false;

    void run();
    void write_batch(std::deque<Entry>& batch);
    void change_day(Clock::time_point t);
};

void FileWriter::Shared::run() {
    std::deque<Entry> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            work.wait(lock, [this] { return !queue.empty() || stopping; });
            if (queue.empty()) break;
            batch.swap(queue);
        }
        write_batch(batch);
        batch.clear();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
}

void FileWriter::Shared::write_batch(std::deque<Entry>& batch) {
    std::string buffer;
    buffer.reserve(kWriteChunk);
    for (Entry& entry : batch) {
        if (entry.time >= next_day) {
            write_all(fd, buffer);
            buffer.clear();
            change_day(entry.time);
        }
        buffer += entry.line;
        if (buffer.size() >= kWriteChunk) {
            write_all(fd, buffer);
            buffer.clear();
        }
    }
    write_all(fd, buffer);
}

void FileWriter::Shared::change_day(Clock::time_point t) {
    // The next boundary is settled first: a day whose file fails is retried at the next one.
    next_day = next_utc_midnight(t);
    std::string step;
    std::string cause;
    bool refused = false;
    const int opened = try_open_day_file(location, t, step, cause, refused);
    if (opened < 0) {
        report_unusable(cause);
        // A refused file gets no lines at all; after another failure the old day's file
        // goes on receiving them.
        if (!refused) return;
    }
    if (fd >= 0) ::close(fd);
    fd = opened;
    const std::lock_guard lock(mutex);
    open_path = opened >= 0 ? day_file_path(location, t) : std::string();
}

Result<std::shared_ptr<FileWriter>> FileWriter::start(LogLocation location, Clock::time_point now,
                                                      std::size_t capacity) {
    std::string step;
    std::string cause;
    bool refused = false;
    const int fd = try_open_day_file(location, now, step, cause, refused);
    if (fd < 0 && !refused) return make_error(fmt::format("{}: {}", step, cause));
    // A refused file is not fatal: the lines go to standard output only until a day's file can be used.
    if (refused) report_unusable(cause);
    auto shared = std::make_shared<Shared>(std::move(location), fd, now, capacity);
    if (fd >= 0) shared->open_path = day_file_path(shared->location, now);
    std::shared_ptr<FileWriter> writer(new FileWriter(shared));
    try {
        writer->thread_ = std::thread([shared] { shared->run(); });
    } catch (const std::system_error& e) {
        return make_error(fmt::format("failed to start the log writer thread: {}", e.code().message()));
    }
    return writer;
}

FileWriter::FileWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

FileWriter::~FileWriter() { stop(); }

std::string FileWriter::current_file() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->finished ? std::string() : shared_->open_path;
}

bool FileWriter::push(Clock::time_point t, std::string line) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping || shared_->queue.size() >= shared_->capacity) return false;
        shared_->queue.push_back(Entry{t, std::move(line)});
    }
    shared_->work.notify_one();
    return true;
}

void FileWriter::stop(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    {
        // Held only for queue operations, so the request is handed over at once.
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->work.notify_one();
    bool finished;
    {
        std::unique_lock lock(shared_->mutex);
        finished = shared_->done.wait_for(lock, grace, [this] { return shared_->finished; });
    }
    // A writer stuck on a slow file is left to finish on its own; it keeps its state alive.
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

}  // namespace zelto::logging::detail
