// The downloaded hash list: the answer goes through the decompressor (with a cap), and both
// the raw answer and what it unpacks to are read as a stored hash list file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "detection/gunzip.h"
#include "detection/signature_hashes.h"

namespace {

/// Reads `content` as the hash list file through an anonymous in-memory file.
void load_as_file(std::string_view content) {
    const int fd = ::memfd_create("hash-list", MFD_CLOEXEC);
    if (fd < 0) return;
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (rest.empty()) {
        auto hashes = zelto::detection::ioc::load_signature_hashes("/proc/self/fd/" + std::to_string(fd));
        if (hashes) {
            for (const auto& digest : *hashes) {
                if (digest.empty()) __builtin_trap();  // empty digests are never stored
            }
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    // A small cap keeps each run quick and reaches the cap's own path often.
    constexpr std::size_t kCap = 1u << 20;
    auto content = zelto::detection::sync::gunzip(stream, kCap);
    if (content) {
        if (content->size() > kCap) __builtin_trap();
        load_as_file(*content);
    }
    load_as_file(stream);
    return 0;
}
