/*
 * Checks the detector's two lists and the file matching that reads them. Indicators are built in
 * or replaced by the caller; the hash set comes from signatures.json, which the tests write before
 * they call a reload. match_file tries the hash set, then the path rule for droppers, then the
 * indicators, and scan_file turns its match into an alert map. The later tests cover the
 * generation number that tells when the lists were replaced, and what a reload does when the file
 * is missing or broken.
 */
#include "detection/ioc.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace zelto::detection::ioc {
namespace {

using ::testing::Contains;
using ::testing::Not;
using zelto::testing::detector_config;
using zelto::testing::LogCapture;
using zelto::testing::make_detector;
using zelto::testing::TempDir;
using zelto::testing::test_runtime;

constexpr const char* kEicarMd5 = "44d88612fea8a8f36de82e1278abb02f";
// Kept in lower case, the form in which the hash set stores digests; the fixture writes it to the
// file in capitals.
const std::string kDigest = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// Keeps the order of the list, so that comparing the result checks the order as well as the
// content.
std::vector<std::string> ids(const IoCDetector& detector) {
    std::vector<std::string> out;
    for (const auto& indicator : detector.indicators()) out.push_back(indicator.id);
    return out;
}

TEST(LoadDefaultIndicators, FillsAnEmptyListWithTheFifteenInOrder) {
    // Passing false leaves the built-in indicators out; a detector made without this argument
    // already has them.
    auto detector = make_detector(detector_config(), false);
    EXPECT_TRUE(detector.indicators().empty());
    EXPECT_TRUE(detector.signature_hashes().empty());
    detector.load_default_indicators();
    // The order matters to other tests too: the EICAR test expects filehash-001 at index 0.
    EXPECT_EQ(ids(detector),
              (std::vector<std::string>{"filehash-001", "domain-001", "ip-001", "process-001", "registry-001",
                                        "url-001", "port-777", "port-6666", "port-4444", "port-4445", "port-1337",
                                        "port-8888", "port-9999", "port-31337", "port-12345"}));
}

TEST(LoadDefaultIndicators, AppendsBehindExistingEntries) {
    auto detector = make_detector(detector_config(), false);
    const std::vector<IoCIndicator> own{{"a", IoCType::Domain, "a.test", "low", 0.1, "", {}},
                                        {"b", IoCType::URL, "b.test", "low", 0.1, "", {}},
                                        {"port-4444", IoCType::NetworkPort, "4444", "low", 0.1, "", {}}};
    detector.replace_indicators(own);
    detector.load_default_indicators();
    // 3 own entries and 15 built-in ones; nothing is merged, although port-4444 is now in the list
    // twice.
    ASSERT_EQ(detector.indicators().size(), 18u);
    EXPECT_EQ(std::vector<IoCIndicator>(detector.indicators().begin(), detector.indicators().begin() + 3), own);
    EXPECT_EQ(detector.indicators()[3].id, "filehash-001");
    // The earlier duplicate wins for the listening-port lookup.
    EXPECT_EQ(detector.find_port_indicator(4444), &detector.indicators()[2]);
}

TEST(FindPortIndicator, ComparesTheDecimalText) {
    auto detector = make_detector(detector_config());
    // The number 31337 is looked up as the text "31337", the form in which an indicator holds its
    // port.
    ASSERT_NE(detector.find_port_indicator(31337), nullptr);
    EXPECT_EQ(detector.find_port_indicator(31337)->id, "port-31337");
    EXPECT_EQ(detector.find_port_indicator(80), nullptr);
}

// A detector whose hash set holds one SHA-256 digest (written in capitals in the file)
// and one MD5 digest.
class FileScan : public ::testing::Test {
protected:
    void SetUp() override {
        TempDir& dir = dir_;
        std::string upper = kDigest;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The second entry is an MD5 digest under the sha256 key: the loader takes digests of
        // either length from that one field. The third is empty and must not enter the set.
        dir.write("signatures.json",
                  "[{\"sha256\": \"" + upper + "\"}, {\"sha256\": \"0123456789abcdef0123456789abcdef\"}, "
                  "{\"sha256\": \"\"}]");
        // The config needs the path of the temporary directory, so the detector is built here and
        // not as a plain member.
        detector_.emplace(make_detector(detector_config("http://127.0.0.1:9", dir.path())));
        detector_->reload_signatures();
    }

    std::optional<IndicatorMatch> match(const std::string& path, const std::string& sha256, const std::string& md5) {
        return detector_->match_file(FileEvent{path, sha256, md5});
    }

    // Declared before the detector, so the directory is created first and removed last.
    TempDir dir_;
    std::optional<IoCDetector> detector_;
};

TEST_F(FileScan, HashSetHoldsLowerCasedNonEmptyDigests) {
    EXPECT_EQ(detector_->signature_hashes(),
              (SignatureHashes{kDigest, "0123456789abcdef0123456789abcdef"}));
}

TEST_F(FileScan, HashSetMatchUsesTheDigestAsPassedIn) {
    // The SHA-256 digest is found first, so the unknown MD5 text "ffff" plays no part.
    auto m = match("/data/a.bin", kDigest, "ffff");
    ASSERT_TRUE(m);
    // This indicator is not in the detector's list. It is made for the match, with an id of
    // "hash-" and the digest.
    EXPECT_EQ(m->indicator, (IoCIndicator{"hash-" + kDigest, IoCType::FileHash, kDigest, "critical", 1.0,
                                          "Matched synced malware signature database", {"malware", "sync"}}));
    EXPECT_EQ(m->matched_value, "/data/a.bin");

    std::string mixed = kDigest;
    mixed[3] = 'A';  // "275A...": found through its lower-cased form, reported as passed in
    m = match("/data/a.bin", mixed, "");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->indicator.id, "hash-" + mixed);
}

TEST_F(FileScan, Md5InTheHashSetMatchesWhenTheSha256DoesNot) {
    // "00" is not in the set, so the MD5 digest is tried next. It is found through its lower-cased
    // form, yet id and value keep the capitals of the caller.
    auto m = match("/data/a.bin", "00", "0123456789ABCDEF0123456789ABCDEF");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->indicator.id, "hash-0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(m->indicator.value, "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(FileScan, EmptyDigestsNeverMatch) {
    // The file held an empty entry; it was left out, and empty digests are not looked up.
    EXPECT_FALSE(match("/data/a.bin", "", ""));
    auto with_empty_indicator = make_detector(detector_config(), false);
    // An indicator with an empty value would equal an empty digest in a plain comparison, so this
    // entry shows that empty digests are skipped here too.
    with_empty_indicator.replace_indicators({{"empty", IoCType::FileHash, "", "high", 0.5, "", {}}});
    EXPECT_FALSE(with_empty_indicator.match_file(FileEvent{"/data/a.bin", "", ""}));
}

struct DropperCase {
    const char* name;
    const char* path;
    bool dropper;
};

// Reuses the detector of FileScan and adds the table of paths as a parameter.
class DropperRule : public FileScan, public ::testing::WithParamInterface<DropperCase> {};

TEST_P(DropperRule, ExecutableInSuspiciousDirectory) {
    // Both digests are empty, so the hash checks cannot match and the path alone decides.
    auto m = match(GetParam().path, "", "");
    if (!GetParam().dropper) {
        EXPECT_FALSE(m);
        return;
    }
    ASSERT_TRUE(m);
    // The path appears in the value and the description exactly as passed in, even where its case
    // was ignored for the match.
    EXPECT_EQ(m->indicator,
              (IoCIndicator{"behavioral-dropper-001", IoCType::FilePath, GetParam().path, "high", 0.85,
                            std::string("Executable file dropped in suspicious directory: ") + GetParam().path,
                            {"dropper", "malware", "suspicious-path"}}));
    EXPECT_EQ(m->matched_value, GetParam().path);
}

// The rule needs both a listed directory and a listed ending, compared without regard to case.
// "/tmp/x.sh" fails on the ending, "/Applications/x.exe" on the directory. The ending must close
// the path, so "/tmp/x.exe.txt" fails, and the separator belongs to the directory, so
// "/tmpx/a.exe" does too. Windows paths are compared as plain text, whatever system runs the test.
INSTANTIATE_TEST_SUITE_P(
    Paths, DropperRule,
    ::testing::Values(DropperCase{"UsersPublicUpperCase", "C:\\Users\\Public\\x.EXE", true},
                      DropperCase{"TmpExe", "/tmp/x.exe", true}, DropperCase{"TmpShell", "/tmp/x.sh", false},
                      DropperCase{"ApplicationsExe", "/Applications/x.exe", false},
                      DropperCase{"WindowsTempDll", "C:\\Windows\\Temp\\a.dll", true},
                      DropperCase{"AppDataTempPs1", "C:\\Users\\u\\AppData\\Local\\Temp\\a.ps1", true},
                      DropperCase{"DownloadsVbs", "C:\\Users\\u\\Downloads\\a.vbs", true},
                      DropperCase{"BackslashTmpCmd", "D:\\tmp\\run.CMD", true},
                      DropperCase{"BackslashTempBat", "D:\\temp\\run.bat", true},
                      DropperCase{"ExeNotAtTheEnd", "/tmp/x.exe.txt", false},
                      DropperCase{"TmpWithoutTrailingSlash", "/tmpx/a.exe", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileScan, EicarMd5MatchesTheBuiltInFileHashIndicator) {
    // This digest is not in signatures.json and the path is no dropper path, so the match has to
    // come from the indicator list.
    auto m = match("/data/eicar.com", "aa", kEicarMd5);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->indicator, detector_->indicators()[0]);
    EXPECT_EQ(m->matched_value, "/data/eicar.com");
    // The same digest in capitals, with no SHA-256 digest at all: case is ignored for indicators
    // as well.
    m = match("/data/eicar.com", "", "44D88612FEA8A8F36DE82E1278ABB02F");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->indicator.id, "filehash-001");
    // The value of a FileHash indicator is compared with the SHA-256 digest too.
    EXPECT_EQ(match("/data/x", kEicarMd5, "")->indicator.id, "filehash-001");
}

TEST_F(FileScan, HashSetComesBeforeTheDropperRuleAndTheDropperRuleBeforeIndicators) {
    // All three rules fit this call, and the hash set wins. The next call takes the SHA-256 digest
    // away and leaves two, and the last one fits none.
    EXPECT_EQ(match("/tmp/x.exe", kDigest, kEicarMd5)->indicator.id, "hash-" + kDigest);
    EXPECT_EQ(match("/tmp/x.exe", "", kEicarMd5)->indicator.id, "behavioral-dropper-001");
    EXPECT_FALSE(match("/data/clean.txt", "11", "22"));
}

TEST_F(FileScan, ScanFileBuildsTheFileAlert) {
    // The alert takes its fields from the match: the path becomes matched_value, the confidence
    // 1.0 is written as "1", and the source is "file".
    auto alert = test_runtime().block_on(detector_->scan_file("/data/a.bin", kDigest, ""));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->at("ioc_id"), "hash-" + kDigest);
    EXPECT_EQ(alert->at("indicator_type"), "FileHash");
    EXPECT_EQ(alert->at("matched_value"), "/data/a.bin");
    EXPECT_EQ(alert->at("confidence"), "1");
    EXPECT_EQ(alert->at("severity"), "critical");
    EXPECT_EQ(alert->at("source"), "file");
    EXPECT_EQ(alert->at("tags"), "malware,sync");
    // Without a match there is no alert at all, not an empty map.
    EXPECT_FALSE(test_runtime().block_on(detector_->scan_file("/data/clean.txt", "", "")));
}

// Every replacement of the indicators or the hash set gives the lists a new generation, so
// that the file watch judges a file again; a reload that changes nothing does not.
TEST(ListsGeneration, ChangesWithEveryReplacementOfTheLists) {
    TempDir dir;
    auto detector = make_detector(detector_config("http://127.0.0.1:9", dir.path()), false);
    // insert reports false for a number seen before, so each new generation has to differ from all
    // earlier ones, not just from the last.
    std::set<std::uint64_t> seen{detector.lists_generation()};
    detector.load_default_indicators();
    EXPECT_TRUE(seen.insert(detector.lists_generation()).second);
    // Replacing the list with an empty one counts as a change like any other.
    detector.replace_indicators({});
    EXPECT_TRUE(seen.insert(detector.lists_generation()).second);
    const std::string file = dir.write("signatures.json", R"([{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])");
    detector.reload_signatures();
    EXPECT_TRUE(seen.insert(detector.lists_generation()).second);
    const std::uint64_t loaded = detector.lists_generation();
    std::filesystem::remove(file);
    // The file is gone, so the reload keeps the loaded set and with it the generation.
    detector.reload_signatures();
    EXPECT_EQ(detector.lists_generation(), loaded);
}

TEST(ReloadSignatures, KeepsTheSetWhenTheFileCannotBeLoadedAndLogsOnlyOnSuccess) {
    TempDir dir;
    auto detector = make_detector(detector_config("http://127.0.0.1:9", dir.path()));
    const std::string file = dir.path() + "/signatures.json";

    // Starts after the detector is made, so the exact list of lines at the end holds just what the
    // reloads log.
    LogCapture log;
    detector.reload_signatures();  // no file yet
    EXPECT_TRUE(detector.signature_hashes().empty());

    // Three entries give two digests: the first two differ in case alone and become one after
    // lower-casing.
    dir.write("signatures.json", R"([{"sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},{"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},{"sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}])");
    detector.reload_signatures();
    EXPECT_EQ(detector.signature_hashes(), (SignatureHashes{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}));

    // Three ways to fail: text that is not JSON, an object where an array is expected, and an
    // array behind a byte order mark. The last would clear the set if the mark were skipped, so
    // keeping the set shows that the file was refused.
    for (const char* bad : {"not json", R"({"sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"})", "\xEF\xBB\xBF[]"}) {
        dir.write("signatures.json", bad);
        detector.reload_signatures();
        EXPECT_EQ(detector.signature_hashes(), (SignatureHashes{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})) << bad;
    }
    std::filesystem::remove(file);
    detector.reload_signatures();
    EXPECT_EQ(detector.signature_hashes(), (SignatureHashes{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}));

    // A valid empty array is a successful load and clears the set, unlike a missing or broken
    // file.
    dir.write("signatures.json", "[]");
    detector.reload_signatures();
    EXPECT_TRUE(detector.signature_hashes().empty());

    const auto lines = log.lines();
    // Two lines for the two loads that succeeded, with 2 and 0 digests. The count is taken after
    // duplicates are merged, and the failed reloads add no line.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO zelto_agent::detection::ioc: Loaded 2 file hashes into memory for O(1) lookup",
                         "INFO zelto_agent::detection::ioc: Loaded 0 file hashes into memory for O(1) lookup"}));
}

TEST(ReloadSharedSignatures, SwapsUnderTheWriteLock) {
    TempDir dir;
    const auto config = detector_config("http://127.0.0.1:9", dir.path());
    SharedIoCDetector shared(make_detector(config));
    // The path is worked out from the config beforehand, because the shared reload is given a path
    // and not a config.
    const std::string path = hash_list::signature_file_path(config);

    test_runtime().block_on(reload_shared_signatures(shared, path));  // no file: nothing
    EXPECT_TRUE(shared.unshared().signature_hashes().empty());

    dir.write("signatures.json", R"([{"sha256":"AbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAbAb"}])");
    // block_on returns when the reload has finished, so the set can be read on the next line.
    test_runtime().block_on(reload_shared_signatures(shared, path));
    EXPECT_EQ(shared.unshared().signature_hashes(), SignatureHashes{"abababababababababababababababababababababababababababababababab"});

    // A file cut off after its first brace does not parse. The set loaded before must survive it,
    // as it does with the detector's own reload.
    dir.write("signatures.json", "{");
    test_runtime().block_on(reload_shared_signatures(shared, path));
    EXPECT_EQ(shared.unshared().signature_hashes(), SignatureHashes{"abababababababababababababababababababababababababababababababab"});
}

}  // namespace
}  // namespace zelto::detection::ioc
