#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ipc/alert_tail.h"
#include "ipc/routes.h"
#include "temp_dir.h"

namespace zelto::ipc {
namespace {

using test_support::TempDir;

/// An alert line of the daemon's shape, numbered, with keys out of order and spaces, so
/// that its served form differs from its stored one.
std::string alert(int n, std::size_t padding = 0) {
    return R"({ "severity": "high", "n": )" + std::to_string(n) + R"(, "alert_type": "ioc", "pad": ")" +
           std::string(padding, 'x') + "\" }\n";
}

/// The same line as the daemon writes its own: compact, keys in order, so that it is served
/// as it is stored.
std::string compact_alert(int n, std::size_t padding = 0) {
    return R"({"alert_type":"ioc","n":)" + std::to_string(n) + R"(,"pad":")" + std::string(padding, 'x') +
           R"(","severity":"high"})" + "\n";
}

void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Writes `text` over the same file (same inode), truncating it first.
void overwrite(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/// Rewrites `count` bytes at `offset` in place, the size unchanged.
void patch(const std::string& path, std::size_t offset, const std::string& bytes) {
    std::string text = read_all(path);
    ASSERT_LE(offset + bytes.size(), text.size());
    text.replace(offset, bytes.size(), bytes);
    overwrite(path, text);
}

/// A kept AlertTail beside a fresh read of the file: after every step both must give the
/// same bytes.
class AlertTailTest : public ::testing::Test {
protected:
    std::string fresh() const { return answer_route(Route::Alerts, {}, files_, nullptr).text(); }
    void expect_same(const std::string& step) {
        const std::string kept = tail_.answer(path_);
        ASSERT_EQ(kept, fresh()) << "after: " << step;
        // A second build of the same bytes gives them again.
        ASSERT_EQ(tail_.answer(path_), kept) << "again after: " << step;
    }

    /// Appends, rewrites, truncations and partial lines in the order a fixed seed gives, the
    /// appended lines made by `alert`; kept and fresh answers are compared after each.
    void random_run(std::uint32_t seed, const std::function<std::string(int, std::size_t)>& alert);

    TempDir dir_;
    std::string path_ = dir_.file("alert.log");
    FilePaths files_{path_, dir_.file("agent.log"), dir_.file("inventory.json")};
    AlertTail tail_{kAlertLines};
};

struct StepCase {
    const char* name;
    /// The file held lines 1 to 150 (alert()) when the step runs.
    std::function<void(const TempDir&, const std::string&)> step;
};

class AlertTailStepTest : public AlertTailTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(AlertTailStepTest, GivesWhatAFreshReadGives) {
    std::string lines;
    for (int n = 1; n <= 150; ++n) lines += alert(n);
    dir_.write("alert.log", lines);
    expect_same("the first build");
    GetParam().step(dir_, path_);
    expect_same(GetParam().name);
    append(path_, alert(1000));
    expect_same("one more line after it");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AlertTailStepTest,
    ::testing::Values(
        StepCase{"one_line_appended", [](const TempDir&, const std::string& p) { append(p, alert(151)); }},
        StepCase{"more_lines_than_an_answer_takes_appended",
                 [](const TempDir&, const std::string& p) {
                     std::string more;
                     for (int n = 151; n <= 400; ++n) more += alert(n);
                     append(p, more);
                 }},
        StepCase{"a_line_without_its_end_yet",
                 [](const TempDir&, const std::string& p) { append(p, R"({"n": 151, "severity": "low")"); }},
        StepCase{"a_line_cut_inside_a_character",
                 [](const TempDir&, const std::string& p) { append(p, "{\"n\":\"\xC3"); }},
        StepCase{"lines_that_are_no_json_and_empty_lines",
                 [](const TempDir&, const std::string& p) { append(p, "not json\n\n  \n[1, 2]\r\n7\n"); }},
        StepCase{"a_line_of_invalid_utf8",
                 [](const TempDir&, const std::string& p) { append(p, "{\"n\":\"\xFF\"}\n"); }},
        StepCase{"truncated_to_nothing", [](const TempDir&, const std::string& p) { overwrite(p, ""); }},
        StepCase{"truncated_to_fewer_lines",
                 [](const TempDir&, const std::string& p) { overwrite(p, alert(1) + alert(2) + alert(3)); }},
        StepCase{"rewritten_longer_with_other_lines",
                 [](const TempDir&, const std::string& p) {
                     std::string other;
                     for (int n = 500; n <= 700; ++n) other += alert(n, 3);
                     overwrite(p, other);
                 }},
        StepCase{"a_kept_line_changed_in_place",
                 [](const TempDir&, const std::string& p) {
                     const std::size_t at = read_all(p).rfind("\"n\": 120");
                     patch(p, at, "\"n\": 999");
                 }},
        StepCase{"the_line_end_before_the_kept_lines_removed",
                 [](const TempDir&, const std::string& p) {
                     // Line 50 runs into line 51, the oldest an answer takes.
                     const std::string text = read_all(p);
                     const std::size_t at = text.find(alert(51));
                     patch(p, at - 1, " ");
                 }},
        StepCase{"the_newest_line_changed_and_lines_appended",
                 [](const TempDir&, const std::string& p) {
                     std::string text = read_all(p);
                     text.replace(text.rfind("\"n\": 150"), 8, "\"n\": 777");
                     overwrite(p, text + alert(151) + alert(152));
                 }},
        StepCase{"replaced_by_rename",
                 [](const TempDir& d, const std::string& p) {
                     std::string other;
                     for (int n = 1; n <= 150; ++n) other += alert(n + 1);
                     const std::string next = d.write("next", other + alert(9));
                     ASSERT_EQ(std::rename(next.c_str(), p.c_str()), 0);
                 }},
        StepCase{"removed", [](const TempDir&, const std::string& p) { ASSERT_EQ(std::remove(p.c_str()), 0); }},
        StepCase{"replaced_by_a_directory",
                 [](const TempDir&, const std::string& p) {
                     ASSERT_EQ(std::remove(p.c_str()), 0);
                     ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlertTailTest, LinesLongerThanTheReadBlockAndCarriageReturns) {
    dir_.write("alert.log", alert(1, 200'000) + alert(2) + "\r\n" + alert(3, 70'000));
    expect_same("long lines");
    append(path_, std::string(R"({"n":4})") + "\r\n");
    expect_same("a line ending in CR LF");
    append(path_, std::string(R"({"n":5})") + "\r");
    expect_same("a carriage return without its line feed");
    append(path_, "\n");
    expect_same("its line feed");
}

// Appends, rewrites, truncations and partial lines in a random order (a fixed seed): the kept
// lines never make the answer differ from a fresh read.
TEST_F(AlertTailTest, ARandomRunOfChangesGivesFreshAnswersThroughout) { random_run(36, alert); }

// The same with lines in the daemon's own compact form (taken as they stand, unparsed) and
// lines that need the parse in between; the random edits turn some of either into the other.
TEST_F(AlertTailTest, ARandomRunOfCompactAndOtherLinesGivesFreshAnswersThroughout) {
    std::mt19937 pick_form(7);
    random_run(37, [&pick_form](int n, std::size_t padding) {
        return pick_form() % 4 == 0 ? alert(n, padding) : compact_alert(n, padding);
    });
}

void AlertTailTest::random_run(std::uint32_t seed, const std::function<std::string(int, std::size_t)>& alert) {
    std::mt19937 random(seed);
    int next = 1;
    dir_.write("alert.log", "");
    for (int step = 0; step < 400; ++step) {
        const int pick = static_cast<int>(random() % 100);
        if (pick < 55) {
            std::string more;
            for (int i = static_cast<int>(random() % 4); i >= 0; --i) more += alert(next++, random() % 50);
            append(path_, more);
        } else if (pick < 62) {
            append(path_, R"({"n": )" + std::to_string(next));  // a line being written
        } else if (pick < 70) {
            append(path_, "\n");
        } else if (pick < 78) {
            std::string text = read_all(path_);
            if (!text.empty()) {
                const std::size_t at = random() % text.size();
                text[at] = text[at] == '\n' ? ' ' : (random() % 2 ? '\n' : '7');
                overwrite(path_, text);
            }
        } else if (pick < 84) {
            std::string text = read_all(path_);
            overwrite(path_, text.substr(0, text.empty() ? 0 : random() % text.size()));
        } else if (pick < 88) {
            append(path_, "garbage\n");
        } else {
            // Nothing changed.
        }
        expect_same("step " + std::to_string(step));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace zelto::ipc
