// The walk to the log directory: which folders on the way may be used, where a symbolic
// link is followed, and what the daemon creates.
#include "logging/log_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "unit/logging/test_support.h"

namespace zelto::logging::detail {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The refusal texts in kCases spell this id out as 65534, so the constant and those strings have
// to change together.
constexpr uid_t kNobody = 65534;

// Creates the folder with any missing parents, but sets mode and owner on the last one alone. The
// explicit chmod is needed because the umask applies to newly created folders: with umask 022, a
// requested 0775 would come out as 0755 and the group-writable case would test nothing. A failed
// ASSERT here leaves only this helper, not the test that called it.
void make_folder(const std::string& path, mode_t mode, uid_t owner = ::geteuid()) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    if (owner != ::geteuid()) {
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    }
}

struct WalkCase {
    std::string name;
    /// Prepares the scratch folder `root`; returns the log directory to open.
    std::function<std::string(const std::string& root)> prepare;
    // For anything but `opened`, the test also expects an invalid descriptor and a cause that
    // begins with the scratch folder's path.
    DirectoryOutcome outcome;
    /// The end of the cause (empty when opened); "{root}" stands for the scratch folder.
    std::string cause_end;
    /// A folder that must not exist afterwards (the walk must not have created it).
    std::string absent;
    // Set for cases that give a folder to kNobody. Changing the owner takes root, and the expected
    // text names the daemon's user as 0.
    bool needs_root = false;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// Fields left out at the end of an entry keep their defaults: no folder to check for absence, and
// no need for root.
const WalkCase kCases[] = {
    {"MissingFoldersAreCreated", [](const std::string& root) { return root + "/a/b/c"; }, DirectoryOutcome::opened,
     ""},
    {"AnOwnFolderIsUsed",
     [](const std::string& root) {
         make_folder(root + "/own", 0755);
         return root + "/own";
     },
     DirectoryOutcome::opened, ""},
    {"ALinkInAnOwnFolderIsFollowedToAnExistingFolder",
     [](const std::string& root) {
         make_folder(root + "/target", 0700);
         fs::create_directory_symlink(root + "/target", root + "/link");
         return root + "/link";
     },
     DirectoryOutcome::opened, ""},
    {"ARelativeLinkIsFollowedFromItsFolder",
     [](const std::string& root) {
         make_folder(root + "/target/logs", 0700);
         // The link text is just "target", so it resolves against the folder that holds the link:
         // root/link/logs leads to root/target/logs, whatever the working directory is.
         fs::create_directory_symlink("target", root + "/link");
         return root + "/link/logs";
     },
     DirectoryOutcome::opened, ""},
    {"ADanglingLinkIsNotTurnedIntoAFolder",
     [](const std::string& root) {
         // Neither `nowhere` nor `logs` exists. The expected cause names the first missing folder
         // on the link's route, and the absence check shows that the walk did not create it.
         fs::create_directory_symlink(root + "/nowhere/logs", root + "/link");
         return root + "/link";
     },
     DirectoryOutcome::failed, "/nowhere: No such file or directory (the link {root}/link leads there)", "/nowhere"},
    {"AGroupWritableFolderIsRefused",
     [](const std::string& root) {
         make_folder(root + "/shared", 0775);
         return root + "/shared/logs";
     },
     DirectoryOutcome::refused, "/shared may be written by other users", "/shared/logs"},
    {"AWorldWritableLogFolderIsRefusedEvenWhenSticky",
     [](const std::string& root) {
         // Here the sticky folder is the log directory itself and is refused. The next case has
         // the same mode on a folder that is only passed through, and there it is accepted.
         make_folder(root + "/sticky", 01777);
         return root + "/sticky";
     },
     DirectoryOutcome::refused, "/sticky may be written by other users"},
    {"AStickyFolderIsPassedThroughToAnOwnFolder",
     [](const std::string& root) {
         make_folder(root + "/sticky", 01777);
         make_folder(root + "/sticky/mine", 0755);
         return root + "/sticky/mine/logs";
     },
     DirectoryOutcome::opened, ""},
    {"ALinkInAStickyFolderIsNotFollowed",
     [](const std::string& root) {
         make_folder(root + "/sticky", 01777);
         make_folder(root + "/target", 0700);
         // The target is an own folder with mode 0700 and would be usable by itself. What decides
         // is where the link lies: a folder in which every user may create entries.
         fs::create_directory_symlink(root + "/target", root + "/sticky/logs");
         return root + "/sticky/logs";
     },
     DirectoryOutcome::refused, "/sticky/logs is a symbolic link; it is not followed"},
    {"AFolderOfAnotherUserIsRefused",
     [](const std::string& root) {
         make_folder(root + "/theirs", 0755, kNobody);
         return root + "/theirs/logs";
     },
     DirectoryOutcome::refused, "/theirs belongs to user 65534, not to root or the daemon's user 0", "/theirs/logs",
     true},
    {"ALinkInAFolderOfAnotherUserIsNotFollowedIntoARootOnlyFolder",
     [](const std::string& root) {
         make_folder(root + "/secret", 0700);
         make_folder(root + "/theirs", 0755, kNobody);
         // The expected cause names `theirs` and not the link, so the walk has to stop at the
         // folder's owner before it looks at the link inside.
         fs::create_directory_symlink(root + "/secret", root + "/theirs/logs");
         return root + "/theirs/logs";
     },
     DirectoryOutcome::refused, "/theirs belongs to user 65534, not to root or the daemon's user 0", "", true},
    {"AStickyFolderIsNotPassedThroughToAFolderOfAnotherUser",
     [](const std::string& root) {
         make_folder(root + "/sticky", 01777);
         make_folder(root + "/sticky/theirs", 0755, kNobody);
         return root + "/sticky/theirs/logs";
     },
     DirectoryOutcome::refused, "/sticky/theirs belongs to user 65534, not to root or the daemon's user 0",
     "/sticky/theirs/logs", true},
};

class LogDirectoryWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(LogDirectoryWalk, UsesOnlyFoldersNobodyElseCanSteer) {
    const WalkCase& c = GetParam();
    // Checked before the case prepares its folders, because the chown in make_folder would fail
    // for an ordinary user.
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder away";
    }
    TempDir dir;
    const std::string directory = c.prepare(dir.path());
    const LogDirectory result = open_log_directory(directory);
    EXPECT_EQ(result.outcome, c.outcome) << result.cause;
    if (c.outcome == DirectoryOutcome::opened) {
        ASSERT_GE(result.fd.get(), 0);
        struct stat opened {};
        struct stat expected {};
        ASSERT_EQ(::fstat(result.fd.get(), &opened), 0);
        // stat follows symbolic links, so in the link cases the inode compared is that of the
        // link's target, which is the folder the descriptor should refer to.
        ASSERT_EQ(::stat(directory.c_str(), &expected), 0);
        EXPECT_EQ(opened.st_ino, expected.st_ino);
    } else {
        EXPECT_LT(result.fd.get(), 0);
        std::string cause_end = c.cause_end;
        // The placeholder is six characters long, and only its first occurrence is replaced, so a
        // cause can hold it once.
        if (const auto at = cause_end.find("{root}"); at != std::string::npos) cause_end.replace(at, 6, dir.path());
        EXPECT_TRUE(result.cause.ends_with(cause_end)) << result.cause;
        EXPECT_TRUE(result.cause.starts_with(dir.path())) << result.cause;
    }
    // Without this guard an empty `absent` would name the scratch folder itself, which does exist.
    if (!c.absent.empty()) {
        EXPECT_FALSE(fs::exists(dir.path() + c.absent));
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, LogDirectoryWalk, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::logging::detail
