// The downloaded hash list: the answer goes through the decompressor (with a cap), and both
// the raw answer and what it unpacks to are read as a stored hash list file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "detection/gunzip.h"
#include "detection/signature_hashes.h"

namespace {

/// The hash list file of this run: a plain file in a private directory, as the daemon
/// keeps it.
const std::string& list_path() {
    static const std::string path = [] {
        // In memory where the system offers it: the file is rewritten for every input.
        char in_memory[] = "/dev/shm/zelto-fuzz-hashes-XXXXXX";
        char on_disk[] = "/tmp/zelto-fuzz-hashes-XXXXXX";
        const char* directory = ::mkdtemp(in_memory);
        if (directory == nullptr) directory = ::mkdtemp(on_disk);
        if (directory == nullptr) std::abort();
        return std::string(directory) + "/signatures.json";
    }();
    return path;
}

/// Removes the file and its directory when the run ends.
void remove_list_file() {
    const std::string& path = list_path();
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

/// Reads `content` as the stored hash list file.
void load_as_file(std::string_view content) {
    const int fd = ::open(list_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!rest.empty()) return;
    auto hashes = zelto::detection::ioc::load_signature_hashes(list_path());
    if (hashes) {
        for (const auto& digest : *hashes) {
            if (digest.empty()) __builtin_trap();  // empty digests are never stored
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)list_path();  // made first, so that it is still there when the exit handler runs
    std::atexit(remove_list_file);
    return 0;
}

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
