#include "logging/file_writer.h"

#include <fcntl.h>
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

int open_append(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Writes all of `data`; gives up silently on an error (there is nowhere to report it).
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Step 3 of the set-up; on failure `step` names what failed and `cause` says why.
int try_open_day_file(const LogLocation& location, Clock::time_point t, std::string& step,
                      std::string& cause) {
    const std::string path = day_file_path(location, t);
    // A directory that cannot be created now may still be usable: the open decides.
    create_log_directory(location.directory, cause);
    int fd = open_append(path);
    if (fd >= 0) return fd;
    if (!create_log_directory(location.directory, cause)) {
        step = "failed to create log directory";
        return -1;
    }
    fd = open_append(path);
    if (fd < 0) {
        step = "failed to create initial log file";
        cause = errno_text(errno);
    }
    return fd;
}

}  // namespace

Result<int> open_day_file(const LogLocation& location, Clock::time_point t) {
    std::string step;
    std::string cause;
    const int fd = try_open_day_file(location, t, step, cause);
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
    ::close(fd);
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
    const int opened = try_open_day_file(location, t, step, cause);
    if (opened < 0) {
        write_all(STDERR_FILENO, fmt::format("Couldn't create writer for logs: {}\n", cause));
        return;
    }
    ::close(fd);
    fd = opened;
}

Result<std::shared_ptr<FileWriter>> FileWriter::start(LogLocation location, Clock::time_point now,
                                                      std::size_t capacity) {
    Result<int> fd = open_day_file(location, now);
    if (!fd) return fd.error();
    auto shared = std::make_shared<Shared>(std::move(location), *fd, now, capacity);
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
