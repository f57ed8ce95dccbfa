// The process table, read from /proc: one entry per process with its name, executable
// path and argument list. A process that ends while the table is read is left out.
#pragma once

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
    /// The kernel's short name of the process (the command name).
    std::string name;
    /// Path of the executable; none when the system does not say (kernel threads, no access).
    std::optional<std::string> exe_path;
    /// The argument list, program name first; empty for kernel threads and zombies.
    std::vector<std::string> arguments;
};

/// Reads every process under `proc_root` (a /proc-like tree: <pid>/comm, <pid>/exe,
/// <pid>/cmdline). Fails only when the root itself cannot be listed.
Result<std::vector<ProcessInfo>> read_process_table(const std::string& proc_root = "/proc");

/// Splits the NUL-separated argument block of /proc/<pid>/cmdline: one trailing NUL ends
/// the last argument, so "a\0b\0" is {"a", "b"} and "\0" is {""}.
std::vector<std::string> split_argument_block(const std::string& block);

}  // namespace zelto::platform
