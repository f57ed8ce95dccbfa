// Runs an external program by absolute path with an argument vector: no shell, no PATH
// search. Standard output and standard error are drained together into capped buffers;
// the child is killed (SIGKILL, then reaped) on time-out or when a stop is requested.
// The child inherits the environment and the working directory, starts with default
// signal handling, and leads its own process group, so that a kill also reaches what it
// started. No descriptor of ours leaks into it and no zombie is left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/result.h"

namespace zelto::platform {

/// What a finished (or killed) child left behind.
struct CommandOutput {
    /// Exit code when the child exited normally; none when it was ended by a signal.
    std::optional<int> exit_code;
    /// Signal that ended the child, 0 when it exited normally.
    int term_signal = 0;
    std::string stdout_text;
    std::string stderr_text;
    /// True when the time limit ran out and the child was killed.
    bool timed_out = false;
    /// True when a stop was requested and the child was killed.
    bool stopped = false;
    /// True when the output cap was reached on either stream (the rest was discarded).
    bool truncated = false;
};

/// How a command is run.
struct CommandOptions {
    /// Time limit from the start of the child; when it runs out the child's process
    /// group is killed. Zero or less kills it at once.
    std::chrono::milliseconds timeout{30000};
    /// Cap on each of stdout and stderr; bytes beyond it are read and discarded.
    std::size_t output_cap = 16 * 1024 * 1024;
    /// Bytes written to the child's standard input (then closed); empty: /dev/null.
    std::string stdin_text;
    /// Requests an early stop: the child's process group is killed and the call returns
    /// (looked at every 50 ms at least). Already requested: nothing is started.
    std::stop_token stop;
};

/// Runs `path` (must be absolute) with `args` (argv[1..]) and waits for it to end.
/// Errors: path not absolute, or the program could not be started (missing file, no
/// permission, out of descriptors): "failed to run {path}: {system's reason}".
/// A child that exits non-zero is not an error: look at exit_code. Output that processes
/// left running in the background write after the child itself has ended is not waited for.
/// Blocks the calling thread: call it from the blocking pool, never on a runtime worker.
Result<CommandOutput> run_command(const std::string& path, const std::vector<std::string>& args,
                                  const CommandOptions& options = {});

}  // namespace zelto::platform
