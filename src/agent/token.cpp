#include "agent/token.h"

#include <fcntl.h>
#include <grp.h>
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
#include "platform/file_read.h"
#include "utils/file_descriptor.h"
#include "utils/utf8.h"
#include "utils/log_text.h"

namespace zelto::agent {

namespace {

constexpr std::string_view kTarget = "zelto_agent";
constexpr const char* kTokenDirectory = "/var/run/zelto";
constexpr std::size_t kTokenBytes = 16;
constexpr const char* kTokenGroup = "zelto";
// A token is 38 characters; anything far larger is not a token file.
constexpr std::size_t kMaxTokenFileBytes = 4096;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct ReadFailure {
    std::string description;
};

// Who may read the token: the owner only, or, for a daemon run as root on a machine with a
// group "zelto", also the members of that group (the users allowed to run the dashboard).
struct AccessRule {
    mode_t directory_mode = 0700;
    mode_t file_mode = 0600;
    std::optional<gid_t> group;
};

AccessRule access_rule() {
    AccessRule rule;
    if (::geteuid() != 0) return rule;
    std::array<char, 4096> buffer;
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(kTokenGroup, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return rule;
    rule.directory_mode = 0750;
    rule.file_mode = 0640;
    rule.group = found->gr_gid;
    return rule;
}

// Brings an open token file or directory to the rule: its group when the rule has one, and
// no permission bits beyond the rule's (with the rule's group, exactly the rule's).
void apply_rule(int fd, const struct stat& st, mode_t mode, const AccessRule& rule) {
    if (rule.group && st.st_gid != *rule.group) (void)::fchown(fd, static_cast<uid_t>(-1), *rule.group);
    const mode_t current = st.st_mode & 07777;
    const mode_t wanted = rule.group ? mode : (current & mode);
    if (current != wanted) (void)::fchmod(fd, wanted);
}

// Brings the token file at `path` to `rule` when it is a regular file of the daemon's user.
void bring_to_rule(const char* path, const AccessRule& rule) {
    const utils::FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        apply_rule(fd.get(), st, rule.file_mode, rule);
    }
}

// The whole content of `path` as UTF-8 text, or why it could not be read. It must be a
// small regular file (read as platform::read_regular_file reads): a FIFO or a device planted
// there cannot hang or flood the start-up. A file that is read is brought to `rule`.
std::optional<std::string> read_text_file(const char* path, const AccessRule& rule, ReadFailure& failure) {
    auto content = platform::read_regular_file(path, kMaxTokenFileBytes);
    if (!content) {
        // A directory is named by the system's own words.
        struct stat st {};
        failure.description =
            ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? errno_text(EISDIR) : content.error().message;
        return std::nullopt;
    }
    if (!utils::is_valid_utf8(*content)) {
        failure.description = "the file content is not valid UTF-8";
        return std::nullopt;
    }
    bring_to_rule(path, rule);
    return std::move(*content);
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

// Under a group rule, brings an existing token directory of ours to the rule, so that the
// group can reach the file in it; otherwise an existing directory keeps its mode.
void open_to_group(const std::string& directory, const AccessRule& rule) {
    if (!rule.group) return;
    const utils::FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid())
        apply_rule(fd.get(), st, rule.directory_mode, rule);
}

// Creates `directory` and its missing parents; the ones created here get mode 0700, the
// token directory itself the rule's mode. Under a group rule the token directory is brought
// to it also when it exists already (and is ours), so that the group can reach the file;
// otherwise existing directories keep their modes.
bool create_directories(const std::string& directory, const AccessRule& rule) {
    std::size_t pos = directory.find_first_not_of('/');
    while (pos != std::string::npos && pos < directory.size()) {
        std::size_t end = directory.find('/', pos);
        if (end == std::string::npos) end = directory.size();
        const std::string prefix = directory.substr(0, end);
        const bool last = directory.find_first_not_of('/', end) == std::string::npos;
        const mode_t mode = last ? rule.directory_mode : 0700;
        if (::mkdir(prefix.c_str(), mode) == 0) {
            ::chmod(prefix.c_str(), mode);  // whatever the umask took away
            if (last && rule.group) (void)::chown(prefix.c_str(), static_cast<uid_t>(-1), *rule.group);
        } else if (!is_directory(prefix)) {
            return false;
        } else if (last) {
            open_to_group(prefix, rule);
        }
        pos = directory.find_first_not_of('/', end);
    }
    return directory.empty() || is_directory(directory);
}

// Replaces `path` with a new file, of the rule's mode and group, that holds exactly `token`. The content is
// written to a fresh file beside it and renamed into place, so a link planted at `path`
// is replaced rather than followed, and readers never see a half-written token.
bool write_token_file(const std::string& directory, const std::string& path, std::string_view token,
                      const AccessRule& rule, platform::OwnFiles* own_files) {
    std::string temp = directory + "/.token.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const auto identity = own_files ? own_files->add(fd) : std::nullopt;
    bool ok = ::fchmod(fd, 0600) == 0;
    if (ok && rule.group) ok = ::fchown(fd, static_cast<uid_t>(-1), *rule.group) == 0 && ::fchmod(fd, rule.file_mode) == 0;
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
    ok = ok && platform::replace_file(own_files, temp, path) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        if (identity) own_files->forget(*identity);
    }
    return ok;
}

bool store_token(const std::string& directory, const std::string& path, std::string_view token,
                 const AccessRule& rule, platform::OwnFiles* own_files) {
    if (!create_directories(directory, rule) || !write_token_file(directory, path, token, rule, own_files)) {
        return false;
    }
    logging::info(kTarget, "Created new IPC token at {}", utils::log_text(path));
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

std::string load_or_create_token(platform::OwnFiles* own_files) {
    const std::string fallback = fallback_token_path(std::getenv("HOME"));
    const AccessRule rule = access_rule();

    struct stat st;
    if (::stat(kTokenFile, &st) == 0) {
        ReadFailure failure;
        if (const auto content = read_text_file(kTokenFile, rule, failure)) {
            const std::string_view token = utils::trim_unicode_space(*content);
            if (!token.empty()) {
                open_to_group(kTokenDirectory, rule);
                return std::string(token);
            }
        } else {
            logging::warn(kTarget, "Failed to read existing token: {}", utils::log_text(failure.description));
        }
    }

    std::string token = new_token();
    if (store_token(kTokenDirectory, kTokenFile, token, rule, own_files)) return token;
    store_token(parent_directory(fallback), fallback, token, rule, own_files);
    return token;
}

}  // namespace zelto::agent
