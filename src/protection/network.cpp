#include "protection/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/command.h"
#include "platform/ip_address.h"
#include "protection/log_text.h"
#include "utils/file_descriptor.h"
#include "utils/utf8.h"

namespace zelto::protection::network {

namespace {

std::string system_error(int code) { return std::strerror(code); }

/// Opens a file for reading and appending. A symbolic link in its place is followed, as
/// pfctl and the system follow it: these are root-owned system files, often links where
/// configuration is managed. The descriptor is checked to be a regular file, and the open
/// does not wait, so a FIFO or a device is refused at once.
Result<int> open_for_append(const std::string& path, bool create) {
    int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (create) flags |= O_CREAT;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return make_error(fmt::format("cannot open {}: {}", path, system_error(errno)));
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

/// Appends `addition` to the file unless `present` finds it there already.
template <typename Present>
Result<void> append_unless_present(int fd, const std::string& path, Present present, std::string_view addition) {
    auto text = read_text(fd, path);
    if (!text) return text.error();
    if (present(std::string_view(*text))) return ok_result();
    return write_all(fd, addition, path);
}

/// Each line of one of pfctl's output streams as a log line of its own, escaped.
void log_output(logging::Level level, std::string_view text, bool cut) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) logging::emit(level, kTarget, fmt::format("[pfctl] {}", utils::log_text(line, kLogTextLimit)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (cut) logging::emit(level, kTarget, fmt::format("[pfctl] ... (output cut after {} bytes)", kPfctlOutputCap));
}

/// The time limit of a pfctl run that must end by `finish_by`; none is left once it has passed.
std::chrono::milliseconds time_limit(Clock::time_point finish_by) {
    const auto now = Clock::now();
    if (finish_by <= now) return std::chrono::milliseconds::zero();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(finish_by - now);
    return std::min<std::chrono::milliseconds>(kPfctlTimeout, left);
}

/// Runs pfctl with a time limit; a stop request kills it. What pfctl printed is logged,
/// standard output as info lines and standard error as warnings.
Result<platform::CommandOutput> run_pfctl(const std::string& pfctl, std::vector<std::string> args,
                                          std::stop_token stop, Clock::time_point finish_by) {
    platform::CommandOptions options;
    options.timeout = time_limit(finish_by);
    if (options.timeout <= std::chrono::milliseconds::zero()) return make_error("no time was left to run pfctl");
    options.output_cap = kPfctlOutputCap;
    options.stop = std::move(stop);
    auto output = platform::run_command(pfctl, args, options);
    if (!output) return output;
    const auto cut = [&output](const std::string& text) { return output->truncated && text.size() >= kPfctlOutputCap; };
    log_output(logging::Level::Info, output->stdout_text, cut(output->stdout_text));
    log_output(logging::Level::Warn, output->stderr_text, cut(output->stderr_text));
    if (output->stopped) return make_error("pfctl was stopped");
    return output;
}

/// Why a finished pfctl run did not succeed; empty when it did.
std::string failure_reason(const platform::CommandOutput& output) {
    if (output.timed_out) return "timed out";
    if (output.exit_code) return *output.exit_code == 0 ? std::string() : fmt::format("exit status {}", *output.exit_code);
    return fmt::format("ended by signal {}", output.term_signal);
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

bool has_anchor_hook(std::string_view pf_conf_text) {
    constexpr std::string_view kBlanks = " \t\r\v\f";
    std::string rule;  // one rule, its continued lines joined
    const auto is_hook = [&rule, kBlanks] {
        const std::string_view text = std::string_view(rule).substr(0, rule.find('#'));  // a comment ends it
        std::vector<std::string_view> words;
        for (std::size_t at = text.find_first_not_of(kBlanks); at != std::string_view::npos;
             at = text.find_first_not_of(kBlanks, at)) {
            const std::size_t end = std::min(text.find_first_of(kBlanks, at), text.size());
            words.push_back(text.substr(at, end - at));
            at = end;
        }
        // Only the rule without options ("all" is every packet) counts: "on lo0", "in",
        // "from …" restrict the anchor to that traffic.
        const bool unrestricted = words.size() == 2 || (words.size() == 3 && words[2] == "all");
        return unrestricted && words[0] == "anchor" &&
               (words[1] == kAnchorName || words[1] == fmt::format("\"{}\"", kAnchorName));
    };
    while (!pf_conf_text.empty()) {
        const std::size_t end = pf_conf_text.find('\n');
        std::string_view line = pf_conf_text.substr(0, end);
        pf_conf_text.remove_prefix(end == std::string_view::npos ? pf_conf_text.size() : end + 1);
        // A backslash at the end of a line continues the rule on the next one.
        const bool continued = line.ends_with('\\');
        if (continued) line.remove_suffix(1);
        rule += line;
        if (continued) {
            rule += ' ';
            continue;
        }
        if (is_hook()) return true;
        rule.clear();
    }
    return !rule.empty() && is_hook();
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
    const auto present = [rule](std::string_view text) { return text.find(rule) != std::string_view::npos; };
    return append_unless_present(file.get(), anchor_file, present, rule);
}

Result<void> add_anchor_hook(const std::string& pf_conf) {
    // A missing pf.conf (or a link to nothing) is left missing.
    struct stat info {};
    if (::stat(pf_conf.c_str(), &info) != 0 && errno == ENOENT) return ok_result();
    auto fd = open_for_append(pf_conf, false);
    if (!fd) return fd.error();
    const utils::FileDescriptor file(*fd);
    return append_unless_present(file.get(), pf_conf, has_anchor_hook, kHookText);
}

Result<void> block_with(const PacketFilterPaths& paths, std::string_view address, std::uint16_t port,
                        std::stop_token stop, Clock::time_point finish_by) {
    if (!is_valid_address(address) || port == 0) return make_error("invalid address or port");
    if (auto added = add_anchor_rule(paths.anchor_dir, paths.anchor_file, rule_line(address, port)); !added) {
        return added;
    }
    if (auto hooked = add_anchor_hook(paths.pf_conf); !hooked) return hooked;

    auto load = run_pfctl(paths.pfctl, {"-a", std::string(kAnchorName), "-f", paths.anchor_file}, stop, finish_by);
    if (!load) return load.error();
    if (const auto reason = failure_reason(*load); !reason.empty()) {
        return make_error(fmt::format("pfctl load failed ({})", reason));
    }

    auto enable = run_pfctl(paths.pfctl, {"-e"}, stop, finish_by);
    if (!enable) return enable.error();
    if (!failure_reason(*enable).empty()) logging::error(kTarget, "pfctl enable failed (may already be enabled)");

    logging::info(kTarget, "Blocked {} via pfctl", platform::join_address_port(address, std::to_string(port)));
    return ok_result();
}

Result<void> NetworkBlocker::block_connection(std::string_view address, std::uint16_t port, std::stop_token stop,
                                              Clock::time_point finish_by) const {
    // Checked before the log line too: nothing unvalidated reaches the log or a file.
    if (!is_valid_address(address) || port == 0) return make_error("invalid address or port");
    const std::string endpoint = platform::join_address_port(address, std::to_string(port));
    logging::info(kTarget, "Blocking network connection: {}", endpoint);
    auto blocked = block_macos(address, port, std::move(stop), finish_by);
    if (!blocked) {
        logging::error(kTarget, "Blocking {} failed: {}", endpoint, utils::log_text(blocked.error().message, kLogTextLimit));
    }
    return blocked;
}

Result<void> NetworkBlocker::block_macos(std::string_view address, std::uint16_t port, std::stop_token stop,
                                         Clock::time_point finish_by) const {
    return block_with(PacketFilterPaths{}, address, port, std::move(stop), finish_by);
}

}  // namespace zelto::protection::network
