#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "config/base_path.h"
#include "config/path_text.h"
#include "config/utf8.h"
#include "platform/executable_path.h"

namespace zelto::config {
namespace {

struct BasePathCase {
    std::string name;
    std::optional<std::string> executable;  // none: the system reports no path
    std::string base_path;
};

void PrintTo(const BasePathCase& c, std::ostream* os) { *os << c.name; }

class BasePathTest : public ::testing::TestWithParam<BasePathCase> {};

TEST_P(BasePathTest, IsTheExecutablesParentAsReported) {
    EXPECT_EQ(base_path_for(GetParam().executable), GetParam().base_path);
}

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
    std::optional<std::string> parent;
};

void PrintTo(const ParentCase& c, std::ostream* os) { *os << c.name; }

class ParentPathTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentPathTest, DropsTheLastComponent) {
    EXPECT_EQ(parent_path(GetParam().path), GetParam().parent);
}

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
    EXPECT_EQ(join_path("", "config.toml"), "config.toml");
}

// The running test binary lives in the directory that get_base_path names.
TEST(BasePathTest, NamesTheDirectoryOfThisExecutable) {
    const auto executable = platform::executable_path();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(get_base_path(), base_path_for(executable));
    struct stat metadata {};
    EXPECT_EQ(::stat(join_path(get_base_path(), "config_tests").c_str(), &metadata), 0) << *executable;
}

struct Utf8Case {
    std::string name;
    std::string input;
    bool valid;
    std::string replaced;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ChecksAndReplaces) {
    EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().valid);
    EXPECT_EQ(replace_invalid_utf8(GetParam().input), GetParam().replaced);
}

const std::string kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(
        Utf8Case{"Ascii", "config.toml", true, "config.toml"},
        Utf8Case{"MultiByte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        Utf8Case{"LoneContinuation", "a\x80z", false, "a" + kReplacement + "z"},
        Utf8Case{"TruncatedSequenceIsOneReplacement", "a\xE2\x82z", false, "a" + kReplacement + "z"},
        Utf8Case{"Overlong", "\xC0\xAF", false, kReplacement + kReplacement},
        Utf8Case{"Surrogate", "\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},
        Utf8Case{"BeyondUnicode", "\xF4\x90\x80\x80", false, kReplacement + kReplacement + kReplacement + kReplacement},
        Utf8Case{"TruncatedAtEnd", "ab\xF0\x9F\x98", false, "ab" + kReplacement}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::config
