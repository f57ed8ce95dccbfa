/*
 * Reads text files and link targets whose length is not known beforehand, by reading up to the end
 * or a cap, or by growing a buffer, and hands back either the bytes with error 0 or no text with
 * an errno value.
 */
#include "platform/proc_read.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "utils/file_descriptor.h"

namespace zelto::platform::detail {

FileText read_small_file(const std::string& path, std::size_t cap) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the type check below then
    // turns it away with EINVAL.
    utils::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return {std::nullopt, errno};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {std::nullopt, errno};
    if (!S_ISREG(st.st_mode)) return {std::nullopt, EINVAL};

    std::string text;
    char buffer[16384];
    while (text.size() < cap) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, errno};
        }
        if (n == 0) break;
        // With a cap of 4096, a read of 10000 bytes adds only 4096 and ends the loop; the cut is
        // not reported.
        text.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), cap - text.size()));
    }
    return {std::move(text), 0};
}

FileText read_link(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return {std::nullopt, errno};
        // readlink cuts silently, so a full buffer may mean a longer target: 300 bytes fill the
        // first 256, and the retry with 512 returns them whole.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return {std::string(buffer.data(), static_cast<std::size_t>(n)), 0};
        }
        if (buffer.size() >= 65536) return {std::nullopt, ENAMETOOLONG};
        buffer.resize(buffer.size() * 2);
    }
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace zelto::platform::detail
