/*
 * Checks how a config file is found, read and adjusted, using real files in a temporary directory.
 * The first group calls apply_fixups on a Config in memory, the next loads one file by path, and
 * the search group runs a candidate list and reads both the resulting Config and the standard
 * error text. Whole-Config comparisons start from ConfigDocument::expected() and change just the
 * keys that should differ, so a stray change to another key fails too. The last group needs no
 * files and checks how the candidate list follows from a base path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/defaults.h"
#include "config/load.h"
#include "config_document.h"
#include "temp_dir.h"

namespace zelto::config {
namespace {

using testing::ConfigDocument;
using testing::TempDir;
using testing::WorkingDirectory;

// The keys that the fix-ups look at.
struct FixedPaths {
    // The cases fill these positionally, so the order here must match the brace lists in the
    // instantiation below. All are strings, so a swapped pair would still compile.
    std::string cert, key, ca, file, audit, quarantine, signature;
};

// Overwrites all seven keys, so an empty string in a case makes the path really empty instead of
// leaving the base document's value in place.
void put(Config& c, const FixedPaths& p) {
    c.agent.cert_path = p.cert;
    c.agent.key_path = p.key;
    c.agent.ca_path = p.ca;
    c.logging.file_path = p.file;
    c.logging.audit_path = p.audit;
    c.protection.quarantine_path = p.quarantine;
    c.av.signature_path = p.signature;
}

// One call of apply_fixups: the directory it is given, and the seven paths before and after it.
struct FixupCase {
    std::string name;
    std::string config_dir;
    FixedPaths before;
    FixedPaths after;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the type. Without it a failure would dump the raw bytes of the case.
void PrintTo(const FixupCase& c, std::ostream* os) { *os << c.name; }

class FixupTest : public ::testing::TestWithParam<FixupCase> {};

// Both sides start from the same base Config. A fix-up that touched a key outside FixedPaths would
// therefore break the equality, although no case mentions that key.
TEST_P(FixupTest, ResolvesOnlyTheListedKeys) {
    const auto& c = GetParam();
    Config config = ConfigDocument::expected();
    put(config, c.before);
    apply_fixups(config, c.config_dir);

    Config expected = ConfigDocument::expected();
    put(expected, c.after);
    EXPECT_EQ(config, expected);
}

// Relative certificate, key and log paths get the directory in front, as plain text:
// "../logs/agent.log" under "/etc/zelto" keeps its "..", and "~/audit.log" gets the prefix like
// any relative name. An empty ca path becomes the directory plus a slash. Empty quarantine and
// signature paths get fixed defaults, while a non-empty one such as "sig" stays relative. With an
// empty directory nothing is prefixed, but the signature default still applies.
INSTANTIATE_TEST_SUITE_P(
    Directories, FixupTest,
    ::testing::Values(
        FixupCase{"EtcZelto", "/etc/zelto",
                  {"certs/agent.crt", "/opt/keys/agent.key", "", "../logs/agent.log", "~/audit.log", "", "sig"},
                  {"/etc/zelto/certs/agent.crt", "/opt/keys/agent.key", "/etc/zelto/",
                   "/etc/zelto/../logs/agent.log", "/etc/zelto/~/audit.log", "/var/veldcrest/quarantine", "sig"}},
        FixupCase{"BareNameKeepsRelativePaths", "",
                  {"certs/agent.crt", "./k.key", "", "agent.log", "", "q", ""},
                  {"certs/agent.crt", "./k.key", "", "agent.log", "", "q", "/var/veldcrest/signatures"}},
        FixupCase{"RootDirectoryAddsNoSecondSlash", "/",
                  {"c.crt", "/k", "", "log", "/audit", "/quarantine", "/sig"},
                  {"/c.crt", "/k", "/", "/log", "/audit", "/quarantine", "/sig"}},
        FixupCase{"RelativeDirectory", ".",
                  {"c.crt", "k.key", "", "/var/log/a.log", "a", "", ""},
                  {"./c.crt", "./k.key", "./", "/var/log/a.log", "./a", "/var/veldcrest/quarantine",
                   "/var/veldcrest/signatures"}}),
    [](const auto& info) { return info.param.name; });

// Goes through the file system, so the directory comes from the path given to load_file. An empty
// ca_path ends as that directory with a trailing slash, here "{temp}/etc/".
TEST(LoadFileTest, FixesUpAgainstTheFilesDirectory) {
    TempDir dir;
    // The extra "etc" level keeps the file's directory apart from the temporary root, so a prefix
    // taken from the wrong one would show.
    const auto path = dir.write("etc/config.toml", ConfigDocument().set("agent", "ca_path", "\"\"").text());
    const auto loaded = load_file(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;

    Config expected = ConfigDocument::expected();
    const auto etc = dir.path() + "/etc";
    expected.agent.cert_path = etc + "/certs/a.crt";
    expected.agent.ca_path = etc + "/";
    expected.logging.file_path = etc + "/logs/agent.log";
    EXPECT_EQ(loaded.value(), expected);
}

TEST(LoadFileTest, BareNameIsReadFromTheWorkingDirectoryAndKeepsRelativePaths) {
    TempDir dir;
    dir.write("config.toml", ConfigDocument().set("agent", "ca_path", "\"\"").text());
    // Has to come before the load, since the bare name is resolved against the current directory.
    // Being declared after dir, it is also destroyed before it.
    WorkingDirectory in(dir.path());
    const auto loaded = load_file("config.toml");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;

    Config expected = ConfigDocument::expected();
    // A bare name has no directory part, so the empty path gains no slash and the relative paths
    // in the base document stay as written.
    expected.agent.ca_path = "";
    EXPECT_EQ(loaded.value(), expected);
}

// The three bytes EF BB BF stand before the first character of the TOML text. Reading agent_id
// back shows that the content after them was still mapped.
TEST(LoadFileTest, AcceptsByteOrderMark) {
    TempDir dir;
    const auto loaded = load_file(dir.write("config.toml", "\xEF\xBB\xBF" + ConfigDocument().text()));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->agent.agent_id, "agent-7");
}

// The path is made by a function because the temporary directory exists only once the test body
// runs, long after the case list has been set up.
struct UnusableFile {
    std::string name;
    std::function<std::string(const TempDir&)> make;  // gives the path to load
};

void PrintTo(const UnusableFile& c, std::ostream* os) { *os << c.name; }

class UnusableFileTest : public ::testing::TestWithParam<UnusableFile> {};

// Checks that loading fails with some message, without fixing its wording, because the cases fail
// for quite different reasons.
TEST_P(UnusableFileTest, IsAnError) {
    TempDir dir;
    const auto loaded = load_file(GetParam().make(dir));
    ASSERT_FALSE(loaded.ok());
    EXPECT_FALSE(loaded.error().message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFileTest,
    ::testing::Values(
        UnusableFile{"Missing", [](const TempDir& d) { return d.path() + "/absent.toml"; }},
        UnusableFile{"Directory",
                     [](const TempDir& d) {
                         // The directory carries a normal config file name, so the name alone
                         // cannot tell it from a usable file.
                         std::filesystem::create_directory(d.path() + "/config.toml");
                         return d.path() + "/config.toml";
                     }},
        UnusableFile{"InvalidUtf8InComment",
                     [](const TempDir& d) { return d.write("c.toml", "# caf\xE9\n" + ConfigDocument().text()); }},
        UnusableFile{"InvalidUtf8InValue",
                     [](const TempDir& d) {
                         // C0 AF is an overlong two-byte form of "/", which UTF-8 forbids. The
                         // surrounding TOML is intact, so the encoding is the sole reason to
                         // refuse it.
                         return d.write("c.toml", ConfigDocument().set("agent", "agent_id", "\"a\xC0\xAF\"").text());
                     }},
        UnusableFile{"Empty", [](const TempDir& d) { return d.write("c.toml", ""); }},
        UnusableFile{"MissingTunnel", [](const TempDir& d) { return d.write("c.toml", ConfigDocument().drop("tunnel").text()); }},
        // A path that is not UTF-8 is used in its text form, which names another file.
        UnusableFile{"PathNotUtf8", [](const TempDir& d) { return d.write("conf\xFF.toml", ConfigDocument().text()); }}),
    [](const auto& info) { return info.param.name; });

// The search over an explicit candidate list, with the lines it writes: one for each file
// that is there but cannot be used, then the outcome.
class SearchTest : public ::testing::Test {
protected:
    struct Outcome {
        Config config;
        std::string stderr_text;
    };

    // Redirects standard error just around the load, so the captured text holds the lines of this
    // one search. GoogleTest allows one stderr capture at a time, and GetCapturedStderr ends it,
    // so each capture must be closed before the next begins.
    static Outcome search(const std::vector<std::string>& candidates) {
        ::testing::internal::CaptureStderr();
        Config config = load_config_from(candidates);
        return {std::move(config), ::testing::internal::GetCapturedStderr()};
    }

    // Writes a complete, acceptable document and returns its path, ready to be used as a
    // candidate.
    std::string good(const std::string& name) const { return dir_.write(name, ConfigDocument().text()); }

    /// The standard error lines that name skipped files, each cut after "{path}: ", so that a
    /// test lists which files were skipped in which order without restating every reason.
    static std::vector<std::string> skipped(const Outcome& outcome) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Walks the text line by line; anything after the last newline is not looked at. The
        // variable end gets its value in the condition, before the body or the step reads it.
        for (std::size_t end; (end = outcome.stderr_text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = outcome.stderr_text.substr(start, end - start);
            if (!line.starts_with("Skipped config file ")) continue;
            // The 7 is the length of ".toml: ", so "Skipped config file /t/a.toml: missing field
            // `tunnel`" is cut after the space behind the colon. A line without that mark is kept
            // whole, which makes the comparison in the test fail visibly.
            const auto reason = line.find(".toml: ");
            lines.push_back(reason == std::string::npos ? line : line.substr(0, reason + 7));
        }
        return lines;
    }

    /// The last line written: the outcome.
    static std::string outcome_line(const Outcome& outcome) {
        const std::string& text = outcome.stderr_text;
        // Also keeps size() - 2 below from wrapping round on very short text.
        if (text.size() < 2 || text.back() != '\n') return text;
        // The search starts before the final newline. For "a\nb\n" it finds index 1 and returns
        // "b\n". With a single line rfind gives npos, and adding 1 wraps to 0, so the whole text
        // is returned.
        return text.substr(text.rfind('\n', text.size() - 2) + 1);
    }

    // The base document has other values for both keys, so these checks also show that nothing
    // from a rejected file leaked into the defaults.
    static void expect_defaults(const Outcome& outcome) {
        EXPECT_EQ(outcome_line(outcome), "Using default config (no config file found)\n");
        EXPECT_EQ(outcome.config.agent.machine_identifier, "unknown");
        EXPECT_EQ(outcome.config.agent.server_url, "https://" + default_server_host());
    }

    // GoogleTest builds a new fixture object for each test, so files from one test cannot appear
    // in another.
    TempDir dir_;
};

TEST_F(SearchTest, BrokenFirstCandidateGivesWayToTheSecond) {
    // The header is never closed and the key has no value, so this fails as TOML before any
    // mapping.
    const auto broken = dir_.write("etc/zelto/config.toml", "[agent\nagent_id = ");
    const auto second = good("usr/local/etc/zelto/config.toml");
    const auto outcome = search({broken, second});
    EXPECT_TRUE(outcome.stderr_text.starts_with("Skipped config file " + broken + ": ")) << outcome.stderr_text;
    EXPECT_EQ(skipped(outcome), std::vector<std::string>{"Skipped config file " + broken + ": "});
    EXPECT_EQ(outcome_line(outcome), "Loaded config from: " + second + "\n");
    EXPECT_EQ(outcome.config.agent.agent_id, "agent-7");
    // The prefix comes from the directory of the file that was accepted, not from the first
    // candidate's.
    EXPECT_EQ(outcome.config.agent.cert_path, dir_.path() + "/usr/local/etc/zelto/certs/a.crt");
}

TEST_F(SearchTest, PassesOverMissingPathsAndDirectories) {
    std::filesystem::create_directories(dir_.path() + "/d/config.toml");
    const auto file = good("config.toml");
    const auto outcome = search({dir_.path() + "/missing/config.toml", dir_.path() + "/d/config.toml", file});
    // A missing path is passed over in silence; a directory is there, and named.
    EXPECT_EQ(outcome.stderr_text, "Skipped config file " + dir_.path() +
                                       "/d/config.toml: cannot read the file: not a regular file\n"
                                       "Loaded config from: " + file + "\n");
}

TEST_F(SearchTest, DirectoryNamedConfigTomlInWorkingDirectoryIsPassedOver) {
    std::filesystem::create_directory(dir_.path() + "/config.toml");
    WorkingDirectory in(dir_.path());
    // The message must show the name as listed, with no working directory added in front.
    const auto outcome = search({"config.toml"});
    EXPECT_EQ(outcome.stderr_text,
              "Skipped config file config.toml: cannot read the file: not a regular file\n"
              "Using default config (no config file found)\n");
    expect_defaults(outcome);
}

// A file that parses but lacks one section is refused as a whole; its other sections are not
// merged with the defaults.
TEST_F(SearchTest, OnlyFileLackingTunnelGivesDefaults) {
    const auto file = dir_.write("config.toml", ConfigDocument().drop("tunnel").text());
    const auto outcome = search({dir_.path() + "/missing.toml", file});
    EXPECT_EQ(outcome.stderr_text, "Skipped config file " + file + ": missing field `tunnel`\n"
                                   "Using default config (no config file found)\n");
    expect_defaults(outcome);
}

// Each file that is there but unusable is named, in candidate order, before the outcome.
TEST_F(SearchTest, EveryRejectedFileIsNamedWithItsReasonBeforeTheDefaults) {
    const auto broken = dir_.write("etc/zelto/config.toml", "[agent\nagent_id = ");
    // Valid TOML that lacks keys. Its server_url must not survive, which expect_defaults checks
    // against the default host.
    const auto incomplete = dir_.write("usr/local/etc/zelto/config.toml", "[agent]\nserver_url = \"https://x\"\n");
    const auto not_utf8 = dir_.write("opt/config.toml", "# caf\xE9\n" + ConfigDocument().text());
    const auto outcome = search({broken, incomplete, dir_.path() + "/missing.toml", not_utf8});
    EXPECT_EQ(skipped(outcome), (std::vector<std::string>{"Skipped config file " + broken + ": ",
                                                          "Skipped config file " + incomplete + ": ",
                                                          "Skipped config file " + not_utf8 + ": "}));
    EXPECT_NE(outcome.stderr_text.find("Skipped config file " + not_utf8 + ": the file is not valid UTF-8 text\n"),
              std::string::npos)
        << outcome.stderr_text;
    expect_defaults(outcome);
}

// With nothing to try, the outcome line and the defaults must still be produced.
TEST_F(SearchTest, NoCandidatesGivesDefaults) { expect_defaults(search({})); }

TEST_F(SearchTest, LinksAreFollowedButNamedAsListed) {
    const auto target = good("real/config.toml");
    const auto dangling = dir_.path() + "/dangling.toml";
    const auto link = dir_.path() + "/link.toml";
    // The link points at a path that does not exist. The search treats it like a missing file and
    // writes no line for it.
    ASSERT_EQ(::symlink((dir_.path() + "/nowhere.toml").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const auto outcome = search({dangling, link});
    EXPECT_EQ(outcome.stderr_text, "Loaded config from: " + link + "\n");
    // Fix-ups use the directory of the path as listed, not of the link's target.
    EXPECT_EQ(outcome.config.agent.cert_path, dir_.path() + "/certs/a.crt");
}

TEST_F(SearchTest, FifosAndDevicesArePassedOverWithoutWaiting) {
    // Nothing ever writes into the FIFO: an open that waited for a writer would never return.
    const auto fifo = dir_.path() + "/fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto file = good("config.toml");
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = search({fifo, "/dev/null", "/dev/zero", file});
    // The limit catches a load that returns late; one that blocks for good would hang here
    // instead. /dev/zero matters as well, since it never reaches an end of file.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(outcome.stderr_text, "Skipped config file " + fifo + ": cannot read the file: not a regular file\n"
                                   "Skipped config file /dev/null: cannot read the file: not a regular file\n"
                                   "Skipped config file /dev/zero: cannot read the file: not a regular file\n"
                                   "Loaded config from: " + file + "\n");
}

TEST_F(SearchTest, BareNameFromWorkingDirectoryIsReportedAsIs) {
    good("config.toml");
    WorkingDirectory in(dir_.path());
    const auto outcome = search({"/nonexistent-zelto-dir/config.toml", "config.toml"});
    EXPECT_EQ(outcome.stderr_text, "Loaded config from: config.toml\n");
    EXPECT_EQ(outcome.config, ConfigDocument::expected());
}

// Uses the real candidate list, so the result depends on the machine. The test therefore accepts
// either outcome line and checks just the shape of what comes before it.
TEST(LoadConfigTest, WritesOneOutcomeLineAfterAnySkippedFiles) {
    ::testing::internal::CaptureStderr();
    const Config config = load_config();
    const auto text = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n') << text;
    const auto last = text.rfind('\n', text.size() - 2);
    const std::string before = last == std::string::npos ? "" : text.substr(0, last + 1);
    const std::string outcome = last == std::string::npos ? text : text.substr(last + 1);
    EXPECT_TRUE(outcome.starts_with("Loaded config from: ") ||
                outcome == "Using default config (no config file found)\n")
        << text;
    // The 20 is the length of the prefix. Non-empty before ends in a newline, so find succeeds
    // each time and start finally reaches size(), which ends the loop.
    for (std::size_t start = 0; start < before.size(); start = before.find('\n', start) + 1)
        EXPECT_TRUE(before.compare(start, 20, "Skipped config file ") == 0) << text;
}

// The third candidate is the one that depends on base_path; the other three are fixed.
struct CandidateCase {
    std::string name;
    std::string base_path;
    std::string beside_executable;
};

void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class CandidateTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateTest, ListsTheFourCandidatesInOrder) {
    const auto& c = GetParam();
    EXPECT_EQ(candidate_paths(c.base_path),
              (std::vector<std::string>{"/etc/zelto/config.toml", "/usr/local/etc/zelto/config.toml",
                                        c.beside_executable, "config.toml"}));
}

// The third entry sits in the parent of the base path: "/usr/local/bin" gives
// "/usr/local/config.toml", and a trailing slash makes no difference. Where there is no parent to
// name, as with "/", "." or "bin", it falls back to "config.toml" and so repeats the fourth entry.
INSTANTIATE_TEST_SUITE_P(
    BasePaths, CandidateTest,
    ::testing::Values(CandidateCase{"UsrLocalBin", "/usr/local/bin", "/usr/local/config.toml"},
                      CandidateCase{"BundleContents", "/Applications/Zelto.app/Contents/MacOS",
                                    "/Applications/Zelto.app/Contents/config.toml"},
                      CandidateCase{"TopLevelDirectory", "/bin", "/config.toml"},
                      CandidateCase{"TrailingSlash", "/opt/agent/", "/opt/config.toml"},
                      CandidateCase{"RelativeTwoComponents", "./bin", "./config.toml"},
                      CandidateCase{"Root", "/", "config.toml"},
                      CandidateCase{"Dot", ".", "config.toml"},
                      CandidateCase{"Empty", "", "config.toml"},
                      CandidateCase{"SingleRelativeComponent", "bin", "config.toml"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::config
