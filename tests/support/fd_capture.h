// Everything written to a standard descriptor (1 or 2) while a test looks on.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace zelto::test_support {

/// Sends everything written to descriptor `fd` into an unnamed temporary file until finish().
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd) {
        char name[] = "/tmp/zelto-capture-XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    ~FdCapture() { finish(); }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    /// Restores the descriptor and returns what was written meanwhile.
    const std::string& finish() {
        if (saved_ >= 0) {
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
            char buffer[65536];
            ::lseek(file_, 0, SEEK_SET);
            ssize_t n;
            while ((n = ::read(file_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
            ::close(file_);
        }
        return text_;
    }

private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

}  // namespace zelto::test_support
