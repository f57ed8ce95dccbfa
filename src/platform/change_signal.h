// Tells whether one file may have changed since a given moment, from the kernel's change
// events (inotify here; a vnode event queue on macOS): writes and truncations of the file,
// changes of its attributes, and its name being created, moved or removed in its directory.
// The kernel queues a write's event before the write returns, so a quiet signal means that
// no change to the file has completed since the mark: what was read after the mark is
// still what the file holds. Any event counts, including ones for other names in the same
// directory and a lost-events notice: a false alarm only costs the caller a fresh read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "utils/file_descriptor.h"

namespace zelto::platform {

class FileChangeSignal {
public:
    /// A signal for the file at `path` (which need not exist yet); none when the kernel's
    /// events cannot be had for it: the path is a symbolic link (the file behind it lies
    /// elsewhere), its directory cannot be watched, or no watch is left to take.
    static std::unique_ptr<FileChangeSignal> watch(const std::string& path);

    FileChangeSignal(const FileChangeSignal&) = delete;
    FileChangeSignal& operator=(const FileChangeSignal&) = delete;

    /// Takes the events queued so far, watches the file anew (it may have been replaced or
    /// created meanwhile) and returns the mark that quiet() compares with. Call it before
    /// reading the file. Safe from any thread.
    std::uint64_t mark();

    /// True when no change has been signalled since `mark` was given. Safe from any thread,
    /// at the same time as mark().
    bool quiet(std::uint64_t mark) const;

private:
    FileChangeSignal(utils::FileDescriptor fd, std::string path);
    void watch_file();
    /// True when one of the events read may mean that the path no longer names the
    /// watched file (or none is watched), so that the file is to be watched anew.
    bool may_name_another_file(const char* events, std::size_t length) const;

    utils::FileDescriptor fd_;
    std::string path_;
    /// The watch of the file itself, -1 while none is held; used under mark_mutex_ once the
    /// signal is shared.
    int file_watch_ = -1;
    std::mutex mark_mutex_;
    /// Grows before queued events are taken away, so that a quiet() that finds the queue
    /// empty after they were taken also finds the mark moved.
    std::atomic<std::uint64_t> generation_{1};
    /// Set when the file can no longer be followed (a link in its place, a failed watch):
    /// nothing is quiet from then on.
    std::atomic<bool> broken_{false};
};

}  // namespace zelto::platform
