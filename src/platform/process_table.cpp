/*
 * Walks a /proc-like tree and builds one entry per numeric folder. read_process_table filters the
 * names, read_process gathers the command name, executable link and argument block, and
 * full_process_name runs last because it needs all three to complete a cut name. A process may end
 * at any step, so an unreadable command name or a sign that the process is gone drops the entry,
 * while other failures on the link or the arguments leave that field empty.
 */
#include "platform/process_table.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "platform/proc_read.h"

namespace zelto::platform {

namespace {

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ENOENT comes when the entry has vanished from /proc, ESRCH when it was still found but its
// process had ended.
bool process_gone(int error) { return error == ENOENT || error == ESRCH; }

// One process, or none when it ended while being read.
std::optional<ProcessInfo> read_process(const std::string& dir, std::int32_t pid) {
    ProcessInfo info;
    info.pid = pid;

    auto comm = detail::read_small_file(dir + "/comm", 4096);
    if (!comm.text) return std::nullopt;
    info.name = std::move(*comm.text);
    if (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();

    // The link of a kernel thread can also fail with ENOENT, so that error counts as an ended
    // process only when the process's folder is missing too.
    auto exe = detail::read_link(dir + "/exe");
    if (exe.text) {
        info.exe_path = std::move(*exe.text);
    } else if (process_gone(exe.error) && ::access(dir.c_str(), F_OK) != 0) {
        return std::nullopt;
    }

    auto cmdline = detail::read_small_file(dir + "/cmdline");
    if (cmdline.text) {
        info.arguments = split_argument_block(*cmdline.text);
    } else if (process_gone(cmdline.error)) {
        return std::nullopt;
    }
    info.name = full_process_name(info.name, info.arguments, info.exe_path);
    return info;
}

}  // namespace

std::string full_process_name(const std::string& comm, const std::vector<std::string>& arguments,
                              const std::optional<std::string>& exe_path) {
    // systemd-journal is exactly 15 bytes, so with a first argument of
    // /usr/lib/systemd/systemd-journald the longer systemd-journald is taken; bash, at 4 bytes,
    // returns here.
    if (comm.size() < kCommandNameBytes) return comm;
    const auto completes = [&comm](std::string_view candidate) {
        return candidate.size() > comm.size() && candidate.starts_with(comm);
    };
    if (!arguments.empty()) {
        const std::string_view first = base_name(arguments.front());
        if (completes(first)) return std::string(first);
    }
    if (exe_path) {
        std::string_view executable = base_name(*exe_path);
        constexpr std::string_view kDeleted = " (deleted)";
        if (executable.ends_with(kDeleted)) executable.remove_suffix(kDeleted.size());
        if (completes(executable)) return std::string(executable);
    }
    return comm;
}

std::vector<std::string> split_argument_block(const std::string& block) {
    std::vector<std::string> arguments;
    if (block.empty()) return arguments;
    std::string_view rest(block);
    // Only one NUL is removed, so empty arguments survive: a\0\0b\0 gives a, an empty string and
    // b.
    if (rest.back() == '\0') rest.remove_suffix(1);
    for (;;) {
        const auto nul = rest.find('\0');
        arguments.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return arguments;
}

Result<std::vector<ProcessInfo>> read_process_table(const std::string& proc_root) {
    const detail::DirHandle dir(::opendir(proc_root.c_str()));
    if (!dir) {
        return make_error(fmt::format("cannot list {}: {}", proc_root, std::strerror(errno)));
    }
    std::vector<ProcessInfo> processes;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!detail::all_digits(name)) continue;
        std::int32_t pid = 0;
        // all_digits has already ruled out signs and other text; a number too large for 32 bits
        // fails here and its folder is skipped.
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc{} || end != name.data() + name.size()) continue;
        if (auto info = read_process(proc_root + "/" + name, pid)) {
            processes.push_back(std::move(*info));
        }
    }
    return processes;
}

}  // namespace zelto::platform
