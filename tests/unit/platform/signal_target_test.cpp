// Which process a signal reaches: a process id reaches itself, the id of one of its threads
// reaches the whole process, an id that nothing has reaches none.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/signal_target.h"

namespace zelto::platform {
namespace {

TEST(SignalledProcess, AProcessIdReachesItsOwnProcess) {
    EXPECT_EQ(signalled_process(static_cast<std::uint32_t>(::getpid())), static_cast<std::uint32_t>(::getpid()));
}

TEST(SignalledProcess, AThreadIdReachesTheProcessItBelongsTo) {
    std::promise<std::uint32_t> id;
    std::promise<void> done;
    std::thread thread([&id, finished = done.get_future()]() mutable {
        id.set_value(static_cast<std::uint32_t>(::gettid()));
        finished.wait();
    });
    const std::uint32_t tid = id.get_future().get();
    const auto reached = signalled_process(tid);
    done.set_value();
    thread.join();
    ASSERT_NE(tid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(reached, static_cast<std::uint32_t>(::getpid()));
}

TEST(SignalledProcess, AnIdThatNothingHasReachesNone) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(signalled_process(static_cast<std::uint32_t>(child)), std::nullopt);
}

}  // namespace
}  // namespace zelto::platform
