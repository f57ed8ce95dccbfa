/*
 * Checks the AppleScript text built for the warning and report dialogs, and how the dialog runner
 * turns the program's output into a choice. The script builders are compared as plain strings; the
 * runner is given a fake osascript that prints a set answer and records its arguments. Whatever
 * keeps a clear answer from coming back, be it a missing program, a time limit, a stop request or
 * unknown output, has to end as "cancel".
 */
#include "detection/notification.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fake_osascript.h"

namespace zelto::detection::notification {
namespace {

using zelto::testing::FakeOsascript;
using namespace std::chrono_literals;

// The order matters: escaping quotes first would add backslashes that the second pass doubles
// again.
TEST(AppleScriptEscape, BackslashesFirstThenQuotes) {
    EXPECT_EQ(escape_applescript("plain"), "plain");
    EXPECT_EQ(escape_applescript("a\\b"), "a\\\\b");
    EXPECT_EQ(escape_applescript("a\"b"), "a\\\"b");
    // A quote after a backslash: the backslash is doubled, then the quote gets its own.
    EXPECT_EQ(escape_applescript("\\\""), "\\\\\\\"");
    // A real newline passes through; turning line ends into \n is left to the report script.
    EXPECT_EQ(escape_applescript("line\nbreak"), "line\nbreak");
}

TEST(WarningScript, EightLinesWithTitleAndEscapedUrl) {
    const std::string script = threat_warning_script("http://x.test/a\"b\\c");
    // The doubled backslashes stand for a literal \n that AppleScript itself turns into a line
    // break. Button 3, "Analisis AI", is the default, and the three returned words are the ones
    // the runner looks for.
    const std::string expected =
        "set response to (display alert \"ZELTO SECURITY\" message \"Anda mencoba mengakses URL yang "
        "berpotensi berbahaya.\\n\\nURL: http://x.test/a\\\"b\\\\c\" buttons {\"Batalkan\", \"Lanjutkan\", "
        "\"Analisis AI\"} default button 3 as warning)\n"
        "if button returned of response = \"Analisis AI\" then\n"
        "  return \"analyze\"\n"
        "else if button returned of response = \"Lanjutkan\" then\n"
        "  return \"proceed\"\n"
        "else\n"
        "  return \"cancel\"\n"
        "end if";
    EXPECT_EQ(script, expected);
}

TEST(ReportScript, LinesJoinedWithBackslashN) {
    // CRLF counts as one line end and the final newline is dropped. The joining \n must go in
    // after escaping, or its backslash would be doubled.
    EXPECT_EQ(analysis_report_script("one\r\ntwo \"q\"\nthree\\\n"),
              "display alert \"AI RISK ANALYSIS REPORT\" message \"one\\ntwo \\\"q\\\"\\nthree\\\\\" informational");
    EXPECT_EQ(analysis_report_script(""), "display alert \"AI RISK ANALYSIS REPORT\" message \"\" informational");
    // A lone carriage return stays; an empty line in the middle stays.
    EXPECT_EQ(analysis_report_script("a\rb\n\nc"),
              "display alert \"AI RISK ANALYSIS REPORT\" message \"a\rb\\n\\nc\" informational");
}

// What the fake program prints, and the choice it must lead to.
struct AnswerCase {
    const char* name;
    const char* output;
    const char* choice;
};

class WarningAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(WarningAnswer, ChoiceFromTheDialogOutput) {
    FakeOsascript fake(GetParam().output);
    NotificationManager dialogs(fake.path(), 10s);
    // A quote, a backslash and a newline in the URL show that hostile characters cannot end the
    // message string early.
    EXPECT_EQ(dialogs.show_threat_warning("http://evil.test/\"x\"\\y\nz"), GetParam().choice);

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The script travels as one argument after "-e", so its spaces and quotes do not split it.
    ASSERT_EQ(calls[0].size(), 2u);
    EXPECT_EQ(calls[0][0], "-e");
    EXPECT_EQ(calls[0][1], threat_warning_script("http://evil.test/\"x\"\\y\nz"));
    EXPECT_NE(calls[0][1].find("URL: http://evil.test/\\\"x\\\"\\\\y\nz\""), std::string::npos);
}

// Surrounding white space is ignored, case is not, and "analyze" is looked for before "proceed".
// The button label "Lanjutkan" is no answer, since the script returns its own words.
INSTANTIATE_TEST_SUITE_P(
    Outputs, WarningAnswer,
    ::testing::Values(AnswerCase{"Proceed", "proceed\n", "proceed"}, AnswerCase{"Cancel", "cancel\n", "cancel"},
                      AnswerCase{"Analyze", "analyze\n", "analyze"}, AnswerCase{"Empty", "", "cancel"},
                      AnswerCase{"PaddedProceed", "  \n proceed \t\n", "proceed"},
                      AnswerCase{"AnalyzeWinsOverProceed", "proceed analyze", "analyze"},
                      AnswerCase{"OtherText", "Lanjutkan", "cancel"},
                      AnswerCase{"CapitalisedIsNotAnAnswer", "PROCEED", "cancel"}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that cannot be started must not count as consent to open the URL.
TEST(WarningDialog, MissingProgramCountsAsCancel) {
    NotificationManager dialogs("/nonexistent/zelto/osascript", 10s);
    EXPECT_EQ(dialogs.show_threat_warning("http://evil.test/"), "cancel");
}

TEST(WarningDialog, TimeLimitCountsAsCancel) {
    // The fake's answer would be "proceed", so "cancel" shows that the limit of 300 ms cut the
    // wait short.
    FakeOsascript fake("proceed", 30);
    NotificationManager dialogs(fake.path(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialogs.show_threat_warning("http://evil.test/"), "cancel");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WarningDialog, StopRequestEndsTheWait) {
    FakeOsascript fake("proceed", 30);
    // The limit of 60 seconds lies far above the 10 second bound below, so a quick return comes
    // from the stop request and not from the limit.
    NotificationManager dialogs(fake.path(), 60s);
    std::stop_source stop;
    // Requested before the call, so a token that is already stopped has to be noticed too.
    stop.request_stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialogs.show_threat_warning("http://evil.test/", stop.get_token()), "cancel");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ReportDialog, RunsTheReportScript) {
    FakeOsascript fake("");
    NotificationManager dialogs(fake.path(), 10s);
    dialogs.show_analysis_report("Risk: high\nReason: \"bad\"");
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The text must arrive escaped and joined exactly as analysis_report_script builds it, in a
    // single run.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-e", analysis_report_script("Risk: high\nReason: \"bad\"")}));
}

// The other tests pass their own path, so the real one is pinned here.
TEST(Dialogs, ProductPathIsTheSystemOsascript) { EXPECT_EQ(kOsascriptPath, "/usr/bin/osascript"); }

}  // namespace
}  // namespace zelto::detection::notification
