// Installed applications: the property-list text search, system_profiler reports, bundle
// scans of fixture directories, the merge, and the collector over real programs.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/apps.h"
#include "temp_tree.h"

namespace zelto::telemetry::apps {
namespace {

using events::AppRecord;
using testing::TempTree;

// The optional value separates two outcomes: an empty string means the key has an empty string
// element, while nullopt means no complete string element could be found for it.
struct PlistCase {
    const char* label;
    std::string plist;
    std::string key;
    std::optional<std::string> value;
};

class PlistSearch : public ::testing::TestWithParam<PlistCase> {};

// Both sides are compared as optionals, so a search that returns an empty string where nothing
// should be found fails the case.
TEST_P(PlistSearch, FindsFirstStringAfterKey) {
    EXPECT_EQ(extract_plist_value(GetParam().plist, GetParam().key), GetParam().value);
}

// In TrimsUnicodeSpace the bytes C2 A0 are a UTF-8 no-break space, so trimming has to go beyond
// ASCII. The literal is split after them because a hex escape would otherwise swallow the
// following digit 2. StringAfterOtherElements shows that the string need not directly follow its
// key: the nested dict is passed over and 3.1 is found. Labels become test names, so they may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Plists, PlistSearch,
    ::testing::Values(
        PlistCase{"Plain", "<dict><key>CFBundleVersion</key><string>1.2</string></dict>",
                  "CFBundleVersion", "1.2"},
        PlistCase{"TrimsUnicodeSpace",
                  "<key>CFBundleVersion</key>\n\t<string> \xC2\xA0" "2.0\n</string>", "CFBundleVersion", "2.0"},
        PlistCase{"EmptyString", "<key>K</key><string></string>", "K", ""},
        PlistCase{"EntitiesKept", "<key>NSHumanReadableCopyright</key><string>A &amp; B</string>",
                  "NSHumanReadableCopyright", "A &amp; B"},
        PlistCase{"StringAfterOtherElements",
                  "<key>CFBundleShortVersionString</key><dict><key>x</key><integer>1</integer></dict>"
                  "<string>3.1</string>",
                  "CFBundleShortVersionString", "3.1"},
        PlistCase{"FirstKeyOccurrenceWins",
                  "<key>K</key><string>one</string><key>K</key><string>two</string>", "K", "one"},
        PlistCase{"KeyMissing", "<key>Other</key><string>x</string>", "K", std::nullopt},
        PlistCase{"NoStringAfterKey", "<string>before</string><key>K</key><true/>", "K", std::nullopt},
        PlistCase{"UnclosedString", "<key>K</key><string>open", "K", std::nullopt},
        PlistCase{"KeyNameMatchesWhole", "<key>CFBundleVersionX</key><string>9</string>",
                  "CFBundleVersion", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Six items give three records. An item is dropped when it is not an object or when its _name is
// absent or not a string; problems in other fields do not drop it.
TEST(SystemProfilerReport, BuildsRecordsFromUsableItems) {
    const auto records = parse_system_profiler_output(R"({"SPApplicationsDataType":[
        {"_name":"Safari","version":"17.4","path":"/Applications/Safari.app","obtained_from":"apple"},
        {"_name":"NoVersion","version":17,"obtained_from":null},
        {"version":"1.0"},
        {"_name":42},
        "not an object",
        {"_name":"Caf\u00e9","path":["x"]}
    ]})");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (AppRecord{{"name", "Safari"},
                                     {"version", "17.4"},
                                     {"path", "/Applications/Safari.app"},
                                     {"publisher", "apple"},
                                     {"install_date", ""}}));
    // A version of the wrong type (the number 17) and a null obtained_from both become empty
    // strings, but a missing path leaves the path key out of the record altogether.
    EXPECT_EQ(records[1],
              (AppRecord{{"name", "NoVersion"}, {"version", ""}, {"publisher", ""}, {"install_date", ""}}));
    EXPECT_EQ(records[2].at("name"), "Caf\xC3\xA9");
    // A path of the wrong type, here an array, is treated like a missing one.
    EXPECT_EQ(records[2].count("path"), 0u);
}

TEST(SystemProfilerReport, UnusableReportsGiveNothing) {
    // The last input is balanced but nested 100000 levels deep, so parsing must give up cleanly
    // instead of exhausting the stack through recursion.
    for (const std::string& text : std::vector<std::string>{"", "not json", "[]", R"({"other":[]})", R"({"SPApplicationsDataType":{}})",
          R"({"SPApplicationsDataType":[{"_name":"x"})",  // truncated
          std::string(100000, '[') + std::string(100000, ']')}) {
        // Only the first 40 characters are printed, which keeps the 200000-character input out of
        // the failure message.
        EXPECT_TRUE(parse_system_profiler_output(text).empty()) << text.substr(0, 40);
    }
}

// An expected value of nullopt means the file name is not accepted as an application, whatever its
// plist holds.
struct BundleCase {
    const char* label;
    std::string file_name;
    std::string plist;
    std::optional<AppRecord> expected;
};

class BundleRecords : public ::testing::TestWithParam<BundleCase> {};

TEST_P(BundleRecords, NameVersionAndPublisher) {
    EXPECT_EQ(bundle_record("/Applications", GetParam().file_name, GetParam().plist),
              GetParam().expected);
}

// Both version keys are present with different values, so a result of 5.1 proves that the short
// version string is preferred over 5100.
const std::string kFullPlist =
    "<key>CFBundleShortVersionString</key><string>5.1</string>"
    "<key>CFBundleVersion</key><string>5100</string>"
    "<key>NSHumanReadableCopyright</key><string>\xC2\xA9 2024 Example</string>";

// Builds the expected record with all five keys. The path key is set even when it is empty, unlike
// profiler records, which omit it.
AppRecord bundle(std::string name, std::string version, std::string path, std::string publisher) {
    return {{"name", std::move(name)}, {"version", std::move(version)}, {"path", std::move(path)},
            {"publisher", std::move(publisher)}, {"install_date", ""}};
}

// Suffix removal repeats, so Tool.app.app is named Tool while its path keeps the full file name.
// The byte FC is not valid UTF-8 on its own and becomes U+FFFD (EF BF BD) in both name and path,
// so that path no longer matches the bytes on disk.
INSTANTIATE_TEST_SUITE_P(
    Bundles, BundleRecords,
    ::testing::Values(
        BundleCase{"Full", "Editor.app", kFullPlist,
                   bundle("Editor", "5.1", "/Applications/Editor.app", "\xC2\xA9 2024 Example")},
        BundleCase{"EveryTrailingAppRemoved", "Tool.app.app", "",
                   bundle("Tool", "", "/Applications/Tool.app.app", "")},
        BundleCase{"WholeNameAppGivesEmptyName", ".app", "", bundle("", "", "/Applications/.app", "")},
        BundleCase{"BundleVersionFallback", "B.app", "<key>CFBundleVersion</key><string>77</string>",
                   bundle("B", "77", "/Applications/B.app", "")},
        BundleCase{"NotAnApp", "Readme.txt", kFullPlist, std::nullopt},
        BundleCase{"SuffixCaseSensitive", "Old.APP", kFullPlist, std::nullopt},
        BundleCase{"InvalidUtf8NameReplaced", "Gr\xFCn.app", "",
                   bundle("Gr\xEF\xBF\xBDn", "", "/Applications/Gr\xEF\xBF\xBDn.app", "")}),
    [](const auto& info) { return std::string(info.param.label); });

void write_bundle(const TempTree& dir, const std::string& name, const std::string& plist) {
    dir.write(name + "/Contents/Info.plist", plist);
}

TEST(ApplicationsScan, ReadsTextPlistsOnlyAndDoesNotHangOnAFifo) {
    TempTree dir;
    write_bundle(dir, "Editor.app", kFullPlist);
    // The explicit length covers the eight characters of bplist00 plus three raw bytes. D1 opens a
    // two-byte UTF-8 sequence that 01 cannot complete.
    write_bundle(dir, "Binary.app", std::string("bplist00\xD1\x01\x02", 11));  // not UTF-8
    std::filesystem::create_directories(dir.path("Empty.app/Contents"));        // no Info.plist
    write_bundle(dir, "Notes.txt", kFullPlist);                                  // not .app
    dir.write("Plain.app", "a file, not a directory");
    std::filesystem::create_directories(dir.path("Pipe.app/Contents"));
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a scan that simply opened it would stall the test.
    ASSERT_EQ(::mkfifo(dir.path("Pipe.app/Contents/Info.plist").c_str(), 0600), 0);
    write_bundle(dir, "Sub/Inner.app", kFullPlist);  // no descent into subfolders

    const auto records = scan_applications_dir(dir.root().string());
    // Of the seven entries only Editor.app qualifies. Empty.app shows that the scan needs a
    // readable plist, although bundle_record itself accepts empty plist text.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], bundle("Editor", "5.1", dir.path("Editor.app"), "\xC2\xA9 2024 Example"));
    EXPECT_TRUE(scan_applications_dir(dir.path("missing")).empty());
}

// Byte order puts Zoom (5A) before calendar (63), and the prefix Alp before Alpha. An empty name
// is kept and sorts first. Zoom occurs twice in the first list and once in the second; p1 wins, so
// duplicates collapse within a list as well as across lists.
TEST(AppsMerge, SortsByteWiseAndKeepsFirstOfEachName) {
    const auto merged = merge_app_records(
        {bundle("Zoom", "p1", "", "profiler"), bundle("Zoom", "p2", "", "profiler"),
         bundle("calendar", "p", "", "profiler")},
        {bundle("Zoom", "b", "/Applications/Zoom.app", "bundle"), bundle("Alpha", "b", "", "bundle"),
         bundle("Alp", "b", "", "bundle"), bundle("", "b", "", "bundle")});
    std::vector<std::string> names;
    for (const auto& record : merged) names.push_back(record.at("name"));
    EXPECT_THAT(names, ::testing::ElementsAre("", "Alp", "Alpha", "Zoom", "calendar"));
    const auto zoom = std::find_if(merged.begin(), merged.end(),
                                   [](const AppRecord& r) { return r.at("name") == "Zoom"; });
    EXPECT_EQ(zoom->at("version"), "p1");
    EXPECT_EQ(zoom->at("publisher"), "profiler");
}

// The shebang line and the owner's execute permission let the collector run the file as a program.
std::string write_script(const TempTree& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

TEST(AppsCollectorRun, WithoutSystemProfilerListsBundlesOnly) {
    TempTree dir;
    write_bundle(dir, "Editor.app", kFullPlist);
    // This plist has no version key, yet the bundle must still be listed.
    write_bundle(dir, "Safari.app", "<key>NSHumanReadableCopyright</key><string>Apple</string>");
    AppsCollector collector({dir.path("no/such/system_profiler"), dir.root().string(), {}});
    const auto records = collector.collect();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("name"), "Editor");
    EXPECT_EQ(records[1].at("path"), dir.path("Safari.app"));
}

// Separate trees keep the script out of the scanned directory. The script exits with 3 unless its
// first two arguments are the expected ones, so the test also checks the command line. Its stderr
// text must not mix with the JSON on stdout.
TEST(AppsCollectorRun, ProfilerRecordWinsOverBundleOfTheSameName) {
    TempTree tools;
    TempTree apps;
    write_bundle(apps, "Safari.app", "<key>NSHumanReadableCopyright</key><string>Apple Inc.</string>");
    write_bundle(apps, "Editor.app", kFullPlist);
    const std::string profiler = write_script(
        tools, "system_profiler",
        "[ \"$1 $2\" = \"SPApplicationsDataType -json\" ] || exit 3\n"
        "echo 'ignored' >&2\n"
        "printf '%s' '{\"SPApplicationsDataType\":[{\"_name\":\"Safari\",\"version\":\"17.4\","
        "\"obtained_from\":\"apple\"}]}'\n");
    const auto records = AppsCollector({profiler, apps.root().string(), {}}).collect();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("name"), "Editor");
    // The profiler record replaces the bundle record whole: no path is filled in from the
    // Safari.app found on disk.
    EXPECT_EQ(records[1], (AppRecord{{"name", "Safari"}, {"version", "17.4"}, {"publisher", "apple"},
                                     {"install_date", ""}}));
}

// The first two scripts print a usable report, so accepting it would add a second record named
// Other. One spoils it with exit status 1, the next with a leading FF byte (octal 377), which is
// invalid UTF-8. The third kills itself by signal before printing anything.
TEST(AppsCollectorRun, FailingOrGarbledProfilerIsIgnored) {
    TempTree tools;
    TempTree apps;
    write_bundle(apps, "Editor.app", kFullPlist);
    const std::string report = R"({"SPApplicationsDataType":[{"_name":"Other"}]})";
    int index = 0;
    for (const std::string& body : std::vector<std::string>{"printf '%s' '" + report + "'\nexit 1\n",
                                   "printf '\\377%s' '" + report + "'\n",
                                   "kill -9 $$\n"}) {
        const std::string profiler = write_script(tools, std::string("p").append(std::to_string(index++)), body);
        const auto records = AppsCollector({profiler, apps.root().string(), {}}).collect();
        ASSERT_EQ(records.size(), 1u) << body;
        EXPECT_EQ(records[0].at("name"), "Editor");
    }
}

}  // namespace
}  // namespace zelto::telemetry::apps
