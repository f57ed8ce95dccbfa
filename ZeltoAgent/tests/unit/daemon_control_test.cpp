// Daemon control with real processes: a stand-in daemon (a shell script named zelto-agent)
// is started, found by pgrep and ended by pkill. pkill ends every process whose command line
// holds "zelto-agent", so these tests run only inside the test sandbox, whose process
// namespace holds nothing else of the kind.
#include "core/daemon_control.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "settings_test_support.h"

namespace zelto::dashboard {
namespace {

using testing::TemporaryHome;
using testing::read_file;
using testing::spin_for;
using testing::wait_until;
using testing::write_file;

QByteArray command_line_of(const char* proc_entry) {
    QByteArray line = read_file(QString::fromLatin1(proc_entry));
    line.replace('\0', ' ');
    return line;
}

// Inside the sandbox, process 1 is the sandbox script, marked by its first argument.
bool in_private_process_space() {
    const QByteArray init = command_line_of("/proc/1/cmdline");
    const QByteArray self = command_line_of("/proc/self/cmdline");
    return init.contains("__zelto_sandbox_inside__") && !init.contains("zelto-agent") &&
           !self.contains("zelto-agent");
}

// How many processes have "zelto-agent" in their command line.
int daemon_count() {
    QProcess pgrep;
    pgrep.start(QStringLiteral("/usr/bin/pgrep"), {QStringLiteral("-c"), QStringLiteral("-f"), QStringLiteral("zelto-agent")});
    if (!pgrep.waitForFinished(10000)) return -1;
    return pgrep.readAllStandardOutput().trimmed().toInt();
}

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

class DaemonControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_process_space())
            GTEST_SKIP() << "pkill -f zelto-agent would reach the host's processes; run inside scripts/sandbox";
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".veldcrest/logs"))));
    }
    void TearDown() override {
        if (in_private_process_space())
            run_and_wait(QStringLiteral("/usr/bin/pkill"), {QStringLiteral("-f"), QStringLiteral("zelto-agent")});
    }

    // Places the stand-in daemon in a directory with blanks and quotes in its name.
    QString bundle_with(const char* script) {
        const QString dir = bundles.path() + QStringLiteral("/My App's \"Bundle\"/Contents/MacOS");
        EXPECT_TRUE(QDir().mkpath(dir));
        write_file(dir + QStringLiteral("/zelto-agent"), script);
        EXPECT_TRUE(QFile::setPermissions(dir + QStringLiteral("/zelto-agent"),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        return dir;
    }
    QString log() const { return home.file(QStringLiteral(".veldcrest/logs/backend.log")); }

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
    write_file(log(), QByteArray(4096, 'o'));
    DaemonControl control(bundle_with(kLongRunning));
    int changes = 0;
    QObject::connect(&control, &DaemonControl::isAgentRunningChanged, [&] { ++changes; });

    control.startAgent();
    EXPECT_FALSE(control.isAgentRunning()) << "the line keeps its state until the delayed check";
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000)) << "the check 2 s after the start";
    EXPECT_EQ(changes, 1);

    ASSERT_TRUE(wait_until([&] { return read_file(log()).contains("out-again"); }, 3000));
    const QByteArray output = read_file(log());
    EXPECT_FALSE(output.contains("ooo")) << "the old log is truncated";
    EXPECT_TRUE(output.startsWith("out: 0\n")) << "no arguments; " << output.toStdString();
    EXPECT_TRUE(output.contains("err\n"));
    EXPECT_EQ(read_file(home.file(QStringLiteral("daemon-cwd"))).trimmed(), control.daemonDirectory().toUtf8());
}

TEST_F(DaemonControlTest, StopEndsEveryDaemonAndTheLaterCheckSeesIt) {
    DaemonControl control(bundle_with(kLongRunning));
    control.startAgent();
    control.startAgent();  // nothing prevents a second daemon
    ASSERT_TRUE(wait_until([&] { return control.isAgentRunning(); }, 4000));
    EXPECT_EQ(daemon_count(), 2);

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
    spin_for(1500);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_EQ(changes, 0);
}

TEST_F(DaemonControlTest, DaemonThatEndsAtOnceIsNotFoundLater) {
    DaemonControl control(bundle_with("#!/bin/sh\necho failing >&2\nexit 3\n"));
    control.startAgent();
    spin_for(2500);
    EXPECT_FALSE(control.isAgentRunning()) << "an ended daemon does not linger where pgrep finds it";
    EXPECT_EQ(read_file(log()), "failing\n");
}

TEST_F(DaemonControlTest, MissingProgramStillTruncatesTheLog) {
    write_file(log(), "old output\n");
    QTemporaryDir empty;
    DaemonControl control(empty.path());
    control.startAgent();
    spin_for(2500);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_TRUE(QFileInfo::exists(log()));
    EXPECT_EQ(read_file(log()), "");
}

TEST_F(DaemonControlTest, WithoutTheLogDirectoryNoDaemonRunsAndNothingIsCreated) {
    ASSERT_TRUE(QDir(home.file(QStringLiteral(".veldcrest/logs"))).removeRecursively());
    DaemonControl control(bundle_with(kLongRunning));
    control.startAgent();
    spin_for(2500);
    EXPECT_FALSE(control.isAgentRunning());
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".veldcrest/logs"))));
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("daemon-cwd"))));
}

TEST_F(DaemonControlTest, AnyProcessNamingZeltoAgentCountsAsRunning) {
    // A process whose arguments, not its program, hold the name.
    QProcess other;
    other.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 30; : zelto-agent")});
    ASSERT_TRUE(other.waitForStarted(5000));
    DaemonControl control(bundle_with(kLongRunning));
    EXPECT_TRUE(running(control));
    other.kill();
    other.waitForFinished(5000);
    EXPECT_FALSE(running(control));
}

TEST(RunAndWait, ReportsExitCodesAndProgramsThatCannotStart) {
    EXPECT_EQ(run_and_wait(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("exit 7")}), 7);
    EXPECT_EQ(run_and_wait(QStringLiteral("/nonexistent/program"), {}), -1);
}

}  // namespace
}  // namespace zelto::dashboard
