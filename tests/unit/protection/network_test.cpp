// The packet-filter block: the anchor rule and pf.conf hook written into a temporary
// directory, a planted link never followed, and a fake pfctl (a real program) that records
// its arguments and the anchor it was asked to load.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protection/network.h"
#include "support.h"

namespace zelto::protection::network {
namespace {

using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// Checks the packet-filter block from its single steps up to the whole run. The first tests call
// rule_line, add_anchor_rule, add_anchor_hook and has_anchor_hook by themselves, on plain texts or
// files in a temporary directory. The later ones call block_with, which writes the anchor, hooks
// pf.conf, then runs pfctl once to load and once to enable. An error before the enabling run ends
// the block but leaves earlier steps in effect, while a failed enabling run is only logged.
// FakePfctl leaves its calls in files, from which the tests read how far a block came.
constexpr const char* kRule = "block drop out proto tcp to 10.0.0.5 port 443\n";

/// A fake pfctl in a temporary directory: each call appends its arguments as one line to
/// "calls" and copies the anchor named after "-f" to "loaded"; the exit statuses of the
/// loading and the enabling run are fixed when it is made.
class FakePfctl {
public:
    // The delay applies to each run and comes after the call is recorded, so a run that is ended
    // early still counts in calls(). The file gets its execute bits because it is started as a
    // program.
    explicit FakePfctl(const TempDir& dir, int load_exit = 0, int enable_exit = 0, int delay_seconds = 0)
        : path_(dir / "pfctl"), calls_(dir / "calls"), loaded_(dir / "loaded") {
        // The loading run is "-a zelto -f <anchor file>", so $1 is -a and $4 is the anchor to
        // copy. The enabling run, "-e", skips that branch and ends with the last exit status.
        write_file(path_, fmt::format("#!/bin/sh\n"
                                      "printf '%s\\n' \"$*\" >> '{}'\n"
                                      "sleep {}\n"
                                      "if [ \"$1\" = -a ]; then cat \"$4\" > '{}'; exit {}; fi\n"
                                      "exit {}\n",
                                      calls_, delay_seconds, loaded_, load_exit, enable_exit));
        ::chmod(path_.c_str(), 0755);
    }

    const std::string& path() const { return path_; }

    // One entry for each run, in the order of the runs. Before the first run there is no "calls"
    // file, and the tests expect an empty list then.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(calls_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string loaded() const { return read_file(loaded_); }

private:
    std::string path_;
    std::string calls_;
    std::string loaded_;
};

class PacketFilter : public ::testing::Test {
protected:
    // Only names the paths and creates nothing: the anchor directory is missing until a block
    // makes it, and pf.conf is missing unless the test writes one.
    PacketFilterPaths paths_for(const FakePfctl& pfctl) const {
        PacketFilterPaths paths;
        paths.anchor_dir = dir_ / "etc/pf.anchors";
        paths.anchor_file = dir_ / "etc/pf.anchors/zelto";
        paths.pf_conf = dir_ / "pf.conf";
        paths.pfctl = pfctl.path();
        return paths;
    }

    // GoogleTest makes a new fixture object for each test, so no test sees files left by another.
    TempDir dir_;
};

TEST(RuleLine, IsOneBlockRuleWithItsLineFeed) {
    EXPECT_EQ(rule_line("10.0.0.5", 443), kRule);
    // An IPv6 address stands without brackets here, since the port is a word of its own in the
    // rule.
    EXPECT_EQ(rule_line("2001:db8::5", 1), "block drop out proto tcp to 2001:db8::5 port 1\n");
}

TEST(HookText, LoadsTheAnchorFile) {
    // 14 is the length of anchor "zelto" with its quotes: 6 + 1 + 7.
    EXPECT_EQ(kHookMarker.size(), 14u);
    // The leading line feed puts the hook on a line of its own even if pf.conf does not end with
    // one.
    EXPECT_EQ(kHookText, "\nanchor \"zelto\"\nload anchor \"zelto\" from \"/etc/pf.anchors/zelto\"\n");
    EXPECT_EQ(kAnchorFile, fmt::format("{}/{}", kAnchorDir, kAnchorName));
}

TEST_F(PacketFilter, RuleCreatesTheDirectoryWithItsParentsAndTheFile) {
    const std::string anchor_dir = dir_ / "a/b/pf.anchors";
    const std::string anchor_file = anchor_dir + "/zelto";
    ASSERT_TRUE(add_anchor_rule(anchor_dir, anchor_file, kRule).ok());
    EXPECT_EQ(read_file(anchor_file), kRule);
}

TEST_F(PacketFilter, SameRuleIsNotAddedTwiceAndANewOneIsAppended) {
    const std::string anchor_dir = dir_ / "pf.anchors";
    const std::string anchor_file = anchor_dir + "/zelto";
    ASSERT_TRUE(add_anchor_rule(anchor_dir, anchor_file, kRule).ok());
    // A rule that is already there counts as success, not as an error, so a repeated block can go
    // on to load and enable.
    ASSERT_TRUE(add_anchor_rule(anchor_dir, anchor_file, kRule).ok());
    EXPECT_EQ(read_file(anchor_file), kRule);

    const std::string other = rule_line("10.0.0.6", 22);
    ASSERT_TRUE(add_anchor_rule(anchor_dir, anchor_file, other).ok());
    EXPECT_EQ(read_file(anchor_file), std::string(kRule) + other);
}

TEST_F(PacketFilter, RuleIsAppendedAfterWhatTheFileHeld) {
    const std::string anchor_file = dir_ / "zelto";
    write_file(anchor_file, "# kept\n");
    ASSERT_TRUE(add_anchor_rule(dir_.path(), anchor_file, kRule).ok());
    EXPECT_EQ(read_file(anchor_file), std::string("# kept\n") + kRule);
}

TEST_F(PacketFilter, AnchorThatIsNotUtf8IsAnErrorAndStaysUnchanged) {
    const std::string anchor_file = dir_ / "zelto";
    // The bytes ff and fe occur in no UTF-8 text. The file has to be refused before anything is
    // written to it.
    write_file(anchor_file, "\xff\xfe");
    EXPECT_FALSE(add_anchor_rule(dir_.path(), anchor_file, kRule).ok());
    EXPECT_EQ(read_file(anchor_file), "\xff\xfe");
}

TEST_F(PacketFilter, AnchorThatIsALinkGetsTheRuleInItsTarget) {
    // Where configuration is managed the anchor is often a link into a managed tree.
    const std::string managed = dir_ / "managed-zelto";
    write_file(managed, "# managed\n");
    const std::string anchor_file = dir_ / "zelto";
    std::filesystem::create_symlink(managed, anchor_file);

    ASSERT_TRUE(add_anchor_rule(dir_.path(), anchor_file, kRule).ok());
    EXPECT_EQ(read_file(managed), std::string("# managed\n") + kRule);
    // The link must survive: replacing the file by a rename would put a regular file in its place
    // and leave the managed one without the rule.
    EXPECT_TRUE(std::filesystem::is_symlink(anchor_file));
}

TEST_F(PacketFilter, DanglingLinkAtTheAnchorCreatesItsTarget) {
    const std::string target = dir_ / "made-through-link";
    const std::string anchor_file = dir_ / "zelto";
    // The anchor file may be created, so a link to a missing target is followed and the target
    // made. add_anchor_hook differs here: it never creates pf.conf, not even through a link.
    std::filesystem::create_symlink(target, anchor_file);
    ASSERT_TRUE(add_anchor_rule(dir_.path(), anchor_file, kRule).ok());
    EXPECT_EQ(read_file(target), kRule);
}

TEST_F(PacketFilter, FifoAtTheAnchorIsRefusedWithoutWaiting) {
    const std::string anchor_file = dir_ / "zelto";
    // A plain blocking open of a FIFO waits until its other end is opened, which nobody does here.
    // The bound of two seconds tells a refusal from a wait that ended late.
    ASSERT_EQ(::mkfifo(anchor_file.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(add_anchor_rule(dir_.path(), anchor_file, kRule).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(PacketFilter, AnchorDirectoryBlockedByAFileIsAnError) {
    const std::string blocker = dir_ / "pf.anchors";
    // A regular file stands where the directory should be, so neither the directory nor a file in
    // it can be made.
    write_file(blocker, "");
    EXPECT_FALSE(add_anchor_rule(blocker, blocker + "/zelto", kRule).ok());
}

TEST_F(PacketFilter, HookIsAppendedOnceToAnExistingPfConf) {
    const std::string pf_conf = dir_ / "pf.conf";
    write_file(pf_conf, "scrub-anchor \"com.apple/*\"\n");
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    // The scrub-anchor line does not count as the hook, so the first call appends the text. The
    // second call finds the anchor line it added and writes nothing.
    const std::string hooked = std::string("scrub-anchor \"com.apple/*\"\n") + std::string(kHookText);
    EXPECT_EQ(read_file(pf_conf), hooked);
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    EXPECT_EQ(read_file(pf_conf), hooked);
}

TEST_F(PacketFilter, PfConfThatNamesTheAnchorIsLeftAlone) {
    const std::string pf_conf = dir_ / "pf.conf";
    // The anchor line alone is enough to count as hooked: the load line is missing here and is
    // still not added.
    write_file(pf_conf, "anchor \"zelto\"\n");
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    EXPECT_EQ(read_file(pf_conf), "anchor \"zelto\"\n");
}

TEST_F(PacketFilter, PfConfWhoseHookIsOnlyInACommentGetsTheHookLines) {
    const std::string pf_conf = dir_ / "pf.conf";
    // The hook appears both in a line that is all comment and behind a rule; neither takes effect
    // in pf, so the real lines must be added.
    const std::string before = "# anchor \"zelto\"\npass out all # anchor \"zelto\"\n";
    write_file(pf_conf, before);
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    EXPECT_EQ(read_file(pf_conf), before + std::string(kHookText));
}

TEST_F(PacketFilter, PfConfWhoseHookIsRestrictedGetsTheHookLinesOnce) {
    const std::string pf_conf = dir_ / "pf.conf";
    const std::string before = "anchor \"zelto\" on lo0\n";
    write_file(pf_conf, before);
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    EXPECT_EQ(read_file(pf_conf), before + std::string(kHookText));
    // The restricted line still does not count, but the unrestricted one that the first call
    // appended does, so the text is not added again.
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    EXPECT_EQ(read_file(pf_conf), before + std::string(kHookText));
}

struct HookCase {
    const char* name;
    const char* text;
    bool hooked;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class HookRule : public ::testing::TestWithParam<HookCase> {};

// The text is a whole pf.conf, and one counting line anywhere in it is enough.
TEST_P(HookRule, OnlyARuleLineCounts) { EXPECT_EQ(has_anchor_hook(GetParam().text), GetParam().hooked); }

// A line counts when, with its comment cut off and continued lines joined, it begins with the word
// anchor, then zelto with or without quotes, and nothing narrows it. Blanks, tabs and a carriage
// return at the end do not matter, and "all" may follow, but "in", "on lo0" or "from" rule it out.
// For example, a line ending in a backslash followed by " on lo0" is read as one restricted rule,
// so the result is false.
INSTANTIATE_TEST_SUITE_P(
    PfConf, HookRule,
    ::testing::Values(HookCase{"Empty", "", false}, HookCase{"AloneOnItsLine", "anchor \"zelto\"", true},
                      HookCase{"AmongOtherRules", "scrub-anchor \"a/*\"\n anchor \"zelto\"\nload anchor x\n", true},
                      HookCase{"IndentedWithATab", "\tanchor \"zelto\" all\n", true},
                      HookCase{"WithATrailingComment", "anchor \"zelto\" # the agent\n", true},
                      HookCase{"CommentedOut", "# anchor \"zelto\"\n", false},
                      HookCase{"CommentedOutIndented", "  #anchor \"zelto\"\n", false},
                      HookCase{"InACommentAfterARule", "pass out all # anchor \"zelto\"\n", false},
                      HookCase{"InsideAnotherRule", "pass out quick label anchor \"zelto\"\n", false},
                      HookCase{"OtherAnchor", "anchor \"zeltox\"\nanchor \"com.apple/*\"\n", false},
                      HookCase{"LoadLineOnly", "load anchor \"zelto\" from \"/etc/pf.anchors/zelto\"\n", false},
                      HookCase{"TabBetweenTheWords", "anchor\t\"zelto\"\n", true},
                      HookCase{"DoubleSpace", "anchor  \"zelto\"\n", true},
                      HookCase{"BlanksAfterTheName", "anchor \"zelto\" \t \n", true},
                      HookCase{"Unquoted", "anchor zelto\n", true},
                      HookCase{"UnquotedWithATab", "\tanchor\tzelto\n", true},
                      HookCase{"CarriageReturnLineEnd", "anchor \"zelto\"\r\n", true},
                      HookCase{"ContinuedOnTheNextLine", "anchor \\\n  \"zelto\"\n", true},
                      HookCase{"OnlyOnLoopback", "anchor \"zelto\" on lo0\n", false},
                      HookCase{"OnlyOnLoopbackUnquoted", "anchor zelto on lo0\n", false},
                      HookCase{"OnlyInbound", "anchor \"zelto\" in\n", false},
                      HookCase{"OnlyInboundAfterATab", "anchor\t\"zelto\"\tin\n", false},
                      HookCase{"RestrictedOnTheContinuedLine", "anchor \"zelto\" \\\n on lo0\n", false},
                      HookCase{"OnlyFromOneHost", "anchor \"zelto\" from 10.0.0.1\n", false},
                      HookCase{"UnquotedOtherAnchor", "anchor zeltox\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacketFilter, MissingPfConfIsNotCreated) {
    const std::string pf_conf = dir_ / "pf.conf";
    // A missing pf.conf is a success, which lets a block go on to load the anchor without it.
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    EXPECT_FALSE(std::filesystem::exists(pf_conf));
}

TEST_F(PacketFilter, PfConfThatIsALinkGetsTheHookInItsTarget) {
    const std::string managed = dir_ / "managed-pf.conf";
    write_file(managed, "# managed\n");
    const std::string pf_conf = dir_ / "pf.conf";
    std::filesystem::create_symlink(managed, pf_conf);
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    EXPECT_EQ(read_file(managed), "# managed\n" + std::string(kHookText));
    EXPECT_TRUE(std::filesystem::is_symlink(pf_conf));
}

TEST_F(PacketFilter, PfConfThatIsALinkToNothingIsLeftAlone) {
    const std::string target = dir_ / "nothing";
    const std::string pf_conf = dir_ / "pf.conf";
    std::filesystem::create_symlink(target, pf_conf);
    // A link to nothing is treated like a missing pf.conf: success, and no file made at the
    // target.
    ASSERT_TRUE(add_anchor_hook(pf_conf).ok());
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(PacketFilter, FifoAtPfConfIsRefusedWithoutWaiting) {
    const std::string pf_conf = dir_ / "pf.conf";
    ASSERT_EQ(::mkfifo(pf_conf.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(add_anchor_hook(pf_conf).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(PacketFilter, BlockWritesTheFilesThenLoadsAndEnables) {
    FakePfctl pfctl(dir_);
    const auto paths = paths_for(pfctl);
    write_file(paths.pf_conf, "# pf\n");
    LogCapture log;

    ASSERT_TRUE(block_with(paths, "10.0.0.5", 443).ok());

    EXPECT_EQ(read_file(paths.anchor_file), kRule);
    EXPECT_EQ(read_file(paths.pf_conf), "# pf\n" + std::string(kHookText));
    // The order matters: the anchor is loaded first and the filter enabled after it.
    EXPECT_EQ(pfctl.calls(), (std::vector<std::string>{"-a zelto -f " + paths.anchor_file, "-e"}));
    // The fake copies the anchor while it runs, so finding the rule here shows that the file was
    // written before the loading run.
    EXPECT_EQ(pfctl.loaded(), kRule);
    EXPECT_EQ(log.of(std::string(kTarget)),
              (std::vector<test::LogLine>{{"INFO", std::string(kTarget), "Blocked 10.0.0.5:443 via pfctl"}}))
        << log.dump();
}

TEST_F(PacketFilter, SecondIdenticalBlockLeavesTheFilesAndRunsPfctlAgain) {
    FakePfctl pfctl(dir_);
    const auto paths = paths_for(pfctl);
    write_file(paths.pf_conf, "# pf\n");
    ASSERT_TRUE(block_with(paths, "10.0.0.5", 443).ok());
    // Opened only after the first block, so the line found below must come from the second one.
    LogCapture log;

    ASSERT_TRUE(block_with(paths, "10.0.0.5", 443).ok());

    EXPECT_EQ(read_file(paths.anchor_file), kRule);
    EXPECT_EQ(read_file(paths.pf_conf), "# pf\n" + std::string(kHookText));
    // Two blocks of two runs each. The rule being in the file already does not save the loading
    // run.
    EXPECT_EQ(pfctl.calls().size(), 4u);
    EXPECT_TRUE(log.has("INFO", std::string(kTarget), "Blocked 10.0.0.5:443 via pfctl")) << log.dump();
}

TEST_F(PacketFilter, FailedEnableIsLoggedAndTheBlockStillCounts) {
    // The loading run exits with 0 and the enabling run with 1.
    FakePfctl pfctl(dir_, 0, 1);
    LogCapture log;
    ASSERT_TRUE(block_with(paths_for(pfctl), "10.0.0.5", 443).ok());
    EXPECT_EQ(log.of(std::string(kTarget)),
              (std::vector<test::LogLine>{{"ERROR", std::string(kTarget), "pfctl enable failed (may already be enabled)"},
                                          {"INFO", std::string(kTarget), "Blocked 10.0.0.5:443 via pfctl"}}))
        << log.dump();
}

TEST_F(PacketFilter, FailedLoadEndsTheBlockBeforeEnabling) {
    FakePfctl pfctl(dir_, 1, 0);
    const auto paths = paths_for(pfctl);
    LogCapture log;
    const auto result = block_with(paths, "10.0.0.5", 443);
    ASSERT_FALSE(result.ok());
    // The 1 is the exit status given to the fake for its loading run.
    EXPECT_EQ(result.error().message, "pfctl load failed (exit status 1)");
    // The one call is the loading run; an enabling run would be the second.
    EXPECT_EQ(pfctl.calls().size(), 1u);
    EXPECT_EQ(read_file(paths.anchor_file), kRule);  // the steps before stay in effect
    EXPECT_TRUE(log.of(std::string(kTarget)).empty()) << log.dump();
}

TEST_F(PacketFilter, MissingPfctlIsAnErrorAfterTheFilesWereWritten) {
    FakePfctl pfctl(dir_);
    auto paths = paths_for(pfctl);
    // The fake serves only to fill in the other paths; the block is then pointed at a program that
    // does not exist. The failure shows only when pfctl is to be started, after the files are
    // written.
    paths.pfctl = dir_ / "no-such-pfctl";
    EXPECT_FALSE(block_with(paths, "10.0.0.5", 443).ok());
    EXPECT_EQ(read_file(paths.anchor_file), kRule);
}

TEST_F(PacketFilter, WithoutPfConfTheAnchorIsStillLoaded) {
    FakePfctl pfctl(dir_);
    const auto paths = paths_for(pfctl);
    ASSERT_TRUE(block_with(paths, "10.0.0.5", 443).ok());
    EXPECT_FALSE(std::filesystem::exists(paths.pf_conf));
    EXPECT_EQ(pfctl.calls().size(), 2u);
}

TEST_F(PacketFilter, InvalidAddressTouchesNothing) {
    FakePfctl pfctl(dir_);
    const auto paths = paths_for(pfctl);
    // Each text would change the rule line if it were inserted as it is: a line feed begins a
    // second rule, extra words alter the first, and an empty address leaves a gap. Even one
    // trailing space is refused.
    for (const std::string address : {"10.0.0.5\npass out all", "1.2.3.4 port 1 pass", "", "10.0.0.5 "}) {
        EXPECT_FALSE(block_with(paths, address, 443).ok()) << address;
    }
    EXPECT_FALSE(block_with(paths, "10.0.0.5", 0).ok());
    // The anchor directory is the first thing a block makes, so its absence shows that the address
    // and port are checked before any file is touched.
    EXPECT_FALSE(std::filesystem::exists(paths.anchor_dir));
    EXPECT_TRUE(pfctl.calls().empty());
}

TEST_F(PacketFilter, StopEndsARunningPfctl) {
    // Each run would last 30 seconds if nothing ended it.
    FakePfctl pfctl(dir_, 0, 0, 30);
    std::stop_source stop;
    std::thread stopper([&stop] {
        // The pause gives the script time to start and record its call, so that the stop meets a
        // running pfctl rather than one not yet started.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = block_with(paths_for(pfctl), "10.0.0.5", 443, stop.get_token());
    // Destroying a std::thread that was not joined ends the process, and the thread uses the local
    // stop by reference.
    stopper.join();
    EXPECT_FALSE(result.ok());
    // Far below the 30 seconds of the sleep, with room for a slow machine, so passing means that
    // the run was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(pfctl.calls().size(), 1u);
}

/// A pfctl that prints the given texts on its two streams and exits with `exit_code`.
std::string printing_pfctl(const TempDir& dir, const std::string& out, const std::string& err, int exit_code) {
    const std::string path = dir / "pfctl-printing";
    // The texts go through files rather than into the script, so control characters and quotes in
    // them need no shell quoting.
    write_file(dir / "out.txt", out);
    write_file(dir / "err.txt", err);
    write_file(path, fmt::format("#!/bin/sh\ncat '{}'\ncat '{}' >&2\nexit {}\n", dir / "out.txt", dir / "err.txt",
                                 exit_code));
    ::chmod(path.c_str(), 0755);
    return path;
}

struct OutputCase {
    std::string name;
    std::string out;
    std::string err;
    int exit_code;
    std::vector<test::LogLine> lines;  ///< of the network target
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class PfctlOutput : public ::testing::TestWithParam<OutputCase> {};

// The result of the block is ignored, as the cases include both exit statuses; the expected lines
// already differ by whether the block went through.
TEST_P(PfctlOutput, EveryLineReachesTheLogEscaped) {
    TempDir dir;
    PacketFilterPaths paths;
    paths.anchor_dir = dir / "pf.anchors";
    paths.anchor_file = dir / "pf.anchors/zelto";
    paths.pf_conf = dir / "pf.conf";
    paths.pfctl = printing_pfctl(dir, GetParam().out, GetParam().err, GetParam().exit_code);
    LogCapture log;
    (void)block_with(paths, "10.0.0.5", 443);
    EXPECT_EQ(log.of(std::string(kTarget)), GetParam().lines) << log.dump();
}

const std::string kNet{kTarget};

// Standard output is logged as INFO and standard error as WARN. With exit status 0 pfctl runs
// twice, so the two output lines appear twice before the "Blocked" line; with 1 the block ends
// after the loading run, so they appear once and no "Blocked" line follows. In the last case the
// carriage return is escaped and does not end the line, the empty line is left out, and the text
// after the final line feed is still logged.
INSTANTIATE_TEST_SUITE_P(
    Streams, PfctlOutput,
    ::testing::Values(
        OutputCase{"SyntaxErrorOnStandardError", "", "pfctl: Syntax error in config file: pf rules not loaded\n", 1,
                   {{"WARN", kNet, "[pfctl] pfctl: Syntax error in config file: pf rules not loaded"}}},
        OutputCase{"StandardOutputAsInfoLines", "No ALTQ support in kernel\nALTQ related functions disabled\n", "", 0,
                   {{"INFO", kNet, "[pfctl] No ALTQ support in kernel"},
                    {"INFO", kNet, "[pfctl] ALTQ related functions disabled"},
                    {"INFO", kNet, "[pfctl] No ALTQ support in kernel"},
                    {"INFO", kNet, "[pfctl] ALTQ related functions disabled"},
                    {"INFO", kNet, "Blocked 10.0.0.5:443 via pfctl"}}},
        OutputCase{"ControlCharactersAreEscaped", "", "bad\x1b[31m\rline\n\nlast without line feed", 1,
                   {{"WARN", kNet, "[pfctl] bad\\x1b[31m\\rline"}, {"WARN", kNet, "[pfctl] last without line feed"}}}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

TEST_F(PacketFilter, APfctlRunEndsByTheGivenTime) {
    FakePfctl pfctl(dir_, 0, 0, 30);
    const auto start = std::chrono::steady_clock::now();
    // The empty braces are a stop token that never asks for a stop, so only the time limit of 500
    // ms can end the 30-second run.
    const auto result = block_with(paths_for(pfctl), "10.0.0.5", 443, {}, start + std::chrono::milliseconds(500));
    ASSERT_FALSE(result.ok());
    // A run ended by the time limit is told apart from one that failed by itself, whose message
    // gives an exit status.
    EXPECT_EQ(result.error().message, "pfctl load failed (timed out)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(pfctl.calls().size(), 1u);
}

TEST_F(PacketFilter, NoTimeLeftRunsNoPfctl) {
    FakePfctl pfctl(dir_);
    // The time is already up when pfctl would start, so the block fails without a single recorded
    // call.
    const auto result = block_with(paths_for(pfctl), "10.0.0.5", 443, {}, std::chrono::steady_clock::now());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(pfctl.calls().empty());
}

TEST(NetworkBlocker, RefusesAnInvalidAddressBeforeLoggingIt) {
    LogCapture log;
    // Logged as it is, the line feed in this address would split the line in two. lines() takes in
    // all targets, so no line with it may appear anywhere.
    EXPECT_FALSE(NetworkBlocker{}.block_connection("10.0.0.5\npass out all", 443).ok());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
}  // namespace zelto::protection::network
