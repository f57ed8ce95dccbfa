// launchd jobs from "launchctl list" texts and from programs standing in for launchctl.
#include <filesystem>

#include <gtest/gtest.h>

#include "telemetry/services.h"
#include "temp_tree.h"

namespace zelto::telemetry::apps {
namespace {

using events::ServiceRecord;

// The order of the pairs, name before status, is part of what the expected values fix.
ServiceRecord service(std::string name, std::string status) {
    return {{"name", std::move(name)}, {"status", std::move(status)}};
}

// The label becomes the test's name, so it must be unique and hold just letters, digits or
// underscores.
struct ListCase {
    const char* label;
    std::string output;
    std::vector<ServiceRecord> expected;
};

class LaunchctlList : public ::testing::TestWithParam<ListCase> {};

// A "-" in the first column means stopped and other text there means running; the status column
// plays no part.
TEST_P(LaunchctlList, ThirdFieldAndPidColumn) {
    EXPECT_EQ(parse_launchctl_list(GetParam().output), GetParam().expected);
}

// The first line is dropped unread, so "1 0 com.first" yields no record. Runs of blanks count as
// one separator, a fourth field is ignored, and "- 0" has no third field and so gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Outputs, LaunchctlList,
    ::testing::Values(
        ListCase{"RunningStoppedAndShortLine",
                 "PID\tStatus\tLabel\n123\t0\tcom.example.a\n-\t0\tcom.example.b\n-\t0\n",
                 {service("com.example.a", "running"), service("com.example.b", "stopped")}},
        ListCase{"HeaderOnly", "PID\tStatus\tLabel\n", {}},
        ListCase{"Empty", "", {}},
        ListCase{"CrLfAndRunsOfBlanks", "PID Status Label\r\n  456   -9    com.x.y   extra\r\n",
                 {service("com.x.y", "running")}},
        ListCase{"DashMustBeExact", "h\n--\t0\tcom.a\n", {service("com.a", "running")}},
        ListCase{"FirstLineDroppedEvenIfItLooksLikeAJob", "1\t0\tcom.first\n2\t0\tcom.second",
                 {service("com.second", "running")}},
        ListCase{"InvalidUtf8Replaced", "h\n-\t0\tcom.\xFF\n", {service("com.\xEF\xBF\xBD", "stopped")}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ServiceCollectorRun, MissingLaunchctlGivesEmptyList) {
    testing::TempTree dir;
    EXPECT_TRUE(ServiceCollector(dir.path("no/launchctl")).collect().empty());
}

TEST(ServiceCollectorRun, ReadsOutputWhateverTheExitStatus) {
    testing::TempTree dir;
    // The script exits with 2 unless its first argument is "list", so getting the record back also
    // proves how it was called.
    const std::string path = dir.write(
        "launchctl",
        "#!/bin/sh\n[ \"$1\" = list ] || exit 2\nprintf 'PID\\tStatus\\tLabel\\n77\\t0\\tcom.a\\n'\n"
        "echo noise >&2\nexit 5\n");
    // A file just written has no execute permission, and the script could not be started without
    // it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    EXPECT_EQ(ServiceCollector(path).collect(), (std::vector<ServiceRecord>{service("com.a", "running")}));
}

}  // namespace
}  // namespace zelto::telemetry::apps
