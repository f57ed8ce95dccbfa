// Daemon control with real processes: a stand-in daemon (a shell script named zelto-agent)
// is started, found by pgrep and ended by pkill, by its process name. The tests end every
// process named zelto-agent, so they run only inside the test sandbox, whose process
// namespace holds nothing else of the kind; they match process names only, so the tree may
// lie in a folder whose path holds that name.
#include "core/daemon_control.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include "settings_test_support.h"

namespace zelto::dashboard {
namespace {

using testing::TemporaryHome;
using testing::read_file;
using testing::spin_for;
using testing::wait_until;
using testing::write_file;

// The kernel puts a NUL byte after each argument in a cmdline entry; turning them into blanks
// makes one readable line, so "sh\0script\0" becomes "sh script ".
QByteArray command_line_of(const char* proc_entry) {
    QByteArray line = read_file(QString::fromLatin1(proc_entry));
    line.replace('\0', ' ');
    return line;
}

// Inside the sandbox, process 1 is the sandbox script, marked by its first argument.
bool in_private_process_space() { return command_line_of("/proc/1/cmdline").contains("__zelto_sandbox_inside__"); }

// How many processes are named zelto-agent.
int daemon_count() {
    // With -x the whole process name has to match, and -c prints the number of matches. For no
    // match pgrep prints 0 and exits with 1, so the count is taken from the output and the exit
    // code is not looked at.
    QProcess pgrep;
    pgrep.start(QStringLiteral("/usr/bin/pgrep"), {QStringLiteral("-c"), QStringLiteral("-x"), QStringLiteral("zelto-agent")});
    // -1 equals none of the counts the tests compare with (0, 1 and 2), so a pgrep that hangs or
    // cannot start fails a test instead of passing for "none running".
    if (!pgrep.waitForFinished(10000)) return -1;
    return pgrep.readAllStandardOutput().trimmed().toInt();
}

// Asks for a check now instead of waiting for a delayed one. The flag is read right after the
// call, so this relies on checkAgentStatus() having its result when it returns.
bool running(DaemonControl& control) {
    control.checkAgentStatus();
    return control.isAgentRunning();
}

// The stand-in daemon: says where it runs, writes to both streams, then waits to be ended.
constexpr const char* kLongRunning =
    "#!/bin/sh\n"
    "pwd > \"$HOME/daemon-cwd\"\n"
    "echo \"out: $#\"\n"
    "echo err >&2\n"
    "echo out-again\n"
    "sleep 60 &\n"
    "wait\n";

// A new fixture object with its own home and bundle folder is made for each test, but the
// processes are common to all of them. A daemon left over from one test would be counted by
// daemon_count() in the next, which is why TearDown ends them by name.
class DaemonControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown is still called. The same
        // condition therefore has to guard the pkill there too.
        if (!in_private_process_space())
            GTEST_SKIP() << "pkill -x zelto-agent would reach the host's processes; run inside scripts/sandbox";
        // Made beforehand so that a test can put old content into backend.log before the first
        // start. The tests about a log directory that is absent or cannot be made remove the tree
        // again themselves.
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".veldcrest/logs"))));
    }
    void TearDown() override {
        // pkill without a signal option sends SIGTERM. A script that ignores SIGTERM outlives
        // this, so its test has to end it itself.
        if (in_private_process_space())
            run_and_wait(QStringLiteral("/usr/bin/pkill"), {QStringLiteral("-x"), QStringLiteral("zelto-agent")});
    }

    // Places the stand-in daemon in a directory with blanks and quotes in its name.
    QString bundle_with(const char* script) {
        // A blank, an apostrophe and double quotes would each break a path pasted unquoted into a
        // shell command, so all tests that start this script check the quoting as well.
        const QString dir = bundles.path() + QStringLiteral("/My App's \"Bundle\"/Contents/MacOS");
        EXPECT_TRUE(QDir().mkpath(dir));
        write_file(dir + QStringLiteral("/zelto-agent"), script);
        // Without the execute bit the start would fail. Linux names a process started through a
        // "#!" line after the script file, not after /bin/sh, so pgrep -x zelto-agent finds it.
        EXPECT_TRUE(QFile::setPermissions(dir + QStringLiteral("/zelto-agent"),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // The result is the directory, not the program: DaemonControl takes a directory and looks
        // for zelto-agent in it.
        return dir;
    }
    QString log() const { return home.file(QStringLiteral(".veldcrest/logs/backend.log")); }
    // The script writes this file as its first step, with $HOME as the base, so the daemon has to
    // inherit the temporary home. An empty result is taken as "not written yet" by the test that
    // waits for it.
    QString cwd_seen() const { return QString::fromUtf8(read_file(home.file(QStringLiteral("daemon-cwd"))).trimmed()); }

    // As members, both folders exist before SetUp and are removed after TearDown, so the daemons
    // are told to end while their files are still there.
    TemporaryHome home;
    QTemporaryDir bundles;
};

TEST_F(DaemonControlTest, StartsFromTheExecutablesDirectoryByDefault) {
    EXPECT_EQ(DaemonControl().daemonDirectory(), QCoreApplication::applicationDirPath());
}

TEST_F(DaemonControlTest, NothingRunningIsReportedAsNotRunning) {
    DaemonControl control(bundle_with(kLongRunning));
    EXPECT_FALSE(control.isAgentRunning()) << "false before the first check";
    EXPECT_FALSE(running(control)) << "the shell that runs pgrep must not count itself";
}

TEST_F(DaemonControlTest, StartedDaemonRunsInItsDirectoryWithBothStreamsInTheLog) {
    // The script writes 21 bytes ("out: 0", "err" and "out-again" with their line ends). Written
    // over the old content without truncation, they would leave 4075 of the 4096 letters, which
    // the search for "ooo" below would find.
    write_file(log(), QByteArray(4096, 'o'));
    DaemonControl control(bundle_with(kLongRunning));
    int changes = 0;
    QObject::connect(&control, &DaemonControl::isAgentRunningChanged, [&] { ++changes; });

    control.startAgent();
    EXPECT_FALSE(control.isAgentRunning()) << "the line keeps its state until the delayed check";
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000)) << "the check 2 s after the start";
    // Exactly one signal: the change from not running to running. The start itself must not
    // announce a state before the check has confirmed it.
    EXPECT_EQ(changes, 1);

    // One shell writes the three lines in order, so once the last is in the log, the other two are
    // there as well and the file can be read a single time.
    ASSERT_TRUE(wait_until([&] { return read_file(log()).contains("out-again"); }, 3000));
    const QByteArray output = read_file(log());
    EXPECT_FALSE(output.contains("ooo")) << "the old log is truncated";
    // The script prints $#, its number of arguments. Looking at the start of the file also shows
    // that nothing is written to the log ahead of the daemon's output.
    EXPECT_TRUE(output.startsWith("out: 0\n")) << "no arguments; " << output.toStdString();
    EXPECT_TRUE(output.contains("err\n"));
    // The daemon falls back to its own directory here; the next test adds a user configuration
    // file and expects that file's folder instead.
    EXPECT_EQ(cwd_seen(), control.daemonDirectory()) << "without a user configuration file";
    EXPECT_TRUE(control.startMessage().isEmpty());
}

// The daemon's working-directory candidate "config.toml" is then the user's file.
TEST_F(DaemonControlTest, WithAUserConfigurationTheDaemonRunsInItsDirectory) {
    write_file(home.file(QStringLiteral(".config/veldcrest/config.toml")), "[agent]\n");
    DaemonControl control(bundle_with(kLongRunning));
    EXPECT_EQ(control.workingDirectory(), home.file(QStringLiteral(".config/veldcrest")));
    control.startAgent();
    // Waits for the script's own report rather than for isAgentRunning(), since the directory the
    // process really got is what counts, not the one the control names.
    ASSERT_TRUE(wait_until([&] { return !cwd_seen().isEmpty(); }, 4000));
    EXPECT_EQ(cwd_seen(), home.file(QStringLiteral(".config/veldcrest")));
}

TEST_F(DaemonControlTest, StartWhileOneRunsStartsNoSecondDaemon) {
    DaemonControl control(bundle_with(kLongRunning));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000));
    // The script has nothing more to write after its first lines, so this text stays unchanged
    // unless the second start touches the log.
    write_file(log(), "kept\n");
    control.startAgent();
    // Longer than the 2 s delay of a start's check, so a second daemon or a wrongly changed state
    // would show by now.
    spin_for(2500);
    EXPECT_EQ(daemon_count(), 1);
    EXPECT_TRUE(control.isAgentRunning());
    EXPECT_EQ(read_file(log()), "kept\n") << "the running daemon's log is not truncated";
}

TEST_F(DaemonControlTest, StopEndsEveryDaemonAndTheLaterCheckSeesIt) {
    DaemonControl control(bundle_with(kLongRunning));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000));
    // A second one, started some other way.
    ASSERT_TRUE(QProcess::startDetached(control.daemonDirectory() + QStringLiteral("/zelto-agent"), {}));
    // startDetached() can return before the new process shows up under its name, so the stop has
    // to wait for both; otherwise pkill could miss the second one.
    ASSERT_TRUE(wait_until([] { return daemon_count() == 2; }, 4000));

    control.stopAgent();
    EXPECT_TRUE(control.isAgentRunning()) << "the line keeps its state until the delayed check";
    ASSERT_TRUE(wait_until([&] { return !control.isAgentRunning(); }, 3000)) << "the check 1 s after pkill";
    EXPECT_EQ(daemon_count(), 0) << "both daemons ended";
}

TEST_F(DaemonControlTest, StopWithNothingRunningChangesNothing) {
    DaemonControl control(bundle_with(kLongRunning));
    int changes = 0;
    QObject::connect(&control, &DaemonControl::isAgentRunningChanged, [&] { ++changes; });
    control.stopAgent();
    // Outlasts the check 1 s after pkill. That check finds the same state as before, so no change
    // may be signalled.
    spin_for(1500);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_EQ(changes, 0);
}

TEST_F(DaemonControlTest, DaemonThatEndsAtOnceIsNotFoundLaterAndItsFatalLineIsShown) {
    // The fatal line is neither the first nor the last: a configuration line precedes it and an
    // empty line follows. The message must pick it out, drop the colour codes and add the exit
    // status in parentheses.
    DaemonControl control(bundle_with("#!/bin/sh\necho 'Loaded config from: config.toml' >&2\n"
                                      "printf '\\033[31mFatal error: failed to create initial log file\\033[0m\\n\\n' >&2\n"
                                      "exit 3\n"));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return !control.startMessage().isEmpty(); }, 4000));
    EXPECT_FALSE(control.isAgentRunning()) << "an ended daemon does not linger where pgrep finds it";
    EXPECT_EQ(control.startMessage(),
              "The agent ended at once: Fatal error: failed to create initial log file (The agent exited with status 3)");
    // A stop clears the message of the failed start even though no daemon is left to end.
    control.stopAgent();
    EXPECT_TRUE(control.startMessage().isEmpty());
}

TEST(LastLogLine, IsTheLastLineWithTextWithoutColoursOrControls) {
    // Lines that are empty or hold just blanks are passed over from the end, so "two" is the
    // result although two such lines follow it.
    EXPECT_EQ(last_log_line("one\ntwo\n\n  \n"), "two");
    // Colour sequences vanish entirely, while another control character becomes a blank. The blank
    // before \x01 and the one replacing it give the two blanks between "red" and "x".
    EXPECT_EQ(last_log_line("\x1b[1;31mred\x1b[0m \x01x"), "red  x");
    EXPECT_EQ(last_log_line(""), "");
    // The result is cut to 240 characters, so one huge log line cannot fill the message.
    EXPECT_EQ(last_log_line(QByteArray(1000, 'a')).size(), 240);
}

TEST_F(DaemonControlTest, MissingProgramStillTruncatesTheLog) {
    write_file(log(), "old output\n");
    QTemporaryDir empty;
    DaemonControl control(empty.path());
    control.startAgent();
    // The message is there as soon as startAgent() returns, without the delayed check. Just its
    // beginning is compared, because the reason after the colon is not fixed here.
    EXPECT_TRUE(control.startMessage().startsWith(QStringLiteral("Cannot start %1/zelto-agent: ").arg(empty.path())))
        << control.startMessage().toStdString();
    spin_for(2500);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_TRUE(QFileInfo::exists(log()));
    // The log is emptied before the program is tried, so old output cannot be mistaken for that of
    // the failed start.
    EXPECT_EQ(read_file(log()), "");
}

// A fresh account has no ~/.veldcrest: the start makes it, owner-only.
TEST_F(DaemonControlTest, MissingLogDirectoryIsCreatedOwnerOnly) {
    // SetUp has created this folder, so it must go first for the start to meet a home without it.
    ASSERT_TRUE(QDir(home.file(QStringLiteral(".veldcrest"))).removeRecursively());
    DaemonControl control(bundle_with(kLongRunning));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000));
    // Both levels are checked, because a recursive creation could restrict the last folder and
    // leave its parent with wider default rights.
    EXPECT_EQ(testing::file_mode(home.file(QStringLiteral(".veldcrest"))), 0700);
    EXPECT_EQ(testing::file_mode(home.file(QStringLiteral(".veldcrest/logs"))), 0700);
    EXPECT_TRUE(QFileInfo::exists(log()));
}

TEST_F(DaemonControlTest, LogDirectoryThatCannotBeMadeIsShownAndNoDaemonRuns) {
    ASSERT_TRUE(QDir(home.file(QStringLiteral(".veldcrest"))).removeRecursively());
    // With a plain file in the folder's place, nothing can be created below it. The message has to
    // name this path, the one in the way, and not the logs folder.
    write_file(home.file(QStringLiteral(".veldcrest")), "a file");
    DaemonControl control(bundle_with(kLongRunning));
    control.startAgent();
    EXPECT_EQ(control.startMessage(), QStringLiteral("Cannot create %1: Not a directory").arg(home.file(QStringLiteral(".veldcrest"))));
    spin_for(2500);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_EQ(daemon_count(), 0);
}

// Processes that merely mention the name (an editor of a file named like it, a shell) are
// not the daemon: they neither count as running nor are they stopped.
TEST_F(DaemonControlTest, ProcessesThatOnlyMentionTheNameAreNeitherFoundNorStopped) {
    QProcess other;
    // The no-op ":" after the sleep carries the name as its argument. It also keeps the shell from
    // replacing itself with sleep, so a process with zelto-agent in its command line stays alive;
    // a match on full command lines would hit it.
    other.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 30; : /etc/zelto-agent.toml")});
    ASSERT_TRUE(other.waitForStarted(5000));
    DaemonControl control(bundle_with(kLongRunning));
    EXPECT_FALSE(running(control));
    control.stopAgent();
    // Gives a wrongly sent signal time to arrive before the state is read.
    spin_for(300);
    EXPECT_EQ(other.state(), QProcess::Running) << "the stop left it alone";
    other.kill();
    other.waitForFinished(5000);
}

// Another user's daemon is told from the user's own: it is named, the start says why it
// starts nothing, and the stop says it stops nothing and leaves it running.
TEST_F(DaemonControlTest, AnotherUsersDaemonIsNamedNeitherStartedBesideNorStopped) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    QTemporaryDir shared;
    // A temporary folder is open to its owner alone. The other user needs to read and enter it to
    // run the program inside.
    ASSERT_TRUE(QFile::setPermissions(shared.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                         QFileDevice::ExeOther));
    const QString program = shared.path() + QStringLiteral("/zelto-agent");
    // A copy of sleep under the daemon's name is enough, since processes are matched by name; its
    // argument sets how long it lives.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/sleep"), program));
    QProcess other;
    // setpriv changes the user and then turns into the program by exec, keeping its process id.
    // That is why the state of this QProcess tells later whether the daemon itself survived.
    other.start(QStringLiteral("/usr/bin/setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                     QStringLiteral("--clear-groups"), program, QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted(5000));
    // waitForStarted() merely shows that setpriv runs; the process takes the name zelto-agent at
    // the exec that follows.
    ASSERT_TRUE(wait_until([] { return daemon_count() == 1; }, 4000));

    DaemonControl control(bundle_with(kLongRunning));
    // daemon_count() has just counted this process, as it does not look at the owner. The control
    // does, and reports it through otherUserAgent() instead.
    EXPECT_FALSE(running(control)) << "another user's daemon is not this user's running agent";
    EXPECT_EQ(control.otherUserAgent(), "nobody");
    control.startAgent();
    EXPECT_EQ(daemon_count(), 1) << "no second daemon";
    EXPECT_EQ(control.startMessage(), "Not started: an agent is already running as another user (nobody). That user "
                                      "or an administrator has to stop it first.");
    control.stopAgent();
    EXPECT_EQ(control.startMessage(), "Not stopped: the running agent belongs to another user (nobody).");
    spin_for(1500);
    EXPECT_EQ(other.state(), QProcess::Running) << "another user's process is not stopped";
    EXPECT_FALSE(control.isAgentRunning());
    other.kill();
    other.waitForFinished(5000);
    // A fresh check is needed to notice that the other daemon is gone, and it clears both the
    // user's name and the message about it.
    control.checkAgentStatus();
    EXPECT_EQ(control.otherUserAgent(), "");
    EXPECT_EQ(control.startMessage(), "") << "the message went with the other user's daemon";
}

// A stop the user asked for within the 2 s before the start's check is no failure.
TEST_F(DaemonControlTest, StopSoonAfterStartIsNotReportedAsAFailure) {
    DaemonControl control(bundle_with("#!/bin/sh\necho 'INFO zelto_agent: Telemetry batch processed successfully'\n"
                                      "sleep 60 &\nwait\n"));
    control.startAgent();
    // The stop must find a process to end, so the script has to be up first. The 2 s limit keeps
    // the stop ahead of the start's check.
    ASSERT_TRUE(wait_until([] { return daemon_count() == 1; }, 2000));
    control.stopAgent();
    // Covers the start's check after 2 s and the stop's check after 1 s. The first finds no
    // daemon, which would be reported as a failure if the stop had not been asked for.
    spin_for(3000);
    EXPECT_EQ(daemon_count(), 0);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_EQ(control.startMessage(), "");
}

// A daemon that ended by itself with only ordinary lines is explained by its exit status.
TEST_F(DaemonControlTest, DaemonThatEndsWithoutAnErrorLineShowsItsExitStatus) {
    // The INFO line is the last thing the script writes, yet it must not be given as the reason;
    // the exit status stands alone.
    DaemonControl control(bundle_with("#!/bin/sh\necho 'INFO zelto_agent: Telemetry batch processed successfully'\n"
                                      "exit 4\n"));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return !control.startMessage().isEmpty(); }, 4000));
    EXPECT_EQ(control.startMessage(), "The agent ended at once: The agent exited with status 4");
}

struct EndReasonCase {
    // Becomes the last part of the test's name, so it has to be unique in the list and made of
    // letters, digits or underscores.
    const char* name;
    const char* output;
    const char* reason;
};

// GoogleTest finds this function through the type's namespace and prints the case's name on a
// failure instead of raw bytes.
void PrintTo(const EndReasonCase& c, std::ostream* os) { *os << c.name; }

// Has no DaemonControlTest behind it: the cases are pure text, start no process and so also run
// outside the sandbox.
class EndReason : public ::testing::TestWithParam<EndReasonCase> {};

// An end line gives the reason. With an exit status, even 0, a fatal line goes first: "Fatal
// error: bad" and status 1 give "Fatal error: bad (The agent exited with status 1)". With a signal
// the fatal line is left out. Without an end line the fatal line stands alone, and with neither
// the result is empty. ERROR lines do not count in any case.
TEST_P(EndReason, IsTheEndLineWithTheFatalLineOfAnExitStatus) {
    EXPECT_EQ(end_reason(GetParam().output), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, EndReason,
    ::testing::Values(
        // Every start logs routine ERROR lines (a missing signature folder, 404s, DNS).
        EndReasonCase{"RoutineErrorLinesAreNotTheReason",
                      "2026-01-01T00:00:00Z ERROR zelto_agent: first\n2026-01-01T00:00:01Z ERROR zelto_agent: second\n"
                      "2026-01-01T00:00:02Z  INFO zelto_agent: Telemetry batch processed successfully\n"
                      "The agent exited with status 1\n",
                      "The agent exited with status 1"},
        EndReasonCase{"FatalLine", "\x1b[31mFatal error: bad\x1b[0m\nThe agent exited with status 1\n",
                      "Fatal error: bad (The agent exited with status 1)"},
        EndReasonCase{"FatalLineBeforeStatusZero",
                      "Fatal error: cannot bind\n2026-01-01T00:00:00Z ERROR zelto_agent: later\nThe agent exited with status 0\n",
                      "Fatal error: cannot bind (The agent exited with status 0)"},
        EndReasonCase{"SignalAfterErrorLines",
                      "2026-01-01T00:00:00Z ERROR zelto_agent::grpc::client: Task poll failed: Could not resolve host\n"
                      "Fatal error: not this one\nThe agent was ended by signal 9\n",
                      "The agent was ended by signal 9"},
        EndReasonCase{"FatalLineWithoutEndLine", "Fatal error: bad\n2026-01-01T00:00:00Z ERROR zelto_agent: x\n",
                      "Fatal error: bad"},
        EndReasonCase{"ErrorLinesWithoutEndLine", "2026-01-01T00:00:00Z ERROR zelto_agent: x\n", ""},
        EndReasonCase{"ExitStatusWithoutErrors", "2026-01-01T00:00:00Z  INFO zelto_agent: fine\nThe agent exited with status 3\n",
                      "The agent exited with status 3"},
        EndReasonCase{"Signal", "The agent was ended by signal 9\n", "The agent was ended by signal 9"},
        EndReasonCase{"InfoLinesOnly", "2026-01-01T00:00:00Z  INFO zelto_agent: ERRORS counted: 0\n", ""},
        EndReasonCase{"Nothing", "", ""}),
    [](const ::testing::TestParamInfo<EndReasonCase>& info) { return std::string(info.param.name); });

struct ConfigOutputCase {
    const char* name;
    const char* output;
    bool on_defaults;
    // The complete lines, in the order of the output, with the daemon's reason still in them.
    QStringList skipped;
};

void PrintTo(const ConfigOutputCase& c, std::ostream* os) { *os << c.name; }

class ConfigOutput : public ::testing::TestWithParam<ConfigOutputCase> {};

// The two results are independent: a file can be skipped and a later one loaded, which leaves
// on_defaults false with one skipped line. A line counts by how it begins, so a log entry with a
// timestamp that merely quotes the sentence changes nothing.
TEST_P(ConfigOutput, TellsTheBuiltInConfigurationAndTheSkippedFiles) {
    const ConfigOutcome outcome = config_outcome(GetParam().output);
    EXPECT_EQ(outcome.on_defaults, GetParam().on_defaults);
    EXPECT_EQ(outcome.skipped, GetParam().skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ConfigOutput,
    ::testing::Values(
        ConfigOutputCase{"Loaded", "Loaded config from: config.toml\n2026-01-01T00:00:00Z  INFO zelto_agent: x\n", false, {}},
        ConfigOutputCase{"DefaultsWithoutFiles", "Using default config (no config file found)\n", true, {}},
        ConfigOutputCase{"SkippedThenDefaults",
                         "Skipped config file /etc/zelto/config.toml: expected a key (line 1, column 7)\n"
                         "Skipped config file config.toml: missing field `tunnel`\n"
                         "Using default config (no config file found)\n",
                         true,
                         {QStringLiteral("Skipped config file /etc/zelto/config.toml: expected a key (line 1, column 7)"),
                          QStringLiteral("Skipped config file config.toml: missing field `tunnel`")}},
        ConfigOutputCase{"SkippedThenLoaded",
                         "Skipped config file /etc/zelto/config.toml: x\nLoaded config from: /usr/local/etc/zelto/config.toml\n",
                         false,
                         {QStringLiteral("Skipped config file /etc/zelto/config.toml: x")}},
        ConfigOutputCase{"LogLineThatOnlyMentionsIt",
                         "2026-01-01T00:00:00Z  INFO zelto_agent: Using default config (no config file found)\n", false, {}}),
    [](const ::testing::TestParamInfo<ConfigOutputCase>& info) { return std::string(info.param.name); });

// The daemon started here says in backend.log that it skipped the user's file and runs on
// its built-in configuration: the control says so, with the daemon's reasons.
TEST_F(DaemonControlTest, DaemonOnItsBuiltInConfigurationIsToldWithTheSkippedFiles) {
    // The first two lines go to stderr and the routine one to stdout. All end up in backend.log,
    // from which the configuration lines have to be picked.
    DaemonControl control(bundle_with("#!/bin/sh\n"
                                      "echo 'Skipped config file config.toml: missing field `tunnel`' >&2\n"
                                      "echo 'Using default config (no config file found)' >&2\n"
                                      "echo '2026-01-01T00:00:00Z ERROR zelto_agent: routine'\n"
                                      "sleep 60 &\nwait\n"));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000));
    EXPECT_TRUE(control.runsOnDefaults());
    EXPECT_EQ(control.configProblem(), "Skipped config file config.toml: missing field `tunnel`");
    control.stopAgent();
    ASSERT_TRUE(wait_until([&] { return !control.isAgentRunning(); }, 3000));
    // Both values describe a running daemon, so they are reset once the check has found it gone.
    EXPECT_FALSE(control.runsOnDefaults());
    EXPECT_TRUE(control.configProblem().isEmpty());
}

// backend.log of a daemon that has ended says nothing of one started some other way.
TEST_F(DaemonControlTest, TheLogOfAnEndedDaemonIsNotReadForAnotherOne) {
    // The end line after the configuration line marks this log as that of a finished daemon.
    write_file(log(), "Using default config (no config file found)\nThe agent exited with status 0\n");
    DaemonControl control(bundle_with(kLongRunning));
    // Started past the control, this daemon does not write to backend.log, so the old text is
    // still there when the check finds it running.
    ASSERT_TRUE(QProcess::startDetached(control.daemonDirectory() + QStringLiteral("/zelto-agent"), {}));
    ASSERT_TRUE(wait_until([] { return daemon_count() == 1; }, 4000));
    // No start was asked of the control, so no delayed check is due and the test has to call for
    // one.
    EXPECT_TRUE(running(control));
    EXPECT_FALSE(control.runsOnDefaults());
}

// A daemon that does not follow the stop (here it ignores SIGTERM) is said not to have
// stopped 15 seconds later; the next stop kills it, and then everything is as before.
TEST_F(DaemonControlTest, StopThatTheDaemonDoesNotFollowIsToldAndTheNextOneKills) {
    // An empty trap makes the shell ignore SIGTERM, and the endless loop keeps it alive until
    // SIGKILL, which cannot be trapped.
    DaemonControl control(bundle_with("#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n"));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000));
    control.stopAgent();
    // 13 s here and at most 3 s in the wait below enclose the 15 s mark: the offer to kill must be
    // absent before it and present by about 16 s.
    spin_for(13000);
    EXPECT_FALSE(control.forceStop()) << "not before 15 seconds";
    EXPECT_TRUE(control.startMessage().isEmpty());
    ASSERT_TRUE(wait_until([&] { return control.forceStop(); }, 3000));
    EXPECT_EQ(control.startMessage(), "The agent did not stop within 15 seconds. “Kill Agent” ends it at once (SIGKILL).");
    EXPECT_TRUE(control.isAgentRunning());
    EXPECT_EQ(daemon_count(), 1);

    // The same call as before, but with forceStop() set it sends SIGKILL instead of SIGTERM.
    control.stopAgent();
    ASSERT_TRUE(wait_until([&] { return !control.isAgentRunning(); }, 3000)) << "the check 1 s after the kill";
    EXPECT_EQ(daemon_count(), 0);
    EXPECT_FALSE(control.forceStop());
    EXPECT_TRUE(control.startMessage().isEmpty());
    // The second stop must not bring the message back either, so this waits past 15 s counted from
    // the kill.
    spin_for(15500);
    EXPECT_TRUE(control.startMessage().isEmpty()) << "the check 15 s after the kill finds nothing to say";
}

// The daemon takes SIGTERM as a stop that may use all of its own limits, 10 seconds (here it
// takes 11 before it exits): no "did not stop" and no kill is offered for it.
TEST_F(DaemonControlTest, StopThatTakesAllTheDaemonsOwnLimitsIsNoFailure) {
    // The sleep runs in the background because a shell runs a trap at once while in wait, but
    // would put it off until a foreground sleep had ended. The trap then takes 11 s and exits with
    // 0.
    DaemonControl control(bundle_with("#!/bin/sh\ntrap 'sleep 11; exit 0' TERM\nsleep 60 &\nwait\n"));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000));
    control.stopAgent();
    spin_for(3000);
    EXPECT_EQ(daemon_count(), 1) << "the stand-in is still stopping";
    ASSERT_TRUE(wait_until([] { return daemon_count() == 0; }, 11000)) << "the stand-in's own end";
    // The script ends about 11 s after the stop; 5.5 s more make 16.5 s, so the check at 15 s has
    // passed by the time the values are read.
    spin_for(5500);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_FALSE(control.forceStop());
    EXPECT_TRUE(control.startMessage().isEmpty());
}

// A stop that the daemon follows says nothing more.
TEST_F(DaemonControlTest, StopThatEndsTheDaemonLeavesNoMessage) {
    DaemonControl control(bundle_with(kLongRunning));
    control.startAgent();
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000));
    control.stopAgent();
    // Well past the check 1 s after the stop, which must have seen the end and left nothing to
    // say.
    spin_for(6000);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_FALSE(control.forceStop());
    EXPECT_TRUE(control.startMessage().isEmpty());
}

// A daemon killed from outside soon after the start: the signal is the reason.
TEST_F(DaemonControlTest, DaemonKilledSoonAfterTheStartShowsTheSignal) {
    DaemonControl control(bundle_with("#!/bin/sh\necho '2026-01-01T00:00:00Z ERROR zelto_agent: Task poll failed: "
                                      "Could not resolve host' >&2\nsleep 60 &\nwait\n"));
    control.startAgent();
    ASSERT_TRUE(wait_until([] { return daemon_count() == 1; }, 2000));
    // Sent directly and not through stopAgent(), so the control knows of no wanted stop and has to
    // report the end. The result 0 shows that pkill found a process.
    ASSERT_EQ(run_and_wait(QStringLiteral("/usr/bin/pkill"), {QStringLiteral("-KILL"), QStringLiteral("-x"), QStringLiteral("zelto-agent")}), 0);
    ASSERT_TRUE(wait_until([&] { return !control.startMessage().isEmpty(); }, 4000));
    // The ERROR line in the log is not given as the reason.
    EXPECT_EQ(control.startMessage(), "The agent ended at once: The agent was ended by signal 9");
}

TEST(RunAndWait, ReportsExitCodesAndProgramsThatCannotStart) {
    EXPECT_EQ(run_and_wait(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("exit 7")}), 7);
    // Exit codes run from 0 to 255, so -1 cannot be confused with the result of a program that did
    // run.
    EXPECT_EQ(run_and_wait(QStringLiteral("/nonexistent/program"), {}), -1);
}

}  // namespace
}  // namespace zelto::dashboard
