// The server link's local files. Appending alert-log entries: an entry that does not fit
// whole is taken back, an entry after a cut line starts on a line of its own, links are
// followed or refused as asked, a FIFO in the file's place is refused without waiting, and
// another process's lock of the file holds nothing up, and a log kept open between appends
// is opened anew when its path shows something else.
// A file-size limit set in a child process stands in for a full disk, so the writes really
// come back short. Certificate reads refuse anything but a regular file without waiting.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_server/fake_server.h"
#include "grpc/alert_log.h"
#include "grpc/file_text.h"

namespace zelto::grpc::client {
namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

/// What append_entry did in a child process whose files may grow to at most `limit` bytes
/// (none: no limit): 0 success, 1 the error "did not fit", 2 another error, 3 an error
/// that says "File too large".
int append_in_child(const std::string& path, const std::string& entry, std::optional<rlim_t> limit) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then comes back short or with EFBIG
        if (limit) {
            const rlimit value{*limit, *limit};
            if (::setrlimit(RLIMIT_FSIZE, &value) != 0) ::_exit(9);
        }
        const auto result = append_entry(path, entry, 0644);
        if (result.ok()) ::_exit(0);
        const std::string& message = result.error().message;
        if (message.find("did not fit") != std::string::npos) ::_exit(1);
        if (message.find("File too large") != std::string::npos) ::_exit(3);
        ::_exit(2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct AppendCase {
    std::string name;
    std::string before;               ///< the file's content before the entry
    std::optional<rlim_t> room;       ///< bytes the file may still grow by; none: no limit
    int outcome;                      ///< as append_in_child gives it
    std::string after;                ///< the file's content afterwards
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

const std::string kEntry = R"({"alert_type":"ioc_detection","severity":"high","title":"Threat Detected: x"})" "\n";

class AppendEntry : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendEntry, LeavesOnlyWholeLines) {
    fake_server::TempDir dir;
    const auto path = dir.path() / "alert.log";
    write_text(path, GetParam().before);
    std::optional<rlim_t> limit;
    if (GetParam().room) limit = GetParam().before.size() + *GetParam().room;
    EXPECT_EQ(append_in_child(path.string(), kEntry, limit), GetParam().outcome);
    EXPECT_EQ(file_text(path), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendEntry,
    ::testing::Values(AppendCase{"FitsWhole", "{}\n", std::nullopt, 0, "{}\n" + kEntry},
                      AppendCase{"CutShortIsTakenBack", "{}\n", 10, 1, "{}\n"},
                      AppendCase{"NoRoomAtAllChangesNothing", "{}\n", 0, 3, "{}\n"},
                      AppendCase{"AfterACutLineTheEntryStartsANewLine", "{}\n{\"ale", std::nullopt, 0,
                                 "{}\n{\"ale\n" + kEntry},
                      AppendCase{"EmptyFileGetsTheEntryAlone", "", std::nullopt, 0, kEntry}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return info.param.name; });

TEST(AppendEntryLinks, AreRefusedOrFollowedAsAsked) {
    fake_server::TempDir dir;
    const auto target = dir.path() / "target";
    write_text(target, "");
    const auto link = dir.path() / "alert.log";
    std::filesystem::create_symlink(target, link);

    EXPECT_FALSE(append_entry(link.string(), kEntry, 0644, LinkRule::refuse).ok());
    EXPECT_EQ(file_text(target), "");
    ASSERT_TRUE(append_entry(link.string(), kEntry, 0644, LinkRule::follow).ok());
    EXPECT_EQ(file_text(target), kEntry);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(AppendEntryLinks, AreFollowedOnlyInADirectoryThatNobodyElseMayWrite) {
    fake_server::TempDir dir;
    const auto target = dir.path() / "target";
    for (const mode_t mode : {0755, 0775, 0777, 01777}) {
        SCOPED_TRACE(mode);
        write_text(target, "");
        const auto place = dir.path() / fmt::format("bin-{:o}", mode);
        std::filesystem::create_directory(place);
        ASSERT_EQ(::chmod(place.c_str(), mode), 0);
        std::filesystem::create_symlink(target, place / "alert.log");
        const bool followed = append_entry((place / "alert.log").string(), kEntry, 0644,
                                           LinkRule::follow_in_private_directory).ok();
        EXPECT_EQ(followed, mode == 0755);
        EXPECT_EQ(file_text(target), followed ? kEntry : "");
    }
}

TEST(AppendEntryFifo, IsRefusedWithoutWaiting) {
    fake_server::TempDir dir;
    const auto path = dir.path() / "alert.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A reader exists, so the open itself succeeds; the file kind decides.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto start = std::chrono::steady_clock::now();
    for (const auto rule : {LinkRule::refuse, LinkRule::follow}) {
        const auto result = append_entry(path.string(), kEntry, 0644, rule);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().message.find("not a regular file"), std::string::npos) << result.error().message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO";
    ::close(reader);
}

TEST(AppendEntryLock, AnotherProcesssLockOfTheFileDoesNotHoldTheAppendUp) {
    fake_server::TempDir dir;
    const auto path = dir.path() / "alert.log";
    write_text(path, "");
    ::chmod(path.c_str(), 0644);
    // Anyone who may read the log can take a lock of it; the append must not wait for that.
    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(append_entry(path.string(), kEntry, 0644).ok() ? 0 : 1);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        ::usleep(10'000);
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(holder);
    ASSERT_EQ(done, pid) << "the append waited for the other process's lock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file_text(path), kEntry);
}

TEST(AppendEntryCreatingDirectory, MakesTheMissingFoldersOnlyWhenNeeded) {
    fake_server::TempDir dir;
    const auto path = dir.path() / "a" / "b" / "alert.log";
    ASSERT_TRUE(append_entry_creating_directory(path.string(), kEntry, 0644).ok());
    ASSERT_TRUE(append_entry_creating_directory(path.string(), kEntry, 0644).ok());
    EXPECT_EQ(file_text(path), kEntry + kEntry);
    // A folder that cannot be made is reported with its name.
    write_text(dir.path() / "file", "");
    const auto refused = append_entry_creating_directory((dir.path() / "file" / "x" / "alert.log").string(), kEntry, 0644);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("cannot"), std::string::npos) << refused.error().message;
}

/// What happens to an alert log between two appends, and what the second append does.
struct BetweenAppends {
    std::string name;
    std::function<void(const std::filesystem::path& log, const std::filesystem::path& aside)> change;
    bool second_ok;
    std::optional<std::string> log_after;  ///< the log's content afterwards, through its path (none: not a file)
    std::string aside_after;               ///< the content of the file moved aside ("aside"), when the case makes one
};

void PrintTo(const BetweenAppends& c, std::ostream* os) { *os << c.name; }

const std::string kSecond = R"({"alert_type":"ioc_detection","title":"second"})" "\n";

class KeptAlertLog : public ::testing::TestWithParam<BetweenAppends> {};

// The log stays open between appends; each append still goes to what its path shows then.
TEST_P(KeptAlertLog, AppendsToWhatThePathShowsNow) {
    fake_server::TempDir dir;
    const auto log = dir.path() / "alert.log";
    const auto aside = dir.path() / "aside";
    ASSERT_TRUE(append_entry(log.string(), kEntry, 0644).ok());
    GetParam().change(log, aside);
    const auto second = append_entry(log.string(), kSecond, 0644);
    EXPECT_EQ(second.ok(), GetParam().second_ok) << (second.ok() ? "" : second.error().message);
    if (GetParam().log_after) {
        EXPECT_EQ(file_text(log), *GetParam().log_after);
    }
    if (!GetParam().aside_after.empty()) {
        EXPECT_EQ(file_text(aside), GetParam().aside_after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptAlertLog,
    ::testing::Values(
        BetweenAppends{"NothingChanged", [](const auto&, const auto&) {}, true, kEntry + kSecond, ""},
        BetweenAppends{"RotatedLogGetsANewFile",
                       [](const auto& log, const auto& aside) { std::filesystem::rename(log, aside); }, true, kSecond,
                       kEntry},
        BetweenAppends{"DeletedLogIsMadeAgain", [](const auto& log, const auto&) { std::filesystem::remove(log); },
                       true, kSecond, ""},
        BetweenAppends{"LogReplacedByALinkIsRefused",
                       [](const auto& log, const auto& aside) {
                           std::filesystem::rename(log, aside);
                           write_text(log.parent_path() / "victim", "");
                           std::filesystem::create_symlink(log.parent_path() / "victim", log);
                       },
                       false, "", kEntry},
        BetweenAppends{"LogReplacedByAFifoIsRefused",
                       [](const auto& log, const auto&) {
                           std::filesystem::remove(log);
                           ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
                       },
                       false, std::nullopt, ""},
        BetweenAppends{"ACutLineWrittenByAnotherProgramIsEnded",
                       [](const auto& log, const auto&) { std::ofstream(log, std::ios::app) << "{\"cut"; }, true,
                       kEntry + "{\"cut\n" + kSecond, ""},
        BetweenAppends{"ATruncatedLogGetsTheEntryAlone",
                       [](const auto& log, const auto&) { std::filesystem::resize_file(log, 0); }, true, kSecond, ""}),
    [](const ::testing::TestParamInfo<BetweenAppends>& info) { return info.param.name; });

TEST(KeptAlertLog, AppendsRecoverAfterAFailedOne) {
    fake_server::TempDir dir;
    const auto path = dir.path() / "alert.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A file-size limit of the child stands in for a disk that runs full and then has
        // room again.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(9);
        if (!append_entry(path.string(), kEntry, 0644).ok()) ::_exit(1);
        limit.rlim_cur = kEntry.size() + 10;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(9);
        if (append_entry(path.string(), kSecond, 0644).ok()) ::_exit(2);
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(9);
        ::_exit(append_entry(path.string(), kSecond, 0644).ok() ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file_text(path), kEntry + kSecond);
}

TEST(ReadFileBytes, ReadsARegularFileAndRefusesAnythingElseWithoutWaiting) {
    fake_server::TempDir dir;
    const auto pem = dir.path() / "ca.crt";
    write_text(pem, "-----BEGIN CERTIFICATE-----\n");
    const auto read = read_file_bytes(pem.string());
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, "-----BEGIN CERTIFICATE-----\n");

    // No writer ever comes: an open that waited for one would never return.
    const auto fifo = dir.path() / "agent.crt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), dir.path().string()}) {
        const auto refused = read_file_bytes(path);
        ASSERT_FALSE(refused.ok()) << path;
        EXPECT_EQ(refused.error().message, "not a regular file") << path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(read_file_bytes((dir.path() / "missing").string()).error().message, "No such file or directory");
}

}  // namespace
}  // namespace zelto::grpc::client
