// Process records from fixture /proc trees and from the real process table.
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "telemetry/process.h"
#include "temp_tree.h"

namespace zelto::telemetry::process {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;
using events::ProcessRecord;
using testing::TempTree;

// Checks how a process table becomes records of text. make_process_record turns one ProcessInfo
// into a record; ProcessCollector reads a whole table, either a TempTree laid out like /proc or
// the real one. The splitting of arguments and the completing of cut names are also tested on
// their own. Tests on the real table fork a child, poll until its exec shows, then kill and reap
// it. find_pid returns a pointer into the vector it is given, or null, and that pointer is lost
// once the vector is assigned again.
const ProcessRecord* find_pid(const std::vector<ProcessRecord>& records, const std::string& pid) {
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const ProcessRecord& r) { return r.at("pid") == pid; });
    return it == records.end() ? nullptr : &*it;
}

// The expected value is the complete record, so a key too many fails the case just like a missing
// one.
struct RecordCase {
    const char* label;
    platform::ProcessInfo process;
    ProcessRecord expected;
};

class ProcessRecordRules : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ProcessRecordRules, BuildsKeysFromTheProcess) {
    EXPECT_EQ(make_process_record(GetParam().process), GetParam().expected);
}

// No arguments at all leave command_line out, while a single empty argument gives the key with an
// empty text. Arguments are joined by one blank and never quoted, so an empty last argument shows
// as a blank at the end. Without an executable path, exe_path is left out as well.
INSTANTIATE_TEST_SUITE_P(
    Processes, ProcessRecordRules,
    ::testing::Values(
        RecordCase{"Full",
                   {42, "sleep", "/bin/sleep", {"/bin/sleep", "60"}},
                   {{"pid", "42"}, {"name", "sleep"}, {"exe_path", "/bin/sleep"},
                    {"command_line", "/bin/sleep 60"}}},
        RecordCase{"NoArgumentsNoCommandLine",
                   {7, "zombie", "/usr/bin/zombie", {}},
                   {{"pid", "7"}, {"name", "zombie"}, {"exe_path", "/usr/bin/zombie"}}},
        RecordCase{"KernelThreadNameOnly", {2, "kthreadd", std::nullopt, {}},
                   {{"pid", "2"}, {"name", "kthreadd"}}},
        RecordCase{"OneEmptyArgumentGivesEmptyCommandLine",
                   {9, "x", std::nullopt, {""}},
                   {{"pid", "9"}, {"name", "x"}, {"command_line", ""}}},
        RecordCase{"ArgumentsJoinedWithoutQuoting",
                   {10, "sh", "/bin/sh", {"sh", "-c", "echo 'a b'", ""}},
                   {{"pid", "10"}, {"name", "sh"}, {"exe_path", "/bin/sh"},
                    {"command_line", "sh -c echo 'a b' "}}},
        RecordCase{"InvalidUtf8Replaced",
                   {11, "n\xFFm", "/opt/\xE9t\xE9", {"a\xC0"}},
                   {{"pid", "11"}, {"name", "n\xEF\xBF\xBDm"},
                    {"exe_path", "/opt/\xEF\xBF\xBDt\xEF\xBF\xBD"},
                    {"command_line", "a\xEF\xBF\xBD"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ArgumentBlock, SplitsAtNulBytes) {
    using platform::split_argument_block;
    // The length is given because a plain literal would end at its first NUL: 10 + 1 + 2 + 1 = 14
    // bytes. The literal is split since a backslash and 060 in a row would be read as one octal
    // escape.
    EXPECT_THAT(split_argument_block(std::string("/bin/sleep\0" "60\0", 14)),
                ElementsAre("/bin/sleep", "60"));
    EXPECT_THAT(split_argument_block(std::string("\0", 1)), ElementsAre(""));
    // NUL ends an argument and does not separate two: the second NUL ends an empty argument, and
    // no third one follows it.
    EXPECT_THAT(split_argument_block(std::string("a\0\0", 3)), ElementsAre("a", ""));
    // A process can overwrite its own command line and leave no NUL in it; the whole text is then
    // one argument.
    EXPECT_THAT(split_argument_block("rewritten title"), ElementsAre("rewritten title"));
    EXPECT_TRUE(split_argument_block("").empty());
}

TEST(ProcessCollectorFixture, ReadsEveryProcessOfTheTree) {
    TempTree proc;
    proc.write("100/comm", "nginx\n");
    // The link's target need not exist on the test machine, because the path expected in the
    // record is the text of the link.
    proc.link("100/exe", "/usr/sbin/nginx");
    // 13 + 1 + 2 + 1 + 11 + 1 = 29 bytes, with the NUL after each of the three arguments counted.
    proc.write("100/cmdline", std::string("nginx: master\0-g\0daemon off;\0", 29));
    proc.write("2/comm", "kthreadd\n");  // kernel thread: no exe link, empty cmdline
    proc.write("2/cmdline", "");
    proc.write("300/comm", "weird\xFF\n");
    // The literal is split so that the b of "bin" is not taken as another digit of the hex escape.
    proc.link("300/exe", "/tmp/\xFF" "bin");
    // One NUL is one empty argument, so this record gets an empty command_line, whereas process 2
    // with its empty file gets none.
    proc.write("300/cmdline", std::string("\0", 1));
    // A directory whose process ended before its files could be read.
    std::filesystem::create_directories(proc.path("400"));
    // Entries that are not processes.
    proc.write("self/comm", "ignored\n");
    proc.write("net/tcp", "");

    ProcessCollector collector(proc.root().string());
    auto records = collector.collect();
    // The order of a directory listing is not fixed, so the records are sorted before they are
    // compared by index. The pids are compared as numbers, since as text 100 would come before 2.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return std::stoi(a.at("pid")) < std::stoi(b.at("pid")); });
    // Process 400 has a directory but no files in it and is passed over, not listed without a
    // name. The entries self and net are no numbers.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (ProcessRecord{{"pid", "2"}, {"name", "kthreadd"}}));
    EXPECT_EQ(records[1], (ProcessRecord{{"pid", "100"},
                                         {"name", "nginx"},
                                         {"exe_path", "/usr/sbin/nginx"},
                                         {"command_line", "nginx: master -g daemon off;"}}));
    EXPECT_EQ(records[2], (ProcessRecord{{"pid", "300"},
                                         {"name", "weird\xEF\xBF\xBD"},
                                         {"exe_path", "/tmp/\xEF\xBF\xBD" "bin"},
                                         {"command_line", ""}}));

    // Each collect reads the tree afresh: an ended process is dropped, a new one appears.
    std::filesystem::remove_all(proc.path("100"));
    proc.write("500/comm", "new\n");
    proc.write("500/cmdline", "");
    records = collector.collect();
    EXPECT_EQ(find_pid(records, "100"), nullptr);
    ASSERT_NE(find_pid(records, "500"), nullptr);
}

TEST(ProcessCollectorFixture, UnreadableRootGivesEmptyList) {
    // A table that cannot be read gives an empty list, not an exception, so callers need no
    // handling of their own.
    ProcessCollector collector("/nonexistent/proc");
    EXPECT_TRUE(collector.collect().empty());
}

TEST(ProcessCollectorReal, ListsThisProcessAndAChild) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through exec or _exit. If it returned from here, a second process would
    // go on running the remaining tests.
    if (child == 0) {
        ::execl("/bin/sleep", "/bin/sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The child shows its new image once exec has happened. The kernel puts the new command
    // line, name and executable in place one after the other, so all three are waited for.
    ProcessCollector collector;
    // Points into records, so it has to be looked up again after each collect. The vector is
    // declared outside the loop because the last reading is still used once the loop has ended.
    const ProcessRecord* sleeper = nullptr;
    std::vector<ProcessRecord> records;
    // A busy machine may take a while to get the child through exec.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        records = collector.collect();
        sleeper = find_pid(records, std::to_string(child));
        // The optional keys are counted before they are read, because at() throws when a key is
        // missing, and early readings may lack them.
        if (sleeper != nullptr && sleeper->count("command_line") &&
            sleeper->at("command_line") == "/bin/sleep 60" && sleeper->at("name") == "sleep" &&
            sleeper->count("exe_path") && std::filesystem::path(sleeper->at("exe_path")).filename() == "sleep") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The child is already killed and reaped at this point, since a failed ASSERT returns at once
    // and would leave it running. If the deadline passed, sleeper comes from the last reading, and
    // the checks below show which value was wrong.
    ASSERT_NE(sleeper, nullptr);
    EXPECT_EQ(sleeper->at("command_line"), "/bin/sleep 60");
    EXPECT_EQ(sleeper->at("name"), "sleep");
    EXPECT_EQ(std::filesystem::path(sleeper->at("exe_path")).filename(), "sleep");

    const ProcessRecord* self = find_pid(records, std::to_string(::getpid()));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->at("exe_path"), std::filesystem::read_symlink("/proc/self/exe").string());
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    // This comparison with the kernel's name holds because telemetry_tests has exactly fifteen
    // bytes. A longer program name would be cut in comm but completed in the record.
    EXPECT_EQ(self->at("name"), name);
    EXPECT_THAT(self->at("command_line"), ::testing::HasSubstr("telemetry_tests"));

    // The kernel's own threads are listed too, without a command line.
    const ProcessRecord* kthreadd = find_pid(records, "2");
    // In a container, pid 2 may be missing or be an ordinary program, so the name is checked
    // before anything is expected of it.
    if (kthreadd != nullptr && kthreadd->at("name") == "kthreadd") {
        EXPECT_THAT(*kthreadd, Not(Contains(Key("command_line"))));
    }
}


// What the kernel reports for a process, with the arguments and the path that may complete its
// name. The field comm holds at most fifteen bytes on Linux.
struct NameCase {
    const char* label;
    std::string comm;
    std::vector<std::string> arguments;
    std::optional<std::string> exe_path;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class FullProcessName : public ::testing::TestWithParam<NameCase> {};

TEST_P(FullProcessName, CompletesOnlyANameTheKernelCut) {
    const NameCase& c = GetParam();
    EXPECT_EQ(platform::full_process_name(c.comm, c.arguments, c.exe_path), c.expected);
}

// Linux keeps fifteen bytes of a name, so the 18 bytes of cryptominer-helper become
// cryptominer-hel. The full name is the last path component of the first argument or of the
// executable, and is used only if it begins with the cut one; the " (deleted)" that the kernel
// adds to a removed executable is taken off. In the script case the matching name is only the
// second argument, which is not considered, so the kernel's name stays. The slash in a kernel
// worker's name is not treated as a path.
INSTANTIATE_TEST_SUITE_P(
    Names, FullProcessName,
    ::testing::Values(
        NameCase{"CutNameFromTheFirstArgument", "cryptominer-hel", {"/tmp/x/cryptominer-helper", "60"},
                 "/tmp/x/cryptominer-helper", "cryptominer-helper"},
        NameCase{"CutNameFromARelativeFirstArgument", "cryptominer-hel", {"./cryptominer-helper"}, std::nullopt,
                 "cryptominer-helper"},
        NameCase{"CutNameFromTheExecutableWhenTheArgumentsWereRewritten", "cryptominer-hel",
                 {"worker: idle"}, "/opt/cryptominer-helper", "cryptominer-helper"},
        NameCase{"CutNameFromADeletedExecutable", "cryptominer-hel", {}, "/opt/cryptominer-helper (deleted)",
                 "cryptominer-helper"},
        NameCase{"ShortNameStaysWhateverTheArguments", "bash", {"-bash"}, "/usr/bin/bash", "bash"},
        NameCase{"ShortNameSetByTheProgramStays", "zelto-filewatch", {}, std::nullopt, "zelto-filewatch"},
        NameCase{"ScriptKeepsTheKernelsName", "deploy-producti", {"/bin/sh", "/srv/deploy-production.sh"},
                 "/usr/bin/dash", "deploy-producti"},
        NameCase{"NameThatNeitherCompletesStays", "renamed-by-prct", {"/usr/bin/other-program"},
                 "/usr/bin/other-program", "renamed-by-prct"},
        NameCase{"KernelThreadKeepsComm", "kworker/u16:3-e", {}, std::nullopt, "kworker/u16:3-e"},
        NameCase{"ExactlyFifteenBytesAndTheSameAsTheArgument", "exactly15bytes!", {"/bin/exactly15bytes!"},
                 "/bin/exactly15bytes!", "exactly15bytes!"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ProcessCollectorFixture, ACutNameIsCompletedInTheRecord) {
    TempTree proc;
    proc.write("700/comm", "cryptominer-hel\n");
    proc.link("700/exe", "/opt/miners/cryptominer-helper");
    // 30 + 1 + 6 + 1 = 38 bytes, both ending NULs included. No split is needed here, as a hyphen
    // cannot continue an octal escape.
    proc.write("700/cmdline", std::string("/opt/miners/cryptominer-helper\0--fast\0", 38));
    ProcessCollector collector(proc.root().string());
    const auto records = collector.collect();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("name"), "cryptominer-helper");
    EXPECT_EQ(records[0].at("command_line"), "/opt/miners/cryptominer-helper --fast");
}

TEST(ProcessCollectorFixture, TheTableIsReadOncePerCollection) {
    // An unreadable table warns at each read: one line per collect, none for making the collector.
    test_support::LogCapture log;
    ProcessCollector collector("/nonexistent/proc");
    (void)collector.collect();
    (void)collector.collect();
    std::size_t reads = 0;
    for (const auto& line : log.lines()) {
        // Only this message is counted, so other log lines do not disturb the result. Reading the
        // table twice in each collect would give four.
        if (line.find("Failed to read the process table") != std::string::npos) ++reads;
    }
    EXPECT_EQ(reads, 2u);
}

TEST(ProcessCollectorReal, AProgramWithALongNameIsListedByItsFullName) {
    TempTree dir;
    const std::string program = dir.path("cryptominer-helper");
    // A copy under an 18-byte name makes the real kernel cut the name, which a made-up tree could
    // only imitate.
    std::filesystem::copy_file("/bin/sleep", program);
    // The owner must be allowed to execute the copy, or the child's exec would fail and it would
    // end with 127.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ProcessCollector collector;
    // Stays empty if the deadline passes, and the comparison at the end then fails, after the
    // child has been cleaned up.
    std::string name;
    // A table read while the child is inside exec can pair the parent's command name with the
    // new command line (the two are read one after the other). Once one read shows the new
    // command line, exec has set the new name too: the name is taken from the next read.
    bool executed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto records = collector.collect();
        const ProcessRecord* found = find_pid(records, std::to_string(child));
        // Only the new command line shows that exec has run; until then the child still appears
        // with the command line of the test program.
        if (found != nullptr && found->count("command_line") && found->at("command_line") == program + " 60") {
            if (executed) {
                name = found->at("name");
                break;
            }
            executed = true;
            // Skips the pause, so the reading that supplies the name follows at once.
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(name, "cryptominer-helper");
}

}  // namespace
}  // namespace zelto::telemetry::process
