// An owned file descriptor, closed at scope exit.
#pragma once

#include <unistd.h>

namespace zelto::utils {

/// An open descriptor, closed at scope exit.
class FileDescriptor {
public:
    /// No descriptor.
    FileDescriptor() = default;
    /// Takes ownership of `fd` (a negative value is no descriptor).
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }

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

}  // namespace zelto::utils
