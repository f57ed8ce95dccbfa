/*
 * Exercises the coroutine runtime from outside: worker and lane threads, CPU affinity, spawned
 * tasks, the read-write lock, intervals, channels and work moved off the workers. A typical test
 * builds a runtime, spawns coroutines that record into atomics or guarded vectors, and polls these
 * from the test thread with a time limit. Captured locals must outlive the coroutines using them,
 * so tests wait for tasks to end or shut the runtime down. Thread counts and states come from
 * /proc, which ties the file to Linux and lets unrelated threads disturb a count.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/blocking.h"
#include "runtime/channel.h"
#include "runtime/lanes.h"
#include "runtime/runtime.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/manual_clock.h"

namespace zelto::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until `done` holds.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5000ms) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One more look after the limit, so that a condition which came true during the last sleep
    // still counts.
    return done();
}

// Each thread of the process has an entry named by its id in this directory; the entries starting
// with a dot are not threads. The result is 0 when the directory cannot be opened.
std::size_t threads_listed() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (auto* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

/// Threads of this process once the list has held still for 20 ms: a joined thread stays
/// in /proc/self/task for a moment after its join returns, so one read right after a
/// shutdown, or right after the test before, can count it.
std::size_t thread_count() {
    std::size_t count = threads_listed();
    // Two equal readings 20 ms apart end the loop. The 500 rounds cap it at roughly ten seconds,
    // after which the latest reading is returned even if the list still changes.
    for (int round = 0; round < 500; ++round) {
        std::this_thread::sleep_for(20ms);
        const std::size_t again = threads_listed();
        if (again == count) break;
        count = again;
    }
    return count;
}

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
    auto built = Runtime::build(workers);
    EXPECT_TRUE(built.ok());
    // The runtime has a single owner, so it has to be moved out of the build result.
    return std::move(built).value();
}

// An empty expected value means that parse_worker_count must refuse the text.
struct WorkerCountCase {
    std::string text;
    std::optional<std::size_t> expected;
};

class WorkerCountTest : public testing::TestWithParam<WorkerCountCase> {};

TEST_P(WorkerCountTest, ParsesOnlyPositiveDecimalIntegers) {
    EXPECT_EQ(parse_worker_count(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WorkerCountTest,
    testing::Values(WorkerCountCase{"4", 4}, WorkerCountCase{"16", 16}, WorkerCountCase{"0", std::nullopt},
                    WorkerCountCase{"-3", std::nullopt}, WorkerCountCase{"+3", std::nullopt},
                    WorkerCountCase{"abc", std::nullopt}, WorkerCountCase{"4x", std::nullopt},
                    WorkerCountCase{" 4", std::nullopt}, WorkerCountCase{"", std::nullopt},
                    WorkerCountCase{"99999999999999999999999", std::nullopt}),
    [](const testing::TestParamInfo<WorkerCountCase>& info) {
        // Turns the text into a valid test name. Replacing odd characters makes "-3" and "+3" both
        // "_3", so the row index is added to keep them apart: "text__3_3" and "text__3_4".
        std::string name;
        for (char c : info.param.text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return "text_" + (name.empty() ? std::string("empty") : name) + "_" + std::to_string(info.index);
    });

/// Restricts the calling thread to the first `count` CPUs of its mask for the object's
/// lifetime, and sets or clears the worker-count variable; both are restored afterwards.
class PinnedThread {
public:
    PinnedThread(std::size_t count, std::optional<std::string> variable) {
        CPU_ZERO(&saved_);
        // Thread id 0 means the calling thread. Threads created later inherit its mask, which is
        // how a runtime built under a PinnedThread comes to see fewer CPUs.
        ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        // The old value is copied into a string at once, because the pointer from getenv may no
        // longer be valid after the environment changes below.
        if (const char* old = std::getenv(std::string(kWorkerCountVariable).c_str())) old_variable_ = old;
        if (variable) {
            ::setenv(std::string(kWorkerCountVariable).c_str(), variable->c_str(), 1);
        } else {
            ::unsetenv(std::string(kWorkerCountVariable).c_str());
        }
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        std::size_t taken = 0;
        // Picks CPUs out of the saved mask instead of assuming numbers from 0 upwards, since a
        // process may be confined to others. With a mask of 2, 5 and 7 and a count of 2, it takes
        // 2 and 5.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &pinned);
                ++taken;
            }
        }
        // With too few CPUs the new mask is never applied, and the test skips through ok(). The
        // variable has been changed by then in any case, and the destructor puts it back.
        ok_ = ok_ && taken == count && ::sched_setaffinity(0, sizeof pinned, &pinned) == 0;
    }
    ~PinnedThread() {
        ::sched_setaffinity(0, sizeof saved_, &saved_);
        // The optional keeps a variable that was unset apart from one that was set to an empty
        // string, so the environment returns to its exact earlier state.
        if (old_variable_) {
            ::setenv(std::string(kWorkerCountVariable).c_str(), old_variable_->c_str(), 1);
        } else {
            ::unsetenv(std::string(kWorkerCountVariable).c_str());
        }
    }
    /// False when the machine has fewer usable CPUs than asked for.
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    std::optional<std::string> old_variable_;
    bool ok_ = false;
};

// A row pins the thread to `cpus` CPUs and sets the variable, or clears it when the optional is
// empty, before the worker count is read.
struct AffinityCase {
    const char* name;
    std::size_t cpus;
    std::optional<std::string> variable;
    std::size_t expected;
};

class AffinityWorkerCountTest : public testing::TestWithParam<AffinityCase> {};

TEST_P(AffinityWorkerCountTest, DefaultFollowsTheAffinityMaskAndTheVariableOverridesIt) {
    const AffinityCase& c = GetParam();
    // Must come before the counts are read and the runtime is built, and being declared first it
    // also outlives the runtime.
    PinnedThread pinned(c.cpus, c.variable);
    if (!pinned.ok()) GTEST_SKIP() << "fewer than " << c.cpus << " usable CPUs";
    EXPECT_EQ(usable_processors(), c.cpus);
    // The variable wins even above the CPU count, so "6" on one CPU gives 6. Unusable texts fall
    // back to the mask: "0" on two CPUs gives 2, and "many" on one gives 1.
    EXPECT_EQ(worker_count_from_env(), c.expected);
    auto rt = make_runtime(worker_count_from_env());
    EXPECT_EQ(rt->worker_count(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, AffinityWorkerCountTest,
    testing::Values(AffinityCase{"one_cpu", 1, std::nullopt, 1}, AffinityCase{"two_cpus", 2, std::nullopt, 2},
                    AffinityCase{"three_cpus", 3, std::nullopt, 3},
                    AffinityCase{"one_cpu_variable_six", 1, "6", 6},
                    AffinityCase{"two_cpus_variable_invalid", 2, "0", 2},
                    AffinityCase{"one_cpu_variable_text", 1, "many", 1}),
    [](const testing::TestParamInfo<AffinityCase>& info) { return std::string(info.param.name); });

TEST(Runtime, LanesStartWhenFirstAskedForAndDealTheirExecutorsInTurn) {
    // Taken before the runtime exists, so the counts below are differences and do not depend on
    // which threads the test program already has.
    auto before = thread_count();
    auto rt = make_runtime(3);
    Lanes* lanes = lanes_of(rt->executor());
    ASSERT_NE(lanes, nullptr);
    EXPECT_EQ(lanes->size(), 3u);
    EXPECT_EQ(thread_count(), before + 3);  // no lane thread before the first lane is asked for

    std::vector<asio::execution_context*> contexts;
    for (int i = 0; i < 6; ++i) {
        auto lane = lanes->next();
        ASSERT_TRUE(lane);
        contexts.push_back(&asio::query(*lane, asio::execution::context));
    }
    // Six requests have added three threads, not six: a lane is reused once each of them has been
    // handed out.
    EXPECT_EQ(thread_count(), before + 6);
    std::set<asio::execution_context*> distinct(contexts.begin(), contexts.begin() + 3);
    EXPECT_EQ(distinct.size(), 3u);
    // Requests 0, 1 and 2 reach three different contexts, and 3, 4 and 5 repeat them in the same
    // order.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(contexts[i], contexts[i + 3]);

    // Work on a lane runs on that lane's one thread.
    std::promise<std::thread::id> ran;
    asio::post(*lanes->next(), [&ran] { ran.set_value(std::this_thread::get_id()); });
    // The get() waits until the lane has run the posted function, so the captured promise is not
    // left behind with work outstanding.
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());

    rt->shutdown();
    // Shutdown has to join the lane threads as well as the workers, or the count would stay above
    // the starting value.
    EXPECT_EQ(thread_count(), before);
}

/// The affinity mask of each lane's thread, as that thread reads it, lane by lane.
std::vector<std::vector<int>> lane_masks(Lanes& lanes, std::size_t count) {
    // Relies on next() dealing the lanes in turn: with count equal to the number of lanes, each is
    // visited once.
    std::vector<std::vector<int>> masks;
    for (std::size_t i = 0; i < count; ++i) {
        std::promise<std::vector<int>> mask;
        asio::post(*lanes.next(), [&mask] { mask.set_value(affinity_cpus()); });
        // Waits for the answer before asking the next lane, which keeps the masks in the order of
        // the requests.
        masks.push_back(mask.get_future().get());
    }
    return masks;
}

// The last member says which rule applies: true where lanes and CPUs are equal in number, false
// where there are more or fewer lanes.
struct LaneCpuCase {
    const char* name;
    std::size_t cpus;
    std::size_t lanes;
    bool one_cpu_each;
};

class LaneCpuTest : public testing::TestWithParam<LaneCpuCase> {};

TEST_P(LaneCpuTest, AsManyLanesAsCpusKeepToOneCpuEachAndOthersMayUseThemAll) {
    const LaneCpuCase& c = GetParam();
    PinnedThread pinned(c.cpus, std::nullopt);
    if (!pinned.ok()) GTEST_SKIP() << "fewer than " << c.cpus << " usable CPUs";
    // Read on the pinned test thread, this is the mask the runtime's threads inherit and the
    // reference for the checks below.
    const std::vector<int> mask = affinity_cpus();
    ASSERT_EQ(mask.size(), c.cpus);
    auto rt = make_runtime(c.lanes);
    Lanes* lanes = lanes_of(rt->executor());
    ASSERT_NE(lanes, nullptr);
    const auto masks = lane_masks(*lanes, c.lanes);
    std::set<int> taken;
    for (const auto& lane_mask : masks) {
        if (c.one_cpu_each) {
            ASSERT_EQ(lane_mask.size(), 1u);
            taken.insert(lane_mask.front());
        } else {
            EXPECT_EQ(lane_mask, mask);
        }
    }
    if (c.one_cpu_each) {
        // Every lane mask held one CPU, and together they cover the whole mask. As there are as
        // many lanes as CPUs, no two lanes can share one: lanes on 0 and 0 would leave CPU 1 out
        // of a mask of 0 and 1.
        EXPECT_EQ(taken, std::set<int>(mask.begin(), mask.end()));
    }
    // The runtime's other threads keep the whole mask.
    std::promise<std::vector<int>> worker_mask;
    asio::post(rt->executor(), [&worker_mask] { worker_mask.set_value(affinity_cpus()); });
    EXPECT_EQ(worker_mask.get_future().get(), mask);
    rt->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Masks, LaneCpuTest,
                         testing::Values(LaneCpuCase{"one_cpu_one_lane", 1, 1, true},
                                         LaneCpuCase{"two_cpus_two_lanes", 2, 2, true},
                                         LaneCpuCase{"three_cpus_three_lanes", 3, 3, true},
                                         LaneCpuCase{"one_cpu_three_lanes", 1, 3, false},
                                         LaneCpuCase{"three_cpus_two_lanes", 3, 2, false}),
                         [](const testing::TestParamInfo<LaneCpuCase>& info) { return std::string(info.param.name); });

TEST(Runtime, AffinityCpusAreTheMaskInOrderAndAThreadCanKeepToOne) {
    // Runs on a thread of its own, because keep_thread_to_cpu narrows the calling thread for good
    // and would otherwise leave the test thread tied to one CPU for later tests.
    std::thread([] {
        const std::vector<int> mask = affinity_cpus();
        // Returns from the lambda on failure, before back() is called on an empty list.
        ASSERT_FALSE(mask.empty());
        EXPECT_TRUE(std::is_sorted(mask.begin(), mask.end()));
        EXPECT_EQ(mask.size(), usable_processors());
        ASSERT_TRUE(keep_thread_to_cpu(mask.back()));
        EXPECT_EQ(affinity_cpus(), std::vector<int>{mask.back()});
        // No CPU has a negative number, so the request must be refused rather than ignored.
        EXPECT_FALSE(keep_thread_to_cpu(-1));
    }).join();
}

TEST(Runtime, StartsTheRequestedNumberOfWorkers) {
    auto before = thread_count();
    auto rt = make_runtime(3);
    EXPECT_EQ(rt->worker_count(), 3u);
    EXPECT_EQ(thread_count(), before + 3);
    rt->shutdown();
    EXPECT_EQ(thread_count(), before);
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
    auto rt = make_runtime();
    auto value = []() -> asio::awaitable<int> { co_return 42; };
    EXPECT_EQ(rt->block_on(value()), 42);
    auto failing = []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Unreachable, yet needed: a co_return is what makes this lambda a coroutine. Without it
        // the exception would leave the call failing() itself, and block_on would not be tested.
        co_return;
    };
    EXPECT_THROW(rt->block_on(failing()), std::runtime_error);
}

TEST(Task, CancelStopsTheTaskAtItsNextAwait) {
    auto rt = make_runtime();
    std::atomic<int> rounds{0};
    auto body = [&]() -> asio::awaitable<void> {
        for (;;) {
            ++rounds;
            co_await sleep(5ms);
        }
    };
    auto task = Task::spawn(rt->executor(), body);
    // Waiting for the third round shows that the task really loops before it is cancelled.
    ASSERT_TRUE(eventually([&] { return rounds.load() > 2; }));
    task.cancel();
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    int after = rounds.load();
    // Long enough for several more rounds of 5 ms, so a loop that survived the cancel would raise
    // the counter.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rounds.load(), after);
}

// Logs the order in which coroutines get the lock.
struct Order {
    // Needed because coroutines on different workers add events while the test thread reads them;
    // get() therefore hands out a copy.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(RwLock, AReaderArrivingAfterAWaitingWriterWaitsBehindIt) {
    auto rt = make_runtime();
    auto lock = std::make_shared<RwLock<int>>(0);
    Order order;
    std::atomic<bool> release_first{false};

    auto first_reader = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock->read();
        order.add("reader1");
        while (!release_first.load()) co_await sleep(1ms);
        // Logged while the guard is still held. The writer can log only once it has the lock, so
        // "writer" cannot slip in before this entry.
        order.add("reader1-done");
    };
    auto writer = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock->write();
        order.add("writer");
        *guard = 7;
        // Suspends with the write lock held, giving the second reader time to show up too early if
        // the lock let it in.
        co_await sleep(20ms);
        order.add("writer-done");
    };
    auto second_reader = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock->read();
        // Seeing 7 shows that the read came after the write; a reader that overtook the writer
        // would report 0.
        order.add("reader2 sees " + std::to_string(*guard));
    };

    auto t1 = Task::spawn(rt->executor(), first_reader);
    ASSERT_TRUE(eventually([&] { return order.get().size() == 1; }));
    auto t2 = Task::spawn(rt->executor(), writer);
    std::this_thread::sleep_for(20ms);  // the writer is queued now
    auto t3 = Task::spawn(rt->executor(), second_reader);
    std::this_thread::sleep_for(20ms);
    // The second reader must not share the lock with the first while the writer waits.
    EXPECT_EQ(order.get(), (std::vector<std::string>{"reader1"}));
    release_first = true;
    // The second reader is last in the queue, so by its end the other two have logged everything.
    ASSERT_TRUE(eventually([&] { return t3.finished(); }));
    EXPECT_EQ(order.get(), (std::vector<std::string>{"reader1", "reader1-done", "writer", "writer-done",
                                                     "reader2 sees 7"}));
}

TEST(RwLock, ACancelledWaiterLeavesTheQueue) {
    auto rt = make_runtime();
    auto lock = std::make_shared<RwLock<int>>(0);
    std::atomic<bool> holding{false}, release{false}, writer_got_it{false}, reader_got_it{false};

    auto holder = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock->read();
        // Tells the test that the lock is taken. The writer is spawned after that, so it has to
        // queue instead of getting the lock at once.
        holding = true;
        while (!release.load()) co_await sleep(1ms);
    };
    auto writer = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock->write();
        writer_got_it = true;
    };
    auto reader = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock->read();
        reader_got_it = true;
    };
    auto t1 = Task::spawn(rt->executor(), holder);
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    auto t2 = Task::spawn(rt->executor(), writer);
    std::this_thread::sleep_for(20ms);
    t2.cancel();
    ASSERT_TRUE(eventually([&] { return t2.finished(); }));
    // The holder still has its read lock, so the writer can have ended only through the cancel,
    // without reaching its flag.
    EXPECT_FALSE(writer_got_it.load());
    // With the writer gone, a new reader shares the lock with the holder at once.
    auto t3 = Task::spawn(rt->executor(), reader);
    // Release is still false here. Success means the cancelled writer no longer blocks readers; if
    // its place in the queue remained, this would run into the limit.
    EXPECT_TRUE(eventually([&] { return reader_got_it.load(); }, 2000ms));
    release = true;
    ASSERT_TRUE(eventually([&] { return t1.finished(); }));
    // And the lock is free for writers again.
    auto t4 = Task::spawn(rt->executor(), writer);
    EXPECT_TRUE(eventually([&] { return writer_got_it.load(); }));
}

TEST(RwLock, ManyReadersAndWritersKeepTheValueConsistent) {
    auto rt = make_runtime(8);
    // The two numbers are equal whenever no writer holds the lock, and that is the invariant the
    // readers check.
    auto lock = std::make_shared<RwLock<std::pair<int, int>>>(std::pair{0, 0});
    std::atomic<int> bad{0}, done{0};
    std::vector<Task> tasks;
    for (int i = 0; i < 40; ++i) {
        auto body = [&, i]() -> asio::awaitable<void> {
            for (int round = 0; round < 50; ++round) {
                // Tasks 0, 4, 8 and so on write, which makes ten writers and thirty readers with
                // 50 rounds apiece.
                if (i % 4 == 0) {
                    auto guard = co_await lock->write();
                    ++guard->first;
                    // Suspends between the two increments, while the pair is unequal. A reader
                    // admitted now would find first one ahead of second and count it as bad.
                    co_await sleep(0ms);
                    ++guard->second;
                } else {
                    auto guard = co_await lock->read();
                    if (guard->first != guard->second) ++bad;
                }
            }
            ++done;
        };
        tasks.push_back(Task::spawn(rt->executor(), body));
    }
    ASSERT_TRUE(eventually([&] { return done.load() == 40; }, 20000ms));
    EXPECT_EQ(bad.load(), 0);
}

using test_support::ManualClock;
using test_support::ManualInterval;

TEST(Interval, MissedTicksComeBackToBackThenTheScheduleResumes) {
    // The manual clock is shared by the tests that use it, so each of these starts by putting it
    // back.
    ManualClock::reset();
    auto rt = make_runtime();
    std::mutex mutex;
    std::vector<ManualClock::duration> ticks;  // manual time of each tick, from creation
    auto count = [&] {
        // Ticks are appended on a worker thread while the test thread counts them, hence the lock
        // on both sides.
        std::lock_guard lock(mutex);
        return ticks.size();
    };
    auto body = [&]() -> asio::awaitable<void> {
        ManualInterval interval(co_await asio::this_coro::executor, 100ms);
        const auto start = ManualClock::now();
        for (int i = 0; i < 6; ++i) {
            co_await interval.tick();
            std::lock_guard lock(mutex);
            ticks.push_back(ManualClock::now() - start);
        }
    };
    auto task = Task::spawn(rt->executor(), body);

    // Has to succeed before the clock is moved: the coroutine creates the interval and notes its
    // start first, and both must fall on the unmoved clock for the times below to hold.
    ASSERT_TRUE(eventually([&] { return count() == 1; }, 20s)) << "the first tick comes at once";
    // A slow round: three ticks (100, 200 and 300 ms) fall due while the owner is busy.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(), 1u) << "no tick before its time";
    // Jumps over 100, 200 and 300 ms in one step, so three ticks are due together and each of them
    // records 350 ms.
    ManualClock::advance(350ms);
    ASSERT_TRUE(eventually([&] { return count() == 4; }, 20s)) << "the missed ticks come back to back";
    // The schedule resumes at 400 ms, counted from creation, not from the late ticks.
    ManualClock::advance(49ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(), 4u) << "no tick before 400 ms";
    ManualClock::advance(1ms);
    ASSERT_TRUE(eventually([&] { return count() == 5; }, 20s));
    ManualClock::advance(100ms);
    ASSERT_TRUE(eventually([&] { return count() == 6; }, 20s));
    ASSERT_TRUE(eventually([&] { return task.finished(); }, 20s));

    // The first tick, the three late ones taken at 350, then 400 and 500. A schedule restarted
    // from the late ticks would give 450 in place of 400.
    const std::vector<ManualClock::duration> expected = {0ms, 350ms, 350ms, 350ms, 400ms, 500ms};
    EXPECT_EQ(ticks, expected);
}

TEST(Interval, OnTheSteadyClockTheFirstTickIsAtOnceAndTheNextNeverEarly) {
    auto rt = make_runtime();
    std::vector<Clock::duration> ticks;
    auto body = [&]() -> asio::awaitable<void> {
        Interval interval(co_await asio::this_coro::executor, 1s);
        const auto start = Clock::now();
        for (int i = 0; i < 2; ++i) {
            co_await interval.tick();
            ticks.push_back(Clock::now() - start);
        }
    };
    // The test thread reads the vector only after block_on has returned, so the ticks need no lock
    // here.
    rt->block_on(body());
    ASSERT_EQ(ticks.size(), 2u);
    // The upper bound is loose to tolerate a busy machine, yet stays under the period of 1 s, so a
    // first tick that waited a full period would fail.
    EXPECT_LT(ticks[0], 900ms) << "at once, not one period later";
    EXPECT_GE(ticks[1], 1s);
}

TEST(Interval, TellsWhenTheNextTickIsDueAndCanTakeItWithoutWaiting) {
    ManualClock::reset();
    auto rt = make_runtime();
    ManualInterval interval(rt->executor(), 100ms);
    EXPECT_TRUE(interval.due()) << "the first tick is due at once";
    // The clock was reset just before, so the creation time is its zero point and that is when the
    // first tick is due.
    EXPECT_EQ(interval.next_due(), ManualClock::time_point{});
    // Takes the due tick without suspending and moves the schedule on by one period, from 0 to 100
    // ms.
    interval.advance();
    EXPECT_FALSE(interval.due());
    EXPECT_EQ(interval.next_due(), ManualClock::time_point(100ms));
    // At 250 ms the ticks for 100 and 200 are due and the one for 300 is not, so due() turns false
    // after two more calls to advance().
    ManualClock::advance(250ms);
    EXPECT_TRUE(interval.due());
    // Taken ticks keep to the schedule counted from creation: 100, then 200 ms.
    interval.advance();
    EXPECT_TRUE(interval.due());
    interval.advance();
    EXPECT_FALSE(interval.due());
    EXPECT_EQ(interval.next_due(), ManualClock::time_point(300ms));
}

TEST(Channel, AFullChannelBlocksTheSendingThreadUntilTheReceiverTakesOne) {
    auto rt = make_runtime();
    auto [tx, rx] = make_channel<int>(2);
    std::atomic<int> sent{0};
    // The thread's function owns the sending end, so the channel closes when the thread is done,
    // with no explicit call.
    std::thread sender([&, tx = std::move(tx)]() mutable {
        for (int i = 0; i < 3; ++i) {
            tx.send_blocking(i);
            // Counted after the send returns. With room for two values the count stops at 2 while
            // the third send is held up.
            ++sent;
        }
    });
    ASSERT_TRUE(eventually([&] { return sent.load() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 2);  // the third send waits
    auto first = rt->block_on(rx.receive());
    EXPECT_EQ(first, 0);
    ASSERT_TRUE(eventually([&] { return sent.load() == 3; }));
    sender.join();  // the sender is dropped with the thread
    // Values queued before the close are still delivered; the empty result comes after the last of
    // them.
    EXPECT_EQ(rt->block_on(rx.receive()), 1);
    EXPECT_EQ(rt->block_on(rx.receive()), 2);
    EXPECT_EQ(rt->block_on(rx.receive()), std::nullopt);  // closed and empty
}

TEST(Channel, TheReceiverWakesForAValueSentLaterAndForTheClose) {
    auto rt = make_runtime();
    // Room for 100 values against 500 sent, so the sender also has to wait whenever the receiver
    // falls that far behind.
    auto [tx, rx] = make_channel<std::string>(100);
    std::vector<std::string> got;
    std::atomic<bool> closed{false};
    auto body = [&]() -> asio::awaitable<void> {
        while (auto value = co_await rx.receive()) got.push_back(*value);
        // Set after the last append. The test thread reads the vector once it has seen this flag,
        // which is what makes the unguarded access valid.
        closed = true;
    };
    auto task = Task::spawn(rt->executor(), body);
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 500; ++i) {
            tx.send_blocking(std::to_string(i));
            // The pauses let the receiver drain the queue and go to sleep, so that later sends
            // have to wake it.
            if (i % 100 == 0) std::this_thread::sleep_for(5ms);
        }
    });
    sender.join();
    ASSERT_TRUE(eventually([&] { return closed.load(); }));
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got.front(), "0");
    EXPECT_EQ(got.back(), "499");
}

TEST(Channel, ReceiveUntilGivesAValueTheCloseOrTheDeadline) {
    auto rt = make_runtime();
    auto [tx, rx] = make_channel<int>(10);
    // Nothing queued and the deadline passed: at once, neither value nor close.
    auto passed = rt->block_on(rx.receive_until(Clock::now() - 1s));
    EXPECT_FALSE(passed.value);
    EXPECT_FALSE(passed.closed);
    // A queued value is taken even when the deadline has passed.
    ASSERT_TRUE(tx.send_blocking(7));
    auto queued = rt->block_on(rx.receive_until(Clock::now() - 1s));
    EXPECT_EQ(queued.value, 7);
    // Nothing comes: the wait ends at the deadline, never before it.
    const auto started = Clock::now();
    auto waited = rt->block_on(rx.receive_until(started + 50ms));
    EXPECT_FALSE(waited.value);
    EXPECT_FALSE(waited.closed);
    EXPECT_GE(Clock::now() - started, 50ms);
    // A value sent while the receiver waits for a far deadline wakes it.
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send_blocking(8);
    });
    // A minute is far more than the 20 ms until the send, so returning before it shows that the
    // value ended the wait and not the deadline.
    const auto far = Clock::now() + 60s;
    auto woken = rt->block_on(rx.receive_until(far));
    EXPECT_EQ(woken.value, 8);
    EXPECT_LT(Clock::now(), far);
    sender.join();  // the sender is dropped with the thread
    // The queue is empty and the sender gone, so this must return with closed set instead of
    // waiting out the minute.
    auto closed = rt->block_on(rx.receive_until(Clock::now() + 60s));
    EXPECT_FALSE(closed.value);
    EXPECT_TRUE(closed.closed);
}

TEST(Channel, ACancelledReceiveUntilEndsWithoutWaitingForItsDeadline) {
    auto rt = make_runtime();
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<bool> aborted{false};
    auto body = [&]() -> asio::awaitable<void> {
        try {
            (void)co_await rx.receive_until(Clock::now() + 600s);
        } catch (const boost::system::system_error&) {
            // The cancel surfaces in the waiting coroutine as a system_error. Catching it lets the
            // body end normally with the flag as proof.
            aborted = true;
        }
    };
    auto task = Task::spawn(rt->executor(), body);
    std::this_thread::sleep_for(20ms);
    task.cancel();
    ASSERT_TRUE(eventually([&] { return task.finished(); }, 20s));
    EXPECT_TRUE(aborted.load());
    // The coroutine used the receiver by reference, so cancelling it did not destroy the receiving
    // end. The single free slot takes the value without blocking.
    EXPECT_TRUE(tx.send_blocking(1)) << "the receiver is still there";
}

TEST(Channel, AnInterruptEndsTheWaitWithoutAValueAndQueuedValuesComeFirst) {
    auto rt = make_runtime();
    auto [tx, rx] = make_channel<int>(10);
    const auto interrupter = rx.interrupter();
    // Made while the receiver waits for a far deadline: it wakes at once.
    std::thread other([&interrupter] {
        std::this_thread::sleep_for(20ms);
        interrupter.interrupt();
    });
    const auto far = Clock::now() + 60s;
    auto woken = rt->block_on(rx.receive_until(far));
    other.join();
    EXPECT_FALSE(woken.value);
    EXPECT_FALSE(woken.closed);
    EXPECT_TRUE(woken.interrupted);
    EXPECT_LT(Clock::now(), far);
    // One interrupt ends one wait; a value queued before it is taken first.
    ASSERT_TRUE(tx.send_blocking(5));
    interrupter.interrupt();
    // Both a value and an interrupt are pending here. The value is returned and the interrupt is
    // kept for the next wait, which it ends at once.
    EXPECT_EQ(rt->block_on(rx.receive_until(far)).value, 5);
    EXPECT_TRUE(rt->block_on(rx.receive_until(far)).interrupted);
    // With nothing left pending, this wait runs to its deadline. An interrupt that stayed set
    // would end it early and be reported again.
    const auto waited = rt->block_on(rx.receive_until(Clock::now() + 30ms));
    EXPECT_FALSE(waited.interrupted) << "consumed by the wait it ended";
    // Once the channel is gone, an interrupt does nothing.
    { auto gone = std::move(rx); }
    // The interrupter may outlive the channel, so the call must cope with a receiver that no
    // longer exists.
    interrupter.interrupt();
}

TEST(Task, WaitForGivesTheEndOrRunsOut) {
    auto rt = make_runtime();
    std::atomic<bool> release{false};
    auto body = [&]() -> asio::awaitable<void> {
        while (!release.load()) co_await sleep(5ms);
    };
    auto task = Task::spawn(rt->executor(), body);
    const auto started = Clock::now();
    // Running out of time leaves the task as it is: it keeps looping until the flag is set.
    EXPECT_FALSE(task.wait_for(50ms));
    EXPECT_GE(Clock::now() - started, 50ms);
    release = true;
    EXPECT_TRUE(task.wait_for(30s));
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(Task().wait_for(0ms)) << "no task: nothing to wait for";
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>(1);
    // Fills the only slot, so the second send has to wait for the receiver.
    EXPECT_TRUE(tx.send_blocking(1));
    // Starts as true, so the final check passes only if the send itself reported false.
    std::atomic<bool> result{true};
    std::thread sender([&, tx = std::move(tx)]() mutable { result = tx.send_blocking(2); });
    std::this_thread::sleep_for(30ms);
    { auto gone = std::move(rx); }
    // The join would hang if destroying the receiver did not release the blocked sender.
    sender.join();
    EXPECT_FALSE(result.load());
}

TEST(Blocking, GivesTheResultOfTheWork) {
    auto rt = make_runtime();
    auto body = []() -> asio::awaitable<int> {
        int base = 40;
        // Refers to a local of the coroutine. That local lives in the coroutine's frame, which
        // stays in place while the call is awaited.
        auto work = [&base](std::stop_token) { return base + 2; };
        co_return co_await blocking(work);
    };
    EXPECT_EQ(rt->block_on(body()), 42);
}

TEST(Blocking, ResultsNeedNotBeDefaultConstructible) {
    // Has no default constructor, so the result cannot be kept in a variable that is created empty
    // and assigned later.
    struct NoDefault {
        explicit NoDefault(int v) : value(v) {}
        int value;
    };
    auto rt = make_runtime();
    auto body = []() -> asio::awaitable<int> {
        auto work = [](std::stop_token) { return NoDefault(7); };
        auto result = co_await blocking(work);
        co_return result.value;
    };
    EXPECT_EQ(rt->block_on(body()), 7);
}

TEST(Blocking, ManyCallsRunInParallel) {
    auto rt = make_runtime(2);
    std::atomic<int> done{0};
    std::vector<Task> tasks;
    auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
        auto body = [&]() -> asio::awaitable<void> {
            // Sleeps on the thread that runs it, as real blocking work would; a co_await sleep
            // would occupy no thread and prove nothing.
            auto work = [](std::stop_token) { std::this_thread::sleep_for(200ms); };
            co_await blocking(work);
            ++done;
        };
        tasks.push_back(Task::spawn(rt->executor(), body));
    }
    ASSERT_TRUE(eventually([&] { return done.load() == 10; }));
    // One after another the ten jobs would need 2000 ms, so staying below 1500 ms requires that
    // they overlap.
    EXPECT_LT(Clock::now() - start, 1500ms);
}

// Work that waits up to 30 s unless asked to stop.
struct StoppableWait {
    std::atomic<bool>* saw_stop;
    void operator()(std::stop_token stop) const {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate never holds, so only a stop request or the 30 seconds can end the wait.
        // This overload wakes by itself when a stop is requested, with no notify.
        cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
        // Tells the two endings apart, so that a wait which merely timed out does not pass for a
        // stop.
        if (stop.stop_requested()) *saw_stop = true;
    }
};

TEST(Blocking, ACancelledCallReturnsPromptly) {
    auto rt = make_runtime();
    std::atomic<bool> saw_stop{false}, aborted{false};
    auto body = [&]() -> asio::awaitable<void> {
        try {
            co_await blocking(StoppableWait{&saw_stop});
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) aborted = true;
            // Passed on so that the task ends the way a cancelled one does, with the flag already
            // recorded.
            throw;
        }
    };
    auto task = Task::spawn(rt->executor(), body);
    std::this_thread::sleep_for(50ms);
    auto cancelled_at = Clock::now();
    task.cancel();
    ASSERT_TRUE(eventually([&] { return task.finished(); }, 2000ms));
    EXPECT_LT(Clock::now() - cancelled_at, 1000ms);
    // Checked without polling: when the task has finished, the job must already have noticed its
    // stop request.
    EXPECT_TRUE(saw_stop.load());
    EXPECT_TRUE(aborted.load());
}

TEST(Runtime, ShutdownJoinsEveryThreadWithTasksStillSuspended) {
    auto before = thread_count();
    auto rt = make_runtime(4);
    std::atomic<bool> saw_stop{false};
    // The three tasks are suspended in different places, on a timer, on a running job and on an
    // empty channel, and shutdown has to cope with each.
    auto sleeper = []() -> asio::awaitable<void> { co_await sleep(std::chrono::hours(1)); };
    auto waiter = [&]() -> asio::awaitable<void> { co_await blocking(StoppableWait{&saw_stop}); };
    auto [tx, rx] = make_channel<int>(1);
    // The coroutine uses the receiver stored in the lambda, not a copy in its own frame, so the
    // lambda must live as long as the coroutine. The sender stays in the test, which keeps the
    // channel open and the task waiting.
    auto receiver = [rx = std::move(rx)]() mutable -> asio::awaitable<void> { co_await rx.receive(); };
    auto t1 = Task::spawn(rt->executor(), sleeper);
    auto t2 = Task::spawn(rt->executor(), waiter);
    auto t3 = Task::spawn(rt->executor(), std::move(receiver));
    std::this_thread::sleep_for(50ms);
    // Handles must not outlive the runtime; the tasks themselves stay suspended.
    t1.detach();
    t2.detach();
    t3.detach();
    auto start = Clock::now();
    rt->shutdown();
    // Far below the hour of the timer and the 30 seconds of the job, so neither can have run its
    // course.
    EXPECT_LT(Clock::now() - start, 2000ms);
    EXPECT_TRUE(saw_stop.load());
    EXPECT_EQ(thread_count(), before);
}

// The scheduling state of thread `tid` of this process as /proc shows it: 'R' running,
// 'S' sleeping (on a lock, for one), '?' when it cannot be read.
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread's name stands in parentheses and may itself contain blanks or a closing one, so
    // the search starts from the end. In "12 (a) b) S 1" the last parenthesis is followed by a
    // blank and then the state, S.
    const std::size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

TEST(Runtime, ShutdownAsksEveryJobUnderWayToStopWhileOneEndsMeanwhile) {
    // Two jobs under way when the runtime shuts down. Asking the first one to stop lets the
    // second one end: it is destroyed, and its thread then waits for the pool's lock, which the
    // shutdown holds while it asks each job under way in turn. The shutdown comes to the second
    // one only after that, and asks it all the same.
    auto rt = make_runtime(1);
    std::mutex mutex;
    std::condition_variable cv;
    bool first_asked = false;
    std::atomic<bool> first_running{false}, second_gone{false}, callback_done{false};
    std::atomic<pid_t> second_thread{0};
    std::optional<std::stop_token> second_stop;

    // This job holds the shutdown at a chosen point: its callback does not return until the second
    // job is gone and that job's thread is asleep, or the limits run out.
    auto first = [&](std::stop_token stop) {
        // Runs on the shutdown's thread, inside its request to this job.
        std::stop_callback asked(stop, [&] {
            {
                std::lock_guard lock(mutex);
                first_asked = true;
            }
            // Both jobs wait on this variable. The second one ends because of it, although nobody
            // has asked it to stop yet.
            cv.notify_all();
            EXPECT_TRUE(eventually([&] { return second_gone.load(); }));
            EXPECT_TRUE(eventually([&] { return thread_state(second_thread.load()) == 'S'; }));
            callback_done = true;
        });
        first_running = true;
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 30s, [&] { return first_asked; });
    };
    // Marks the second job's end: its work is destroyed with it.
    std::shared_ptr<int> gone_mark(new int(0), [&second_gone](int* mark) {
        delete mark;
        second_gone = true;
    });
    auto second = [&, gone_mark = std::move(gone_mark)](std::stop_token stop) {
        // A stop token shares ownership of the stop state, so the copy can still be asked after
        // the job and its closure are gone.
        second_stop = stop;
        // Stored after the token: the test waits for a nonzero id, and seeing one means the token
        // has been written too.
        second_thread = static_cast<pid_t>(::gettid());
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 30s, [&] { return first_asked; });
    };

    auto t1 = Task::spawn(rt->executor(), [first]() -> asio::awaitable<void> { co_await blocking(first); });
    // The first job must be under way before the second is started, as the scenario depends on the
    // shutdown reaching them in that order.
    ASSERT_TRUE(eventually([&] { return first_running.load(); }));
    auto t2 = Task::spawn(rt->executor(),
                          [second = std::move(second)]() mutable -> asio::awaitable<void> {
                              // Moved and not copied, because a copy left in the coroutine would
                              // keep the mark alive after the job was destroyed and second_gone
                              // would not be set in time.
                              co_await blocking(std::move(second));
                          });
    ASSERT_TRUE(eventually([&] { return second_thread.load() != 0; }));
    t1.detach();
    t2.detach();
    rt->shutdown();
    // Shows that the callback ran to its end, so the checks below describe the intended sequence
    // of events and not a shutdown that missed it.
    EXPECT_TRUE(callback_done.load());
    EXPECT_TRUE(second_gone.load());
    ASSERT_TRUE(second_stop.has_value());
    EXPECT_TRUE(second_stop->stop_requested()) << "the job that ended meanwhile was asked too";
}

}  // namespace
}  // namespace zelto::runtime
