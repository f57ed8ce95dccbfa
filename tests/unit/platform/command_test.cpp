/*
 * Runs run_command against real programs and checks the output, the way the child ended and what
 * is left behind. The helper `sh` wraps a shell snippet for cases that need pipes, background
 * processes or signals, while the other tests name a program directly. An ending shows either as
 * an exit code or as a signal, with separate flags for a time limit, a stop request and cut
 * output. Processes and descriptors are looked up in /proc, so the tests depend on Linux. Time
 * limits in the tests of large output turn a hang into an ordinary failure.
 */
#include "platform/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelto::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kSh = "/bin/sh";

// Runs a shell snippet through run_command (the test needs a shell; the code under test does not).
CommandOutput sh(const std::string& script, const CommandOptions& options = {}) {
    // The script is one argument after -c, so the shell alone interprets it. If the start fails,
    // the failure is recorded and an empty CommandOutput is returned, so the calling test goes on
    // with default values.
    auto result = run_command(kSh, {"-c", script}, options);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? std::move(result).value() : CommandOutput{};
}

// True while `pid` names a process that has not ended (a zombie counts as ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    // The line looks like "1234 (name) S ...", and the name may itself contain blanks or
    // parentheses. Searching for the last ')' finds the true end of the name; the state letter
    // stands two characters further on.
    auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] != 'Z';
}

// Looks every 10 ms and once more after the limit, so a process that ends during the last sleep
// still counts.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (!running(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return !running(pid);
}

// This process has no child left, neither running nor a zombie.
void expect_no_children() {
    // waitpid leaves errno alone when it succeeds, so clearing it keeps an old ECHILD from passing
    // the check. A running child would give 0 and a zombie its pid; only a process without
    // children gets -1 with ECHILD.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    // Reading the folder takes a descriptor of its own, which appears in the listing. It is
    // removed so that two snapshots can be compared.
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    return fds;
}

struct ExitCase {
    std::string name;
    int code;
};

class ExitCodeTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodeTest, ReportsTheChildsExitCode) {
    auto out = sh("exit " + std::to_string(GetParam().code));
    // Must stop the test here, because the next line reads the optional's value.
    ASSERT_TRUE(out.exit_code.has_value());
    EXPECT_EQ(*out.exit_code, GetParam().code);
    EXPECT_EQ(out.term_signal, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.stopped);
    EXPECT_FALSE(out.truncated);
}

// 255 is the largest code a parent can see, as only the low eight bits of an exit status are
// passed on.
INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeTest,
                         ::testing::Values(ExitCase{"Zero", 0}, ExitCase{"One", 1}, ExitCase{"FortyTwo", 42},
                                           ExitCase{"MaxByte", 255}),
                         [](const auto& info) { return info.param.name; });

TEST(RunCommandTest, KeepsStdoutAndStderrApart) {
    auto out = sh("printf 'to out\\n'; printf 'to err\\n' >&2; printf 'more out'");
    EXPECT_EQ(out.stdout_text, "to out\nmore out");
    EXPECT_EQ(out.stderr_text, "to err\n");
    EXPECT_EQ(out.exit_code, 0);
}

TEST(RunCommandTest, PassesArgumentsVerbatimWithoutAShell) {
    // printf repeats its format for each remaining argument, so five arguments give five lines.
    // The empty one must come out as "[]", and "$(id)" and "*" must arrive unexpanded.
    auto result = run_command("/usr/bin/printf", {"[%s]\\n", "a b", "$(id)", "; rm -rf /", "*", ""});
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->stdout_text, "[a b]\n[$(id)]\n[; rm -rf /]\n[*]\n[]\n");
}

TEST(RunCommandTest, ChildInheritsTheEnvironment) {
    ::setenv("ZELTO_COMMAND_TEST_VALUE", "inherited value", 1);
    auto out = sh("printf '%s' \"$ZELTO_COMMAND_TEST_VALUE\"");
    ::unsetenv("ZELTO_COMMAND_TEST_VALUE");
    EXPECT_EQ(out.stdout_text, "inherited value");
}

TEST(RunCommandTest, ReportsTheSignalThatEndedTheChild) {
    // $$ is the shell's own pid, so the child ends by a signal it sent itself. No exit code may be
    // reported then, and the signal is not taken for a timeout.
    auto out = sh("kill -TERM $$");
    EXPECT_FALSE(out.exit_code.has_value());
    EXPECT_EQ(out.term_signal, SIGTERM);
    EXPECT_FALSE(out.timed_out);
}

TEST(RunCommandTest, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
    // Each stream alternates with the other in pieces far larger than a pipe buffer,
    // so a reader that waits on one stream at a time would block the child for good.
    const char* script =
        "head -c 3000000 /dev/zero | tr '\\0' e >&2;"
        "head -c 3000000 /dev/zero | tr '\\0' o;"
        "head -c 2000000 /dev/zero | tr '\\0' E >&2;"
        "head -c 2000000 /dev/zero | tr '\\0' O";
    CommandOptions options;
    options.timeout = 20s;
    auto out = sh(script, options);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.truncated);
    // Each stream must hold its two pieces in order and in full: 3,000,000 lower-case letters,
    // then 2,000,000 upper-case ones.
    EXPECT_EQ(out.stdout_text, std::string(3000000, 'o') + std::string(2000000, 'O'));
    EXPECT_EQ(out.stderr_text, std::string(3000000, 'e') + std::string(2000000, 'E'));
}

TEST(RunCommandTest, CapsEachStreamAndDiscardsTheRest) {
    CommandOptions options;
    options.output_cap = 1000;
    options.timeout = 20s;
    auto out = sh("head -c 2000000 /dev/zero | tr '\\0' x; printf 'short' >&2", options);
    // The child was not blocked by the cap: it ran to its end.
    EXPECT_EQ(out.exit_code, 0);
    // There is one flag for both streams. It is set because standard output went over 1000 bytes,
    // although standard error stayed below and is complete.
    EXPECT_TRUE(out.truncated);
    EXPECT_EQ(out.stdout_text, std::string(1000, 'x'));
    EXPECT_EQ(out.stderr_text, "short");
}

TEST(RunCommandTest, OutputExactlyAtTheCapIsNotTruncated) {
    CommandOptions options;
    // The output is exactly five bytes, which pins the boundary: the flag marks bytes that were
    // dropped, not a cap that was reached.
    options.output_cap = 5;
    auto out = sh("printf 12345", options);
    EXPECT_EQ(out.stdout_text, "12345");
    EXPECT_FALSE(out.truncated);
}

TEST(RunCommandTest, TimeoutKillsTheChildAndItsBackgroundChildren) {
    // The time limit leaves a busy machine room to start the shell and let it report its
    // background child; the ending is still far from the child's 100 s.
    CommandOptions options;
    options.timeout = 2s;
    auto start = Clock::now();
    // The shell reports its background sleep's pid, then waits for it.
    auto out = sh("/usr/bin/sleep 100 & echo $!; wait", options);
    auto elapsed = Clock::now() - start;

    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.stopped);
    EXPECT_FALSE(out.exit_code.has_value());
    EXPECT_EQ(out.term_signal, SIGKILL);
    EXPECT_LT(elapsed, 2s + 10s);
    // The lower bound shows that the child was ended by the limit and not earlier; the upper one
    // leaves 10 s for the kill and the clean-up.
    EXPECT_GE(elapsed, 2s);

    const pid_t grandchild = std::atoi(out.stdout_text.c_str());
    ASSERT_GT(grandchild, 0) << out.stdout_text;
    // The sleep is the shell's child, not this process's, so waitpid cannot report on it and its
    // state is watched through /proc. Its end may come a little after run_command has returned.
    EXPECT_TRUE(ended_within(grandchild, 10000ms));
    expect_no_children();
}

TEST(RunCommandTest, TimeoutAppliesWhenTheChildClosedItsOutput) {
    CommandOptions options;
    options.timeout = 300ms;
    auto start = Clock::now();
    // The shell gives up both pipes at once, so the reader sees the end of both streams while the
    // child is still running. The time limit has to cover the wait for the exit as well.
    auto out = sh("exec >/dev/null 2>&1; /usr/bin/sleep 100", options);
    EXPECT_TRUE(out.timed_out);
    EXPECT_LT(Clock::now() - start, 3s);
    expect_no_children();
}

TEST(RunCommandTest, ReturnsWhenTheChildEndsThoughABackgroundProcessKeepsTheOutputOpen) {
    CommandOptions options;
    options.timeout = 20s;
    auto start = Clock::now();
    // The background sleep inherits both pipes and would keep them open for 100 s. Waiting for the
    // end of the streams would therefore run into the 20 s limit; the shell's own exit has to be
    // enough.
    auto out = sh("/usr/bin/sleep 100 & echo $!; echo done >&2", options);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.stderr_text, "done\n");
    const pid_t background = std::atoi(out.stdout_text.c_str());
    // Besides checking the output, this protects the kill that follows: a pid of 0 would send
    // SIGKILL to the whole process group of the test.
    ASSERT_GT(background, 0);
    ::kill(background, SIGKILL);
}

TEST(RunCommandTest, StopRequestKillsTheChildPromptly) {
    std::stop_source source;
    CommandOptions options;
    options.timeout = 30s;
    options.stop = source.get_token();
    // The stop comes once the shell has reported its background child (a busy machine may
    // take a while to get there), and is timed from there.
    const std::string marker = ::testing::TempDir() + "zelto_command_stop_marker";
    // A marker left over from an earlier run would trigger the stop before the shell has started
    // its background child.
    std::filesystem::remove(marker);
    Clock::time_point stopped_at{};
    std::thread stopper([&source, &marker, &stopped_at] {
        // Gives up after 2000 times 10 ms, about 20 s, and stops anyway. That is still below the
        // 30 s time limit, so the run ends by the stop request either way.
        for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
        stopped_at = Clock::now();
        source.request_stop();
    });
    auto out = sh("/usr/bin/sleep 100 & echo $!; : > '" + marker + "'; wait", options);
    // Taken before the join so that waiting for the thread does not count. `stopped_at` is written
    // by that thread and may be read only after the join.
    const auto ended_at = Clock::now();
    stopper.join();
    std::filesystem::remove(marker);

    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.term_signal, SIGKILL);
    EXPECT_GE(ended_at, stopped_at);
    EXPECT_LT(ended_at - stopped_at, 10s) << "well before the 30 s time limit";
    const pid_t grandchild = std::atoi(out.stdout_text.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ended_within(grandchild, 10000ms));
    expect_no_children();
}

TEST(RunCommandTest, StopRequestedBeforehandStartsNothing) {
    std::stop_source source;
    source.request_stop();
    CommandOptions options;
    options.stop = source.get_token();
    auto dir = ::testing::TempDir() + "zelto_command_not_started";
    ::rmdir(dir.c_str());
    // The folder would be a lasting trace of a started child, so its absence shows that nothing
    // ran. An early stop is still an ok result with `stopped` set, not an error.
    auto result = run_command("/usr/bin/mkdir", {dir}, options);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->stopped);
    EXPECT_FALSE(result->exit_code.has_value());
    struct stat st;
    EXPECT_NE(::stat(dir.c_str(), &st), 0);
}

TEST(RunCommandTest, MissingProgramIsAnErrorNamingProgramAndReason) {
    auto result = run_command("/nonexistent/zelto/pfctl", {"-s", "rules"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "failed to run /nonexistent/zelto/pfctl: No such file or directory");
}

TEST(RunCommandTest, FileWithoutExecutePermissionIsAnError) {
    std::string path = ::testing::TempDir() + "zelto_command_not_executable";
    {
        // The inner scope closes the file, so the script is fully written before its mode is
        // changed and it is run.
        std::ofstream f(path);
        f << "#!/bin/sh\necho hi\n";
    }
    ::chmod(path.c_str(), 0644);
    auto result = run_command(path, {});
    ::unlink(path.c_str());
    ASSERT_FALSE(result.ok());
    // Without any execute bit even root may not run it.
    EXPECT_EQ(result.error().message, "failed to run " + path + ": Permission denied");
}

class RelativePathTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RelativePathTest, IsRefusedWithoutRunningAnything) {
    auto result = run_command(GetParam(), {"-c", "exit 0"});
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message, HasSubstr("must be absolute"));
}

INSTANTIATE_TEST_SUITE_P(Paths, RelativePathTest, ::testing::Values("sh", "bin/sh", "./sh", ""),
                         [](const auto& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so
                             // "bin/sh" becomes Path_bin_sh and "./sh" becomes Path___sh. The
                             // empty path gets a name of its own.
                             for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name.empty() ? std::string("Empty") : "Path_" + name;
                         });

TEST(RunCommandTest, WritesStdinTextToTheChild) {
    CommandOptions options;
    options.stdin_text = "first line\nsecond line";
    // cat ends only at the end of its input, so the call can finish only if the pipe is closed
    // after the text has been written.
    auto result = run_command("/usr/bin/cat", {}, options);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->stdout_text, "first line\nsecond line");
    EXPECT_EQ(result->exit_code, 0);
}

TEST(RunCommandTest, LargeStdinIsWrittenWhileOutputIsRead) {
    CommandOptions options;
    // cat sends back what it reads. If all 4,000,000 bytes were written before any output was
    // read, both pipes would fill up and each side would wait for the other.
    options.stdin_text.assign(4000000, 'i');
    options.timeout = 20s;
    auto result = run_command("/usr/bin/cat", {}, options);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->stdout_text.size(), options.stdin_text.size());
    EXPECT_EQ(result->stdout_text, options.stdin_text);
}

TEST(RunCommandTest, ChildThatIgnoresItsStdinDoesNotHurtTheCaller) {
    // A write to a pipe nobody reads raises SIGPIPE; the caller must survive it.
    struct sigaction old_action {};
    struct sigaction dfl {};
    // The default action of SIGPIPE ends the process. Setting it here makes the test independent
    // of what the test runner chose, and the old action is put back right after the call.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old_action);
    CommandOptions options;
    options.stdin_text.assign(4000000, 'i');
    // The program exits without reading, and the text is far larger than a pipe holds, so part of
    // it cannot be delivered. That must not turn a successful run into an error.
    auto result = run_command("/usr/bin/true", {}, options);
    ::sigaction(SIGPIPE, &old_action, nullptr);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
}

TEST(RunCommandTest, StdinIsEmptyWhenNoTextIsGiven) {
    CommandOptions options;
    // If the child inherited the test's own standard input, cat could wait there; the short limit
    // would then end the run and set `timed_out`.
    options.timeout = 5s;
    auto out = sh("cat; echo end", options);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.stdout_text, "end\n");
}

TEST(RunCommandTest, LeavesNoDescriptorsBehindAndLeaksNoneIntoTheChild) {
    const std::set<int> before = open_fds();
    // Descriptors that this process already had open without close-on-exec pass to any child, for
    // example from the test runner. They are collected so that only additional ones count as
    // leaks.
    std::set<int> inheritable;
    for (int fd : before) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inheritable.insert(fd);
    }
    CommandOptions options;
    options.stdin_text = "x";
    // The shell lists its own descriptors, since $$ stays the pid of the shell. Standard input is
    // used as well, so all three pipes are involved.
    auto out = sh("cat >/dev/null; ls /proc/$$/fd", options);
    std::istringstream lines(out.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        int fd = std::atoi(line.c_str());
        if (fd <= 2) continue;
        EXPECT_TRUE(inheritable.count(fd)) << "descriptor " << fd << " leaked into the child";
    }
    // Comparing the whole sets catches a descriptor that was left open as well as one that was
    // closed by mistake.
    EXPECT_EQ(open_fds(), before);
    expect_no_children();
}

TEST(RunCommandTest, ChildStartsWithDefaultSignalHandling) {
    // The daemon ignores SIGPIPE; its children must not inherit that.
    struct sigaction old_action {};
    struct sigaction ign {};
    // An ignored signal stays ignored across exec, while a handler is reset to the default.
    // Ignoring is therefore the setting a child would inherit unless it is undone.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_action);
    auto out = sh("grep '^SigIgn' /proc/$$/status");
    ::sigaction(SIGPIPE, &old_action, nullptr);
    // Bit 13 (SIGPIPE) of the mask must be clear.
    ASSERT_THAT(out.stdout_text, HasSubstr("SigIgn:"));
    // The text after the colon is a tab and a hexadecimal mask; stoull skips the blank space and
    // stops at the line's end. Signal n has bit n - 1, so SIGPIPE, number 13, is the value 0x1000.
    unsigned long long mask = std::stoull(out.stdout_text.substr(out.stdout_text.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out.stdout_text;
}

}  // namespace
}  // namespace zelto::platform
