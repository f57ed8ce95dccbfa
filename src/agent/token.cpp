#include "agent/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.h"
#include "utils/utf8.h"

namespace zelto::agent {

namespace {

constexpr std::string_view kTarget = "zelto_agent";
constexpr const char* kTokenDirectory = "/var/run/zelto";
constexpr const char* kTokenFile = "/var/run/zelto/token";
constexpr std::size_t kTokenBytes = 16;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct ReadFailure {
    std::string description;
};

// The whole content of `path` as UTF-8 text, or why it could not be read.
std::optional<std::string> read_text_file(const char* path, ReadFailure& failure) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure.description = errno_text(errno);
        return std::nullopt;
    }
    std::string content;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure.description = errno_text(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utils::is_valid_utf8(content)) {
        failure.description = "the file content is not valid UTF-8";
        return std::nullopt;
    }
    return content;
}

// 16 bytes from the kernel's secure random source, hex-encoded behind "token-".
std::string new_token() {
    std::array<unsigned char, kTokenBytes> bytes;
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled < bytes.size() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // A guessable token would open the local API to every local user.
        fmt::print(stderr, "No secure random source for the local API token\n");
        std::abort();
    }
    std::string token = "token-";
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        token += kDigits[b >> 4];
        token += kDigits[b & 0x0F];
    }
    return token;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `directory` and its missing parents; the ones created here get mode 0700.
bool create_directories(const std::string& directory) {
    std::size_t pos = directory.find_first_not_of('/');
    while (pos != std::string::npos && pos < directory.size()) {
        std::size_t end = directory.find('/', pos);
        if (end == std::string::npos) end = directory.size();
        const std::string prefix = directory.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            ::chmod(prefix.c_str(), 0700);  // whatever the umask took away
        } else if (!is_directory(prefix)) {
            return false;
        }
        pos = directory.find_first_not_of('/', end);
    }
    return directory.empty() || is_directory(directory);
}

// Replaces `path` with a new owner-only file that holds exactly `token`. The content is
// written to a fresh file beside it and renamed into place, so a link planted at `path`
// is replaced rather than followed, and readers never see a half-written token.
bool write_token_file(const std::string& directory, const std::string& path, std::string_view token) {
    std::string temp = directory + "/.token.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::string_view rest = token;
    while (ok && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool store_token(const std::string& directory, const std::string& path, std::string_view token) {
    if (!create_directories(directory) || !write_token_file(directory, path, token)) return false;
    logging::info(kTarget, "Created new IPC token at {}", path);
    return true;
}

std::string parent_directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string fallback_token_path(const char* home) {
    const std::string_view base = (home != nullptr && utils::is_valid_utf8(home)) ? home : "/root";
    return fmt::format("{}/.zelto/token", base);
}

std::string load_or_create_token() {
    const std::string fallback = fallback_token_path(std::getenv("HOME"));

    struct stat st;
    if (::stat(kTokenFile, &st) == 0) {
        ReadFailure failure;
        if (const auto content = read_text_file(kTokenFile, failure)) {
            const std::string_view token = utils::trim_unicode_space(*content);
            if (!token.empty()) return std::string(token);
        } else {
            logging::warn(kTarget, "Failed to read existing token: {}", failure.description);
        }
    }

    std::string token = new_token();
    if (store_token(kTokenDirectory, kTokenFile, token)) return token;
    store_token(parent_directory(fallback), fallback, token);
    return token;
}

}  // namespace zelto::agent
