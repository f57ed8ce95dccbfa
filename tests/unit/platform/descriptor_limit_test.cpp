#include "platform/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace zelto::platform {
namespace {

struct LimitCase {
    std::string name;
    rlim_t soft;
    rlim_t hard;
    std::uint64_t raised;
    /// The most the raise asks for; the daemon's own goal unless a case gives a smaller one,
    /// so that a goal below the hard limit is checked under the hard limits this machine allows.
    std::uint64_t goal = kDescriptorLimitGoal;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class RaiseDescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

// The limits are set in a child process: a lowered hard limit cannot be raised again.
TEST_P(RaiseDescriptorLimit, GoesTowardTheHardLimitWithinTheGoal) {
    const LimitCase& c = GetParam();
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    if (now.rlim_max != RLIM_INFINITY && c.hard > now.rlim_max && ::geteuid() != 0) {
        GTEST_SKIP() << "the hard limit here is below " << c.hard;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit start {c.soft, c.hard};
        if (::setrlimit(RLIMIT_NOFILE, &start) != 0) ::_exit(2);
        const std::uint64_t reported = raise_descriptor_limit(c.goal);
        const bool right = reported == c.raised && descriptor_limit() == c.raised;
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the system refused the starting limits";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the soft limit did not become " << c.raised;
}

INSTANTIATE_TEST_SUITE_P(Limits, RaiseDescriptorLimit,
                         ::testing::Values(LimitCase{"SmallSoftHigherHard", 256, 4096, 4096},
                                           LimitCase{"SoftAlreadyAtTheHardLimit", 256, 256, 256},
                                           LimitCase{"HardFarAboveTheGoal", 256, 4096, 1024, 1024},
                                           LimitCase{"SoftAboveTheGoalIsKept", 2048, 4096, 2048, 1024},
                                           LimitCase{"SoftAtTheGoalIsKept", 1024, 4096, 1024, 1024}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::platform
