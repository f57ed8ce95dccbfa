// The content facts the watch thread keeps of its last reads: which later events of a file
// they may serve, and how many are kept.
#include "telemetry/recent_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace zelto::telemetry::file {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;
using Clock = std::chrono::steady_clock;

struct stat stat_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// The facts of a read of `path` that began at `started`.
ContentFacts facts_of(const std::string& path, Clock::time_point started) {
    const struct stat info = stat_of(path);
    ContentFacts facts;
    facts.identity = platform::identity_of(info);
    facts.size = info.st_size;
    facts.modified = info.st_mtim;
    facts.sha256 = "digest of " + path;
    facts.started = started;
    return facts;
}

void later_change_time() {
    // The kernel's file times move in clock ticks.
    std::this_thread::sleep_for(20ms);
}

struct CoveredCase {
    const char* name;
    // What happens to the file read as `path` after the read, and the path looked at then.
    std::function<std::string(const TempTree& tree, const std::string& path)> change;
    // When the watcher learnt of the change looked at, against the read's beginning.
    std::chrono::milliseconds learnt_after_the_read;
    bool covered;
};

void PrintTo(const CoveredCase& c, std::ostream* os) { *os << c.name; }

class CoveredChanges : public ::testing::TestWithParam<CoveredCase> {};

TEST_P(CoveredChanges, AreThoseOfTheSameFileLearntOfBeforeItsRead) {
    const auto& c = GetParam();
    TempTree tree;
    const auto path = tree.write("file.bin", "the content read");
    const auto started = Clock::now();
    RecentContent recent;
    recent.keep(facts_of(path, started));
    const std::string looked_at = c.change(tree, path);
    const ContentFacts* facts = recent.covering(stat_of(looked_at), started + c.learnt_after_the_read);
    EXPECT_EQ(facts != nullptr, c.covered);
    if (facts != nullptr) {
        EXPECT_EQ(facts->sha256, "digest of " + path);
    }
}

std::string second_name(const TempTree& tree, const std::string& path) {
    const auto second = tree.path("second.bin");
    EXPECT_EQ(::link(path.c_str(), second.c_str()), 0);
    return second;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CoveredChanges,
    ::testing::Values(
        CoveredCase{"SecondNameLearntOfBeforeTheRead", second_name, -1ms, true},
        CoveredCase{"SameNameLearntOfBeforeTheRead", [](const TempTree&, const std::string& p) { return p; }, -1ms,
                    true},
        // A change learnt of once the read had begun may have come after what it saw.
        CoveredCase{"SecondNameLearntOfAfterTheReadBegan", second_name, 1ms, false},
        CoveredCase{"LearntOfAsTheReadBegan", second_name, 0ms, false},
        // Whenever the watcher learnt of it, a file that no longer has the size or the
        // modification time the read found is read again.
        CoveredCase{"GrownSince",
                    [](const TempTree&, const std::string& p) {
                        std::ofstream(p, std::ios::app) << " and more";
                        return p;
                    },
                    -1ms, false},
        CoveredCase{"RewrittenWithTheSameSize",
                    [](const TempTree&, const std::string& p) {
                        later_change_time();
                        std::ofstream(p, std::ios::trunc) << "other content...";
                        return p;
                    },
                    -1ms, false},
        CoveredCase{"AnotherFileOfTheSameSize",
                    [](const TempTree& tree, const std::string&) {
                        return tree.write("other.bin", "other content...");
                    },
                    -1ms, false},
        CoveredCase{"ReplacedUnderItsName",
                    [](const TempTree& tree, const std::string& p) {
                        const auto other = tree.write("other.bin", "the content read");
                        EXPECT_EQ(std::rename(other.c_str(), p.c_str()), 0);
                        return p;
                    },
                    -1ms, false}),
    [](const ::testing::TestParamInfo<CoveredCase>& info) { return std::string(info.param.name); });

TEST(RecentContent, KeepsTheLastReadOfEachFileAndLetsTheOldestGo) {
    TempTree tree;
    const auto started = Clock::now();
    RecentContent recent;
    const auto first = tree.write("first.bin", "first");
    recent.keep(facts_of(first, started));
    // A later read of the same file takes the place of the earlier one.
    ContentFacts again = facts_of(first, started + 5ms);
    again.sha256 = "read again";
    recent.keep(again);
    const ContentFacts* kept = recent.covering(stat_of(first), started + 1ms);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->sha256, "read again");

    std::vector<std::string> others;
    for (std::size_t i = 0; i < RecentContent::kKept; ++i) {
        others.push_back(tree.write("other" + std::to_string(i), "other"));
        recent.keep(facts_of(others.back(), started));
    }
    EXPECT_EQ(recent.covering(stat_of(first), started - 1ms), nullptr);
    for (const auto& other : others) EXPECT_NE(recent.covering(stat_of(other), started - 1ms), nullptr) << other;
}

}  // namespace
}  // namespace zelto::telemetry::file
