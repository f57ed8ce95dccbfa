// The stop signals: SIGINT and SIGTERM each end the wait, and neither, nor any later signal of
// either kind, ends the process. Each case runs in a child process of its own, since the
// handler stays for the rest of the process that installs it.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/interrupt.h"

namespace zelto::platform {
namespace {

// The child's exit code: 0 once the wait has ended and the later signals have been taken.
constexpr int kNoHandler = 2;

struct StopCase {
    const char* name;
    int first;
    int later;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

class StopSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, EndsTheWaitAndLaterSignalsChangeNothing) {
    const StopCase stop = GetParam();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!install_interrupt_handler()) ::_exit(kNoHandler);
        ::kill(::getpid(), stop.first);
        wait_for_interrupt();
        // During the shutdown: a second signal, then one of each kind.
        ::kill(::getpid(), stop.later);
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(StopCase{"Interrupt", SIGINT, SIGTERM}, StopCase{"Terminate", SIGTERM, SIGTERM},
                                           StopCase{"TerminateThenInterrupt", SIGTERM, SIGINT}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto::platform
