// A process with no free descriptor, for tests of what a component does when open() or
// accept() fails with EMFILE: the soft limit is lowered just above the descriptors in use
// and the rest is filled with copies of /dev/null. Both are undone when the value goes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace zelto::test_support {

/// Takes every descriptor the process may still open; release() gives some back.
class DescriptorExhaustion {
public:
    /// `headroom`: descriptors allowed above the highest one in use before the filling.
    explicit DescriptorExhaustion(int headroom = 16) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + headroom);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() {
        release(fillers_.size());
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    /// Closes `count` of the fillers (fewer when fewer are left); may run on another thread.
    void release(std::size_t count = 1) {
        std::lock_guard lock(mutex_);
        for (; count > 0 && !fillers_.empty(); --count) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }

    /// True when the filling took every descriptor that was left (open() failed for it).
    bool full() const {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        ::close(fd);
        return false;
    }

private:
    static int highest_open() {
        int highest = 2;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(dir)) {
                const int fd = std::atoi(entry->d_name);
                if (fd > highest) highest = fd;
            }
            ::closedir(dir);
        }
        return highest;
    }

    struct rlimit saved_ {};
    std::mutex mutex_;
    std::vector<int> fillers_;
};

}  // namespace zelto::test_support
