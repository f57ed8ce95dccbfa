// The file-watch thread: glob expansion, the measurement of one changed file, and the
// thread itself on a scratch directory (registration lines, records for created and
// modified files, nothing for directories, FIFOs and device links, back-pressure).
#include "telemetry/file_watch.h"
#include "telemetry/analysed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "telemetry/debug_trace.h"
#include "support/descriptor_exhaustion.h"
#include "support/log_capture.h"
#include "support/shared_runtime.h"
#include "temp_tree.h"
#include "utils/file_descriptor.h"

namespace zelto::telemetry::file {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using events::ContentCheck;
using events::FileEvent;
using events::FileEventMap;
using events::WatchOptions;
using testing::TempTree;
using namespace std::chrono_literals;
namespace asio = boost::asio;

runtime::Runtime& test_runtime() {
    return test_support::shared_runtime<2>();
}

using Receiver = runtime::Receiver<FileEvent>;

// The next event, or none when nothing arrives within `timeout`; an event that arrives
// as the timer fires is kept.
std::optional<FileEvent> next_event(Receiver& receiver, std::chrono::milliseconds timeout) {
    auto wait = [&receiver, timeout]() -> asio::awaitable<std::optional<FileEvent>> {
        auto executor = co_await asio::this_coro::executor;
        auto [order, receive_error, received, sleep_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, receiver.receive(), asio::deferred),
                asio::co_spawn(executor, runtime::sleep(timeout), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)sleep_error;
        if (receive_error) co_return std::nullopt;
        co_return received;
    };
    return test_runtime().block_on(wait());
}

// The next event's record.
std::optional<FileEventMap> next_record(Receiver& receiver, std::chrono::milliseconds timeout) {
    auto event = next_event(receiver, timeout);
    if (!event) return std::nullopt;
    return std::move(event->record);
}

// The record of measure_file.
std::optional<FileEventMap> record_of(const std::string& path, const WatchOptions& options = {}) {
    auto event = measure_file(path, options);
    if (!event) return std::nullopt;
    return std::move(event->record);
}

// Takes records until one satisfies `done`; gives every record taken (the last one is the
// match). Fails the test when none arrives within `timeout`.
template <class Pred>
std::vector<FileEventMap> records_until(Receiver& receiver, Pred done, std::chrono::milliseconds timeout = 10s) {
    std::vector<FileEventMap> taken;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto record = next_record(receiver, std::max(left, 1ms));
        if (!record) break;
        taken.push_back(*record);
        if (done(*record)) return taken;
    }
    ADD_FAILURE() << "no matching record within the time limit; " << taken.size() << " others taken";
    return taken;
}

std::set<std::string> keys(const FileEventMap& record) {
    std::set<std::string> out;
    for (const auto& [key, value] : record) out.insert(key);
    return out;
}

const std::set<std::string> kAllKeys{"path", "size", "modified_time", "hash_sha256", "hash_md5", "entropy"};
const std::set<std::string> kNoContentKeys{"path", "size", "modified_time"};

// Log lines (without time stamps) written while the capture lives.
using zelto::test_support::LogCapture;

// --- glob patterns --------------------------------------------------------------------

struct GlobCase {
    std::string name;
    std::string pattern;                                  // relative to the fixture root
    std::optional<std::vector<std::string>> expected;     // relative; none: invalid pattern
};

void PrintTo(const GlobCase& c, std::ostream* os) { *os << c.name; }

class GlobExpansion : public ::testing::TestWithParam<GlobCase> {
protected:
    static void SetUpTestSuite() {
        tree_ = new TempTree();
        for (const auto* file : {"a/x.log", "a/.hidden", "a/z.txt", "b/y.log", "c", "top.log", "\xc3\xa9/e",
                                 "[lit]/f", "w1/g", "w2/h"}) {
            tree_->write(file, "x");
        }
        std::filesystem::create_directories(tree_->path("Upper"));
        tree_->link("dangling.log", "/nonexistent/zelto-target");
    }
    static void TearDownTestSuite() { delete tree_; }
    static TempTree* tree_;
};
TempTree* GlobExpansion::tree_ = nullptr;

TEST_P(GlobExpansion, MatchesInDirectoryOrder) {
    const auto& c = GetParam();
    const std::string root = tree_->root().string();
    auto found = expand_glob(root + "/" + c.pattern);
    if (!c.expected) {
        EXPECT_FALSE(found.has_value());
        return;
    }
    ASSERT_TRUE(found.has_value());
    std::vector<std::string> expected;
    for (const auto& relative : *c.expected) expected.push_back(root + "/" + relative);
    EXPECT_THAT(*found, ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobExpansion,
    ::testing::Values(
        GlobCase{"StarListsEveryEntrySorted", "*",
                 std::vector<std::string>{"Upper", "[lit]", "a", "b", "c", "dangling.log", "top.log", "w1", "w2",
                                          "\xc3\xa9"}},
        GlobCase{"StarNeverCrossesSlash", "*.log", std::vector<std::string>{"dangling.log", "top.log"}},
        GlobCase{"LeadingDotNeedsNoLiteralDot", "a/*", std::vector<std::string>{"a/.hidden", "a/x.log", "a/z.txt"}},
        GlobCase{"WildcardsInEveryComponent", "*/*.log", std::vector<std::string>{"a/x.log", "b/y.log"}},
        GlobCase{"LiteralAfterWildcardMustExist", "*/x.log", std::vector<std::string>{"a/x.log"}},
        GlobCase{"QuestionMarkIsOneCharacter", "?", std::vector<std::string>{"a", "b", "c", "\xc3\xa9"}},
        GlobCase{"ClassesAndNegation", "[ab]", std::vector<std::string>{"a", "b"}},
        GlobCase{"NegatedClass", "[!ab]", std::vector<std::string>{"c", "\xc3\xa9"}},
        GlobCase{"Ranges", "w[0-9]", std::vector<std::string>{"w1", "w2"}},
        GlobCase{"CaseSensitive", "u*", std::vector<std::string>{}},
        GlobCase{"NoMatchIsEmpty", "zzz*", std::vector<std::string>{}},
        GlobCase{"UnclosedBracketIsInvalid", "[ab*", std::nullopt},
        GlobCase{"DoubleSlashesAreOne", "a//*.txt", std::vector<std::string>{"a/z.txt"}}),
    [](const ::testing::TestParamInfo<GlobCase>& info) { return info.param.name; });

TEST(GlobPattern, OnlyStarAndQuestionMarkMakeOne) {
    EXPECT_TRUE(is_glob_pattern("/Users/*/Downloads"));
    EXPECT_TRUE(is_glob_pattern("/tmp/a?"));
    EXPECT_FALSE(is_glob_pattern("/tmp/[ab]"));
    EXPECT_FALSE(is_glob_pattern("/tmp"));
}

// --- one file's record ----------------------------------------------------------------

TEST(FileRecord, TextForms) {
    EXPECT_EQ(format_modified_time(60, 5), "SystemTime { tv_sec: 60, tv_nsec: 5 }");
    EXPECT_EQ(format_modified_time(-2, 999999999), "SystemTime { tv_sec: -2, tv_nsec: 999999999 }");
    EXPECT_EQ(format_entropy(content_entropy("")), "0.00");
    EXPECT_EQ(format_entropy(content_entropy("aaaa")), "0.00");
    EXPECT_EQ(format_entropy(content_entropy("abc")), "1.58");
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(format_entropy(content_entropy(all)), "8.00");
    EXPECT_EQ(format_entropy(0.125), "0.12");  // exact ties go to even
    EXPECT_EQ(format_entropy(0.375), "0.38");
    EXPECT_EQ(format_modified_time(INT64_MIN, 0), "SystemTime { tv_sec: -9223372036854775808, tv_nsec: 0 }");
    EXPECT_EQ(format_modified_time(INT64_MAX, 999999999),
              "SystemTime { tv_sec: 9223372036854775807, tv_nsec: 999999999 }");
}

// The entropy's two decimals are those printf's "%.2f" gives, for every value an entropy
// can take: near each hundredth, at the ties, and at the ends of the range.
TEST(FileRecord, EntropyTextIsPrintfsTwoDecimals) {
    std::vector<double> values = {0.0, 8.0, 7.995, 7.994999999, 0.005, 0.015, 0.025, 1e-300, 4.0 - 1e-15};
    for (int hundredth = 0; hundredth <= 800; ++hundredth) {
        const double at = hundredth / 100.0;
        for (double offset : {-1e-9, -1e-13, 0.0, 1e-13, 1e-9, 0.005, 0.00499999999}) values.push_back(at + offset);
    }
    for (const double value : values) {
        if (value < 0.0 || value > 8.0) continue;
        EXPECT_EQ(format_entropy(value), fmt::format("{:.2f}", value)) << fmt::format("{:.17g}", value);
    }
}

TEST(FileRecord, AbcHasTheTestVectors) {
    TempTree tree;
    const auto path = tree.write("abc.txt", "abc");
    const timespec times[2] = {{60, 5}, {60, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const auto record = record_of(path);
    ASSERT_TRUE(record);
    EXPECT_EQ(keys(*record), kAllKeys);
    EXPECT_EQ(record->at("path"), path);
    EXPECT_EQ(record->at("size"), "3");
    EXPECT_EQ(record->at("modified_time"), "SystemTime { tv_sec: 60, tv_nsec: 5 }");
    EXPECT_EQ(record->at("hash_md5"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(record->at("hash_sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(record->at("entropy"), "1.58");
}

TEST(FileRecord, EmptyFileHasTheDigestsOfNothing) {
    TempTree tree;
    const auto record = record_of(tree.write("empty", ""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("size"), "0");
    EXPECT_EQ(record->at("entropy"), "0.00");
    EXPECT_EQ(record->at("hash_md5"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(record->at("hash_sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileRecord, TenMebibytesAreNotRead) {
    TempTree tree;
    const auto at_limit = tree.write("at-limit", std::string(kMaxHashedBytes, 'x'));
    const auto below = tree.write("below", std::string(kMaxHashedBytes - 1, 'x'));
    const auto big = record_of(at_limit);
    ASSERT_TRUE(big);
    EXPECT_EQ(keys(*big), kNoContentKeys);
    EXPECT_EQ(big->at("size"), "10485760");
    const auto small = record_of(below);
    ASSERT_TRUE(small);
    EXPECT_EQ(keys(*small), kAllKeys);
}

TEST(FileRecord, OnlyRegularFilesAfterLinks) {
    TempTree tree;
    const auto target = tree.write("target", "abc");
    const auto link = tree.link("link", target);
    ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
    tree.link("zero", "/dev/zero");
    std::filesystem::create_directories(tree.path("dir"));

    const auto linked = record_of(link);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->at("path"), link);
    EXPECT_EQ(linked->at("size"), "3");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(record_of(tree.path("fifo")));
    EXPECT_FALSE(record_of(tree.path("zero")));
    EXPECT_FALSE(record_of(tree.path("dir")));
    EXPECT_FALSE(record_of(tree.path("missing")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(FileRecord, PathIsMadeValidUtf8) {
    TempTree tree;
    const auto path = tree.write("bad\xff.txt", "abc");
    const auto record = record_of(path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("path"), tree.path("bad\xef\xbf\xbd.txt"));
    EXPECT_EQ(record->at("size"), "3");
}

// The record's path is text; the event keeps the path the file has, for reading it.
TEST(FileRecord, EventKeepsTheRawPathForReading) {
    TempTree tree;
    const auto path = tree.write("bad\xff.txt", "abc");
    const auto event = measure_file(path);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->path, path);
    EXPECT_EQ(event->record.at("path"), tree.path("bad\xef\xbf\xbd.txt"));
    EXPECT_EQ(event->record.at("hash_md5"), "900150983cd24fb0d6963f7d28e17f72");
}

// A file that cannot be read for want of descriptors goes out without its content keys,
// and the log says which file and why.
TEST(FileRecord, FileUnreadForWantOfDescriptorsIsLoggedWithItsPath) {
    TempTree tree;
    const auto path = tree.write("held\nout.com", "abc");
    LogCapture log;
    std::optional<FileEvent> event;
    {
        zelto::test_support::DescriptorExhaustion exhaustion;
        ASSERT_TRUE(exhaustion.full());
        event = measure_file(path, {}, std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(keys(event->record), kNoContentKeys);
    EXPECT_THAT(log.lines(), ::testing::Contains("WARN zelto_agent::telemetry::file: File " + tree.path("held\\nout.com") +
                                                 " could not be read for analysis: Too many open files"));
}

// A check that keeps what it was fed and the path it was asked about.
class RecordingCheck final : public ContentCheck {
public:
    explicit RecordingCheck(std::vector<std::pair<std::string, std::string>>& seen) : seen_(seen) {}
    void feed(std::string_view piece) override { fed_ += piece; }
    std::optional<double> score(std::string_view path) const override {
        seen_.emplace_back(path, fed_);
        return 0.7;
    }

private:
    std::vector<std::pair<std::string, std::string>>& seen_;
    std::string fed_;
};

// The content check is fed the same reads as the digests, then scores with the path text.
TEST(FileRecord, ContentCheckIsFedTheOneRead) {
    TempTree tree;
    const std::string content = std::string(3'000'000, 'a') + "eval(";
    const auto path = tree.write("page\xff.php", content);
    std::vector<std::pair<std::string, std::string>> seen;
    WatchOptions options;
    options.content_check = [&seen] { return std::make_unique<RecordingCheck>(seen); };
    const auto event = measure_file(path, options);
    ASSERT_TRUE(event);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, tree.path("page\xef\xbf\xbd.php"));
    EXPECT_TRUE(seen[0].second == content);
    ASSERT_TRUE(event->content_check);
    EXPECT_EQ(event->content_check->score, 0.7);
    EXPECT_EQ(keys(event->record), kAllKeys);
    EXPECT_EQ(event->record.at("entropy"), format_entropy(content_entropy(content)));

    // Not read, not checked: the file is too large for the watch thread.
    const auto big = measure_file(tree.write("big", std::string(kMaxHashedBytes, 'x')), options);
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->content_check);
    EXPECT_EQ(seen.size(), 1u);
    // Read without a check: no result.
    const auto unchecked = measure_file(path);
    ASSERT_TRUE(unchecked);
    EXPECT_FALSE(unchecked->content_check);
}

// The daemon's own files give no event, by identity: under another name too.
TEST(FileRecord, OwnFilesGiveNone) {
    TempTree tree;
    const auto own = tree.write("agent_debug.txt", "[1] trace eval(");
    const auto link = tree.link("alias", own);
    const auto hard = tree.path("second-name");
    ASSERT_EQ(::link(own.c_str(), hard.c_str()), 0);
    const auto other = tree.write("other.txt", "x");
    auto files = std::make_shared<platform::OwnFiles>();
    {
        // As a writer of the daemon records the file it has opened for writing.
        const utils::FileDescriptor fd(::open(own.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(files->add(fd.get()));
    }
    WatchOptions options;
    options.own_files = files;
    EXPECT_FALSE(measure_file(own, options));
    EXPECT_FALSE(measure_file(link, options));
    EXPECT_FALSE(measure_file(hard, options));
    EXPECT_TRUE(measure_file(other, options));
    EXPECT_TRUE(measure_file(own));
}

// --- the thread -----------------------------------------------------------------------

bool is_complete(const FileEventMap& record, const std::string& path, const std::string& size) {
    return record.at("path") == path && record.contains("size") && record.at("size") == size &&
           record.contains("hash_sha256");
}

// The thread registers its watches after start_watching has returned: writes `relative`
// again and again until its record arrives, which shows that the watch is in place.
void wait_until_watching(const TempTree& tree, Receiver& receiver, const std::string& relative) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto path = tree.write(relative, "m");
        for (auto record = next_record(receiver, 100ms); record; record = next_record(receiver, 100ms)) {
            if (is_complete(*record, path, "1")) return;
        }
    }
    ADD_FAILURE() << "the watch never delivered " << relative;
}

TEST(WatchThread, RegistersConfiguredPathsAndGlobMatches) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("plain"));
    std::filesystem::create_directories(tree.path("w1"));
    std::filesystem::create_directories(tree.path("w2"));
    std::filesystem::create_directories(tree.path("[lit]"));
    auto [sender, receiver] = runtime::make_channel<FileEvent>(100);
    LogCapture log;
    FileCollector::start_watching({tree.path("plain"), tree.path("missing"), tree.path("w*"), tree.path("none*"),
                                   tree.path("[lit]"), tree.path("[bad*")},
                                  std::move(sender));
    // A record from the last watched path shows that registering has finished.
    wait_until_watching(tree, receiver, "[lit]/marker");
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO zelto_agent::telemetry::file: Started real-time monitoring on: " + tree.path("plain"),
                            "INFO zelto_agent::telemetry::file: Started real-time monitoring on: " + tree.path("w1"),
                            "INFO zelto_agent::telemetry::file: Started real-time monitoring on: " + tree.path("w2"),
                            "INFO zelto_agent::telemetry::file: Started real-time monitoring on: " + tree.path("[lit]")));
}

TEST(WatchThread, CreatedAndModifiedFilesAcrossTheTree) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("watched/old"));
    auto [sender, receiver] = runtime::make_channel<FileEvent>(100);
    FileCollector::start_watching({tree.path("watched")}, std::move(sender));
    wait_until_watching(tree, receiver, "watched/marker");

    std::vector<FileEventMap> seen;
    auto take_until = [&](const std::string& path, const std::string& size) {
        auto taken = records_until(receiver, [&](const FileEventMap& r) { return is_complete(r, path, size); });
        seen.insert(seen.end(), taken.begin(), taken.end());
        return taken;
    };

    const auto created = tree.write("watched/new.txt", "abc");
    take_until(created, "3");
    EXPECT_EQ(keys(seen.back()), kAllKeys);
    EXPECT_EQ(seen.back().at("hash_md5"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(seen.back().at("entropy"), "1.58");

    std::ofstream(created, std::ios::app) << "def";
    take_until(created, "6");

    // Directories below the watched path, old and new, are watched too.
    const auto in_old = tree.write("watched/old/a.txt", "a");
    take_until(in_old, "1");
    std::filesystem::create_directories(tree.path("watched/new/deeper"));
    const auto in_new = tree.write("watched/new/deeper/b.txt", "bb");
    take_until(in_new, "2");

    // A removal gives no record.
    std::filesystem::remove(created);
    const auto last = tree.write("watched/last.txt", "z");
    for (const auto& record : take_until(last, "1")) EXPECT_NE(record.at("path"), created);

    // Creating directories gives none either.
    for (const auto& record : seen) {
        EXPECT_NE(record.at("path"), tree.path("watched/new"));
        EXPECT_NE(record.at("path"), tree.path("watched/new/deeper"));
    }
}

TEST(WatchThread, FifosAndDeviceLinksDoNotStallIt) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("watched"));
    auto [sender, receiver] = runtime::make_channel<FileEvent>(100);
    FileCollector::start_watching({tree.path("watched")}, std::move(sender));
    wait_until_watching(tree, receiver, "watched/marker");

    ASSERT_EQ(::mkfifo(tree.path("watched/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, tree.path("watched/fifo").c_str(), nullptr, 0), 0);
    tree.link("watched/zero", "/dev/zero");
    const auto after = tree.write("watched/after", "22");
    const auto started = std::chrono::steady_clock::now();
    const auto taken = records_until(receiver, [&](const FileEventMap& r) { return is_complete(r, after, "2"); }, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    for (const auto& record : taken) {
        EXPECT_NE(record.at("path"), tree.path("watched/fifo"));
        EXPECT_NE(record.at("path"), tree.path("watched/zero"));
    }
}

TEST(WatchThread, WaitsWhileTheChannelIsFullAndLosesNothing) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("watched"));
    auto [sender, receiver] = runtime::make_channel<FileEvent>(3);
    FileCollector::start_watching({tree.path("watched")}, std::move(sender));
    wait_until_watching(tree, receiver, "watched/marker");

    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) files.push_back(tree.write("watched/f" + std::to_string(i), "abc"));
    std::this_thread::sleep_for(300ms);  // the thread fills the channel and waits
    std::set<std::string> complete;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (complete.size() < files.size() && std::chrono::steady_clock::now() < deadline) {
        auto record = next_record(receiver, 2s);
        if (!record) break;
        if (is_complete(*record, record->at("path"), "3")) complete.insert(record->at("path"));
    }
    EXPECT_EQ(complete, std::set<std::string>(files.begin(), files.end()));
}

// stop_watching ends a thread waiting for events and one waiting for room in a full channel
// (their receivers still alive), and both channels close.
TEST(WatchThread, StopWatchingEndsWaitingThreadsPromptly) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("idle"));
    std::filesystem::create_directories(tree.path("busy"));
    auto [idle_sender, idle_receiver] = runtime::make_channel<FileEvent>(100);
    auto [busy_sender, busy_receiver] = runtime::make_channel<FileEvent>(1);
    FileCollector::start_watching({tree.path("idle")}, std::move(idle_sender));
    FileCollector::start_watching({tree.path("busy")}, std::move(busy_sender));
    wait_until_watching(tree, idle_receiver, "idle/marker");
    wait_until_watching(tree, busy_receiver, "busy/marker");
    for (int i = 0; i < 5; ++i) tree.write("busy/f" + std::to_string(i), "abc");
    std::this_thread::sleep_for(300ms);  // one record fills the channel; the thread waits

    const auto started = std::chrono::steady_clock::now();
    FileCollector::stop_watching();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    // The threads are gone: nothing more arrives than what was already queued.
    auto drained = [](Receiver& receiver) {
        std::size_t count = 0;
        while (next_record(receiver, 500ms)) ++count;
        return count;
    };
    tree.write("idle/after-stop", "x");
    EXPECT_EQ(drained(idle_receiver), 0u);
    EXPECT_LE(drained(busy_receiver), 1u);
}

// One file written (created, written, closed) gives one record; the daemon's own files,
// appended to line by line, give none.
TEST(WatchThread, OneRecordPerWriteAndNoneForOwnFiles) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("watched"));
    const auto own = tree.path("watched/agent_debug.txt");
    auto files = std::make_shared<platform::OwnFiles>();
    auto [sender, receiver] = runtime::make_channel<FileEvent>(100);
    FileCollector::start_watching({tree.path("watched")}, std::move(sender), WatchOptions{files, {}});
    wait_until_watching(tree, receiver, "watched/marker");

    // The debug trace's own writer creates the file and records it.
    for (int i = 0; i < 20; ++i) zelto::telemetry::collector::append_trace_line(own, fmt::format("eval( line {}", i), files.get());
    std::vector<std::string> written;
    for (int i = 0; i < 5; ++i) written.push_back(tree.write("watched/w" + std::to_string(i) + ".txt", "abc"));
    const auto last = tree.write("watched/last", "zz");
    const auto taken = records_until(receiver, [&](const FileEventMap& r) { return is_complete(r, last, "2"); });
    std::map<std::string, int> counts;
    for (const auto& record : taken) ++counts[record.at("path")];
    for (const auto& path : written) EXPECT_EQ(counts[path], 1) << path;
    EXPECT_EQ(counts[own], 0);
}

// A check that scores 0.7 when what it was fed holds "eval(" and can start again.
class RestartingCheck final : public ContentCheck {
public:
    void feed(std::string_view piece) override { fed_ += piece; }
    std::optional<double> score(std::string_view) const override {
        if (fed_.find("eval(") != std::string::npos) return 0.7;
        return std::nullopt;
    }
    bool restart() override {
        fed_.clear();
        return true;
    }

private:
    std::string fed_;
};

// The watch thread's check serves read after read, starting afresh each time: a file's score
// says nothing of the file before it. One whose facts are kept for the file's other names
// (64 KiB or more) keeps its check, and the next read gets a new one.
TEST(WatchThread, ItsContentCheckStartsAfreshForEveryRead) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("watched"));
    auto made = std::make_shared<std::atomic<int>>(0);
    WatchOptions options;
    options.content_check = [made]() -> std::unique_ptr<ContentCheck> {
        ++*made;
        return std::make_unique<RestartingCheck>();
    };
    auto [sender, receiver] = runtime::make_channel<FileEvent>(100);
    FileCollector::start_watching({tree.path("watched")}, std::move(sender), options);
    wait_until_watching(tree, receiver, "watched/marker");

    struct Written {
        std::string path;
        std::optional<double> score;
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"shell.php", "<?php eval($x);"}, {"notes.txt", "plain words"}, {"large.txt", std::string(70'000, 'l')},
        {"after.txt", "more plain words"}, {"again.php", "eval(1)"},
    };
    const int made_before = made->load();
    std::map<std::string, std::optional<double>> scores;
    for (const auto& [name, content] : files) {
        const auto path = tree.write("watched/" + name, content);
        // One file at a time, so that each read follows the one before.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!scores.contains(path) && std::chrono::steady_clock::now() < deadline) {
            auto event = next_event(receiver, 1s);
            if (event && event->record.at("path") == path && event->content_check) {
                scores[path] = event->content_check->score;
            }
        }
        ASSERT_TRUE(scores.contains(path)) << name;
    }
    EXPECT_EQ(scores[tree.path("watched/shell.php")], 0.7);
    EXPECT_EQ(scores[tree.path("watched/notes.txt")], std::nullopt);
    EXPECT_EQ(scores[tree.path("watched/large.txt")], std::nullopt);
    EXPECT_EQ(scores[tree.path("watched/after.txt")], std::nullopt);
    EXPECT_EQ(scores[tree.path("watched/again.php")], 0.7);
    // The large file's check stays with its kept facts: the file after it needs a new one.
    EXPECT_EQ(made->load() - made_before, 1);
}

// A file of many MiB is not read on the watch thread: its event leaves the digests to the
// engine's read, so that the files after it wait for no such read there.
TEST(WatchThread, LeavesTheDigestsOfAFileOfManyMebibytesToTheEngine) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("watched"));
    auto [sender, receiver] = runtime::make_channel<FileEvent>(100);
    FileCollector::start_watching({tree.path("watched")}, std::move(sender));
    wait_until_watching(tree, receiver, "watched/marker");

    const auto below = tree.write("watched/below.bin", std::string(kWatchReadBytes - 1, 'b'));
    const auto many = tree.write("watched/many.bin", std::string(kWatchReadBytes, 'm'));
    std::map<std::string, FileEvent> last;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!last.contains(below) || !last.contains(many)) && std::chrono::steady_clock::now() < deadline) {
        auto event = next_event(receiver, 1s);
        if (event) last[event->record.at("path")] = std::move(*event);
    }
    ASSERT_TRUE(last.contains(below));
    ASSERT_TRUE(last.contains(many));
    EXPECT_FALSE(last[below].digests_left);
    EXPECT_TRUE(last[below].record.contains("hash_md5"));
    EXPECT_TRUE(last[many].digests_left);
    EXPECT_FALSE(last[many].record.contains("hash_sha256"));
    EXPECT_FALSE(last[many].record.contains("hash_md5"));
    EXPECT_EQ(last[many].record.at("size"), std::to_string(kWatchReadBytes));
}

// A watched folder that is removed is logged once, and once more when it is back; files
// written into it then are reported.
TEST(WatchThread, RemovedFolderIsWatchedAgainWhenItIsBack) {
    TempTree tree;
    const auto watched = tree.path("watched");
    std::filesystem::create_directories(watched);
    auto [sender, receiver] = runtime::make_channel<FileEvent>(100);
    LogCapture log;
    FileCollector::start_watching({watched}, std::move(sender));
    wait_until_watching(tree, receiver, "watched/marker");

    std::filesystem::remove_all(watched);
    std::filesystem::create_directories(watched);
    // Written until seen: the folder may be back before the thread has noticed it was gone.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        const auto path = tree.write("watched/eicar.com", "e");
        for (auto record = next_record(receiver, 200ms); record && !seen; record = next_record(receiver, 200ms)) {
            seen = is_complete(*record, path, "1");
        }
    }
    EXPECT_TRUE(seen);
    const auto lines = log.lines();
    const std::string prefix = "zelto_agent::telemetry::file: ";
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN " + prefix + "Monitored path removed, waiting for it to reappear: " + watched),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO " + prefix + "Monitored path is back, real-time monitoring resumed on: " + watched),
              1);
}

}  // namespace
}  // namespace zelto::telemetry::file

namespace zelto::telemetry::file {
namespace {

// --- what was judged ------------------------------------------------------------------------

FileState state_at(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return state_of(info);
}

// The moment of a read this long after the file's last change: the test is the clock.
timespec read_after(const FileState& state, std::chrono::milliseconds after) {
    const auto& latest = state.changed.tv_sec > state.modified.tv_sec ||
                                 (state.changed.tv_sec == state.modified.tv_sec &&
                                  state.changed.tv_nsec >= state.modified.tv_nsec)
                             ? state.changed
                             : state.modified;
    const auto at = std::chrono::seconds(latest.tv_sec) + std::chrono::nanoseconds(latest.tv_nsec) + after;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::nanoseconds(at - seconds).count())};
}

constexpr std::chrono::milliseconds kWellAfter{3000};
constexpr const char* kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct JudgedCase {
    const char* name;
    // How long after the file's last change its content was read.
    std::chrono::milliseconds read_after;
    // Changes the judged file `path` (beside it, in the same folder, `beside`); gives the path
    // it is then looked at by.
    std::function<std::string(const std::string& path, const std::string& beside)> change;
    // The lists' generation then (the judgement was against generation 7).
    std::uint64_t generation;
    bool judged;
    // Whether the file as it is then counts as analysed once, trusted or not.
    bool analysed;
};

void PrintTo(const JudgedCase& c, std::ostream* os) { *os << c.name; }

class JudgedFiles : public ::testing::TestWithParam<JudgedCase> {};

std::string untouched(const std::string& path, const std::string&) { return path; }

void later_change_time() {
    // The kernel's file times move in clock ticks.
    std::this_thread::sleep_for(20ms);
}

TEST_P(JudgedFiles, AreToldFromFilesThatMayHaveChanged) {
    const auto& c = GetParam();
    TempTree tree;
    const auto path = tree.write("file.com", "abc");
    AnalysedFiles analysed;
    const FileState before = state_at(path);
    analysed.remember(before, path, read_after(before, c.read_after), 7);
    const std::string looked_at = c.change(path, tree.path("beside.com"));
    EXPECT_EQ(analysed.judged(state_at(looked_at), looked_at, c.generation), c.judged);
    EXPECT_EQ(analysed.analysed(state_at(looked_at), looked_at), c.analysed);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, JudgedFiles,
    ::testing::Values(
        JudgedCase{"UntouchedSinceATrustedRead", kWellAfter, untouched, 7, true, true},
        // Read within the margin of its last change: a rewrite of the same size within the
        // same time stamp would leave the same state.
        JudgedCase{"ReadTooSoonAfterItsLastChange", kTrustMargin - 1ms, untouched, 7, false, true},
        JudgedCase{"ReadJustOutsideTheMargin", kTrustMargin, untouched, 7, true, true},
        JudgedCase{"ListsReplacedSince", kWellAfter, untouched, 8, false, true},
        JudgedCase{"ModeChanged", kWellAfter,
                   [](const std::string& p, const std::string&) {
                       later_change_time();
                       EXPECT_EQ(::chmod(p.c_str(), 0600), 0);
                       return p;
                   },
                   7, false, false},
        JudgedCase{"RewrittenWithTheOldTimes", kWellAfter,
                   [](const std::string& p, const std::string&) {
                       struct stat before {};
                       ::stat(p.c_str(), &before);
                       later_change_time();
                       std::ofstream(p, std::ios::trunc) << "xyz";
                       const timespec times[2] = {before.st_atim, before.st_mtim};
                       EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
                       return p;
                   },
                   7, false, false},
        JudgedCase{"MovedToABackupName", kWellAfter,
                   [](const std::string& p, const std::string&) {
                       later_change_time();
                       const std::string backup = p + "~";
                       EXPECT_EQ(::rename(p.c_str(), backup.c_str()), 0);
                       return backup;
                   },
                   7, false, false},
        JudgedCase{"SecondName", kWellAfter,
                   [](const std::string& p, const std::string& beside) {
                       EXPECT_EQ(::link(p.c_str(), beside.c_str()), 0);
                       return beside;
                   },
                   7, false, false},
        JudgedCase{"RemovedAndWrittenAgain", kWellAfter,
                   [](const std::string& p, const std::string&) {
                       EXPECT_EQ(::unlink(p.c_str()), 0);
                       std::ofstream(p) << "abc";
                       return p;
                   },
                   7, false, false}),
    [](const ::testing::TestParamInfo<JudgedCase>& info) { return std::string(info.param.name); });

// Names judged after a trusted read of one state are all known; a read within the margin
// starts the names afresh, since the content it saw may not be the one the others saw.
TEST(AnalysedFiles, KnowTheNamesJudgedSinceATrustedRead) {
    TempTree tree;
    const auto path = tree.write("file.com", "abc");
    const auto second = tree.path("second.com");
    ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
    const FileState state = state_at(path);
    AnalysedFiles analysed;
    analysed.remember(state, path, read_after(state, kWellAfter), 1);
    analysed.remember(state, second, read_after(state, kWellAfter), 1);
    EXPECT_TRUE(analysed.judged(state, path, 1));
    EXPECT_TRUE(analysed.judged(state, second, 1));

    AnalysedFiles racy;
    racy.remember(state, path, read_after(state, 10ms), 1);
    racy.remember(state, second, read_after(state, kWellAfter), 1);
    EXPECT_FALSE(racy.judged(state, path, 1));
    EXPECT_TRUE(racy.judged(state, second, 1));
}

TEST(AnalysedFiles, ForgetTheFileJudgedLongestAgoPastTheirCapacity) {
    TempTree tree;
    AnalysedFiles analysed(2);
    std::vector<std::string> paths;
    for (const char* name : {"a", "b", "c"}) {
        paths.push_back(tree.write(name, name));
        const FileState state = state_at(paths.back());
        analysed.remember(state, paths.back(), read_after(state, kWellAfter), 0);
    }
    EXPECT_EQ(analysed.size(), 2u);
    EXPECT_FALSE(analysed.judged(state_at(paths[0]), paths[0], 0));
    EXPECT_TRUE(analysed.judged(state_at(paths[1]), paths[1], 0));
    EXPECT_TRUE(analysed.judged(state_at(paths[2]), paths[2], 0));
}

// A file whose path is past the system's limit is measured and read like any other.
TEST(FileRecord, AFileDeeperThanThePathLimitIsRead) {
    TempTree tree;
    std::string relative;
    for (int level = 0; level < 60; ++level) {
        std::string name = std::to_string(level);
        name.resize(100, 'd');
        relative += name + "/";
    }
    int fd = ::open(tree.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t start = 0; start < relative.size();) {
        const auto end = relative.find('/', start);
        const std::string name = relative.substr(start, end - start);
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = inner;
        start = end + 1;
    }
    const int out = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(out, "abc", 3), 3);
    ::close(out);
    ::close(fd);
    const std::string path = tree.path(relative + "deep.txt");
    ASSERT_GT(path.size(), 6000u);
    const auto event = measure_file(path);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->record.at("size"), "3");
    EXPECT_EQ(event->record.at("hash_sha256"), kDigest);
}

}  // namespace
}  // namespace zelto::telemetry::file
