#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace zelto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest time the loop blocks before it looks at the stop token and the clock again.
constexpr std::chrono::milliseconds kSlice{50};
// Sleep slice while only the child's exit is awaited and no pidfd is available.
constexpr std::chrono::milliseconds kReapSlice{5};
constexpr std::size_t kReadChunk = 64 * 1024;

// strerror_r has two signatures (XSI and GNU); these overloads accept either.
[[maybe_unused]] std::string strerror_text(int rc, const char* buf) {
    return rc == 0 ? std::string(buf) : std::string("unknown error");
}
[[maybe_unused]] std::string strerror_text(const char* text, const char*) { return std::string(text); }

std::string system_reason(int err) {
    char buf[256] = {};
    return strerror_text(strerror_r(err, buf, sizeof buf), buf);
}

Error failure(const std::string& path, int err) {
    return make_error(fmt::format("failed to run {}: {}", path, system_reason(err)));
}

/// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

/// Both ends of a pipe, close-on-exec and above the standard descriptors, so that a
/// closed 0, 1 or 2 in this process can never be mistaken for a pipe end in the child.
struct Pipe {
    Fd read_end;
    Fd write_end;
};

Result<Pipe> make_pipe(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failure(path, errno);
    Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
    for (Fd& end : ends) {
        if (end.get() > STDERR_FILENO) continue;
        int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return failure(path, errno);
        end = Fd(moved);
    }
    return Pipe{std::move(ends[0]), std::move(ends[1])};
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

/// posix_spawn file actions and attributes, destroyed with the scope.
class SpawnSetup {
public:
    SpawnSetup() {
        files_ok_ = ::posix_spawn_file_actions_init(&files_) == 0;
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (files_ok_) ::posix_spawn_file_actions_destroy(&files_);
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ready() const { return files_ok_ && attr_ok_; }
    posix_spawn_file_actions_t* files() { return &files_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t files_{};
    posix_spawnattr_t attr_{};
    bool files_ok_ = false;
    bool attr_ok_ = false;
};

/// A started child in its own process group. Unless it was reaped, the destructor kills
/// the group and reaps the child, so no path out of run_command leaves a zombie behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        // Called through syscall(): the glibc 2.36 header declares it without C linkage.
        // Without pidfds (older kernels) the loop falls back to short polling slices.
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) pidfd_ = Fd(static_cast<int>(fd));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            kill_group();
            wait(true);
        }
    }

    /// Descriptor that becomes readable when the child ends; -1 when the kernel has none.
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    /// Kills the child's whole process group (the child leads it), grandchildren included.
    void kill_group() {
        if (reaped_) return;
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }

    /// Reaps the child; without `block` only when it has already ended. Returns reaped().
    bool wait(bool block) {
        if (reaped_) return true;
        for (;;) {
            int status = 0;
            pid_t rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
            if (rc == pid_) {
                status_ = status;
                reaped_ = true;
                break;
            }
            if (rc == 0) break;
            if (errno == EINTR) continue;
            // ECHILD: someone else reaped it (SIGCHLD ignored); nothing is left to wait for.
            reaped_ = true;
            status_ = -1;
            break;
        }
        return reaped_;
    }

private:
    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
    int status_ = -1;
};

/// SIGPIPE blocked on this thread while the child's stdin is written, so that a child
/// that exits without reading turns the write into EPIPE instead of a process-wide
/// signal. A SIGPIPE raised by our own write is consumed before the mask is restored.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        active_ = ::pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
    }
    ~SigpipeBlock() {
        if (!active_) return;
        if (raised_ && !was_pending_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            const timespec zero{0, 0};
            while (::sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    /// Notes that a write failed with EPIPE (and so raised SIGPIPE on this thread).
    void note_raised() { raised_ = true; }

private:
    sigset_t old_{};
    bool active_ = false;
    bool was_pending_ = false;
    bool raised_ = false;
};

/// One output stream of the child, collected up to the cap.
struct Sink {
    Fd fd;
    std::string* text = nullptr;
};

/// Reads one chunk from `sink`. Closes it at end of file or on a read error; returns
/// false when nothing more can be read now.
bool read_chunk(Sink& sink, std::size_t cap, bool& truncated) {
    std::array<char, kReadChunk> buf;
    for (;;) {
        ssize_t n = ::read(sink.fd.get(), buf.data(), buf.size());
        if (n > 0) {
            std::size_t room = sink.text->size() < cap ? cap - sink.text->size() : 0;
            std::size_t keep = std::min(room, static_cast<std::size_t>(n));
            sink.text->append(buf.data(), keep);
            if (keep < static_cast<std::size_t>(n)) truncated = true;
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        sink.fd.reset();  // end of file, or an error that no retry mends
        return false;
    }
}

/// Reads what is already in the pipe without waiting for more. Bounded, because a
/// background process of the child may hold the pipe open and keep writing.
void drain_available(Sink& sink, std::size_t cap, bool& truncated) {
    constexpr int kMaxChunks = 16;  // the largest pipe buffer Linux allows by default: 1 MiB
    for (int i = 0; i < kMaxChunks && sink.fd.valid(); ++i) {
        if (!read_chunk(sink, cap, truncated)) return;
    }
}

/// Milliseconds poll may block: the time left (rounded up), at most one slice.
int poll_timeout_ms(Clock::time_point deadline, std::chrono::milliseconds slice) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left < std::chrono::milliseconds::zero()) left = std::chrono::milliseconds::zero();
    return static_cast<int>(std::min(left, slice).count());
}

}  // namespace

Result<CommandOutput> run_command(const std::string& path, const std::vector<std::string>& args,
                                  const CommandOptions& options) {
    if (path.empty() || path.front() != '/') {
        return make_error(fmt::format("refusing to run {}: the program path must be absolute",
                                      path.empty() ? std::string("\"\"") : path));
    }

    CommandOutput out;
    if (options.stop.stop_requested()) {
        out.stopped = true;
        return out;
    }

    auto out_pipe = make_pipe(path);
    if (!out_pipe) return out_pipe.error();
    auto err_pipe = make_pipe(path);
    if (!err_pipe) return err_pipe.error();
    std::optional<Pipe> in_pipe;
    if (!options.stdin_text.empty()) {
        auto p = make_pipe(path);
        if (!p) return p.error();
        in_pipe = std::move(p.value());
    }

    SpawnSetup setup;
    if (!setup.ready()) return failure(path, ENOMEM);
    int rc = 0;
    if (in_pipe) {
        rc = ::posix_spawn_file_actions_adddup2(setup.files(), in_pipe->read_end.get(), STDIN_FILENO);
    } else {
        rc = ::posix_spawn_file_actions_addopen(setup.files(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.files(), out_pipe->write_end.get(), STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.files(), err_pipe->write_end.get(), STDERR_FILENO);

    // The child starts with default signal handling and an empty mask whatever this
    // process ignores or blocks (the daemon ignores SIGPIPE), and leads its own process
    // group so that a kill reaches everything it started.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
    if (rc == 0) {
        rc = ::posix_spawnattr_setflags(setup.attr(),
                                        POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    if (rc != 0) return failure(path, rc);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission) as the return value.
    rc = ::posix_spawn(&pid, path.c_str(), setup.files(), setup.attr(), argv.data(), environ);
    if (rc != 0) return failure(path, rc);
    Child child(pid);

    const Clock::time_point deadline = Clock::now() + options.timeout;

    out_pipe->write_end.reset();
    err_pipe->write_end.reset();
    Sink sinks[2] = {{std::move(out_pipe->read_end), &out.stdout_text},
                     {std::move(err_pipe->read_end), &out.stderr_text}};
    for (Sink& s : sinks) set_nonblocking(s.fd.get());

    Fd stdin_fd;
    std::size_t stdin_written = 0;
    std::optional<SigpipeBlock> sigpipe_block;
    if (in_pipe) {
        in_pipe->read_end.reset();
        stdin_fd = std::move(in_pipe->write_end);
        set_nonblocking(stdin_fd.get());
        sigpipe_block.emplace();
    }

    auto give_up = [&](bool timed_out) {
        child.kill_group();
        child.wait(true);
        // The group is gone, so what is left in the pipes is all there will be.
        for (Sink& s : sinks) drain_available(s, options.output_cap, out.truncated);
        if (timed_out) {
            out.timed_out = true;
        } else {
            out.stopped = true;
        }
    };

    for (;;) {
        if (options.stop.stop_requested()) {
            give_up(false);
            break;
        }
        if (Clock::now() >= deadline) {
            give_up(true);
            break;
        }

        std::array<pollfd, 4> fds{};
        std::array<int, 4> role{};  // 0, 1: sinks; 2: stdin; 3: pidfd
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (sinks[i].fd.valid()) {
                fds[n] = {sinks[i].fd.get(), POLLIN, 0};
                role[n++] = i;
            }
        }
        if (stdin_fd.valid()) {
            fds[n] = {stdin_fd.get(), POLLOUT, 0};
            role[n++] = 2;
        }
        const bool pipes_open = n > 0;
        if (child.pidfd() >= 0) {
            fds[n] = {child.pidfd(), POLLIN, 0};
            role[n++] = 3;
        }
        const auto slice = (pipes_open || child.pidfd() >= 0) ? kSlice : kReapSlice;
        int ready = ::poll(fds.data(), n, poll_timeout_ms(deadline, slice));
        if (ready < 0 && errno != EINTR) {
            int err = errno;
            child.kill_group();
            child.wait(true);
            return failure(path, err);
        }

        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (role[i] < 2) {
                read_chunk(sinks[role[i]], options.output_cap, out.truncated);
            } else if (role[i] == 2) {
                const std::string& text = options.stdin_text;
                ssize_t w = ::write(stdin_fd.get(), text.data() + stdin_written, text.size() - stdin_written);
                if (w > 0) {
                    stdin_written += static_cast<std::size_t>(w);
                    if (stdin_written == text.size()) stdin_fd.reset();
                } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    if (errno == EPIPE) sigpipe_block->note_raised();
                    stdin_fd.reset();  // the child stopped reading: the rest is not wanted
                }
            }
        }

        if (child.wait(false)) {
            // Everything the child wrote before it ended is in the pipes now; output of
            // anything it left running in the background is not waited for.
            for (Sink& s : sinks) drain_available(s, options.output_cap, out.truncated);
            break;
        }
    }

    if (child.status() >= 0) {
        if (WIFEXITED(child.status())) {
            out.exit_code = WEXITSTATUS(child.status());
        } else if (WIFSIGNALED(child.status())) {
            out.term_signal = WTERMSIG(child.status());
        }
    }
    return out;
}

}  // namespace zelto::platform
