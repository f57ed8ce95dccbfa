// The process table, read from /proc: one entry per process with its name, executable
// path and argument list. A process that ends while the table is read is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace zelto::platform {

/// One running process as the system reports it (texts are raw bytes).
struct ProcessInfo {
    /// The process id.
    std::int32_t pid = 0;
    /// The process's name: the kernel's command name, completed from the base name of the
    /// first argument or of the executable when the kernel cut it short (full_process_name).
    std::string name;
    /// Path of the executable; none when the system does not say (kernel threads, no access).
    std::optional<std::string> exe_path;
    /// The argument list, program name first; empty for kernel threads and zombies.
    std::vector<std::string> arguments;
};

/// Reads every process under `proc_root` (a /proc-like tree: <pid>/comm, <pid>/exe,
/// <pid>/cmdline). Fails only when the root itself cannot be listed.
Result<std::vector<ProcessInfo>> read_process_table(const std::string& proc_root = "/proc");

/// Longest command name the kernel keeps (/proc/<pid>/comm); longer names are cut to it.
inline constexpr std::size_t kCommandNameBytes = 15;

/// The full name of a process whose kernel command name is `comm`. A name shorter than
/// kCommandNameBytes is whole and stays. A name of that length may have been cut: then the
/// base name of the first argument, else of the executable (without a " (deleted)" mark),
/// is taken when it begins with `comm`, so that a program that rewrote its arguments or
/// renamed itself keeps the kernel's name. Kernel threads (no arguments, no executable)
/// keep `comm`.
std::string full_process_name(const std::string& comm, const std::vector<std::string>& arguments,
                              const std::optional<std::string>& exe_path);

/// Splits the NUL-separated argument block of /proc/<pid>/cmdline: one trailing NUL ends
/// the last argument, so "a\0b\0" is {"a", "b"} and "\0" is {""}.
std::vector<std::string> split_argument_block(const std::string& block);

}  // namespace zelto::platform
