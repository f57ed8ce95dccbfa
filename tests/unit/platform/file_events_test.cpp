// The file watcher on real inotify: one event for one file write, however the file comes
// to be; a file kept open reported once its writes pause; trees deeper than the path
// limit; a removed watched folder watched again when it is back; the walk after lost
// events; folders moved in, renamed within and moved out of a watched tree; file systems
// mounted in a watched tree after the watch began, and unmounted again.
#include "platform/file_events.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "platform/reachable_path.h"

namespace zelto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

// Items are taken until `done` holds for one or `limit` has passed; the items taken are
// given (the last one is the match, when there is one). The limit is only a safeguard.
std::vector<FileWatchItem> items_until(FileWatcher& watcher, const std::function<bool(const FileWatchItem&)>& done,
                                       std::chrono::milliseconds limit = 30s) {
    std::stop_source stop;
    std::jthread timer([&stop, limit](std::stop_token finished) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, finished, limit, [] { return false; });
        if (!finished.stop_requested()) stop.request_stop();
    });
    std::vector<FileWatchItem> taken;
    while (auto item = watcher.next(stop.get_token())) {
        taken.push_back(std::move(*item));
        if (done(taken.back())) return taken;
    }
    ADD_FAILURE() << "nothing matching within the time limit; " << taken.size() << " items taken";
    return taken;
}

bool is_event_for(const FileWatchItem& item, const std::string& path) {
    const auto* event = std::get_if<FileChangeEvent>(&item);
    if (event == nullptr) return false;
    for (const auto& p : event->paths) {
        if (p == path) return true;
    }
    return false;
}

// Created or modified events for `path` among `items`.
int changes_of(const std::vector<FileWatchItem>& items, const std::string& path) {
    int count = 0;
    for (const auto& item : items) {
        const auto* event = std::get_if<FileChangeEvent>(&item);
        if (event == nullptr) continue;
        if (event->change != FileChange::Created && event->change != FileChange::Modified) continue;
        for (const auto& p : event->paths) count += p == path ? 1 : 0;
    }
    return count;
}

// Exactly one created or modified event for `path` among `items`, of the kind `expected`.
void expect_one_change(const std::vector<FileWatchItem>& items, const std::string& path, FileChange expected) {
    EXPECT_EQ(changes_of(items, path), 1) << path;
    for (const auto& item : items) {
        if (is_event_for(item, path)) {
            EXPECT_EQ(std::get<FileChangeEvent>(item).change, expected) << path;
        }
    }
}

// Writes a file the usual way: created, written, closed.
void write_file(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::close(fd), 0);
}

// Writes `marker` and takes items up to its event: everything done before it has been
// delivered by then, since inotify keeps the order.
std::vector<FileWatchItem> items_up_to_marker(FileWatcher& watcher, const std::string& marker) {
    write_file(marker, "m");
    return items_until(watcher, [&marker](const FileWatchItem& item) { return is_event_for(item, marker); });
}

FileWatcher watching(const std::string& path, FileWatcher::Clock clock = {}) {
    auto watcher = FileWatcher::create(std::move(clock));
    EXPECT_TRUE(static_cast<bool>(watcher));
    EXPECT_TRUE(static_cast<bool>(watcher->watch_recursive(path))) << path;
    return std::move(*watcher);
}

// --- one write, one event -------------------------------------------------------------

struct WriteCase {
    const char* name;
    // Makes the file `path` in the watched folder; `outside` is a folder beside it.
    std::function<void(const std::string& path, const std::string& outside)> make;
    FileChange expected;
    // The file exists before the watch starts.
    bool exists_before = false;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class OneWriteOneEvent : public ::testing::TestWithParam<WriteCase> {};

TEST_P(OneWriteOneEvent, GivesExactlyOneEvent) {
    TempDir dir;
    const std::string watched = dir / "watched";
    const std::string outside = dir / "outside";
    fs::create_directories(watched);
    fs::create_directories(outside);
    const std::string path = watched + "/file.bin";
    if (GetParam().exists_before) write_file(path, "old");
    auto watcher = watching(watched);
    GetParam().make(path, outside);
    const auto made = std::chrono::steady_clock::now();

    const auto items = items_up_to_marker(watcher, watched + "/marker");
    expect_one_change(items, path, GetParam().expected);
    // The event says when the watcher learnt of the change: after it was made (the queue is
    // read only now), and no later than the event was handed out.
    const auto taken = std::chrono::steady_clock::now();
    for (const auto& item : items) {
        if (!is_event_for(item, path)) continue;
        const auto& known_at = std::get<FileChangeEvent>(item).known_at;
        ASSERT_TRUE(known_at.has_value());
        EXPECT_GE(*known_at, made);
        EXPECT_LE(*known_at, taken);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OneWriteOneEvent,
    ::testing::Values(
        WriteCase{"CreatedWrittenClosed", [](const std::string& p, const std::string&) { write_file(p, "abc"); },
                  FileChange::Created},
        WriteCase{"ManyWritesOneClose",
                  [](const std::string& p, const std::string&) {
                      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                      for (int i = 0; i < 50; ++i) ASSERT_EQ(::write(fd, "0123456789", 10), 10);
                      ::close(fd);
                  },
                  FileChange::Created},
        // As touch does it: the times are set on the open file before it is closed.
        WriteCase{"TouchedWhileOpen",
                  [](const std::string& p, const std::string&) {
                      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                      ASSERT_EQ(::futimens(fd, nullptr), 0);
                      ASSERT_EQ(::fchmod(fd, 0600), 0);
                      ::close(fd);
                  },
                  FileChange::Created},
        WriteCase{"ExistingFileRewritten", [](const std::string& p, const std::string&) { write_file(p, "new"); },
                  FileChange::Modified, true},
        WriteCase{"SecondNameOfAFile",
                  [](const std::string& p, const std::string& outside) {
                      write_file(outside + "/original", "abc");
                      ASSERT_EQ(::link((outside + "/original").c_str(), p.c_str()), 0);
                  },
                  FileChange::Created},
        // The name a link made is the file's only one by the time the watch looks at it:
        // no writer is at work, and no close will come.
        WriteCase{"SecondNameWhoseFirstIsRemovedAtOnce",
                  [](const std::string& p, const std::string& outside) {
                      write_file(outside + "/original", "abc");
                      ASSERT_EQ(::link((outside + "/original").c_str(), p.c_str()), 0);
                      ASSERT_EQ(::unlink((outside + "/original").c_str()), 0);
                  },
                  FileChange::Created},
        WriteCase{"LinkedInThenModeChanged",
                  [](const std::string& p, const std::string& outside) {
                      write_file(outside + "/original", "abc");
                      ASSERT_EQ(::link((outside + "/original").c_str(), p.c_str()), 0);
                      ASSERT_EQ(::unlink((outside + "/original").c_str()), 0);
                      ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
                  },
                  FileChange::Created},
        WriteCase{"SymbolicLink",
                  [](const std::string& p, const std::string& outside) {
                      ASSERT_EQ(::symlink((outside + "/anything").c_str(), p.c_str()), 0);
                  },
                  FileChange::Created},
        WriteCase{"MovedIn",
                  [](const std::string& p, const std::string& outside) {
                      write_file(outside + "/ready", "abc");
                      ASSERT_EQ(::rename((outside + "/ready").c_str(), p.c_str()), 0);
                  },
                  FileChange::Modified}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// --- files kept open ------------------------------------------------------------------

// A clock that moves only when the test moves it.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
    FileWatcher::Clock clock() const {
        return [offset = offset] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*offset)); };
    }
    void advance(std::chrono::nanoseconds by) const { *offset += by.count(); }
};

struct HeldOpenCase {
    const char* name;
    // Written again after the report that followed the pause.
    bool written_after_report;
    // Events for the file that its close gives.
    int at_close;
};

void PrintTo(const HeldOpenCase& c, std::ostream* os) { *os << c.name; }

class FileKeptOpen : public ::testing::TestWithParam<HeldOpenCase> {};

// Reported once its writes have paused, not before; at its close again only when written
// since that report.
TEST_P(FileKeptOpen, IsReportedOncePausedAndAtItsCloseOnlyWhenWrittenSince) {
    TempDir dir;
    TestClock clock;
    auto watcher = watching(dir.path(), clock.clock());
    const std::string path = dir / "download.part";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "half", 4), 4);
    EXPECT_EQ(changes_of(items_up_to_marker(watcher, dir / "marker1"), path), 0);
    clock.advance(kWritePause - 1ms);
    EXPECT_EQ(changes_of(items_up_to_marker(watcher, dir / "marker2"), path), 0);

    clock.advance(1ms);
    expect_one_change(items_up_to_marker(watcher, dir / "marker3"), path, FileChange::Created);

    if (GetParam().written_after_report) {
        ASSERT_EQ(::write(fd, "done", 4), 4);
    }
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(changes_of(items_up_to_marker(watcher, dir / "marker4"), path), GetParam().at_close);
}

INSTANTIATE_TEST_SUITE_P(Ways, FileKeptOpen,
                         ::testing::Values(HeldOpenCase{"WrittenAgainThenClosed", true, 1},
                                           HeldOpenCase{"ClosedWithoutMoreWrites", false, 0}),
                         [](const ::testing::TestParamInfo<HeldOpenCase>& info) { return std::string(info.param.name); });

// An empty file that appears with no writer at work may be one whose writer's open() has
// named it and not yet taken it: it is reported once, at the close of a writer that comes,
// or once the pause has passed when none does.
TEST(EmptyFileThatAppears, IsReportedOnceAtAWritersCloseOrAfterThePause) {
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "written after it appeared" : "never written");
        TempDir dir;
        TestClock clock;
        const std::string watched = dir / "watched";
        const std::string outside = dir / "outside";
        fs::create_directories(watched);
        fs::create_directories(outside);
        auto watcher = watching(watched, clock.clock());
        const std::string path = watched + "/empty";
        write_file(outside + "/original", "");
        ASSERT_EQ(::link((outside + "/original").c_str(), path.c_str()), 0);
        ASSERT_EQ(::unlink((outside + "/original").c_str()), 0);
        EXPECT_EQ(changes_of(items_up_to_marker(watcher, watched + "/marker1"), path), 0);
        if (written) {
            write_file(path, "abc");
        } else {
            clock.advance(kWritePause);
        }
        expect_one_change(items_up_to_marker(watcher, watched + "/marker2"), path, FileChange::Created);
        clock.advance(kWritePause);
        EXPECT_EQ(changes_of(items_up_to_marker(watcher, watched + "/marker3"), path), 0);
    }
}

struct UnwrittenCase {
    const char* name;
    // Makes `path` in the watched folder `folder` and gives the descriptor that holds it open
    // for writing, unwritten from now on.
    std::function<int(const std::string& folder, const std::string& path)> open_it;
};

void PrintTo(const UnwrittenCase& c, std::ostream* os) { *os << c.name; }

class FileHeldOpenUnwritten : public ::testing::TestWithParam<UnwrittenCase> {};

// A file that appears while open for writing and is not written through the watched name is
// reported once the pause has passed since it appeared, though no close comes.
TEST_P(FileHeldOpenUnwritten, IsReportedOnceThePauseHasPassed) {
    TempDir dir;
    TestClock clock;
    auto watcher = watching(dir.path(), clock.clock());
    const std::string path = dir / "held";
    const int fd = GetParam().open_it(dir.path(), path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(changes_of(items_up_to_marker(watcher, dir / "marker1"), path), 0);
    clock.advance(kWritePause);
    expect_one_change(items_up_to_marker(watcher, dir / "marker2"), path, FileChange::Created);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(changes_of(items_up_to_marker(watcher, dir / "marker3"), path), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FileHeldOpenUnwritten,
    ::testing::Values(
        UnwrittenCase{"CreatedAndNeverWritten",
                      [](const std::string&, const std::string& path) {
                          return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                      }},
        // Written while it had no name, then linked in: its writes never name it.
        UnwrittenCase{"UnnamedFileLinkedIn",
                      [](const std::string& folder, const std::string& path) {
                          const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
                          if (fd < 0 || ::write(fd, "abc", 3) != 3) return -1;
                          const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
                          if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                              return -1;
                          }
                          return fd;
                      }}),
    [](const ::testing::TestParamInfo<UnwrittenCase>& info) { return std::string(info.param.name); });

// Without another event, the wait for one ends when the pause does.
TEST(FileKeptOpen, ThePauseEndsAWaitWithoutOtherEvents) {
    TempDir dir;
    auto watcher = watching(dir.path());
    const std::string path = dir / "log.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "line\n", 5), 5);
    const auto items = items_until(watcher, [&path](const FileWatchItem& item) { return is_event_for(item, path); });
    EXPECT_EQ(changes_of(items, path), 1);
    ::close(fd);
}

// --- trees deeper than the path limit ---------------------------------------------------

// Makes `depth` folders of `length`-byte names below `root` through descriptors; the
// innermost one's path.
std::string make_deep_tree(const std::string& root, int depth, std::size_t length) {
    int fd = ::open(ReachablePath(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path = root;
    for (int level = 0; level < depth; ++level) {
        std::string name = std::to_string(level);
        name.resize(length, 'd');
        EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = inner;
        path += "/" + name;
    }
    ::close(fd);
    return path;
}

// A descriptor of the folder `directory` (any length), reached a folder at a time.
int open_deep(const std::string& directory) {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : fs::path(directory).relative_path()) {
        const int inner = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        EXPECT_GE(inner, 0) << part;
        if (inner < 0) return -1;
        fd = inner;
    }
    return fd;
}

// Writes `name` into the folder `directory` (any length).
void write_deep(const std::string& directory, const std::string& name, std::string_view content) {
    const int fd = open_deep(directory);
    ASSERT_GE(fd, 0);
    const int out = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::write(out, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(out);
}

// Folders made before the watch and after it, past 4,096 bytes, are watched; their files'
// events carry the full path.
TEST(DeepTrees, AreWatchedPastThePathLimit) {
    TempDir dir;
    const std::string before = make_deep_tree(dir.path(), 60, 100);
    ASSERT_GT(before.size(), 6000u);
    auto watcher = watching(dir.path());
    write_deep(before, "payload.bin", "p");
    const std::string made_later = make_deep_tree(before, 2, 100);
    write_deep(made_later, "later.bin", "l");
    const auto items = items_up_to_marker(watcher, dir / "marker");
    EXPECT_EQ(changes_of(items, before + "/payload.bin"), 1);
    EXPECT_EQ(changes_of(items, made_later + "/later.bin"), 1);
    for (const auto& item : items) EXPECT_FALSE(std::holds_alternative<WatchFailure>(item));
}

// --- many files awaited, of long names ------------------------------------------------

struct AwaitedFloodCase {
    const char* name;
    // Makes the file `name` in the folder `folder` (a descriptor; `outside` is a folder
    // beside the watched one) so that it is awaited; gives a descriptor to close at the end,
    // or -1.
    std::function<int(int folder, const std::string& name, const std::string& outside)> make;
    // How the wait for the files still awaited ends: at their close (the descriptors given
    // are closed) when true, once the pause has passed otherwise.
    bool closed_at_the_end;
};

void PrintTo(const AwaitedFloodCase& c, std::ostream* os) { *os << c.name; }

class ManyFilesAwaited : public ::testing::TestWithParam<AwaitedFloodCase> {};

// Far more files awaited than their paths' bound holds: those past it are reported at once,
// before any pause, and every one is reported once in all.
TEST_P(ManyFilesAwaited, PastTheBoundOfTheirPathsAreReportedAtOnceAndNoneIsLost) {
    TempDir dir;
    TestClock clock;
    const std::string watched = dir / "watched";
    const std::string outside = dir / "outside";
    fs::create_directories(watched);
    fs::create_directories(outside);
    write_file(outside + "/empty", "");
    const std::string folder = make_deep_tree(watched, 120, 250);
    const std::string suffix(240, 'f');
    const std::size_t path_bytes = folder.size() + 1 + 4 + suffix.size();
    const std::size_t held_at_most = kAwaitedPathBytes / path_bytes + 1;
    const std::size_t files = 2 * held_at_most + 50;
    auto watcher = watching(watched, clock.clock());

    const int folder_fd = open_deep(folder);
    ASSERT_GE(folder_fd, 0);
    std::vector<std::string> paths;
    std::vector<int> held;
    for (std::size_t i = 0; i < files; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 4 - std::min<std::size_t>(name.size(), 4), '0');
        name += suffix;
        const int fd = GetParam().make(folder_fd, name, outside);
        if (fd >= 0) held.push_back(fd);
        paths.push_back(folder + "/" + name);
    }
    ::close(folder_fd);

    auto items = items_up_to_marker(watcher, watched + "/marker1");
    std::size_t reported = 0;
    for (const auto& path : paths) {
        const int count = changes_of(items, path);
        EXPECT_LE(count, 1);
        reported += static_cast<std::size_t>(count);
    }
    EXPECT_GE(reported, files - held_at_most) << "files held back past the bound";

    if (GetParam().closed_at_the_end) {
        for (const int fd : held) ::close(fd);
    } else {
        clock.advance(kWritePause);
    }
    const auto rest = items_up_to_marker(watcher, watched + "/marker2");
    items.insert(items.end(), rest.begin(), rest.end());
    for (const auto& path : paths) EXPECT_EQ(changes_of(items, path), 1) << path.substr(folder.size());
    for (const int fd : held) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ManyFilesAwaited,
    ::testing::Values(
        // Empty names of a file made elsewhere: each waits like one being written.
        AwaitedFloodCase{"EmptyFilesLinkedIn",
                         [](int folder, const std::string& name, const std::string& outside) {
                             EXPECT_EQ(::linkat(AT_FDCWD, (outside + "/empty").c_str(), folder, name.c_str(), 0), 0);
                             return -1;
                         },
                         false},
        AwaitedFloodCase{"FilesWrittenAndKeptOpen",
                         [](int folder, const std::string& name, const std::string&) {
                             const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                             EXPECT_GE(fd, 0);
                             EXPECT_EQ(::write(fd, "part", 4), 4);
                             return fd;
                         },
                         true}),
    [](const ::testing::TestParamInfo<AwaitedFloodCase>& info) { return std::string(info.param.name); });

// --- watched paths that go away -------------------------------------------------------

bool is_path_change(const FileWatchItem& item, const std::string& path, bool present) {
    const auto* change = std::get_if<WatchedPathChange>(&item);
    return change != nullptr && change->path == path && change->present == present;
}

struct ComeBackCase {
    const char* name;
    // Removes the watched folder `watched` (inside `base`).
    std::function<void(const std::string& watched, const std::string& base)> remove;
    // Makes it again.
    std::function<void(const std::string& watched, const std::string& base)> make_again;
    // Files that the folder holds once it is back, relative to it.
    std::vector<std::string> inside_when_back;
};

void PrintTo(const ComeBackCase& c, std::ostream* os) { *os << c.name; }

class WatchedFolderComesBack : public ::testing::TestWithParam<ComeBackCase> {};

TEST_P(WatchedFolderComesBack, IsWatchedAgain) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string base = dir / "base";
    const std::string watched = base + "/deeper/watched";
    fs::create_directories(watched + "/sub");
    auto watcher = watching(watched);

    c.remove(watched, base);
    auto taken = items_until(watcher, [&](const FileWatchItem& i) { return is_path_change(i, watched, false); });
    c.make_again(watched, base);
    taken = items_until(watcher, [&](const FileWatchItem& i) { return is_path_change(i, watched, true); });

    // Whatever it holds now is reported as new, and what is written into it from now on too.
    std::vector<std::string> expected;
    for (const auto& relative : c.inside_when_back) expected.push_back(watched + "/" + relative);
    fs::create_directories(watched + "/later");
    const std::string written = watched + "/later/eicar.com";
    write_file(written, "x");
    expected.push_back(written);
    auto after = items_up_to_marker(watcher, watched + "/marker");
    for (const auto& path : expected) EXPECT_GE(changes_of(after, path), 1) << path;
    for (const auto& item : after) EXPECT_FALSE(std::holds_alternative<WatchedPathChange>(item));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WatchedFolderComesBack,
    ::testing::Values(
        ComeBackCase{"RemovedAndMadeAgain", [](const std::string& w, const std::string&) { fs::remove_all(w); },
                     [](const std::string& w, const std::string&) { fs::create_directories(w); }, {}},
        ComeBackCase{"ItsParentsRemovedAndMadeAgain",
                     [](const std::string&, const std::string& b) { fs::remove_all(b); },
                     [](const std::string& w, const std::string&) { fs::create_directories(w); }, {}},
        ComeBackCase{"MovedAwayAndBack",
                     [](const std::string& w, const std::string& b) { fs::rename(w, b + "/parked"); },
                     [](const std::string& w, const std::string& b) {
                         write_file(b + "/parked/sub/kept.txt", "k");
                         fs::rename(b + "/parked", w);
                     },
                     {"sub/kept.txt"}},
        ComeBackCase{"ReplacedByAFolderMadeElsewhere",
                     [](const std::string& w, const std::string&) { fs::remove_all(w); },
                     [](const std::string& w, const std::string& b) {
                         fs::create_directories(b + "/staged/inner");
                         write_file(b + "/staged/inner/payload.bin", "p");
                         fs::rename(b + "/staged", w);
                     },
                     {"inner/payload.bin"}}),
    [](const ::testing::TestParamInfo<ComeBackCase>& info) { return std::string(info.param.name); });

// --- lost events ----------------------------------------------------------------------

// The kernel's bound on queued events of one watcher (16384 by default).
int queued_events_limit() {
    int limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    return limit;
}

// More changes than the kernel queues while nobody reads: the watcher says events were
// lost, then reports every file changed since it last saw the queue empty, in folders whose
// creation was lost too, and not the files older than that.
TEST(LostEvents, TheTreesAreWalkedForWhatChanged) {
    TempDir dir;
    const std::string watched = dir / "watched";
    fs::create_directories(watched + "/old");
    const std::string old_file = watched + "/old/untouched.txt";
    write_file(old_file, "old");
    // Past the slack the walk allows for coarse file times.
    std::this_thread::sleep_for(2500ms);
    auto watcher = watching(watched);

    // Each file written gives two events (created, closed after writing).
    const int files = std::max(20000, queued_events_limit() / 2 + 4000);
    std::set<std::string> burst;
    for (int i = 0; i < files; ++i) {
        const std::string path = watched + "/f" + std::to_string(i);
        write_file(path, "x");
        burst.insert(path);
    }
    fs::create_directories(watched + "/late/inner");
    const std::string late = watched + "/late/inner/eicar.com";
    write_file(late, "e");
    burst.insert(late);

    bool lost = false;
    std::set<std::string> reported;
    std::set<std::string> reported_after_loss;
    std::vector<std::string> after_loss_order;
    items_until(
        watcher,
        [&](const FileWatchItem& item) {
            if (const auto* error = std::get_if<FileWatchError>(&item)) {
                lost = lost || error->kind == "EventsLost";
                return false;
            }
            if (const auto* event = std::get_if<FileChangeEvent>(&item)) {
                for (const auto& path : event->paths) {
                    if (!burst.contains(path) && path != old_file) continue;
                    reported.insert(path);
                    if (lost) {
                        reported_after_loss.insert(path);
                        after_loss_order.push_back(path);
                    }
                }
            }
            return lost && reported.size() >= burst.size();
        },
        120s);
    EXPECT_TRUE(lost);
    EXPECT_EQ(reported.size(), burst.size());
    EXPECT_TRUE(reported_after_loss.contains(late));
    EXPECT_FALSE(reported.contains(old_file));
    // What the walk found comes in the order it was last changed, the order it was written in.
    // Reports of events read before the loss may still come after it; the walk's report of a
    // file is its last.
    std::vector<std::string> walked;
    std::set<std::string> seen_later;
    for (auto it = after_loss_order.rbegin(); it != after_loss_order.rend(); ++it) {
        if (seen_later.insert(*it).second) walked.push_back(*it);
    }
    std::reverse(walked.begin(), walked.end());
    timespec previous{};
    for (const auto& path : walked) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        const bool in_order = info.st_ctim.tv_sec > previous.tv_sec ||
                              (info.st_ctim.tv_sec == previous.tv_sec && info.st_ctim.tv_nsec >= previous.tv_nsec);
        ASSERT_TRUE(in_order) << path << " was reported after a file changed later";
        previous = info.st_ctim;
    }

    // The folders found by the walk are watched from then on.
    const std::string after = watched + "/late/inner/after.txt";
    write_file(after, "a");
    EXPECT_GE(changes_of(items_up_to_marker(watcher, watched + "/marker"), after), 1);
}

// --- folders moving about -------------------------------------------------------------

TEST(MovingFolders, InRenamedWithinAndOut) {
    TempDir dir;
    const std::string watched = dir / "watched";
    const std::string outside = dir / "outside";
    fs::create_directories(watched);
    fs::create_directories(outside + "/incoming/nested");
    write_file(outside + "/incoming/nested/payload.bin", "p");
    auto watcher = watching(watched);

    // Moved in: its files are new here, and it is watched.
    fs::rename(outside + "/incoming", watched + "/incoming");
    auto items = items_up_to_marker(watcher, watched + "/marker1");
    EXPECT_EQ(changes_of(items, watched + "/incoming/nested/payload.bin"), 1);
    write_file(watched + "/incoming/nested/second.bin", "s");
    items = items_up_to_marker(watcher, watched + "/marker2");
    EXPECT_EQ(changes_of(items, watched + "/incoming/nested/second.bin"), 1);

    // Renamed within the tree: nothing inside is new, and changes come under the new name.
    fs::rename(watched + "/incoming", watched + "/renamed");
    write_file(watched + "/renamed/nested/third.bin", "t");
    items = items_up_to_marker(watcher, watched + "/marker3");
    EXPECT_EQ(changes_of(items, watched + "/renamed/nested/payload.bin"), 0);
    EXPECT_EQ(changes_of(items, watched + "/renamed/nested/third.bin"), 1);
    EXPECT_EQ(changes_of(items, watched + "/incoming/nested/third.bin"), 0);

    // Moved out: no longer watched.
    fs::rename(watched + "/renamed", outside + "/gone");
    write_file(outside + "/gone/nested/fourth.bin", "f");
    items = items_up_to_marker(watcher, watched + "/marker4");
    for (const auto& item : items) {
        if (const auto* event = std::get_if<FileChangeEvent>(&item)) {
            for (const auto& path : event->paths) EXPECT_EQ(path.find("fourth.bin"), std::string::npos) << path;
        }
    }
}

// --- file systems mounted in a watched tree ---------------------------------------------------

TEST(MountTableLines, GiveTheMountIdAndTheMountPointUnescaped) {
    const auto plain = parse_mountinfo_line("36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first, 36u);
    EXPECT_EQ(plain->second, "/mnt/parent");
    const auto escaped = parse_mountinfo_line("40 36 0:52 / /tmp/a\\040b\\134c\\011d rw - tmpfs tmpfs rw");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->second, "/tmp/a b\\c\td");
    EXPECT_FALSE(parse_mountinfo_line(""));
    EXPECT_FALSE(parse_mountinfo_line("x 35 98:0 / /mnt rw"));
    EXPECT_FALSE(parse_mountinfo_line("36 35 98:0 /"));
}

// A mount made by the test, detached at scope exit when the test has not unmounted it.
class Mounted {
public:
    Mounted(const std::string& source, const std::string& target, const char* type, unsigned long flags)
        : target_(target), ok_(::mount(source.c_str(), target.c_str(), type, flags, type ? "size=4m" : nullptr) == 0) {}
    ~Mounted() {
        if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool ok() const { return ok_; }
    void unmount() {
        ASSERT_EQ(::umount2(target_.c_str(), 0), 0) << target_;
        ok_ = false;
    }

private:
    std::string target_;
    bool ok_;
};

struct MountCase {
    const char* name;
    // Where the file system is mounted, within the watched folder ("" for the folder itself).
    const char* at;
    // Bound from a tmpfs mounted beside the watched folder, holding a file already: that file
    // system lives on after its mount in the tree goes away.
    bool bound;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class MountsInAWatchedTree : public ::testing::TestWithParam<MountCase> {};

bool mentions(const std::vector<FileWatchItem>& items, std::string_view name) {
    for (const auto& item : items) {
        if (const auto* event = std::get_if<FileChangeEvent>(&item)) {
            for (const auto& path : event->paths) {
                if (path.find(name) != std::string::npos) return true;
            }
        }
    }
    return false;
}

TEST_P(MountsInAWatchedTree, AreWatchedWhileMountedAndLeaveNoWatchBehind) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string watched = dir / "watched";
    const std::string outside = dir / "outside";
    const std::string point = std::string(c.at).empty() ? watched : watched + "/" + c.at;
    fs::create_directories(point);
    fs::create_directories(outside);
    std::optional<Mounted> beside;
    if (c.bound) {
        beside.emplace("tmpfs", outside, "tmpfs", 0);
        if (!beside->ok()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
        write_file(outside + "/before.bin", "b");
    }
    auto watcher = watching(watched);
    const std::size_t watches_before = watcher.watch_count();

    Mounted mounted(c.bound ? outside : std::string("tmpfs"), point, c.bound ? nullptr : "tmpfs",
                    c.bound ? MS_BIND : 0);
    if (!mounted.ok()) GTEST_SKIP() << "no file system can be mounted here: " << std::strerror(errno);
    // A file already in it is new here, and so is one written after.
    if (c.bound) items_until(watcher, [&](const FileWatchItem& item) { return is_event_for(item, point + "/before.bin"); });
    write_file(point + "/after.bin", "a");
    items_until(watcher, [&](const FileWatchItem& item) { return is_event_for(item, point + "/after.bin"); });

    mounted.unmount();
    // The folder it covered is watched as before; its first event comes once the mount's end
    // has been taken, since both are seen together.
    write_file(point + "/covered.bin", "c");
    auto items = items_until(watcher, [&](const FileWatchItem& item) { return is_event_for(item, point + "/covered.bin"); });
    if (c.bound) write_file(outside + "/stale.bin", "s");
    auto more = items_up_to_marker(watcher, watched + "/marker");
    items.insert(items.end(), more.begin(), more.end());
    EXPECT_FALSE(mentions(items, "stale.bin"));
    for (const auto& item : items) {
        EXPECT_FALSE(std::holds_alternative<WatchedPathChange>(item));
        EXPECT_FALSE(std::holds_alternative<WatchFailure>(item));
    }
    EXPECT_EQ(watcher.watch_count(), watches_before);
}

INSTANTIATE_TEST_SUITE_P(Ways, MountsInAWatchedTree,
                         ::testing::Values(MountCase{"TmpfsOnASubfolder", "sub", false},
                                           MountCase{"TmpfsOnTheWatchedFolder", "", false},
                                           MountCase{"BoundTmpfsWithAFileOnADeepSubfolder", "a/b", true},
                                           MountCase{"BoundTmpfsWithAFileOnTheWatchedFolder", "", true}),
                         [](const ::testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto::platform
