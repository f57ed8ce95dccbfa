// Process termination: SIGTERM reaches a real child; ids that would reach a process group
// are never sent.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protection/process.h"
#include "protection/task_poller.h"
#include "support.h"
#include "support/parked_thread.h"

namespace zelto::protection::process {
namespace {

using test::LogCapture;

/// A child that waits for a signal; killed and reaped at the end if still there.
class SleepingChild {
public:
    // If fork fails, pid_ is -1, which is why the tests check pid() before they use the child. The
    // child itself stays in the loop, as pause returns whenever a handler has run.
    SleepingChild() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    ~SleepingChild() {
        // Both conditions matter. With pid_ at -1 the kill would go to every process the test may
        // signal, and once the child is reaped its id may already belong to another process.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same id a second time.
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t pid() const { return pid_; }

    /// The signal that ended the child, waiting at most `limit`; 0 when it did not end.
    int wait_for_signal(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The time is counted in sleeps, not read from a clock: a limit of 300 ms means 31 looks,
        // at 0, 10 and so on up to 300. A child that exited by itself gives -1, which is neither a
        // signal number nor the 0 for still running.
        for (auto waited = std::chrono::milliseconds(0); waited <= limit; waited += std::chrono::milliseconds(10)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Tells the destructor that the id is no longer ours to signal.
                reaped_ = true;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(ProcessManager, SendsSigtermToTheProcess) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    LogCapture log;
    // Success only means that the signal was sent; the wait below shows that it arrived and ended
    // the child.
    ASSERT_TRUE(ProcessManager{}.terminate_process(static_cast<std::uint32_t>(child.pid())).ok());
    EXPECT_EQ(child.wait_for_signal(), SIGTERM);
    EXPECT_TRUE(log.has("INFO", std::string(kTarget), fmt::format("Terminating process: PID {}", child.pid())))
        << log.dump();
}

TEST(ProcessManager, MissingProcessGivesTheSystemsError) {
    // A child that has been reaped leaves an id that names no process.
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and the flushing of buffers that the child inherited from the
    // test process.
    if (pid == 0) ::_exit(0);
    // The reaping is essential: until then the ended child remains as a zombie, its id still
    // exists and kill would succeed on it.
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const auto result = ProcessManager{}.terminate_process(static_cast<std::uint32_t>(pid));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("No such process"), std::string::npos) << result.error().message;
}

// The same situation as above, seen from the log: the system's reason has to appear in the ERROR
// line as well as in the returned error.
TEST(ProcessManager, AFailedKillIsLoggedWithItsReason) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    LogCapture log;
    EXPECT_FALSE(ProcessManager{}.terminate_process(static_cast<std::uint32_t>(pid)).ok());
    EXPECT_TRUE(log.has("ERROR", std::string(kTarget),
                        fmt::format("Failed to terminate process: PID {}: No such process", pid)))
        << log.dump();
}

// A `reason` of nullopt means that the id may be signalled.
struct RefusalCase {
    const char* name;
    std::uint32_t pid;
    std::optional<std::string_view> reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// With the agent as 500 and its parent as 400.
TEST_P(Refusal, NamesWhyAnIdMustNotBeSignalled) {
    EXPECT_EQ(refusal_reason(GetParam().pid, 500, 400), GetParam().reason);
}

// The neighbours of the refused ids are included to pin the limits: 2 is allowed although 1 is
// not, and 501 is allowed next to the agent's 500.
INSTANTIATE_TEST_SUITE_P(Ids, Refusal,
                         ::testing::Values(RefusalCase{"Init", 1, "PID 1 or lower"},
                                           RefusalCase{"Zero", 0, "PID 1 or lower"},
                                           RefusalCase{"Itself", 500, "the agent itself"},
                                           RefusalCase{"Parent", 400, "the agent's parent"},
                                           RefusalCase{"Other", 501, std::nullopt},
                                           RefusalCase{"Two", 2, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// `pid` is the id asked for and `reached` the process that a signal to it would end up in. The two
// differ when the id belongs to a thread other than the main one.
struct ThreadRefusalCase {
    const char* name;
    std::uint32_t pid;
    std::uint32_t reached;
    std::optional<std::string> reason;
};

void PrintTo(const ThreadRefusalCase& c, std::ostream* os) { *os << c.name; }

class ThreadRefusal : public ::testing::TestWithParam<ThreadRefusalCase> {};

// With the agent as 500 and its parent as 400: an id whose signal reaches another process.
TEST_P(ThreadRefusal, JudgesTheProcessTheSignalReaches) {
    EXPECT_EQ(refusal_reason(GetParam().pid, GetParam().reached, 500, 400), GetParam().reason);
}

// On Linux kill accepts a thread's id and signals the whole process it belongs to, so comparing
// the id alone is not enough: 501 is not the agent's id, yet it reaches 500 and is refused. When
// both ids are equal the reason names the process and not a thread. Threads of unrelated
// processes, such as 601 in 600, are allowed.
INSTANTIATE_TEST_SUITE_P(
    Ids, ThreadRefusal,
    ::testing::Values(ThreadRefusalCase{"ThreadOfTheAgent", 501, 500, "a thread of the agent itself"},
                      ThreadRefusalCase{"ThreadOfTheParent", 401, 400, "a thread of the agent's parent"},
                      ThreadRefusalCase{"ThreadOfInit", 7, 1, "a thread of PID 1"},
                      ThreadRefusalCase{"TheAgentItself", 500, 500, "the agent itself"},
                      ThreadRefusalCase{"ThreadOfAnotherProcess", 601, 600, std::nullopt},
                      ThreadRefusalCase{"AnotherProcess", 600, 600, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread of the test process itself: its id reaches the whole process, so it is refused
// (and nothing ends the test).
TEST(ProcessManager, RefusesAThreadOfItsOwnProcess) {
    // Has to stay alive until the call is over; the id of an ended thread would no longer lead to
    // this process.
    const test_support::ParkedThread thread;
    const std::uint32_t tid = thread.id();
    LogCapture log;
    EXPECT_FALSE(ProcessManager{}.terminate_process(tid).ok());
    EXPECT_TRUE(log.has("ERROR", std::string(kTarget),
                        fmt::format("Refused to terminate process: PID {} (a thread of the agent itself)", tid)))
        << log.dump();
}

// The real ids: none of them is signalled (the test process would end, or its parent).
TEST(ProcessManager, RefusesInitItselfAndItsParentWithAnErrorLine) {
    LogCapture log;
    const auto own = static_cast<std::uint32_t>(::getpid());
    const auto parent = static_cast<std::uint32_t>(::getppid());
    for (const std::uint32_t pid : {1u, own, parent}) {
        EXPECT_FALSE(ProcessManager{}.terminate_process(pid).ok()) << pid;
    }
    // Three lines for three ids, so each refusal logs exactly one; the checks below tie each line
    // to its own reason.
    EXPECT_EQ(log.lines().size(), 3u) << log.dump();
    const std::string target(kTarget);
    EXPECT_TRUE(log.has("ERROR", target, "Refused to terminate process: PID 1 (PID 1 or lower)")) << log.dump();
    EXPECT_TRUE(log.has("ERROR", target, fmt::format("Refused to terminate process: PID {} (the agent itself)", own)))
        << log.dump();
    EXPECT_TRUE(
        log.has("ERROR", target, fmt::format("Refused to terminate process: PID {} (the agent's parent)", parent)))
        << log.dump();
}

TEST(ProcessManager, RefusesIdZeroWhichWouldSignalTheProcessGroup) {
    // Tried in a child that leads a group of its own: a faulty kill(0) ends only the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // The child reports through its exit code, because a failed googletest assertion in it
        // would not be seen by the parent: 0 means refused, 1 means the call claimed success.
        const bool refused = !ProcessManager{}.terminate_process(0).ok();
        ::_exit(refused ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the signal had been sent after all, the child would have been ended by it and would have
    // no exit code to read.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessManager, RefusesIdsBeyondTheSignedRange) {
    // Values that a pid_t would read as negative (a process group, or -1: every process)
    // are refused before kill; parse_process_id never yields them (see the task table).
    LogCapture log;
    // 2147483648 is 2^31, one more than a signed 32-bit id can hold, and would be read as
    // -2147483648. Unlike the refusals above, this one returns an error without writing a log
    // line.
    EXPECT_FALSE(ProcessManager{}.terminate_process(2147483648u).ok());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(KillTask, TerminatesTheNamedChildAndLogsTheTask) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    LogCapture log;
    // With a child of id 1234 the text is "kill_process:+1234:ignored". The plus sign is accepted
    // as part of the number, and what follows the second colon has no effect.
    const std::string text = fmt::format("kill_process:+{}:ignored", child.pid());
    tasks::handle_task(text);
    EXPECT_EQ(child.wait_for_signal(), SIGTERM);
    EXPECT_TRUE(log.has("INFO", "zelto_agent", "Received task: " + text)) << log.dump();
    EXPECT_TRUE(log.has("INFO", std::string(kTarget), fmt::format("Terminating process: PID {}", child.pid())));
}

TEST(KillTask, InvalidIdsSignalNothing) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    LogCapture log;
    // Covers an id that is not a number, an empty one, a missing one, and one just past the signed
    // 32-bit range.
    for (const char* text : {"kill_process:abc", "kill_process:", "kill_process", "kill_process:2147483648"}) {
        tasks::handle_task(text);
    }
    // A signal that was sent would have left its "Terminating process" line under this target.
    EXPECT_TRUE(log.of(std::string(kTarget)).empty()) << log.dump();
    // Here 0 is the wanted result: the child is still running after 300 ms, and its destructor
    // ends it.
    EXPECT_EQ(child.wait_for_signal(std::chrono::milliseconds(300)), 0);
}

TEST(KillTask, AListAskedToStopIsStillHandledToItsEnd) {
    SleepingChild first;
    SleepingChild last;
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(last.pid(), 0);
    std::stop_source stop;
    // The stop is requested before the list is handed over, so every task in it is handled with
    // the stop already pending. The kill at the end of the list shows that the default time after
    // a stop lets the whole list through.
    stop.request_stop();
    LogCapture log;
    tasks::handle_task_list({fmt::format("kill_process:{}", first.pid()), "run_anomaly_scan",
                             fmt::format("kill_process:{}", last.pid())},
                            stop.get_token());
    EXPECT_EQ(first.wait_for_signal(), SIGTERM);
    EXPECT_EQ(last.wait_for_signal(), SIGTERM);
    EXPECT_TRUE(log.has("INFO", "zelto_agent", "Running anomaly scan as requested...")) << log.dump();
}

TEST(KillTask, WhatIsLeftOnceTheTimeAfterAStopIsUsedUpIsLoggedNotRun) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    std::stop_source stop;
    stop.request_stop();
    LogCapture log;
    const std::string text = fmt::format("kill_process:{}", child.pid());
    // An allowance of 0 ms is used up before the first task, so neither one runs. Each is logged
    // as an error in list order and gets no "Received task" line, which the comparison with the
    // complete log confirms.
    tasks::handle_task_list({text, "run_anomaly_scan"}, stop.get_token(), std::chrono::milliseconds(0));
    EXPECT_EQ(child.wait_for_signal(std::chrono::milliseconds(300)), 0);
    EXPECT_EQ(log.lines(), (std::vector<test::LogLine>{
                               {"ERROR", "zelto_agent", "Task not handled before shutdown: " + text},
                               {"ERROR", "zelto_agent", "Task not handled before shutdown: run_anomaly_scan"}}))
        << log.dump();
}

}  // namespace
}  // namespace zelto::protection::process
