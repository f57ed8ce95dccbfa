/*
 * Runs load_or_create_token and fallback_token_path against real files and checks the token
 * returned, what lies on disk, its mode and group, and the exact log lines. The token path is
 * fixed under /var/run, so the process first gets private mounts and each fixture then lays an
 * empty tmpfs there. The fixture also points HOME at a scratch folder, where the fallback file
 * lands, and sends the log to files beside it. A test plants a file, link or directory, calls
 * load_or_create_token, checks the disk, and reads the log last, because reading it ends the
 * logging. The access rule tests add a bound copy of /etc/group to decide whether the group zelto
 * exists.
 */
#include "agent/token.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "logging/setup.h"

namespace zelto::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests give load_or_create_token no path, so these constants must match the ones it uses; the
// isolation comes from the tmpfs mounted over /var/run.
constexpr const char* kTokenDir = "/var/run/zelto";
constexpr const char* kTokenFile = "/var/run/zelto/token";

// Gives the whole test process mounts of its own before any test runs, so that the
// tmpfs mounts below never reach the host, inside the sandbox or not.
class PrivateMounts : public ::testing::Environment {
public:
    // A fatal failure here makes GoogleTest skip the tests, so none of them mounts anything in the
    // host's namespace when the process lacks the right to unshare.
    void SetUp() override {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root: " << std::strerror(errno);
        // A new namespace starts as a copy whose mounts may still be shared with the old one.
        // Marking the whole tree private, after the unshare, is what stops later mounts from
        // spreading back.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    }
};
// Registered during static initialisation, before the tests are run; GoogleTest takes ownership of
// the object and deletes it.
const auto* const g_private_mounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// A fresh tmpfs over `path` for the life of the object.
class ScratchMount {
public:
    // A constructor cannot use ASSERT macros, so the result is kept for ok() and the caller has to
    // check it before writing below the path.
    explicit ScratchMount(std::string path) : path_(std::move(path)) {
        ok_ = ::mount("zelto-token-test", path_.c_str(), "tmpfs", 0, "mode=0755") == 0;
    }
    ~ScratchMount() {
        // Only a mount made here is undone; otherwise a failed constructor would lead to detaching
        // something else. MNT_DETACH works even while files below the path are still open.
        if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

// A missing file reads as an empty string, so it is the comparison with a non-empty token that
// also proves that the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mode is set by a separate chmod because the umask would narrow the mode given at creation.
// The temporary stream is closed, and its content written, before that call.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// Uses lstat, so a link is judged by itself and not by its target. The mask drops the file type
// bits; a missing path gives 0, which matches none of the expected modes.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Because lstat does not follow links, a link to a regular file gives false, which is how the
// planted link test sees that the link is gone.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

// The prefix "token-" has 6 characters and 32 lower-case hex digits follow, 38 in all. A planted
// "token-from-before" has 17 and so cannot pass for a new token.
bool is_new_token(const std::string& token) {
    if (token.size() != 38 || token.rfind("token-", 0) != 0) return false;
    return token.find_first_not_of("0123456789abcdef", 6) == std::string::npos;
}

// Each test gets a fresh fixture, and with it an empty /var/run, its own HOME and its own log
// folder.
class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The mount was made when the member run_ was constructed; this is the first place where
        // its failure can end the test.
        ASSERT_TRUE(run_.ok()) << "cannot mount a tmpfs over /var/run";
        char pattern[] = "/tmp/zelto-token-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        home_ = scratch_ + "/home";
        ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", home_.c_str(), 1);
        if (const char* old = std::getenv("NO_COLOR")) old_no_color_ = old;
        ::setenv("NO_COLOR", "1", 1);

        // Logging starts after the environment is set. Its files go below scratch_, outside
        // /var/run, so they never show up in the listing of the token directory.
        auto guard = logging::init_logging(scratch_ + "/logs/agent.log");
        ASSERT_TRUE(guard) << guard.error().message;
        guard_.emplace(std::move(*guard));
    }

    void TearDown() override {
        // Logging has to end before the folder that holds its files is removed. After logged() the
        // guard is already empty and this does nothing.
        guard_.reset();
        // An empty optional means the variable was not set before, which is different from set but
        // empty, so it is removed again.
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1); else ::unsetenv("HOME");
        if (old_no_color_) ::setenv("NO_COLOR", old_no_color_->c_str(), 1); else ::unsetenv("NO_COLOR");
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }

    // The messages logged so far, each as "<level> <target>: <text>"; ends the logging.
    std::vector<std::string> logged() {
        // Messages logged after this point are not collected, so a test calls this once, after its
        // last call to the code under test.
        guard_.reset();
        std::vector<std::string> lines;
        for (const auto& entry : fs::directory_iterator(scratch_ + "/logs")) {
            std::istringstream in(read_file(entry.path()));
            // Cuts the first word and the one space after it. The level is padded to five
            // characters, so a line "T  INFO x" becomes " INFO x", which is why the expected texts
            // start with a space.
            for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        }
        return lines;
    }

    // Built from home_ and not from the current HOME, so tests that set another HOME spell out
    // their own path.
    std::string fallback() const { return home_ + "/.zelto/token"; }

    // Members are destroyed after TearDown, so /var/run stays covered until the clean-up is done.
    ScratchMount run_{"/var/run"};
    std::string scratch_;
    std::string home_;

private:
    std::optional<std::string> old_home_;
    std::optional<std::string> old_no_color_;
    std::optional<logging::LogGuard> guard_;
};

// The file keeps its surrounding white space: trimming applies to the returned value, and only the
// mode on disk changes, from 0644 to 0600.
TEST_F(TokenFile, ATokenFromAnEarlierRunIsReusedTrimmedWithoutLogging) {
    ASSERT_EQ(::mkdir(kTokenDir, 0755), 0);
    // Spaces, a tab, an ideographic space (U+3000) and a line feed around the token.
    const std::string content = " \ttoken-from-before\xe3\x80\x80\n";
    write_file(kTokenFile, content);

    EXPECT_EQ(load_or_create_token(), "token-from-before");
    EXPECT_EQ(read_file(kTokenFile), content);
    EXPECT_EQ(mode_of(kTokenFile), 0600u) << "a wider mode than owner-only is set back";
    EXPECT_FALSE(fs::exists(fallback()));
    EXPECT_THAT(logged(), IsEmpty());
}

// /var/run is empty here, so both the directory and the file have to be created. The file holds
// the token alone, with no line feed after it.
TEST_F(TokenFile, ANewTokenIsWrittenOwnerOnlyAndLogged) {
    const std::string token = load_or_create_token();

    EXPECT_TRUE(is_new_token(token)) << token;
    EXPECT_EQ(token.size(), 38u);
    EXPECT_EQ(read_file(kTokenFile), token);
    EXPECT_EQ(mode_of(kTokenDir), 0700u);
    EXPECT_EQ(mode_of(kTokenFile), 0600u);
    EXPECT_THAT(names_in(kTokenDir), ElementsAre("token"));  // no temporary file left behind
    EXPECT_FALSE(fs::exists(fallback()));
    EXPECT_THAT(logged(), ElementsAre(" INFO zelto_agent: Created new IPC token at /var/run/zelto/token"));
}

TEST_F(TokenFile, TwoCreatedTokensDiffer) {
    const std::string first = load_or_create_token();
    // Without removing the file the second call would reuse the first token and the comparison
    // would fail.
    ASSERT_EQ(::unlink(kTokenFile), 0);
    const std::string second = load_or_create_token();
    EXPECT_TRUE(is_new_token(first));
    EXPECT_TRUE(is_new_token(second));
    EXPECT_NE(first, second);
    EXPECT_EQ(load_or_create_token(), second);  // and the stored one is kept from then on
}

TEST_F(TokenFile, ARewrittenFileBecomesOwnerOnlyAndItsDirectoryKeepsItsMode) {
    ASSERT_EQ(::mkdir(kTokenDir, 0755), 0);
    ::chmod(kTokenDir, 0755);
    // The empty content forces a new token to be written; a usable token would only be read back.
    write_file(kTokenFile, "", 0644);

    const std::string token = load_or_create_token();
    EXPECT_TRUE(is_new_token(token));
    EXPECT_EQ(read_file(kTokenFile), token);
    EXPECT_EQ(mode_of(kTokenFile), 0600u);
    EXPECT_EQ(mode_of(kTokenDir), 0755u);
}

// One kind of token file that cannot be used. plant is a plain function pointer, so its lambdas
// capture nothing and work on the fixed path.
struct UnusableCase {
    std::string name;
    // Puts the unusable token file in place.
    void (*plant)();
    // The warning, or empty when none is expected.
    std::string warning;
    // Whether the new token lands in /var/run/zelto/token (else in the fallback file).
    bool stored_in_run;
};

// Readable test names in CTest instead of raw bytes.
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableTokenFile : public TokenFile, public ::testing::WithParamInterface<UnusableCase> {};

// A directory at the token path is the one case here in which the new token goes to the fallback
// file; in the others the planted file is replaced in place.
TEST_P(UnusableTokenFile, IsReplacedByANewToken) {
    ASSERT_EQ(::mkdir(kTokenDir, 0755), 0);
    GetParam().plant();

    const std::string token = load_or_create_token();
    EXPECT_TRUE(is_new_token(token)) << token;
    const std::string holder = GetParam().stored_in_run ? kTokenFile : fallback();
    EXPECT_EQ(read_file(holder), token);
    EXPECT_EQ(mode_of(holder), 0600u);

    // The whole log is compared, in order: AFifo expects the warning and then the creation line,
    // while Empty expects the creation line alone.
    std::vector<std::string> expected;
    if (!GetParam().warning.empty()) expected.push_back(" WARN zelto_agent: Failed to read existing token: " + GetParam().warning);
    expected.push_back(" INFO zelto_agent: Created new IPC token at " + holder);
    EXPECT_EQ(logged(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableTokenFile,
    ::testing::Values(
        UnusableCase{"Empty", [] { write_file(kTokenFile, ""); }, "", true},
        UnusableCase{"WhiteSpaceOnly", [] { write_file(kTokenFile, " \n\t\r\n"); }, "", true},
        UnusableCase{"NotUtf8", [] { write_file(kTokenFile, "token-\xff\xfe"); },
                     "the file content is not valid UTF-8", true},
        UnusableCase{"ADirectory", [] { ::mkdir(kTokenFile, 0755); }, "Is a directory", false},
        // Opened without blocking: a FIFO with no writer must not hang the start-up.
        UnusableCase{"AFifo", [] { ::mkfifo(kTokenFile, 0644); }, "not a regular file", true},
        UnusableCase{"TooLarge", [] { write_file(kTokenFile, std::string(5000, 't')); },
                     "larger than 4096 bytes", true}),
    [](const ::testing::TestParamInfo<UnusableCase>& info) { return info.param.name; });

TEST_F(TokenFile, ALinkIsFollowedForReading) {
    ASSERT_EQ(::mkdir(kTokenDir, 0755), 0);
    const std::string elsewhere = scratch_ + "/kept-token";
    write_file(elsewhere, "token-through-a-link\n");
    ASSERT_EQ(::symlink(elsewhere.c_str(), kTokenFile), 0);

    EXPECT_EQ(load_or_create_token(), "token-through-a-link");
    EXPECT_THAT(logged(), IsEmpty());
}

// A link planted where the token goes must not make the daemon write some other file:
// the link itself is replaced by the new token file.
TEST_F(TokenFile, APlantedLinkIsReplacedNotWrittenThrough) {
    ASSERT_EQ(::mkdir(kTokenDir, 0755), 0);
    const std::string victim = scratch_ + "/victim";
    // The victim is empty so that reading through the link finds no token and the write path is
    // taken. Its content must still be empty afterwards.
    write_file(victim, "");
    ASSERT_EQ(::symlink(victim.c_str(), kTokenFile), 0);

    const std::string token = load_or_create_token();
    EXPECT_TRUE(is_new_token(token));
    EXPECT_EQ(read_file(victim), "");
    EXPECT_TRUE(is_regular_file(kTokenFile));
    EXPECT_EQ(read_file(kTokenFile), token);
    EXPECT_EQ(mode_of(kTokenFile), 0600u);
}

// Opening a dangling link fails as if the file were missing, so no warning is expected, just the
// creation line.
TEST_F(TokenFile, ADanglingLinkCountsAsAbsentAndItsTargetIsNotCreated) {
    ASSERT_EQ(::mkdir(kTokenDir, 0755), 0);
    const std::string missing = scratch_ + "/missing";
    ASSERT_EQ(::symlink(missing.c_str(), kTokenFile), 0);

    const std::string token = load_or_create_token();
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(read_file(kTokenFile), token);
    EXPECT_THAT(logged(), ElementsAre(" INFO zelto_agent: Created new IPC token at /var/run/zelto/token"));
}

TEST_F(TokenFile, WithoutAWritableRunDirectoryTheTokenGoesUnderHome) {
    // The test runs as root, which permission bits would not stop, so a regular file takes the
    // directory's place to make storing there fail.
    write_file(kTokenDir, "a file where the directory should be");

    const std::string first = load_or_create_token();
    EXPECT_TRUE(is_new_token(first));
    EXPECT_EQ(read_file(fallback()), first);
    EXPECT_EQ(mode_of(fallback()), 0600u);
    EXPECT_EQ(mode_of(home_ + "/.zelto"), 0700u);
    // The existing home keeps its 0755; only the .zelto folder created in it is owner-only.
    EXPECT_EQ(mode_of(home_), 0755u);

    // The fallback file is never read back: the next start writes a new token over it.
    const std::string second = load_or_create_token();
    EXPECT_NE(second, first);
    EXPECT_EQ(read_file(fallback()), second);
    EXPECT_EQ(logged(), std::vector<std::string>(2, " INFO zelto_agent: Created new IPC token at " + fallback()));
}

TEST_F(TokenFile, MissingParentsOfTheFallbackAreCreatedOwnerOnly) {
    write_file(kTokenDir, "");
    const std::string home = scratch_ + "/no/such/home";
    ::setenv("HOME", home.c_str(), 1);

    const std::string token = load_or_create_token();
    EXPECT_EQ(read_file(home + "/.zelto/token"), token);
    // Each missing level is checked by itself, since a recursive creation could give the wanted
    // mode to the last folder alone.
    for (const std::string& dir : {scratch_ + "/no", scratch_ + "/no/such", home, home + "/.zelto"}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
}

TEST_F(TokenFile, WhenNoFileCanHoldItTheTokenLivesInMemoryOnly) {
    write_file(kTokenDir, "");
    const std::string home = scratch_ + "/home-is-a-file";
    // With regular files at both /var/run/zelto and HOME, neither path can hold a token. The
    // caller still gets a valid one, and nothing is logged.
    write_file(home, "");
    ::setenv("HOME", home.c_str(), 1);

    EXPECT_TRUE(is_new_token(load_or_create_token()));
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(TokenFile, WithHomeUnsetTheFallbackIsUnderRoot) {
    // This local mount ends with the test body, before TearDown puts HOME back.
    ScratchMount root("/root");  // a tmpfs over /root, private to this process
    ASSERT_TRUE(root.ok());
    write_file(kTokenDir, "");
    ::unsetenv("HOME");

    const std::string token = load_or_create_token();
    EXPECT_EQ(read_file("/root/.zelto/token"), token);
    EXPECT_EQ(mode_of("/root/.zelto/token"), 0600u);
    EXPECT_THAT(logged(), ElementsAre(" INFO zelto_agent: Created new IPC token at /root/.zelto/token"));
}

// The machine's group list with a group "zelto" added (or not), bound over /etc/group in
// this process's private mounts for the life of the object.
class GroupList {
public:
    // Reads /etc/group before covering it. An existing "zelto:" line is dropped, so both cases
    // come out the same on any machine; the colon in the prefix keeps a group such as
    // "zelto-admins".
    GroupList(const std::string& scratch, bool with_zelto) : path_(scratch + "/group") {
        std::string groups = read_file("/etc/group");
        std::string kept;
        std::istringstream in(groups);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("zelto:", 0) != 0) kept += line + "\n";
        if (with_zelto) kept += "zelto:x:" + std::to_string(kGroupId) + ":\n";
        write_file(path_, kept, 0644);
        ok_ = ::mount(path_.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
    }
    // path_ lies in the scratch folder, so this object has to go before that folder is removed.
    ~GroupList() {
        if (ok_) ::umount2("/etc/group", MNT_DETACH);
    }
    bool ok() const { return ok_; }

    static constexpr gid_t kGroupId = 4711;

private:
    std::string path_;
    bool ok_ = false;
};

// A failed lstat gives -1 and not 0, because 0 is the group expected in the case without zelto and
// a missing file must not match it.
gid_t group_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// Who may read the token of a daemon run as root: with a group "zelto" its members (0750
// and 0640, group zelto), without one the owner only.
struct RuleCase {
    std::string name;
    bool with_group;
    mode_t directory_mode;
    mode_t file_mode;
    gid_t group;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// The group list is made after the base SetUp, which creates scratch_, and is unmounted before the
// base TearDown deletes the file bound over /etc/group.
class TokenAccessRule : public TokenFile, public ::testing::WithParamInterface<RuleCase> {
protected:
    void SetUp() override {
        TokenFile::SetUp();
        ASSERT_EQ(::geteuid(), 0u) << "the rule is about a daemon run as root";
        groups_.emplace(scratch_, GetParam().with_group);
        ASSERT_TRUE(groups_->ok()) << std::strerror(errno);
    }
    void TearDown() override {
        groups_.reset();
        TokenFile::TearDown();
    }

private:
    std::optional<GroupList> groups_;
};

TEST_P(TokenAccessRule, NewTokenFileAndDirectory) {
    const std::string token = load_or_create_token();
    EXPECT_EQ(read_file(kTokenFile), token);
    EXPECT_EQ(mode_of(kTokenDir), GetParam().directory_mode);
    EXPECT_EQ(mode_of(kTokenFile), GetParam().file_mode);
    EXPECT_EQ(group_of(kTokenDir), GetParam().group);
    EXPECT_EQ(group_of(kTokenFile), GetParam().group);
}

// The directory starts at 0700, too narrow for group members. With the group it is widened to
// 0750, while the file goes from 0666 down to 0640, or to 0600 without the group.
TEST_P(TokenAccessRule, ReusedFileWithAWiderModeIsSetBack) {
    ASSERT_EQ(::mkdir(kTokenDir, 0700), 0);
    write_file(kTokenFile, "token-kept", 0666);

    EXPECT_EQ(load_or_create_token(), "token-kept");
    EXPECT_EQ(mode_of(kTokenFile), GetParam().file_mode);
    EXPECT_EQ(group_of(kTokenFile), GetParam().group);
    // The group must be able to reach the file through its directory.
    EXPECT_EQ(mode_of(kTokenDir), GetParam().with_group ? 0750u : 0700u);
    EXPECT_THAT(logged(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Root, TokenAccessRule,
    ::testing::Values(RuleCase{"WithGroupZelto", true, 0750, 0640, GroupList::kGroupId},
                      RuleCase{"WithoutGroupZelto", false, 0700, 0600, 0}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// A null pointer stands for an unset HOME and gives /root, whereas an empty string is taken as it
// is. A value that is not UTF-8 is treated like an unset one, but valid non-ASCII text is kept.
TEST(FallbackTokenPath, FollowsHome) {
    EXPECT_EQ(fallback_token_path("/home/analyst"), "/home/analyst/.zelto/token");
    EXPECT_EQ(fallback_token_path(""), "/.zelto/token");
    EXPECT_EQ(fallback_token_path(nullptr), "/root/.zelto/token");
    EXPECT_EQ(fallback_token_path("/home/\xff"), "/root/.zelto/token");
    EXPECT_EQ(fallback_token_path("/home/j\xc3\xb6rg"), "/home/j\xc3\xb6rg/.zelto/token");
}

}  // namespace
}  // namespace zelto::agent
