// The antivirus scanner over real temporary trees: the folder list, the hash list it reads
// at start, what it reports for signature and heuristic hits, the size and depth limits,
// the skipped folders, and files that must not be opened.
#include "av/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/own_files.h"
#include "runtime/task.h"
#include "support.h"
#include "support/descriptor_exhaustion.h"
#include "utils/crypto.h"
#include "utils/file_descriptor.h"

namespace zelto::av::scanner {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using test::LogCapture;
using test::RecordingSink;
using test::TempDir;
using test::test_runtime;

// The base for each test's timing: a test that measures or needs one pause copies this and sets
// only that field, so the other pauses cost no time.
const ScannerTiming kNoPauses{std::chrono::steady_clock::duration::zero(),
                                  std::chrono::steady_clock::duration::zero(),
                                  std::chrono::steady_clock::duration::zero()};

// Plain text that counts as infected only because SetUp puts its digest in the hash list; a
// scanner that has not loaded the list does not report it.
const std::string kInfected = "pretend this is malware";

// The generator is seeded with the size, so a given size yields the same bytes on each run and a
// score computed from them does not vary between runs.
std::string random_bytes(std::size_t size) {
    std::mt19937_64 engine(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
    return bytes;
}

// Builds an expected log line, so that a test states just the level and the text; the target in
// the middle is the same for the scanner's messages.
std::string line(std::string_view level, std::string_view message) {
    return fmt::format("{} zelto_agent::av::scanner: {}", level, message);
}

/// Sets (or unsets) an environment variable until the end of the scope.
class ScopedEnv {
public:
    // A null value unsets the variable. The old value is copied before the change, as setenv may
    // invalidate what getenv returned; the name is kept as a pointer and has to outlive the
    // object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Puts back the former state, which includes removing a variable that was not set before, so
    // that later tests in this process see the environment unchanged.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// A scanner whose hash list holds `kInfected`'s digest (written in capitals), a tree to
/// scan, and the sink that receives the detections.
class ScannerTest : public ::testing::Test {
protected:
    // Writing the digest in capitals makes each signature hit in these tests also a check that the
    // comparison ignores case. The doubled braces are fmt escapes for single ones in the JSON.
    void SetUp() override {
        std::string digest = utils::crypto::hash_sha256(kInfected);
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        signatures_.write("signatures.json", fmt::format(R"([{{"sha256": "{}", "name": "x"}}])", digest));
        // The setting names the folder, not the file: the scanner looks for signatures.json inside
        // it.
        config_.av.signature_path = signatures_.path();
    }

    // The scanners built here report to the same sink_, so detections add up over the scans of one
    // test.
    Scanner make_scanner(ScannerTiming timing = kNoPauses) { return Scanner(config_, sink_, timing); }

    /// Loads the hash list, then walks `root`, with a bound on the time it may take.
    void scan_tree(const std::string& root) {
        // A new scanner is made per call, so the hash list on disk at that moment is the one used.
        // The list has to be loaded first, because scan_path alone would find no signature hits.
        Scanner scanner = make_scanner();
        auto work = [&]() -> boost::asio::awaitable<void> {
            co_await scanner.load_signatures();
            co_await scanner.scan_path(root);
        };
        // The walk runs on another thread so that this one can stop waiting after 60 seconds.
        // Returning instead of aborting would not help: the future from std::async blocks in its
        // destructor until the work ends.
        auto done = std::async(std::launch::async, [&] { test_runtime().block_on(work()); });
        if (done.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the walk did not end";
            std::abort();  // a hung walk would keep the test from ever ending
        }
        // Passes on an exception thrown during the walk, which would otherwise go unnoticed.
        done.get();
    }

    // The paths come in the order in which they were reported; at() throws for a detection without
    // a path, which fails the test.
    std::vector<std::string> reported_paths() const {
        std::vector<std::string> paths;
        for (const auto& d : sink_->detections()) paths.push_back(d.at("file_path"));
        return paths;
    }

    config::Config config_;
    TempDir signatures_;
    TempDir tree_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Without a home the list is the three fixed folders; with one, as the next test shows, four more
// follow them in a fixed order.
TEST(WatchedFolders, WithoutHomeOnlyTheFixedThree) {
    EXPECT_EQ(watched_folders(std::nullopt), (std::vector<std::string>{"/Applications", "/tmp", "/var/tmp"}));
    EXPECT_EQ(folder_list_text(watched_folders(std::nullopt)), R"(["/Applications", "/tmp", "/var/tmp"])");
}

TEST(WatchedFolders, HomeAddsItsFourFolders) {
    EXPECT_EQ(watched_folders(std::string("/Users/ann")),
              (std::vector<std::string>{"/Applications", "/tmp", "/var/tmp", "/Users/ann/Downloads", "/Users/ann/Desktop",
                                        "/Users/ann/Library/LaunchAgents", "/Users/ann/Library/Application Support"}));
}

// The expected text is a raw string, so a line feed inside a name has to come out as a backslash
// and an n. Quotes and backslashes are escaped as well, which keeps the listing on one line.
TEST(WatchedFolders, ListTextQuotesLikeADebugListing) {
    EXPECT_EQ(folder_list_text({}), "[]");
    EXPECT_EQ(folder_list_text({"/a \"b\"", "c\\d", "e\nf"}), R"(["/a \"b\"", "c\\d", "e\nf"])");
}

// The inner scopes restore HOME before the next value is set. A lone byte FF is not valid UTF-8
// and counts as no home, while the two bytes C3 A9 are a valid character and are kept.
TEST(WatchedFolders, HomeComesFromTheEnvironmentWhenItIsUtf8) {
    {
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(home_from_env(), std::nullopt);
    }
    {
        ScopedEnv home("HOME", "/home/\xFF");
        EXPECT_EQ(home_from_env(), std::nullopt);
    }
    ScopedEnv home("HOME", "/home/\xC3\xA9");
    EXPECT_EQ(home_from_env(), "/home/\xC3\xA9");
}

TEST_F(ScannerTest, StartLogsItsLinesWithTheFoldersOfHome) {
    // The test relies on the first folder being absent: if it existed, the scanner would walk it
    // and could log more than the three expected lines.
    if (std::filesystem::exists("/Applications")) GTEST_SKIP() << "/Applications exists here";
    ScopedEnv home("HOME", tree_.path().c_str());
    // A long pause after the first folder (missing here) keeps the task from walking /tmp.
    ScannerTiming timing = kNoPauses;
    timing.folder_pause = std::chrono::hours(1);
    LogCapture log;
    auto scanner = std::make_shared<Scanner>(config_, sink_, timing);
    // The closure holds a shared pointer, so the scanner lives as long as the task that runs it.
    auto body = [scanner]() { return scanner->start(); };
    auto task = runtime::Task::spawn(test_runtime().executor(), std::move(body));
    // Gives the task time to log its start lines and reach the one-hour folder pause; the cancel
    // then has to wake it from that pause.
    std::this_thread::sleep_for(300ms);
    task.cancel();
    // Polls for at most 500 times 10 ms, about 5 seconds, for the cancelled task to end.
    for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(task.finished());

    const std::string& h = tree_.path();
    EXPECT_THAT(log.lines(),
                ElementsAre(line("INFO", "Starting AV scanner"), line("INFO", "Loaded 1 malware signatures"),
                            line("INFO", fmt::format("AV scanner will monitor: [\"/Applications\", \"/tmp\", \"/var/tmp\", "
                                                     "\"{0}/Downloads\", \"{0}/Desktop\", \"{0}/Library/LaunchAgents\", "
                                                     "\"{0}/Library/Application Support\"]",
                                                     h))));
}

// Compares the complete record, so an added or missing field fails the test. The reported hash has
// the form hash_sha256 gives, although the list holds it in capitals.
TEST_F(ScannerTest, SignatureHitIsReportedWithItsRecord) {
    const std::string path = tree_.write("x.bin", kInfected);
    tree_.write("clean.txt", "nothing to see");
    LogCapture log;
    scan_tree(tree_.path());
    const auto lines = log.lines();

    const auto detections = sink_->detections();
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0], (events::DetectionMap{{"alert_type", "av_detection"},
                                                      {"severity", "critical"},
                                                      {"file_path", path},
                                                      {"file_hash", utils::crypto::hash_sha256(kInfected)},
                                                      {"detection_type", "signature"},
                                                      {"confidence", "0.95"}}));
    EXPECT_THAT(lines, Contains(line("INFO", "Loaded 1 malware signatures")));
    EXPECT_THAT(lines, Contains(line("INFO", fmt::format("AV DETECTION: {} (signature) - 0.95", path))));
}

// The byte FF cannot stand in UTF-8 text, so the report carries the replacement character U+FFFD,
// the bytes EF BF BD, in its place.
TEST_F(ScannerTest, PathWithInvalidUtf8IsReportedAsText) {
    tree_.write("bad\xFF.bin", kInfected);
    scan_tree(tree_.path());
    EXPECT_THAT(reported_paths(), ElementsAre(tree_.path() + "/bad\xEF\xBF\xBD.bin"));
}

// One content of the hash list, the log lines about it, and whether the infected file is then
// reported.
struct HashListCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::vector<std::string> expected_lines;
    bool hit;
};

void PrintTo(const HashListCase& c, std::ostream* os) { *os << c.name; }

class HashList : public ScannerTest, public ::testing::WithParamInterface<HashListCase> {};

TEST_P(HashList, IsReadOnceAtStart) {
    // SetUp has already written a valid list; it is removed so that the case without content
    // really has no file.
    std::filesystem::remove(signatures_.path() + "/signatures.json");
    if (GetParam().content) signatures_.write("signatures.json", *GetParam().content);
    tree_.write("x.bin", kInfected);
    LogCapture log;
    scan_tree(tree_.path());
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
        // Keeps the lines about the hash list alone; the other lines, such as the one for a
        // detection, are left out of the comparison.
        if (l.find("signatures") != std::string::npos) lines.push_back(l);
    }
    EXPECT_EQ(lines, GetParam().expected_lines);
    EXPECT_EQ(sink_->detections().size(), GetParam().hit ? 1u : 0u);
}

// Objects at namespace scope in one source file are initialised in the order they are defined, so
// this has to stay below kInfected.
const std::string kDigest = utils::crypto::hash_sha256(kInfected);

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// An object in place of an array, and a list without its closing bracket, both load nothing and
// log nothing. In the last case the same digest in two spellings counts once, and the entries 5
// and {"sha256": 7} are passed over, which leaves 1 signature.
INSTANTIATE_TEST_SUITE_P(
    Files, HashList,
    ::testing::Values(
        HashListCase{"Missing", std::nullopt,
                     {line("WARN", "Failed to load signatures: No such file or directory")}, false},
        HashListCase{"NotUtf8", "[{\"sha256\": \"\xFF\"}]",
                     {line("WARN", "Failed to load signatures: stream did not contain valid UTF-8")}, false},
        HashListCase{"JsonObject", fmt::format(R"({{"sha256": "{}"}})", kDigest), {}, false},
        HashListCase{"InvalidJson", fmt::format(R"([{{"sha256": "{}"}})", kDigest), {}, false},
        HashListCase{"SameDigestInTwoCases",
                     fmt::format(R"([{{"sha256": "{}"}}, {{"sha256": "{}"}}, 5, {{"sha256": 7}}])", kDigest, upper(kDigest)),
                     {line("INFO", "Loaded 1 malware signatures")}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The name of the file matters as much as its content here, because some scores come from the
// path. An empty confidence means that no report is expected.
struct HeuristicCase {
    const char* name;
    std::string file;  // below the tree
    std::string content;
    std::optional<std::string> confidence;  // none: not reported
    std::string severity;
};

void PrintTo(const HeuristicCase& c, std::ostream* os) { *os << c.name; }

class HeuristicThreshold : public ScannerTest, public ::testing::WithParamInterface<HeuristicCase> {};

// Calls scan_file without loading the hash list, so what is reported can only come from the
// heuristic.
TEST_P(HeuristicThreshold, OnlyLargeFilesAndHighScoresAreReported) {
    const std::string path = tree_.write(GetParam().file, GetParam().content);
    Scanner scanner = make_scanner();
    test_runtime().block_on(scanner.scan_file(path));
    const auto detections = sink_->detections();
    if (!GetParam().confidence) {
        EXPECT_THAT(detections, IsEmpty());
        return;
    }
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].at("detection_type"), "heuristic");
    EXPECT_EQ(detections[0].at("confidence"), *GetParam().confidence);
    EXPECT_EQ(detections[0].at("severity"), GetParam().severity);
    EXPECT_EQ(detections[0].at("file_hash"), utils::crypto::hash_sha256(GetParam().content));
}

// Analysis starts above 50000 bytes: the same kind of random content is ignored at 50000 and
// scores 0.8 at 50001. A score of 0.8 is reported as high and 0.9 as critical; the keyword and the
// .exe name alone do not score enough to be reported.
INSTANTIATE_TEST_SUITE_P(
    Scores, HeuristicThreshold,
    ::testing::Values(
        HeuristicCase{"RandomAtTheLimitIsNotAnalysed", "r.bin", random_bytes(50000), std::nullopt, ""},
        HeuristicCase{"RandomAboveTheLimit", "r.bin", random_bytes(50001), "0.8", "high"},
        // The tree lives under /tmp/, so a versioned library name there is a temporary library.
        HeuristicCase{"TemporaryLibrary", "libfoo.so.1", std::string(60000, 'a'), "0.9", "critical"},
        HeuristicCase{"KeywordScoreIsTooLow", "page.php", std::string(60000, 'a') + "eval(", std::nullopt, ""},
        HeuristicCase{"ExecutableNameScoreIsTooLow", "setup.exe", std::string(60000, 'a'), std::nullopt, ""},
        HeuristicCase{"SmallTemporaryLibraryIsNotAnalysed", "libbar.so.1", std::string(100, 'a'), std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerTest, AFileUnreadForWantOfDescriptorsIsLoggedWithItsPath) {
    // The line feed in the name is there to show that the log writes it as a backslash and an n,
    // so that one message stays on one line.
    const std::string path = tree_.write("held\nout.bin", kInfected);
    Scanner scanner = make_scanner();
    LogCapture log;
    {
        // The scanner and the log capture are set up before the descriptors run out, and the scope
        // gives the descriptors back before the log is checked.
        zelto::test_support::DescriptorExhaustion exhaustion;
        ASSERT_TRUE(exhaustion.full());
        test_runtime().block_on(scanner.scan_file(path));
    }
    EXPECT_THAT(log.lines(), Contains(line("WARN", fmt::format("AV scan could not read {}: Too many open files",
                                                               tree_.path() + "/held\\nout.bin"))));
}

TEST_F(ScannerTest, SignatureHitWinsOverTheHeuristic) {
    // Large, random and in the hash list: reported once, as a signature.
    const std::string content = random_bytes(60000);
    // Replaces the list from SetUp before scan_tree loads it. Random content of 60000 bytes would
    // also be reported by the heuristic, so a single record shows that the signature check ends
    // the matter.
    signatures_.write("signatures.json", fmt::format(R"([{{"sha256": "{}"}}])", utils::crypto::hash_sha256(content)));
    tree_.write("r.bin", content);
    scan_tree(tree_.path());
    const auto detections = sink_->detections();
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].at("detection_type"), "signature");
}

TEST_F(ScannerTest, SizeLimitIsOneHundredMillionBytes) {
    // Sparse files of zeros; the temporary-library name makes the heuristic report them.
    for (const auto& [name, size] : {std::pair{"at.so.1", 100'000'000}, std::pair{"over.so.1", 100'000'001}}) {
        const std::string path = tree_.path() + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    scan_tree(tree_.path());
    EXPECT_THAT(reported_paths(), ElementsAre(tree_.path() + "/at.so.1"));
}

// A file directly in the root is at depth 0, so a/b/c/x.bin is at depth 3 and the last to be read,
// while a/b/c/d/x.bin is one too deep. Skipped names must match whole and in case: Node_Modules
// and .gitignore are entered, node_modules and .git are not.
TEST_F(ScannerTest, DepthLimitAndSkippedFolders) {
    const std::vector<std::string> scanned = {
        "top.bin", "a/one.bin", "a/b/two.bin", "a/b/c/x.bin", "Node_Modules/in.bin", "src/.gitignore/in.bin",
    };
    const std::vector<std::string> not_scanned = {
        "a/b/c/d/x.bin", "node_modules/x.bin", "a/.git/x.bin", "a/b/.cache/x.bin", ".DS_Store/x.bin",
    };
    std::vector<std::string> expected;
    for (const auto& relative : scanned) expected.push_back(tree_.write(relative, kInfected));
    for (const auto& relative : not_scanned) tree_.write(relative, kInfected);
    scan_tree(tree_.path());
    EXPECT_THAT(reported_paths(), UnorderedElementsAreArray(expected));
}

// Opening a FIFO without a writer can block and /dev/zero has no end, so either one, if read like
// a normal file, would run into the time limit of scan_tree.
TEST_F(ScannerTest, FifoDeviceLinkAndLinkLoopDoNotStopTheWalk) {
    ASSERT_EQ(::mkfifo((tree_.path() + "/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", tree_.path() + "/zero");
    std::filesystem::create_symlink(".", tree_.path() + "/loop");  // a way back up the tree
    tree_.write("x.bin", kInfected);
    scan_tree(tree_.path());
    // The file is met at depths 0 to 3 through the loop, and no further.
    const std::string& r = tree_.path();
    EXPECT_THAT(reported_paths(), UnorderedElementsAreArray({r + "/x.bin", r + "/loop/x.bin", r + "/loop/loop/x.bin",
                                                             r + "/loop/loop/loop/x.bin"}));
}

// A root that does not exist is no error for the caller: scan_path returns normally and reports
// nothing.
TEST_F(ScannerTest, MissingRootEndsTheWalkQuietly) {
    scan_tree(tree_.path() + "/missing");
    EXPECT_THAT(sink_->detections(), IsEmpty());
}

TEST_F(ScannerTest, InfectedFileIsReportedOnEveryPass) {
    const std::string path = tree_.write("x.bin", kInfected);
    ScannerTiming timing = kNoPauses;
    timing.pass_pause = 100ms;
    auto scanner = std::make_shared<Scanner>(config_, sink_, timing);
    // The absent folder comes first to show that the run goes on to the next folder instead of
    // ending there.
    auto body = [scanner, folders = std::vector<std::string>{tree_.path() + "/absent", tree_.path()}]() {
        return scanner->run(folders);
    };
    const auto started = std::chrono::steady_clock::now();
    auto task = runtime::Task::spawn(test_runtime().executor(), std::move(body));
    // The result is asserted only after the task has been cancelled and has ended, so that a
    // failed wait does not leave the test with the walk still running.
    const bool three = sink_->wait_for(3, 10s);
    task.cancel();
    for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(task.finished());
    ASSERT_TRUE(three);
    // Three reports of one file need three passes with a 100 ms pause between each two, so at
    // least 200 ms. More passes may have run by then, which is why the number of reports is not
    // compared.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);  // two pass pauses in between
    for (const auto& p : reported_paths()) EXPECT_EQ(p, path);
}

TEST_F(ScannerTest, EveryFileOfALargerTreeIsReportedOnce) {
    // Several hundred entries, so that the walk goes on over many trips to the blocking pool.
    std::vector<std::string> expected;
    // 7 folders of 50 files make 357 entries. Files 0, 3 up to 48 are infected, 17 in each folder,
    // so 119 reports are expected, each path once.
    for (int folder = 0; folder < 7; ++folder) {
        for (int file = 0; file < 50; ++file) {
            const std::string name = fmt::format("d{}/f{}.bin", folder, file);
            if (file % 3 == 0) expected.push_back(tree_.write(name, kInfected));
            else tree_.write(name, "clean");
        }
    }
    scan_tree(tree_.path());
    EXPECT_THAT(reported_paths(), UnorderedElementsAreArray(expected));
}

// Only the total is bounded: 4 folders and 4 files at 50 ms each owe 400 ms, whether the scanner
// pauses after each entry or adds the pauses up.
TEST_F(ScannerTest, EntryPauseFollowsEveryEntry) {
    for (int i = 0; i < 4; ++i) tree_.write(fmt::format("d{}/f.txt", i), "clean");  // 8 entries
    ScannerTiming timing = kNoPauses;
    timing.entry_pause = 50ms;
    Scanner scanner = make_scanner(timing);
    const auto started = std::chrono::steady_clock::now();
    test_runtime().block_on(scanner.scan_path(tree_.path()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 8 * 50ms);
}

// The entry pauses asked for, each with the number of detections made before it, recorded
// by a sleep that returns at once.
struct PauseRecord {
    // The defaulted comparison covers both fields, which lets a test compare whole vectors of
    // records.
    std::chrono::steady_clock::duration duration;
    std::size_t detections_before;
    bool operator==(const PauseRecord&) const = default;
};

// Stands in for the real sleep and completes at once, so cases with hundreds of owed pauses take
// no time.
boost::asio::awaitable<void> no_wait() { co_return; }

// A tree and the pauses its walk should ask for. Each stretch gives the number of entries it
// covers and the detections made in the whole walk before its pause.
struct StretchCase {
    std::string name;
    std::function<void(const TempDir&)> make_tree;
    std::vector<std::pair<std::size_t, std::size_t>> stretches;  // entries, detections before the pause
    std::size_t detections;
};

class EntryPauses : public ScannerTest, public ::testing::WithParamInterface<StretchCase> {};

TEST_P(EntryPauses, ComeAfterEachStretchForEveryEntryInIt) {
    GetParam().make_tree(tree_);
    // Declared before the scanner, as the sleep function stores into it by reference for as long
    // as the scanner may call it.
    std::vector<PauseRecord> pauses;
    ScannerTiming timing = kNoPauses;
    timing.entry_pause = 50ms;
    // Takes the number of detections at the moment the pause is requested, which proves that the
    // files of a stretch are reported before its pause and not after it.
    timing.sleep = [this, &pauses](ScannerTiming::Duration duration) {
        pauses.push_back({duration, sink_->detections().size()});
        return no_wait();
    };
    Scanner scanner = make_scanner(timing);
    test_runtime().block_on(scanner.load_signatures());
    test_runtime().block_on(scanner.scan_path(tree_.path()));
    std::vector<PauseRecord> expected;
    for (const auto& [entries, detections] : GetParam().stretches) {
        // A stretch owes one entry pause per entry: the pair {8, 4} becomes a single pause of 8
        // times 50 ms, 400 ms, asked for after 4 detections.
        expected.push_back({static_cast<ScannerTiming::Duration::rep>(entries) * timing.entry_pause, detections});
    }
    EXPECT_EQ(pauses, expected);
    EXPECT_EQ(sink_->detections().size(), GetParam().detections);
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, EntryPauses,
    ::testing::Values(
        // Four folders and their files: eight entries in one stretch.
        StretchCase{"EightEntries",
                    [](const TempDir& tree) {
                        for (int i = 0; i < 4; ++i) tree.write(fmt::format("d{}/f.bin", i), kInfected);
                    },
                    {{8, 4}},
                    4},
        // Every file reported before the pause of its stretch.
        StretchCase{"MoreFilesThanAStretchTakes",
                    [](const TempDir& tree) {
                        // With 44 files more than one stretch takes, the walk needs a full stretch
                        // and then one of 44, whose pause comes after all the files have been
                        // reported.
                        for (std::size_t i = 0; i < kEntriesPerStretch + 44; ++i) {
                            tree.write(fmt::format("f{}.bin", i), kInfected);
                        }
                    },
                    {{kEntriesPerStretch, kEntriesPerStretch}, {44, kEntriesPerStretch + 44}},
                    kEntriesPerStretch + 44},
        // The file whose bytes bring a stretch's reads past the mark ends it.
        StretchCase{"LargeFiles",
                    [](const TempDir& tree) {
                        // Each file is just over half the byte mark: one stays below it and two
                        // together pass it, so the first stretch ends after two files and the
                        // third file forms a stretch of its own.
                        const std::string large(kBytesPerStretch / 2 + 1, 'a');
                        for (int i = 0; i < 3; ++i) tree.write(fmt::format("f{}.bin", i), large);
                    },
                    {{2, 0}, {1, 0}},
                    0}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return info.param.name; });

TEST_F(ScannerTest, AWalkInItsPauseStopsWhenCancelled) {
    tree_.write("a.bin", kInfected);
    tree_.write("b.bin", kInfected);
    ScannerTiming timing = kNoPauses;
    // With two files the walk owes two hours, so the task can end within the 10 seconds allowed
    // below only if the cancel interrupts the pause.
    timing.entry_pause = std::chrono::hours(1);
    auto scanner = std::make_shared<Scanner>(config_, sink_, timing);
    auto body = [scanner, root = tree_.path()]() -> boost::asio::awaitable<void> {
        // The list is loaded in the same task, ahead of the walk, because the two reports waited
        // for are signature hits.
        co_await scanner->load_signatures();
        co_await scanner->scan_path(root);
    };
    auto task = runtime::Task::spawn(test_runtime().executor(), std::move(body));
    // Both files of the stretch are reported before its pause begins.
    const bool both = sink_->wait_for(2, 10s);
    EXPECT_FALSE(task.finished());  // two hours of pauses are owed
    task.cancel();
    ASSERT_TRUE(task.wait_for(10s));
    EXPECT_TRUE(both);
}


TEST_F(ScannerTest, TheDaemonsOwnFilesArePassedOverByIdentity) {
    // The same content is reachable through its own name, a symbolic link and a hard link. All
    // three lead to one inode, so recording the file once has to exclude all of them, while
    // other.bin with equal content is still reported.
    const std::string own = tree_.write("own.bin", kInfected);
    std::filesystem::create_symlink(own, tree_.path() + "/alias.bin");
    std::filesystem::create_hard_link(own, tree_.path() + "/hard.bin");
    const std::string other = tree_.write("other.bin", kInfected);
    auto own_files = std::make_shared<platform::OwnFiles>();
    {
        // As a writer of the daemon records the file it has opened for writing.
        const utils::FileDescriptor fd(::open(own.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        // The file is recorded through an open descriptor, which is closed before the scan starts;
        // the record has to hold without it.
        ASSERT_TRUE(own_files->add(fd.get()));
    }

    Scanner scanner(config_, sink_, kNoPauses, own_files);
    auto work = [&]() -> boost::asio::awaitable<void> {
        co_await scanner.load_signatures();
        co_await scanner.scan_path(tree_.path());
    };
    test_runtime().block_on(work());
    EXPECT_THAT(reported_paths(), ElementsAre(other));
}

/// Bytes this process has read with read(2) and its kin, the kernel's own files included.
std::uint64_t bytes_read_by_this_process() {
    std::ifstream io("/proc/self/io");
    // The file consists of pairs such as "rchar: 3012", read as a word and a number until the
    // wanted key turns up. The result is 0 if the file cannot be read.
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

TEST_F(ScannerTest, LinksIntoTheKernelsFileSystemsLeadToNothingBeingRead) {
    // pagemap alone would give 100,000,000 bytes to read; kmsg would lose kernel messages.
    const std::string& r = tree_.path();
    std::filesystem::create_symlink("/proc/self/pagemap", r + "/pagemap");
    std::filesystem::create_symlink("/proc/kmsg", r + "/kmsg");
    std::filesystem::create_symlink("/proc/self/net", r + "/net");
    std::filesystem::create_symlink("/proc/sys/kernel", r + "/sysctl");
    std::filesystem::create_symlink("/sys/kernel/mm", r + "/mm");
    const std::string infected = tree_.write("x.bin", kInfected);
    // Taken after the tree is built, so the difference covers the walk and the loading of the hash
    // list, not the set-up.
    const std::uint64_t before = bytes_read_by_this_process();
    scan_tree(r);
    const std::uint64_t read = bytes_read_by_this_process() - before;
    EXPECT_THAT(reported_paths(), ElementsAre(infected));
    // The bound is 4 MiB, 4,194,304 bytes: ample for the hash list and the one small file, but far
    // below what reading pagemap up to the size limit would add.
    EXPECT_LT(read, 4u << 20) << "bytes read during the walk";
}

TEST_F(ScannerTest, AHashListThatAppearsOrChangesIsUsedFromTheNextFolderOn) {
    // Folder "a" holds two files, "b" a file the heuristic reports: its detection closes a pass.
    const std::string first = tree_.write("a/first.bin", kInfected);
    const std::string second_content = "another pretend malware";
    const std::string second = tree_.write("a/second.bin", second_content);
    // Random content above the heuristic's size limit is reported with or without a hash list, so
    // each pass ends with this path even when nothing else is found.
    const std::string marker = tree_.write("b/marker.bin", random_bytes(60000));
    const std::string list = signatures_.path() + "/signatures.json";
    std::filesystem::remove(list);
    // The new list is written under another name and then renamed over the old one. A rename
    // within a folder is atomic, so the running scanner reads either the old list or the new one,
    // not half of one.
    const auto replace_list = [&](const std::string& content) {
        signatures_.write("signatures.json.new", fmt::format(R"([{{"sha256": "{}"}}])", utils::crypto::hash_sha256(content)));
        std::filesystem::rename(signatures_.path() + "/signatures.json.new", list);
    };
    // The reported paths, one list per pass.
    const auto passes = [&] {
        // Splits the reports at the marker: first, marker, first, marker gives {first}, {first}
        // and an empty list for the pass under way, which is dropped. There is at least one list
        // at any time, so back() and pop_back() are valid.
        std::vector<std::vector<std::string>> out(1);
        for (const auto& path : reported_paths()) {
            if (path == marker) out.emplace_back();
            else out.back().push_back(path);
        }
        out.pop_back();  // the pass under way
        return out;
    };
    // Looks at the latest complete pass only, so passes that still used the former list after a
    // change do no harm. An empty result means that no pass has ended yet; the wait gives up after
    // about 20 seconds.
    const auto wait_for_pass = [&](const std::vector<std::string>& reported) {
        for (int i = 0; i < 2000; ++i) {
            const auto all = passes();
            if (!all.empty() && all.back() == reported) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    LogCapture log;
    ScannerTiming timing = kNoPauses;
    timing.pass_pause = 20ms;
    auto scanner = std::make_shared<Scanner>(config_, sink_, timing);
    auto body = [scanner, folders = std::vector<std::string>{tree_.path() + "/a", tree_.path() + "/b"}]() {
        return scanner->run(folders);
    };
    auto task = runtime::Task::spawn(test_runtime().executor(), std::move(body));
    // An empty expectation is met by a pass that reported the marker alone, which is what a
    // missing list leads to. The three results are kept and checked after the task has ended.
    const bool without_list = wait_for_pass({});
    replace_list(kInfected);
    const bool with_first = wait_for_pass({first});
    replace_list(second_content);
    const bool with_second = wait_for_pass({second});
    task.cancel();
    for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(task.finished());
    EXPECT_TRUE(without_list);
    EXPECT_TRUE(with_first);
    EXPECT_TRUE(with_second);

    // Read once when missing, then once per change, not before every folder.
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
        if (l.find("signatures") != std::string::npos) lines.push_back(l);
    }
    // Many passes over two folders yield just three lines: a list that stays missing is warned
    // about once, and each replaced list is loaded once.
    EXPECT_THAT(lines, ElementsAre(line("WARN", "Failed to load signatures: No such file or directory"),
                                   line("INFO", "Loaded 1 malware signatures"),
                                   line("INFO", "Loaded 1 malware signatures")));
}

TEST_F(ScannerTest, AListThatBecomesUnreadableKeepsTheOneLastRead) {
    const std::string infected = tree_.write("x.bin", kInfected);
    Scanner scanner = make_scanner();
    test_runtime().block_on(scanner.load_signatures());
    // First the list turns into broken JSON and then it disappears, with a refresh after each
    // step. The file is still reported at the end, so neither refresh emptied the digests loaded
    // at the start.
    signatures_.write("signatures.json", "[not json");
    test_runtime().block_on(scanner.refresh_signatures());
    std::filesystem::remove(signatures_.path() + "/signatures.json");
    test_runtime().block_on(scanner.refresh_signatures());
    test_runtime().block_on(scanner.scan_file(infected));
    EXPECT_THAT(reported_paths(), ElementsAre(infected));
}

}  // namespace
}  // namespace zelto::av::scanner
