// Opening files the collectors did not create: non-blocking, and only when fstat says it
// is a regular file, so that a FIFO or a device in a scanned place cannot hang the cycle.
#pragma once

#include <cstddef>
#include <string>

#include "utils/result.h"

namespace zelto::telemetry {

/// An open descriptor, closed at scope exit.
class FileDescriptor {
public:
    /// No descriptor.
    FileDescriptor() = default;
    /// Takes ownership of `fd`.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    /// The descriptor number, -1 when empty.
    int get() const { return fd_; }
    /// Gives up ownership.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

/// Opens `path` for reading when it is a regular file; the error says why not.
Result<FileDescriptor> open_regular_file(const std::string& path);

/// The whole content of a regular file of at most `cap` bytes; a larger file is an error.
Result<std::string> read_regular_file(const std::string& path, std::size_t cap);

}  // namespace zelto::telemetry
