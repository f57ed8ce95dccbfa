// The identifiers of submitted detections: "det-" and the milliseconds of the detection's
// time, moved forward by one past the last one given where that time would repeat it or
// fall behind it; distinct across threads that take them at once.
#include "grpc/detection_ids.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::grpc::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

/// A time `ms` milliseconds after the epoch, with a fraction of a millisecond beside it.
system_clock::time_point at(std::int64_t ms) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        milliseconds(ms) + std::chrono::microseconds(250)));
}

struct IdCase {
    const char* name;
    std::vector<std::int64_t> times;  // the detections' times, in the order they are made
    std::vector<std::string> ids;     // the identifiers they get
};

void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class DetectionIdsTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(DetectionIdsTest, GivesEachDetectionItsOwnIdentifierFromItsTime) {
    DetectionIds ids;
    std::vector<std::string> given;
    for (const auto ms : GetParam().times) given.push_back(ids.next(at(ms)));
    EXPECT_EQ(given, GetParam().ids);
}

constexpr std::int64_t kNow = 1'700'000'000'123;

INSTANTIATE_TEST_SUITE_P(
    Times, DetectionIdsTest,
    ::testing::Values(
        IdCase{"first_is_its_time", {kNow}, {"det-1700000000123"}},
        IdCase{"same_ms_twice", {kNow, kNow}, {"det-1700000000123", "det-1700000000124"}},
        IdCase{"same_ms_three_times_then_the_next_ms",
               {kNow, kNow, kNow, kNow + 1},
               {"det-1700000000123", "det-1700000000124", "det-1700000000125", "det-1700000000126"}},
        IdCase{"ms_going_back",
               {kNow, kNow - 5000, kNow - 1},
               {"det-1700000000123", "det-1700000000124", "det-1700000000125"}},
        IdCase{"far_ahead",
               {kNow, kNow, kNow + 86'400'000, kNow + 1},
               {"det-1700000000123", "det-1700000000124", "det-1700086400123", "det-1700086400124"}},
        IdCase{"a_later_time_past_the_moved_ones",
               {kNow, kNow, kNow, kNow + 10},
               {"det-1700000000123", "det-1700000000124", "det-1700000000125", "det-1700000000133"}},
        IdCase{"the_epoch", {0, 0}, {"det-0", "det-1"}}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

TEST(DetectionIds, ThreadsTakingIdentifiersAtOnceNeverShareOne) {
    constexpr int kThreads = 8;
    constexpr int kEach = 20'000;
    DetectionIds ids;
    std::vector<std::vector<std::string>> given(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&ids, &mine = given[t]] {
                for (int i = 0; i < kEach; ++i) mine.push_back(ids.next(at(kNow)));
            });
        }
    }
    std::set<std::string> distinct;
    for (const auto& mine : given) distinct.insert(mine.begin(), mine.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*distinct.begin(), "det-1700000000123");
    // Together they are the numbers from the time on, none left out.
    EXPECT_TRUE(distinct.count("det-" + std::to_string(kNow + kThreads * kEach - 1)));
}

}  // namespace
}  // namespace zelto::grpc::client
