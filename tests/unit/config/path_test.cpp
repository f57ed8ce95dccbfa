/*
 * Checks how a path text is cut down to its directory and joined with a file name again. Two
 * tables drive the parameterised tests: one hands base_path_for an optional executable path, the
 * other hands parent_path a path and expects a parent or none. The last test leaves the tables and
 * asks the platform for the real path of the running binary, whose directory must match
 * get_base_path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "config/base_path.h"
#include "config/path_text.h"
#include "platform/executable_path.h"

namespace zelto::config {
namespace {

struct BasePathCase {
    std::string name;
    std::optional<std::string> executable;  // none: the system reports no path
    std::string base_path;
};

// gtest finds this through the namespace of BasePathCase, so the two have to stay together.
// Without it a failing case is printed as raw bytes.
void PrintTo(const BasePathCase& c, std::ostream* os) { *os << c.name; }

class BasePathTest : public ::testing::TestWithParam<BasePathCase> {};

TEST_P(BasePathTest, IsTheExecutablesParentAsReported) {
    EXPECT_EQ(base_path_for(GetParam().executable), GetParam().base_path);
}

// An unknown, empty or root path has no parent, and the result is then ".". A bare name does have
// one, the empty text, so "zelto-agent" gives "". Inner segments are not resolved:
// "/opt/./agent//zelto-agent" keeps its dot and loses the name with both separators before it.
INSTANTIATE_TEST_SUITE_P(
    Executables, BasePathTest,
    ::testing::Values(BasePathCase{"Absolute", "/opt/agent/zelto-agent", "/opt/agent"},
                      BasePathCase{"DotSlash", "./zelto-agent", "."},
                      BasePathCase{"BareName", "zelto-agent", ""},
                      BasePathCase{"Root", "/", "."},
                      BasePathCase{"Unknown", std::nullopt, "."},
                      BasePathCase{"EmptyPath", "", "."},
                      BasePathCase{"InRootDirectory", "/zelto-agent", "/"},
                      BasePathCase{"RelativeWithDirectories", "bin/zelto-agent", "bin"},
                      BasePathCase{"ParentSegmentKept", "../agent/zelto-agent", "../agent"},
                      BasePathCase{"InnerDotKept", "/opt/./agent//zelto-agent",
                                   "/opt/./agent"},
                      BasePathCase{"Bundle", "/Applications/Zelto.app/Contents/MacOS/zelto-agent",
                                   "/Applications/Zelto.app/Contents/MacOS"}),
    [](const auto& info) { return info.param.name; });

struct ParentCase {
    std::string name;
    std::string path;
    // None means there is no component to drop, which differs from the empty parent of
    // "config.toml".
    std::optional<std::string> parent;
};

void PrintTo(const ParentCase& c, std::ostream* os) { *os << c.name; }

class ParentPathTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentPathTest, DropsTheLastComponent) {
    EXPECT_EQ(parent_path(GetParam().path), GetParam().parent);
}

// Trailing separators and a trailing dot do not count as the last component: "/opt/agent/." gives
// "/opt". A lone "." does count, so its parent is empty.
INSTANTIATE_TEST_SUITE_P(
    Paths, ParentPathTest,
    ::testing::Values(ParentCase{"Absolute", "/etc/zelto/config.toml", "/etc/zelto"},
                      ParentCase{"BareName", "config.toml", ""},
                      ParentCase{"Dot", ".", ""},
                      ParentCase{"Empty", "", std::nullopt},
                      ParentCase{"Root", "/", std::nullopt},
                      ParentCase{"DoubleRoot", "//", std::nullopt},
                      ParentCase{"TrailingSlashes", "/opt/agent//", "/opt"},
                      ParentCase{"TrailingDot", "/opt/agent/.", "/opt"},
                      ParentCase{"RepeatedSeparator", "a//b", "a"},
                      ParentCase{"DotComponentBeforeLast", "a/./b", "a"}),
    [](const auto& info) { return info.param.name; });

TEST(JoinPathTest, AddsOneSeparatorOnlyWhereNeeded) {
    EXPECT_EQ(join_path("/etc/zelto", "certs/a.crt"), "/etc/zelto/certs/a.crt");
    EXPECT_EQ(join_path("/etc/zelto", ""), "/etc/zelto/");
    EXPECT_EQ(join_path("/", "config.toml"), "/config.toml");
    // An empty base adds no separator; adding one would turn a relative name into a path at the
    // root.
    EXPECT_EQ(join_path("", "config.toml"), "config.toml");
}

// The running test binary lives in the directory that get_base_path names.
TEST(BasePathTest, NamesTheDirectoryOfThisExecutable) {
    const auto executable = platform::executable_path();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(get_base_path(), base_path_for(executable));
    struct stat metadata {};
    // Looks the binary up by its file name, so renaming the test target means changing this text
    // too.
    EXPECT_EQ(::stat(join_path(get_base_path(), "config_tests").c_str(), &metadata), 0) << *executable;
}

}  // namespace
}  // namespace zelto::config
