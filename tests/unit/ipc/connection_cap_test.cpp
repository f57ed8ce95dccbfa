/*
 * Checks the number of connections that connection_cap allows for a given descriptor limit against
 * a table of expected results.
 */
#include "ipc/connection_cap.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace zelto::ipc {
namespace {

struct CapCase {
    std::string name;
    std::uint64_t descriptor_limit;
    std::size_t cap;
};

// GoogleTest finds this overload and prints the case by name instead of dumping the struct's
// bytes.
void PrintTo(const CapCase& c, std::ostream* out) { *out << c.name; }

class ConnectionCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(ConnectionCapTest, LeavesTheReserveToTheRestOfTheDaemon) {
    EXPECT_EQ(connection_cap(GetParam().descriptor_limit), GetParam().cap);
}

// From 145 to 1152 the expected cap is the limit minus 128, so 256 gives 128; above that it stays
// at 1024. Low limits still give at least 1.
INSTANTIATE_TEST_SUITE_P(
    Limits, ConnectionCapTest,
    ::testing::Values(CapCase{"NoLimitKnown", 0, 1}, CapCase{"TinyLimit", 32, 1},
                      CapCase{"BelowTheReserve", 100, 3}, CapCase{"JustAboveTheReserve", 130, 4},
                      CapCase{"JustAboveTheFloor", 128 + 17, 17}, CapCase{"CommonMacDaemonLimit", 256, 128},
                      CapCase{"CommonShellLimit", 1024, 896}, CapCase{"FirstLimitWithTheWholeCeiling", 1024 + 128, 1024},
                      CapCase{"RaisedLimit", 65536, 1024},
                      CapCase{"Unlimited", std::numeric_limits<std::uint64_t>::max(), 1024}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::ipc
