#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ipc/answer_cache.h"
#include "ipc/routes.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "temp_dir.h"

namespace zelto::ipc {
namespace {

using Json = nlohmann::json;
using test_support::TempDir;

/// Nanoseconds since the epoch on the kernel's coarse clock, which file times come from.
std::int64_t coarse_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// One tick of the coarse clock, at least a millisecond (as the cache counts it).
std::int64_t coarse_tick() {
    timespec resolution{};
    ::clock_getres(CLOCK_REALTIME_COARSE, &resolution);
    return std::max<std::int64_t>(static_cast<std::int64_t>(resolution.tv_sec) * 1'000'000'000 + resolution.tv_nsec,
                                  1'000'000);
}

std::int64_t change_time(const std::string& path);

/// Waits until the last change to `path` lies more than a tick of the coarse clock in the
/// past, so that the cache may keep an answer built from it.
void wait_until_settled(const std::string& path) {
    const std::int64_t changed = change_time(path);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (coarse_now() < changed + coarse_tick() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(coarse_now(), changed + coarse_tick()) << path;
}

/// Sets the modification time of `path` to `seconds` after the epoch and waits until that
/// change has settled.
void set_mtime(const std::string& path, long seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    wait_until_settled(path);
}

constexpr long kOld = 1'700'000'000;

/// The change time of `path`, in nanoseconds since the epoch.
std::int64_t change_time(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

/// Counts the builds of one cache slot, each giving the file's current text.
class CountedBuild {
public:
    explicit CountedBuild(std::string path) : path_(std::move(path)) {}
    std::string operator()(AnswerCache& cache) {
        const auto build = [this] {
            ++builds_;
            std::FILE* file = std::fopen(path_.c_str(), "rb");
            std::string text;
            if (file) {
                char buf[256];
                for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
                std::fclose(file);
            }
            return text;
        };
        return cache.body(1, path_, build)->text;
    }
    int builds() const { return builds_; }

private:
    std::string path_;
    int builds_ = 0;
};

// ---- what counts as a change -------------------------------------------------------------------

struct ChangeCase {
    const char* name;
    /// Changes the file at `path` in `dir`; the file held "alpha\n" with mtime kOld.
    void (*change)(const TempDir& dir, const std::string& path);
    std::string expected;
    /// Whether the new version is kept (a missing file is built at each request).
    bool kept = true;
};

/// Readable names of the two ways of trusting a kept answer.
std::string signals_name(AnswerCache::Signals signals) {
    return signals == AnswerCache::Signals::Follow ? "change_events" : "coarse_clock_alone";
}

class AnswerCacheChangeTest
    : public ::testing::TestWithParam<std::tuple<ChangeCase, AnswerCache::Signals>> {};

TEST_P(AnswerCacheChangeTest, AChangedFileGivesTheNewBody) {
    const ChangeCase& change = std::get<0>(GetParam());
    TempDir dir;
    const std::string path = dir.write("source", "alpha\n");
    set_mtime(path, kOld);
    AnswerCache cache(kAlertLines, std::get<1>(GetParam()));
    CountedBuild get(path);
    ASSERT_EQ(get(cache), "alpha\n");
    ASSERT_EQ(get(cache), "alpha\n");
    ASSERT_EQ(get.builds(), 1) << "an unchanged settled file is answered from the cache";

    change.change(dir, path);
    EXPECT_EQ(get(cache), change.expected);
    EXPECT_EQ(get.builds(), 2);
    EXPECT_EQ(get(cache), change.expected);
    EXPECT_EQ(get.builds(), change.kept ? 2 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AnswerCacheChangeTest,
    ::testing::Combine(::testing::Values(
        ChangeCase{"appended_with_the_old_mtime",
                   [](const TempDir& d, const std::string& p) {
                       d.write("source", "alpha\nbeta\n");
                       set_mtime(p, kOld);
                   },
                   "alpha\nbeta\n"},
        ChangeCase{"same_size_rewrite_with_a_new_mtime",
                   [](const TempDir& d, const std::string& p) {
                       d.write("source", "gamma\n");
                       set_mtime(p, kOld + 60);
                   },
                   "gamma\n"},
        ChangeCase{"same_size_rewrite_one_nanosecond_later",
                   [](const TempDir& d, const std::string& p) {
                       d.write("source", "gamma\n");
                       set_mtime(p, kOld, 1);
                   },
                   "gamma\n"},
        ChangeCase{"same_size_rewrite_with_the_mtime_put_back",
                   [](const TempDir& d, const std::string& p) {
                       // Only the change time tells this version apart; it moves in ticks of
                       // the kernel's clock, so the rewrite is repeated until it has moved.
                       const std::int64_t before = change_time(p);
                       const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                       do {
                           d.write("source", "gamma\n");
                           set_mtime(p, kOld);
                       } while (change_time(p) == before && std::chrono::steady_clock::now() < give_up);
                       ASSERT_NE(change_time(p), before);
                   },
                   "gamma\n"},
        ChangeCase{"replaced_by_rename_with_size_and_mtime_kept",
                   [](const TempDir& d, const std::string& p) {
                       const std::string next = d.write("next", "delta\n");
                       set_mtime(next, kOld);
                       ASSERT_EQ(std::rename(next.c_str(), p.c_str()), 0);
                       wait_until_settled(p);
                   },
                   "delta\n"},
        ChangeCase{"removed",
                   [](const TempDir&, const std::string& p) { ASSERT_EQ(std::remove(p.c_str()), 0); }, "", false}),
        ::testing::Values(AnswerCache::Signals::Follow, AnswerCache::Signals::Ignore)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + signals_name(std::get<1>(info.param));
    });

TEST(AnswerCacheTest, AFileChangedWithinTheLastTickIsBuiltAgainUntilItSettles) {
    TempDir dir;
    const std::string path = dir.write("source", "one\n");
    // The coarse-clock rule alone, as where the kernel's change events cannot be had.
    AnswerCache cache(kAlertLines, AnswerCache::Signals::Ignore);
    CountedBuild get(path);
    const std::int64_t began = coarse_now();
    EXPECT_EQ(get(cache), "one\n");
    // Rewritten within the same tick of the file clock: size and perhaps both times unchanged.
    dir.write("source", "two\n");
    EXPECT_EQ(get(cache), "two\n");
    EXPECT_EQ(get(cache), "two\n");
    // On a machine so loaded that a tick passed meanwhile, an answer may rightly have been kept.
    if (coarse_now() < began + coarse_tick()) {
        EXPECT_EQ(get.builds(), 3);
    }
    // The modification time set back: the change time is new, so it is not settled at once.
    const int before = get.builds();
    const timespec times[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    wait_until_settled(path);
    EXPECT_EQ(get(cache), "two\n");
    EXPECT_EQ(get(cache), "two\n");
    EXPECT_EQ(get.builds(), before + 1);
}

class AnswerCacheSignalsTest : public ::testing::TestWithParam<AnswerCache::Signals> {};

TEST_P(AnswerCacheSignalsTest, ASameSizeRewriteWithTheTimesPutBackInTheSameTickIsSeen) {
    // The change time is what tells versions apart when the rest is restored: an answer
    // built while that time is within the last tick is kept only while the file's change
    // events are quiet, so the next rewrite in the same tick cannot hide behind it.
    TempDir dir;
    const std::string path = dir.write("source", "one\n");
    set_mtime(path, kOld);
    AnswerCache cache(kAlertLines, GetParam());
    CountedBuild get(path);
    const auto same_tick_rewrite = [&](const char* text) {
        dir.write("source", text);
        const timespec times[2] = {{kOld, 0}, {kOld, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    EXPECT_EQ(get(cache), "one\n");
    for (const char* text : {"two\n", "six\n", "ten\n"}) {
        same_tick_rewrite(text);
        EXPECT_EQ(get(cache), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, AnswerCacheSignalsTest,
                         ::testing::Values(AnswerCache::Signals::Follow, AnswerCache::Signals::Ignore),
                         [](const auto& info) { return signals_name(info.param); });

// With the file's change events followed, an answer built within the tick of a change is
// kept at once, and the next change (through any name of the file) is seen.
TEST(AnswerCacheTest, AnAnswerOfAFreshlyChangedFileIsKeptWhileItsEventsAreQuiet) {
    TempDir dir;
    const std::string path = dir.write("source", "one\n");
    const std::string other_name = dir.file("sub/other-name");
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(::link(path.c_str(), other_name.c_str()), 0);
    AnswerCache cache;
    CountedBuild get(path);
    const std::int64_t began = coarse_now();
    EXPECT_EQ(get(cache), "one\n");
    EXPECT_EQ(get(cache), "one\n");
    EXPECT_EQ(get(cache), "one\n");
    if (coarse_now() < began + coarse_tick()) {
        EXPECT_EQ(get.builds(), 1) << "kept within the tick of the change";
    }
    // A same-size rewrite through the other name, in the same tick, the times put back.
    {
        std::ofstream out(other_name, std::ios::binary | std::ios::trunc);
        out << "two\n";
    }
    EXPECT_EQ(get(cache), "two\n");
    const timespec times[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    {
        std::ofstream out(other_name, std::ios::binary | std::ios::trunc);
        out << "six\n";
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(get(cache), "six\n");
}

// Names created and removed beside a settled file leave its answer kept (its stamp says it
// is the same); a same-size rewrite of the file with its times put back, after them, is seen.
TEST(AnswerCacheTest, EventsOfOtherNamesLeaveASettledAnswerKeptAndLaterRewritesAreSeen) {
    TempDir dir;
    const std::string path = dir.write("source", "one\n");
    set_mtime(path, kOld);
    AnswerCache cache;
    CountedBuild get(path);
    EXPECT_EQ(get(cache), "one\n");
    for (int round = 0; round < 3; ++round) {
        const std::string other = dir.write("other-" + std::to_string(round), "x");
        ASSERT_EQ(std::remove(other.c_str()), 0);
        EXPECT_EQ(get(cache), "one\n");
        EXPECT_EQ(get(cache), "one\n");
    }
    EXPECT_EQ(get.builds(), 1) << "events of other names cost no build";
    const timespec times[2] = {{kOld, 0}, {kOld, 0}};
    for (const char* text : {"two\n", "six\n"}) {
        dir.write("source", text);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        EXPECT_EQ(get(cache), text);
    }
}

// A path that is a symbolic link is followed by the coarse-clock rule alone: the file behind
// it lies in another directory.
TEST(AnswerCacheTest, ALinkedPathSeesEveryRewriteOfTheFileBehindIt) {
    TempDir dir;
    const std::string target = dir.write("real/source", "one\n");
    const std::string path = dir.file("source");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    AnswerCache cache;
    CountedBuild get(path);
    EXPECT_EQ(get(cache), "one\n");
    for (const char* text : {"two\n", "six\n", "ten\n"}) {
        // In place, the size and times as before, in the same tick.
        dir.write("real/source", text);
        const timespec times[2] = {{kOld, 0}, {kOld, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        EXPECT_EQ(get(cache), text);
    }
}

TEST(AnswerCacheTest, SlotsAndPathsAreKeptApart) {
    TempDir dir;
    const std::string a = dir.write("a", "A");
    const std::string b = dir.write("b", "B");
    set_mtime(a, kOld);
    set_mtime(b, kOld);
    AnswerCache cache;
    EXPECT_EQ(cache.body(1, a, [] { return std::string("from a"); })->text, "from a");
    EXPECT_EQ(cache.body(2, a, [] { return std::string("other route"); })->text, "other route");
    EXPECT_EQ(cache.body(1, b, [] { return std::string("from b"); })->text, "from b");
    EXPECT_EQ(cache.body(2, a, [] { return std::string("rebuilt"); })->text, "other route");
}

// Each thread keeps its own copy of a slot's kept answer: two caches used in turn on one
// thread keep their answers apart, and a thread that looks after another replaced the
// answer takes the new one.
TEST(AnswerCacheTest, CachesAndThreadsKeepTheirAnswersApart) {
    TempDir dir;
    const std::string a = dir.write("a", "A");
    set_mtime(a, kOld);
    AnswerCache first;
    AnswerCache second;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(first.body(1, a, [] { return std::string("first"); })->text, "first");
        EXPECT_EQ(second.body(1, a, [] { return std::string("second"); })->text, "second");
    }
    std::thread([&] { EXPECT_EQ(first.body(1, a, [] { return std::string("built again"); })->text, "first"); })
        .join();
    dir.write("a", "AA");
    set_mtime(a, kOld + 1);
    std::thread([&] { EXPECT_EQ(first.body(1, a, [] { return std::string("changed"); })->text, "changed"); })
        .join();
    EXPECT_EQ(first.body(1, a, [] { return std::string("built again"); })->text, "changed");
    EXPECT_EQ(second.body(1, a, [] { return std::string("second changed"); })->text, "second changed");
}

// Once asked for, a large body is also kept in a sealed file holding exactly its bytes;
// small bodies, and every body of a cache not asked, have none.
TEST(AnswerCacheTest, LargeBodiesGetASealedFileOnceAskedFor) {
    TempDir dir;
    const std::string a = dir.write("a", "A");
    set_mtime(a, kOld);
    const std::string large(AnswerCache::kFileBytes + 7, 'x');
    const auto file_text = [](const AnswerBody& body) {
        std::string text(body.text.size() + 1, '\0');
        const ssize_t got = ::pread(body.file.get(), text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return text;
    };
    AnswerCache plain;
    EXPECT_LT(plain.body(1, a, [&] { return large; })->file.get(), 0);
    AnswerCache sealed;
    sealed.keep_sealed_files();
    const auto body = sealed.body(1, a, [&] { return large; });
    ASSERT_GE(body->file.get(), 0);
    EXPECT_EQ(file_text(*body), large);
    EXPECT_NE(::pwrite(body->file.get(), "y", 1, 0), 1);
    EXPECT_LT(sealed.body(2, a, [] { return std::string("small"); })->file.get(), 0);
}

// ---- the agent log's day files -----------------------------------------------------------------

// Without a fixed agent log, /api/logs serves the day file that the daemon's logger writes
// now (the test program's logging is installed by its environment), not a day file of a
// later date lying beside it, and follows its new lines.
TEST(AnswerCacheTest, LogsServeTheDayFileTheLoggerWritesNow) {
    TempDir dir;
    const FilePaths files{dir.file("alert.log"), "", dir.file("inventory.json")};
    const std::string day_file = logging::current_log_file();
    ASSERT_FALSE(day_file.empty()) << "the test environment logs to a file";
    const std::string future = day_file.substr(0, day_file.rfind('.')) + ".2999-01-01";
    {
        std::ofstream out(future);
        out << "from a future day\n";
    }

    AnswerCache cache;
    const auto served = [&](AnswerCache* with) {
        return nlohmann::json::parse(answer_route(Route::Logs, {}, files, with).text())["logs"];
    };
    const auto serves_line = [&](const std::string& marker) {
        for (int i = 0; i < 1000; ++i) {
            const auto logs = served(&cache);
            if (!logs.empty() && logs[0].get<std::string>().find(marker) != std::string::npos) return logs;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return served(&cache);
    };
    logging::info("zelto_agent", "first served line");
    auto logs = serves_line("first served line");
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs[0].get<std::string>().find("first served line"), std::string::npos);
    logging::info("zelto_agent", "second served line");
    logs = serves_line("second served line");
    ASSERT_GE(logs.size(), 2u);
    EXPECT_NE(logs[0].get<std::string>().find("second served line"), std::string::npos);
    EXPECT_NE(logs[1].get<std::string>().find("first served line"), std::string::npos);
    EXPECT_EQ(served(nullptr), logs);
    for (const auto& line : logs) EXPECT_EQ(line.get<std::string>().find("future"), std::string::npos);
    std::remove(future.c_str());
}

// ---- requests waiting for a running build -----------------------------------------------------

/// A build held until the test lets it end, run by a thread of its own through body().
class HeldBuild {
public:
    HeldBuild(AnswerCache& cache, std::string path) : path_(std::move(path)) {
        thread_ = std::thread([this, &cache] {
            const auto build = [this] {
                ++builds_;
                entered_.set_value();
                release_.get_future().wait();
                return std::string("the held build's answer");
            };
            text_ = cache.body(1, path_, build)->text;
        });
    }
    ~HeldBuild() {
        if (!released_) release();
    }
    HeldBuild(const HeldBuild&) = delete;
    HeldBuild& operator=(const HeldBuild&) = delete;

    /// True once the build runs (bounded wait).
    bool running() { return entered_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
    /// Lets the build end and waits for its thread; the text it served.
    std::string release() {
        released_ = true;
        release_.set_value();
        thread_.join();
        return text_;
    }
    int builds() const { return builds_; }

private:
    std::string path_;
    std::promise<void> entered_;
    std::future<void> entered_future_ = entered_.get_future();
    std::promise<void> release_;
    std::atomic<int> builds_{0};
    bool released_ = false;
    std::string text_;
    std::thread thread_;
};

/// One request for the shared body of slot 1 for `path`; writes its text into `text` once
/// it has it (a build of its own gives a text of its own).
boost::asio::awaitable<void> waiting_request(AnswerCache& cache, const std::string& path,
                                             std::optional<std::string>& text) {
    const AnswerCache::Build build = [] { return std::string("a build of a waiting request"); };
    text = (co_await cache.shared_body(1, path, build))->text;
}

/// Starts `count` waiting requests on `io`, their texts in `texts` (room reserved).
void start_waiting_requests(boost::asio::io_context& io, AnswerCache& cache, const std::string& path, int count,
                            std::vector<std::optional<std::string>>& texts) {
    for (int i = 0; i < count; ++i) {
        texts.emplace_back();
        boost::asio::co_spawn(io, waiting_request(cache, path, texts.back()), boost::asio::detached);
    }
}

/// A settled file and a cache whose slot 1 has a build of it held by a thread of its own.
class AnswerCacheHeldBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_mtime(path, kOld);
        held.emplace(cache, path);
        ASSERT_TRUE(held->running());
    }
    /// Lets the build end, runs `io` until its requests are done; every request got the
    /// held build's answer and none built.
    void release_and_check(boost::asio::io_context& io, const std::vector<std::optional<std::string>>& texts) {
        EXPECT_EQ(held->release(), "the held build's answer");
        io.restart();
        io.run_for(std::chrono::seconds(60));
        for (const auto& text : texts) EXPECT_EQ(text, "the held build's answer");
        EXPECT_EQ(held->builds(), 1);
    }

    TempDir dir;
    const std::string path = dir.write("source", "one\n");
    AnswerCache cache;
    std::optional<HeldBuild> held;
};

// Requests that come while another request's build runs are parked, not waiting in their
// thread: the one thread of their io_context is free (poll() returns) while the build is
// held, and once it ends every one of them takes its answer, with no build of its own.
TEST_F(AnswerCacheHeldBuildTest, RequestsThatComeDuringABuildAreParkedAndAllTakeItsAnswer) {
    boost::asio::io_context io;
    std::vector<std::optional<std::string>> texts;
    texts.reserve(16);
    start_waiting_requests(io, cache, path, 16, texts);
    io.poll();
    for (const auto& text : texts) EXPECT_FALSE(text) << "answered before the build ended";
    release_and_check(io, texts);
}

// A parked request whose coroutine is dropped (its connection's executor gone) leaves the
// waiting list: the end of the build wakes only the requests still there.
TEST_F(AnswerCacheHeldBuildTest, AParkedRequestThatIsDroppedIsNotWoken) {
    boost::asio::io_context staying;
    std::vector<std::optional<std::string>> stayed;
    stayed.reserve(4);
    start_waiting_requests(staying, cache, path, 4, stayed);
    staying.poll();
    {
        boost::asio::io_context leaving;
        std::vector<std::optional<std::string>> left;
        left.reserve(4);
        start_waiting_requests(leaving, cache, path, 4, left);
        leaving.poll();
        for (const auto& text : left) EXPECT_FALSE(text);
    }
    release_and_check(staying, stayed);
}

// Without waiting, a request gives none only while another request's build runs; it
// builds itself when none runs, and takes the held build's answer once that has ended.
TEST_F(AnswerCacheHeldBuildTest, WithoutWaitingARequestBuildsOrLeavesTheWaitToTheParkedWay) {
    const AnswerCache::Build build = [] { return std::string("built at once"); };
    EXPECT_EQ(cache.body_now(2, path, build)->text, "built at once");
    EXPECT_EQ(cache.body_now(1, path, build), nullptr);
    EXPECT_EQ(held->release(), "the held build's answer");
    EXPECT_EQ(cache.body_now(1, path, build)->text, "the held build's answer");
}

TEST(AnswerCacheTest, FileRoutesThroughTheCacheSeeEachNewVersion) {
    TempDir dir;
    const FilePaths files{dir.file("alert.log"), dir.file("agent.log"), dir.file("inventory.json")};
    AnswerCache cache;
    const std::string alerts = dir.write("alert.log", R"({"n":1})" "\n");
    const std::string inventory = dir.write(
        "inventory.json", R"({"inventory":{"installed_apps":[{"name":"A"}],"network_connections":[{"p":"1"}]}})");
    set_mtime(alerts, kOld);
    set_mtime(inventory, kOld);
    EXPECT_EQ(answer_route(Route::Alerts, {}, files, &cache).text(), R"({"alerts":[{"n":1}],"count":1})");
    EXPECT_EQ(Json::parse(answer_route(Route::Inventory, {}, files, &cache).text())["apps"][0]["name"], "A");
    EXPECT_EQ(answer_route(Route::Network, {}, files, &cache).text(), R"({"connections":[{"p":"1"}],"threats":[]})");

    dir.write("alert.log", R"({"n":2})" "\n");
    dir.write("inventory.json",
              R"({"inventory":{"installed_apps":[{"name":"B"}],"network_connections":[{"p":"2"}]}})");
    set_mtime(alerts, kOld + 5);
    set_mtime(inventory, kOld + 5);
    EXPECT_EQ(answer_route(Route::Alerts, {}, files, &cache).text(), R"({"alerts":[{"n":2}],"count":1})");
    EXPECT_EQ(Json::parse(answer_route(Route::Inventory, {}, files, &cache).text())["apps"][0]["name"], "B");
    EXPECT_EQ(answer_route(Route::Network, {}, files, &cache).text(), R"({"connections":[{"p":"2"}],"threats":[]})");
}

}  // namespace
}  // namespace zelto::ipc
