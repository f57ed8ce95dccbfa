// The configuration writer: the filled template, the agent id, the written file (place,
// permissions, atomic replacement, failures) and reading the key and URL back.
#include "core/config_writer.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include "settings_test_support.h"

namespace zelto::dashboard {
namespace {

using testing::TemporaryHome;
using testing::file_mode;
using testing::read_file;
using testing::write_file;

TEST(ConfigTemplate, FillsEveryPlaceholderIntoFortyLinesWithoutFinalLineFeed) {
    const QString text = render_config({.agent_id = QStringLiteral("macos-Box-0A1B2C3D"),
                                        .machine_identifier = QStringLiteral("Box"),
                                        .server_url = QStringLiteral("https://edr.example"),
                                        .api_key = QStringLiteral("k\"ey\\"),
                                        .home = QStringLiteral("/home/o'neil")});
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 40);
    EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
    EXPECT_EQ(lines[0], "[agent]");
    EXPECT_EQ(lines[1], "agent_id = \"macos-Box-0A1B2C3D\"");
    EXPECT_EQ(lines[2], "machine_identifier = \"Box\"");
    EXPECT_EQ(lines[3], "server_url = \"https://edr.example\"");
    EXPECT_EQ(lines[4], "api_key = \"k\"ey\\\"") << "values go in unescaped";
    EXPECT_EQ(lines[5], "dev_mode = false");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[10], "batch_interval_seconds = 30");
    EXPECT_EQ(lines[28], "quarantine_path = \"/home/o'neil/.veldcrest/quarantine\"");
    EXPECT_EQ(lines[32], "signature_path = \"/home/o'neil/.veldcrest/signatures\"");
    EXPECT_EQ(lines[33], "update_interval_seconds = 3600");
    EXPECT_EQ(lines[38], "file_path = \"/home/o'neil/.veldcrest/logs/agent.log\"");
    EXPECT_EQ(lines[39], "audit_path = \"/home/o'neil/.veldcrest/logs/audit.log\"");

    QStringList sections;
    for (const QString& line : lines)
        if (line.startsWith(QLatin1Char('['))) sections << line;
    EXPECT_EQ(sections, (QStringList{"[agent]", "[telemetry]", "[detection]", "[protection]", "[av]", "[logging]"}));
}

TEST(ConfigTemplate, ValueLookingLikeAnotherValueIsNotSubstitutedAgain) {
    const QString text = render_config({.agent_id = QStringLiteral("a"),
                                        .machine_identifier = QStringLiteral("m"),
                                        .server_url = QStringLiteral("{home}"),
                                        .api_key = QStringLiteral("\x05"),
                                        .home = QStringLiteral("/h")});
    const QStringList lines = text.split(QLatin1Char('\n'));
    EXPECT_EQ(lines[3], "server_url = \"{home}\"");
    EXPECT_EQ(lines[4], QStringLiteral("api_key = \"\x05\""));
}

TEST(AgentId, KeepsTheComputerNameAsItIs) {
    EXPECT_EQ(make_agent_id(QStringLiteral("Office Mac"), QStringLiteral("0A1B2C3D-1111-4222-8333-444455556666")),
              "macos-Office Mac-0A1B2C3D");
    EXPECT_EQ(make_agent_id(QStringLiteral("Zoë's Mac"), QStringLiteral("ABCDEF12-0000")), "macos-Zoë's Mac-ABCDEF12");
}

TEST(AgentId, UsesDeviceWhenTheSystemGivesNoName) {
    EXPECT_EQ(make_agent_id(QString(), QStringLiteral("ABCDEF12-0000")), "macos-device-ABCDEF12");
}

TEST(DefaultServerUrl, IsHttpsWithSchemeAndHostOnly) {
    const QString url = default_server_url();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^https://[^/?#]+$")).match(url).hasMatch()) << url.toStdString();
}

class SaveConfig : public ::testing::Test {
protected:
    QString config() const { return home.file(QStringLiteral(".config/veldcrest/config.toml")); }
    QStringList written_lines() const { return QString::fromUtf8(read_file(config())).split(QLatin1Char('\n')); }

    TemporaryHome home;
};

TEST_F(SaveConfig, CreatesTheMissingDirectoriesAndWritesAnOwnerOnlyFile) {
    ASSERT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".config"))));
    const SettingsOutcome outcome = save_config(QStringLiteral("https://edr.example"), QStringLiteral("secret-key"));
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.message, "✅ Config saved! Restart the agent to connect.");
    EXPECT_EQ(file_mode(config()), 0600);

    const QByteArray bytes = read_file(config());
    EXPECT_FALSE(bytes.endsWith('\n'));
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    const QStringList lines = written_lines();
    ASSERT_EQ(lines.size(), 40);
    EXPECT_EQ(lines[3], "server_url = \"https://edr.example\"");
    EXPECT_EQ(lines[4], "api_key = \"secret-key\"");
    EXPECT_EQ(lines[28], QStringLiteral("quarantine_path = \"%1/.veldcrest/quarantine\"").arg(home.path()));

    const QString name = computer_name();
    const QString shown = name.isEmpty() ? QStringLiteral("device") : name;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^agent_id = \"macos-%1-[0-9A-F]{8}\"$")
                                       .arg(QRegularExpression::escape(shown)))
                    .match(lines[1])
                    .hasMatch())
        << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("machine_identifier = \"%1\"").arg(name.isEmpty() ? "macos-device" : name));
}

TEST_F(SaveConfig, EmptyServerUrlAndBlankKeyAreWrittenAsTyped) {
    EXPECT_TRUE(save_config(QString(), QStringLiteral("   ")).success);
    const QStringList lines = written_lines();
    EXPECT_EQ(lines[3], "server_url = \"\"");
    EXPECT_EQ(lines[4], "api_key = \"   \"");
}

TEST_F(SaveConfig, EverySaveDrawsANewAgentIdAndReplacesTheFileWhole) {
    write_file(config(), QByteArray(5000, 'x'));
    ASSERT_TRUE(QFile::setPermissions(config(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadGroup | QFileDevice::ReadOther));
    ASSERT_TRUE(save_config(QStringLiteral("https://a.example"), QStringLiteral("one")).success);
    const QString first = written_lines()[1];
    ASSERT_TRUE(save_config(QStringLiteral("https://a.example"), QStringLiteral("one")).success);
    const QStringList second = written_lines();
    EXPECT_EQ(second.size(), 40);
    EXPECT_NE(second[1], first);
    EXPECT_EQ(second[1].left(second[1].size() - 10), first.left(first.size() - 10))
        << "only the 8 digits after the last '-' differ";
    EXPECT_EQ(file_mode(config()), 0600) << "a wider earlier mode is not kept";
}

TEST_F(SaveConfig, DirectoryThatCannotBeMadeIsReportedAndNothingIsWritten) {
    write_file(home.file(QStringLiteral(".config")), "not a directory");
    const SettingsOutcome outcome = save_config(QStringLiteral("https://a.example"), QStringLiteral("key"));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Error: "))) << outcome.message.toStdString();
    EXPECT_GT(outcome.message.size(), QStringLiteral("❌ Error: ").size()) << "the system's description follows";
    EXPECT_FALSE(outcome.message.contains(QLatin1String("key\""))) << "the key is never part of a message";
    EXPECT_EQ(read_file(home.file(QStringLiteral(".config"))), "not a directory");
}

TEST_F(SaveConfig, FileThatCannotBeReplacedIsReported) {
    // A directory where the file should be: the write fails, whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(config()));
    const SettingsOutcome outcome = save_config(QStringLiteral("https://a.example"), QStringLiteral("key"));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Error: "))) << outcome.message.toStdString();
    EXPECT_TRUE(QFileInfo(config()).isDir());
    EXPECT_EQ(QDir(home.file(QStringLiteral(".config/veldcrest"))).entryList(QDir::Files | QDir::Hidden).size(), 0)
        << "no temporary file is left behind";
}

// Reading back: one line of a file and what it does to a key field holding "old".
struct ReadBackCase {
    const char* name;
    const char* line;
    const char* expected_key;
};

class ReadBackLine : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBackLine, SetsTheKeyFieldOnlyForUsableValues) {
    QString key = QStringLiteral("old");
    QString url = QStringLiteral("https://kept.example");
    apply_config_text(QString::fromUtf8(GetParam().line), key, url);
    EXPECT_EQ(key, QString::fromUtf8(GetParam().expected_key));
    EXPECT_EQ(url, "https://kept.example");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadBackLine,
    ::testing::Values(ReadBackCase{"DoubleQuotedWithBlanks", "api_key = \"abc\"", "abc"},
                      ReadBackCase{"SingleQuotedWithoutBlanks", "api_key='abc'", "abc"},
                      ReadBackCase{"ValueEndsAtNextEqualsSign", "api_key=\"abc==\"", "abc"},
                      ReadBackCase{"TemplatePlaceholderIgnored", "api_key=your-api-key-here", "old"},
                      ReadBackCase{"PendingRegistrationIgnored", "api_key=\"pending-registration\"", "old"},
                      ReadBackCase{"EmptyValueIgnored", "api_key=", "old"},
                      ReadBackCase{"LongerKeyNameCounts", "api_key_backup = \"k\"", "k"},
                      ReadBackCase{"CommentedLineIgnored", "# api_key = \"abc\"", "old"},
                      ReadBackCase{"IndentedWithTabs", "\t  api_key = abc \t", "abc"},
                      ReadBackCase{"NoEqualsSignIgnored", "api_key abc", "old"},
                      ReadBackCase{"OnlyQuotesIgnored", "api_key = \"\"", "old"}),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) { return std::string(info.param.name); });

TEST(ReadBack, ServerUrlIsCutAtItsFirstEqualsSignAndEmptyValuesAreIgnored) {
    QString key;
    QString url = QStringLiteral("https://default.example");
    apply_config_text(QStringLiteral("server_url = \"https://a.example/x?id=3\""), key, url);
    EXPECT_EQ(url, "https://a.example/x?id");
    apply_config_text(QStringLiteral("server_url = \"\""), key, url);
    EXPECT_EQ(url, "https://a.example/x?id");
    EXPECT_TRUE(key.isEmpty());
}

TEST(ReadBack, LastMatchingLineWinsWhateverTheSection) {
    QString key;
    QString url;
    apply_config_text(QStringLiteral("[agent]\napi_key = \"first\"\nserver_url = \"https://one\"\n[other]\n"
                                     "api_key = \"second\"\nserver_url = \"https://two\""),
                      key, url);
    EXPECT_EQ(key, "second");
    EXPECT_EQ(url, "https://two");
}

TEST(ReadBack, CarriageReturnsStayInTheValues) {
    QString key;
    QString url;
    apply_config_text(QStringLiteral("api_key = \"abc\"\r\nserver_url = https://a\r\n"), key, url);
    EXPECT_EQ(key, "abc\"\r");
    EXPECT_EQ(url, "https://a\r");
}

class LoadCurrentConfig : public ::testing::Test {
protected:
    QString first() const { return home.file(QStringLiteral(".config/veldcrest/config.toml")); }
    QString second() const { return home.file(QStringLiteral(".veldcrest/config.toml")); }

    TemporaryHome home;
    QString key = QStringLiteral("typed");
    QString url = QStringLiteral("https://default.example");
};

TEST_F(LoadCurrentConfig, NoFileLeavesBothFields) {
    load_current_config(key, url);
    EXPECT_EQ(key, "typed");
    EXPECT_EQ(url, "https://default.example");
}

TEST_F(LoadCurrentConfig, ReadsWhatTheWriterWrote) {
    ASSERT_TRUE(save_config(QStringLiteral("https://saved.example"), QStringLiteral("saved-key")).success);
    load_current_config(key, url);
    EXPECT_EQ(key, "saved-key");
    EXPECT_EQ(url, "https://saved.example");
}

TEST_F(LoadCurrentConfig, FirstReadableFileEndsTheSearchEvenWithoutValues) {
    write_file(first(), "[agent]\nagent_id = \"x\"\n");
    write_file(second(), "api_key = \"from-second\"\nserver_url = \"https://second\"\n");
    load_current_config(key, url);
    EXPECT_EQ(key, "typed");
    EXPECT_EQ(url, "https://default.example");
}

TEST_F(LoadCurrentConfig, SecondFileIsReadWhenTheFirstIsMissing) {
    write_file(second(), "server_url = \"https://second.example\"\n");
    load_current_config(key, url);
    EXPECT_EQ(url, "https://second.example");
    EXPECT_EQ(key, "typed");
}

TEST_F(LoadCurrentConfig, FirstFileThatIsNotUtf8IsPassedOver) {
    write_file(first(), "api_key = \"caf\xE9\"\n");
    write_file(second(), "api_key = \"from-second\"\n");
    load_current_config(key, url);
    EXPECT_EQ(key, "from-second");
}

}  // namespace
}  // namespace zelto::dashboard
