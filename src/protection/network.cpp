#include "protection/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/utf8.h"
#include "logging/log.h"
#include "platform/command.h"
#include "utils/file_descriptor.h"

namespace zelto::protection::network {

namespace {

std::string system_error(int code) { return std::strerror(code); }

/// Opens a file for reading and appending without following a link in its place; the
/// descriptor is checked to be a regular file (a FIFO or a device is refused at once).
Result<int> open_for_append(const std::string& path, bool create) {
    int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        const int code = errno;
        if (code == ELOOP) return make_error(fmt::format("{} is a symbolic link; it is not followed", path));
        return make_error(fmt::format("cannot open {}: {}", path, system_error(code)));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return make_error(fmt::format("{} is not a regular file", path));
    }
    return fd;
}

/// The whole content of an open file, which must be UTF-8 text.
Result<std::string> read_text(int fd, const std::string& path) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(fmt::format("cannot read {}: {}", path, system_error(errno)));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!utils::is_valid_utf8(text)) return make_error(fmt::format("{} does not contain valid UTF-8", path));
    return text;
}

Result<void> write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(fmt::format("cannot write {}: {}", path, system_error(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_result();
}

/// Appends `addition` to the file unless it already contains `marker`.
Result<void> append_unless_present(int fd, const std::string& path, std::string_view marker,
                                   std::string_view addition) {
    auto text = read_text(fd, path);
    if (!text) return text.error();
    if (text->find(marker) != std::string::npos) return ok_result();
    return write_all(fd, addition, path);
}

/// Runs pfctl with a time limit; a stop request kills it.
Result<platform::CommandOutput> run_pfctl(const std::string& pfctl, std::vector<std::string> args,
                                          std::stop_token stop) {
    platform::CommandOptions options;
    options.timeout = kPfctlTimeout;
    options.stop = std::move(stop);
    auto output = platform::run_command(pfctl, args, options);
    if (output && output->stopped) return make_error("pfctl was stopped");
    return output;
}

bool succeeded(const platform::CommandOutput& output) {
    return !output.timed_out && output.exit_code && *output.exit_code == 0;
}

}  // namespace

bool is_valid_address(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    // inet_pton reads up to the first NUL: a NUL inside would hide what follows it.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, terminated.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, terminated.c_str(), bytes) == 1;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string rule_line(std::string_view address, std::uint16_t port) {
    return fmt::format("block drop out proto tcp to {} port {}\n", address, port);
}

Result<void> add_anchor_rule(const std::string& anchor_dir, const std::string& anchor_file, std::string_view rule) {
    std::error_code ec;
    if (!std::filesystem::exists(anchor_dir, ec)) {
        std::filesystem::create_directories(anchor_dir, ec);
        if (ec) return make_error(fmt::format("cannot create {}: {}", anchor_dir, ec.message()));
    }
    auto fd = open_for_append(anchor_file, true);
    if (!fd) return fd.error();
    const utils::FileDescriptor file(*fd);
    return append_unless_present(file.get(), anchor_file, rule, rule);
}

Result<void> add_anchor_hook(const std::string& pf_conf) {
    struct stat info {};
    if (::lstat(pf_conf.c_str(), &info) != 0 && errno == ENOENT) return ok_result();
    auto fd = open_for_append(pf_conf, false);
    if (!fd) return fd.error();
    const utils::FileDescriptor file(*fd);
    return append_unless_present(file.get(), pf_conf, kHookMarker, kHookText);
}

Result<void> block_with(const PacketFilterPaths& paths, std::string_view address, std::uint16_t port,
                        std::stop_token stop) {
    if (!is_valid_address(address) || port == 0) return make_error("invalid address or port");
    if (auto added = add_anchor_rule(paths.anchor_dir, paths.anchor_file, rule_line(address, port)); !added) {
        return added;
    }
    if (auto hooked = add_anchor_hook(paths.pf_conf); !hooked) return hooked;

    auto load = run_pfctl(paths.pfctl, {"-a", std::string(kAnchorName), "-f", paths.anchor_file}, stop);
    if (!load) return load.error();
    if (!succeeded(*load)) return make_error("pfctl load failed");

    auto enable = run_pfctl(paths.pfctl, {"-e"}, stop);
    if (!enable) return enable.error();
    if (!succeeded(*enable)) logging::error(kTarget, "pfctl enable failed (may already be enabled)");

    logging::info(kTarget, "Blocked {}:{} via pfctl", address, port);
    return ok_result();
}

Result<void> NetworkBlocker::block_connection(std::string_view address, std::uint16_t port,
                                              std::stop_token stop) const {
    // Checked before the log line too: nothing unvalidated reaches the log or a file.
    if (!is_valid_address(address) || port == 0) return make_error("invalid address or port");
    logging::info(kTarget, "Blocking network connection: {}:{}", address, port);
    return block_macos(address, port, std::move(stop));
}

Result<void> NetworkBlocker::block_macos(std::string_view address, std::uint16_t port, std::stop_token stop) const {
    return block_with(PacketFilterPaths{}, address, port, std::move(stop));
}

}  // namespace zelto::protection::network
