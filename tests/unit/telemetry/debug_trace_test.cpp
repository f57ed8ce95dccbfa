// The debug trace file: its line form, appending, and what it refuses to write through.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "cycle_support.h"
#include "telemetry/debug_trace.h"
#include "temp_tree.h"

namespace zelto::telemetry::collector {
namespace {

using testing::lines_of;
using testing::slurp;
using testing::TempTree;

// Wall-clock time cut down to whole seconds, so that 12.9 s gives 12 and the result can be
// compared with the number in a line's brackets.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(DebugTrace, AppendsStampedLinesToANewPrivateFile) {
    TempTree tree;
    const std::string path = tree.path("agent_debug.txt");
    // The two readings bracket both calls, so the first line's stamp has to lie between them.
    // Equality is allowed below because all of it may happen within one second.
    const long long before = now_seconds();
    append_trace_line(path, "TRACE: one");
    append_trace_line(path, "TRACE: two");
    const long long after = now_seconds();

    const auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 2u);
    // Group 1 is the stamp's digits and group 2 the message. regex_match needs the whole line to
    // fit, so text before the bracket fails too.
    const std::regex form(R"(\[(\d+)\] (.*))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, form)) << lines[0];
    EXPECT_GE(std::stoll(match[1]), before);
    EXPECT_LE(std::stoll(match[1]), after);
    EXPECT_EQ(match[2], "TRACE: one");
    ASSERT_TRUE(std::regex_match(lines[1], match, form)) << lines[1];
    EXPECT_EQ(match[2], "TRACE: two");
    // lines_of drops line feeds and gives the same lines with or without a final one, so the raw
    // content is checked for it.
    EXPECT_EQ(slurp(path).back(), '\n');

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DebugTrace, KeepsWhatTheFileAlreadyHeld) {
    TempTree tree;
    const std::string path = tree.write("agent_debug.txt", "[1] earlier\n");
    append_trace_line(path, "later");
    const auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[1] earlier");
    EXPECT_TRUE(lines[1].ends_with("] later"));
}

TEST(DebugTrace, AMessageWithLineBreaksStaysOneLine) {
    TempTree tree;
    const std::string path = tree.path("agent_debug.txt");
    // Written raw, the line feed would split this into two lines, the second looking like a
    // genuine record. The expected text has each control character spelled out as visible
    // characters.
    append_trace_line(path, "TRACE: Session start failed: refused\n[1] TRACE: forged\r\x1b[2K");
    const auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] TRACE: Session start failed: refused\\n[1] TRACE: forged\\r\\x1b[2K"))
        << lines[0];
}

/// Something planted at the trace path before the daemon writes there.
struct PlantCase {
    const char* name;
    // Gets the tree, to reach the victim file, and the still unused trace path at which to plant.
    std::function<void(const TempTree&, const std::string& path)> plant;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PlantedPath : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedPath, IsNotWrittenThrough) {
    TempTree tree;
    // Must exist before the plant runs, because two of the cases link to it by name.
    const std::string victim = tree.write("victim.txt", "precious\n");
    const std::string path = tree.path("agent_debug.txt");
    GetParam().plant(tree, path);
    append_trace_line(path, "TRACE: collect() started");
    // Nothing reached the file behind it (a FIFO would have blocked the call).
    EXPECT_EQ(slurp(victim), "precious\n");
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedPath,
    ::testing::Values(
        PlantCase{"SymbolicLinkToAFile",
                  [](const TempTree& tree, const std::string&) { tree.link("agent_debug.txt", tree.path("victim.txt")); }},
        PlantCase{"DanglingSymbolicLink",
                  [](const TempTree& tree, const std::string&) { tree.link("agent_debug.txt", tree.path("created-by-daemon")); }},
        PlantCase{"HardLink",
                  [](const TempTree& tree, const std::string& path) {
                      // The path is then a regular file with a second name, which a check for
                      // symbolic links alone would not notice.
                      std::filesystem::create_hard_link(tree.path("victim.txt"), path);
                  }},
        PlantCase{"Fifo", [](const TempTree&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        PlantCase{"Directory", [](const TempTree&, const std::string& path) { std::filesystem::create_directory(path); }}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// Opening a dangling link with O_CREAT can create its target, which the victim's content in the
// test above would not reveal.
TEST(DebugTrace, ADanglingLinkCreatesNoFileAtItsTarget) {
    TempTree tree;
    tree.link("agent_debug.txt", tree.path("created-by-daemon"));
    append_trace_line(tree.path("agent_debug.txt"), "x");
    EXPECT_FALSE(std::filesystem::exists(tree.path("created-by-daemon")));
}

TEST(DebugTrace, AFileOfAnotherUserIsLeftAlone) {
    // Root is also what gives the test its meaning: owner and mode bits do not stop root's writes,
    // so the file stays empty only if the call itself declines.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    TempTree tree;
    const std::string path = tree.write("agent_debug.txt", "");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    append_trace_line(path, "x");
    EXPECT_EQ(slurp(path), "");
}

}  // namespace
}  // namespace zelto::telemetry::collector
