#include "logging/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging/log_directory.h"
#include "utils/file_descriptor.h"

namespace zelto::logging::detail {

namespace {

// Bytes collected before the writer hands them to the file in one call.
constexpr std::size_t kWriteChunk = 64 * 1024;
/// How long the writer, woken by a line, lets the lines that follow it gather before it
/// writes: an event logs several lines within a moment, and they then cost one wake-up
/// and one write instead of one each.
constexpr std::chrono::microseconds kGatherTime{500};

struct Entry {
    Clock::time_point time;
    std::string line;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

/// How an attempt to open a day file ended.
enum class OpenOutcome { opened, failed, refused };

/// Opens the day file `name` in the folder `directory` for appending, creating it when
/// missing. A symbolic link in its place is not followed, and an existing file is used
/// only when it belongs to the daemon's user and is a regular file with one link (or a
/// FIFO, which only that user can have put there). Such a file is refused (`cause` says
/// why); any other failure leaves errno set.
OpenOutcome open_append(int directory, const std::string& name, const std::string& path, int& fd, std::string& cause) {
    // Not blocking: a FIFO in the file's place is refused instead of hanging the writer.
    fd = ::openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  0644);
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

/// True when the regular file open for appending as `fd` (named `name` in `directory`)
/// ends inside a line: an earlier run was cut off in the middle of one.
bool ends_inside_a_line(int directory, const std::string& name, int fd) {
    struct stat written {};
    if (::fstat(fd, &written) != 0 || !S_ISREG(written.st_mode) || written.st_size == 0) return false;
    const utils::FileDescriptor reader(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat read {};
    if (reader.get() < 0 || ::fstat(reader.get(), &read) != 0 || read.st_dev != written.st_dev ||
        read.st_ino != written.st_ino) {
        return false;
    }
    char last = '\n';
    return ::pread(reader.get(), &last, 1, read.st_size - 1) == 1 && last != '\n';
}

/// How much of `data` one attempt wrote; gives up on an error (there is nowhere to report it).
std::size_t write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

/// The line on standard error for a day file that cannot be used.
void report_unusable(const std::string& cause) {
    const std::string line = fmt::format("Couldn't create writer for logs: {}\n", cause);
    write_all(STDERR_FILENO, line);
}

/// An opened day file.
struct OpenedFile {
    int fd = -1;
    /// The file ends inside a line, so the next write starts with a line feed.
    bool inside_a_line = false;
};

// Opens the day file for the time `t`, walking to the log directory once more and
// retrying once when the file cannot be opened. On failure `cause` names the file or
// folder and why; a file or folder that is refused gives no retry and sets `refused`.
OpenedFile try_open_day_file(const LogLocation& location, Clock::time_point t, std::string& cause, bool& refused) {
    refused = false;
    const std::string name = day_file_name(location.base_name, t);
    const std::string path = day_file_path(location, t);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const LogDirectory directory = open_log_directory(location.directory);
        if (directory.outcome != DirectoryOutcome::opened) {
            cause = directory.cause;
            refused = directory.outcome == DirectoryOutcome::refused;
            if (refused) break;
            continue;
        }
        OpenedFile file;
        const OpenOutcome outcome = open_append(directory.fd.get(), name, path, file.fd, cause);
        if (outcome == OpenOutcome::opened) {
            file.inside_a_line = ends_inside_a_line(directory.fd.get(), name, file.fd);
            return file;
        }
        refused = outcome == OpenOutcome::refused;
        if (refused) break;
        cause = fmt::format("{}: {}", path, errno_text(errno));
    }
    return {};
}

}  // namespace

Result<int> open_day_file(const LogLocation& location, Clock::time_point t) {
    std::string cause;
    bool refused = false;
    const OpenedFile file = try_open_day_file(location, t, cause, refused);
    if (file.fd < 0) return make_error(cause);
    return file.fd;
}

struct FileWriter::Shared {
    Shared(LogLocation loc, OpenedFile file, Clock::time_point opened, std::size_t cap, std::function<void(int)> observer)
        : location(std::move(loc)),
          on_open(std::move(observer)),
          fd(file.fd),
          inside_a_line(file.inside_a_line),
          next_day(next_utc_midnight(opened)),
          capacity(cap) {}
    ~Shared() {
        if (fd >= 0) ::close(fd);
    }

    // Owned by the writer thread once it runs.
    const LogLocation location;
    const std::function<void(int)> on_open;
    int fd;
    /// The file's last byte is not a line feed (a write was cut short, as on a full disk).
    bool inside_a_line;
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
    /// The writer waits for lines and has not been woken yet: only then does a push wake
    /// it, so lines that come while it writes cost their callers no wake-up.
    bool sleeping = false;

    void run();
    void write_batch(std::deque<Entry>& batch);
    void write_out(std::string& buffer);
    void change_day(Clock::time_point t);
};

void FileWriter::Shared::run() {
    std::deque<Entry> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            bool woken = false;
            while (queue.empty() && !stopping) {
                sleeping = true;
                woken = true;
                work.wait(lock);
            }
            sleeping = false;
            if (queue.empty()) break;
            if (woken && !stopping) {
                lock.unlock();
                std::this_thread::sleep_for(kGatherTime);
                lock.lock();
            }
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
            write_out(buffer);
            change_day(entry.time);
        }
        buffer += entry.line;
        if (buffer.size() >= kWriteChunk) write_out(buffer);
    }
    write_out(buffer);
}

void FileWriter::Shared::write_out(std::string& buffer) {
    // Nothing is written without a file (standard output has had the lines already).
    if (fd >= 0 && !buffer.empty()) {
        // After a line that was cut short, the next lines start on a line of their own:
        // one event stays one line even when the disk ran full in the middle of one.
        if (inside_a_line) buffer.insert(buffer.begin(), '\n');
        const std::size_t written = write_all(fd, buffer);
        if (written == buffer.size()) {
            inside_a_line = false;
        } else if (written > 0) {
            inside_a_line = buffer[written - 1] != '\n';
        }
    }
    buffer.clear();
}

void FileWriter::Shared::change_day(Clock::time_point t) {
    // The next boundary is settled first: a day whose file fails is retried at the next one.
    next_day = next_utc_midnight(t);
    std::string cause;
    bool refused = false;
    const OpenedFile opened = try_open_day_file(location, t, cause, refused);
    if (opened.fd < 0) {
        report_unusable(cause);
        // A refused file gets no lines at all; after another failure the old day's file
        // goes on receiving them.
        if (!refused) return;
    }
    if (fd >= 0) ::close(fd);
    fd = opened.fd;
    inside_a_line = opened.inside_a_line;
    if (fd >= 0 && on_open) on_open(fd);
    const std::lock_guard lock(mutex);
    open_path = fd >= 0 ? day_file_path(location, t) : std::string();
}

Result<std::shared_ptr<FileWriter>> FileWriter::start(LogLocation location, Clock::time_point now,
                                                      std::size_t capacity, std::function<void(int fd)> opened) {
    std::string cause;
    bool refused = false;
    const OpenedFile file = try_open_day_file(location, now, cause, refused);
    // A file or folder that cannot be used does not stop the daemon: the lines go to
    // standard output only until a day's file can be used.
    if (file.fd < 0) report_unusable(cause);
    if (file.fd >= 0 && opened) opened(file.fd);
    auto shared = std::make_shared<Shared>(std::move(location), file, now, capacity, std::move(opened));
    if (file.fd >= 0) shared->open_path = day_file_path(shared->location, now);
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
    bool wake = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping || shared_->queue.size() >= shared_->capacity) return false;
        shared_->queue.push_back(Entry{t, std::move(line)});
        wake = std::exchange(shared_->sleeping, false);
    }
    if (wake) shared_->work.notify_one();
    return true;
}

void FileWriter::push_all(std::vector<std::pair<Clock::time_point, std::string>> lines) {
    if (lines.empty()) return;
    bool wake = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        for (auto& [t, line] : lines) {
            if (shared_->queue.size() >= shared_->capacity) break;
            shared_->queue.push_back(Entry{t, std::move(line)});
        }
        wake = std::exchange(shared_->sleeping, false);
    }
    if (wake) shared_->work.notify_one();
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
