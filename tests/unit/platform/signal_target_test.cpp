// Which process a signal reaches: a process id reaches itself, the id of one of its threads
// reaches the whole process, an id that nothing has reaches none.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/signal_target.h"
#include "support/parked_thread.h"

namespace zelto::platform {
namespace {

TEST(SignalledProcess, AProcessIdReachesItsOwnProcess) {
    EXPECT_EQ(signalled_process(static_cast<std::uint32_t>(::getpid())), static_cast<std::uint32_t>(::getpid()));
}

TEST(SignalledProcess, AThreadIdReachesTheProcessItBelongsTo) {
    const test_support::ParkedThread thread;
    ASSERT_NE(thread.id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(signalled_process(thread.id()), static_cast<std::uint32_t>(::getpid()));
}

TEST(SignalledProcess, AnIdThatNothingHasReachesNone) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(signalled_process(static_cast<std::uint32_t>(child)), std::nullopt);
}

}  // namespace
}  // namespace zelto::platform
