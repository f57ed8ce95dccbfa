// The configuration importer: the "[agent]" check, the exact owner-only copy, and failures
// that leave an earlier configuration file alone.
#include "core/config_importer.h"

#include "core/config_writer.h"

#include <QDir>

#include <gtest/gtest.h>

#include "settings_test_support.h"

namespace zelto::dashboard {
namespace {

using testing::TemporaryHome;
using testing::file_mode;
using testing::read_file;
using testing::write_file;

// A file the daemon loads: the writer's own, with the dashboard's values.
QByteArray complete_config() {
    return render_config({.agent_id = QStringLiteral("macos-Box-0A1B2C3D"),
                          .machine_identifier = QStringLiteral("Box"),
                          .server_url = QStringLiteral("https://edr.example"),
                          .api_key = QStringLiteral("k"),
                          .home = QStringLiteral("/home/box")})
        .toUtf8();
}
const QString kInvalid = QStringLiteral("❌ Invalid config: missing [agent] section");

class ImportConfig : public ::testing::Test {
protected:
    QString target() const { return home.file(QStringLiteral(".config/veldcrest/config.toml")); }
    QString source(const QString& name) const { return sources.path() + QLatin1Char('/') + name; }

    TemporaryHome home;
    QTemporaryDir sources;
};

TEST_F(ImportConfig, CopiesTheChosenFileExactlyWithOwnerOnlyPermissions) {
    const QByteArray text = "# mine\r\n" + complete_config() + "\r\nunicode = \"é\"";
    write_file(source(QStringLiteral("settings.txt")), text);
    ASSERT_TRUE(QFile::setPermissions(source(QStringLiteral("settings.txt")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ReadOther | QFileDevice::WriteOther));

    const SettingsOutcome outcome = import_config(source(QStringLiteral("settings.txt")));
    EXPECT_TRUE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("✅ Config imported to %1. ").arg(target())))
        << outcome.message.toStdString();
    EXPECT_TRUE(outcome.message.contains(QLatin1String("Start Agent")));
    EXPECT_TRUE(outcome.message.contains(QLatin1String("/etc/zelto, /usr/local/etc/zelto")));
    EXPECT_EQ(read_file(target()), text);
    EXPECT_EQ(file_mode(target()), 0600);
}

TEST_F(ImportConfig, AgentHeaderInsideACommentPasses) {
    write_file(source(QStringLiteral("c.toml")), "# copy of [agent]\nkey = 1\n");
    import_config(source(QStringLiteral("c.toml")));
    EXPECT_EQ(read_file(target()), "# copy of [agent]\nkey = 1\n");
}

// The copy is made, but a file the daemon would refuse is not reported as applying.
TEST_F(ImportConfig, FileTheDaemonRefusesIsCopiedAndReportedWithTheReason) {
    QByteArray text = complete_config();
    text.replace("[tunnel]", "[tunnel_gone]");
    write_file(source(QStringLiteral("c.toml")), text);
    const SettingsOutcome outcome = import_config(source(QStringLiteral("c.toml")));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Config imported to %1, but the agent cannot load it (")
                                               .arg(target())))
        << outcome.message.toStdString();
    EXPECT_TRUE(outcome.message.contains(QLatin1String("tunnel"))) << outcome.message.toStdString();
    EXPECT_EQ(read_file(target()), text);
}

TEST_F(ImportConfig, CapitalisedHeaderIsRejectedAndNothingIsWritten) {
    write_file(target(), "earlier");
    write_file(source(QStringLiteral("c.toml")), "[Agent]\napi_key = \"k\"\n");
    const SettingsOutcome outcome = import_config(source(QStringLiteral("c.toml")));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, kInvalid);
    EXPECT_EQ(read_file(target()), "earlier");
}

TEST_F(ImportConfig, TextThatIsNotUtf8IsAnErrorAndNothingIsWritten) {
    write_file(source(QStringLiteral("latin1.toml")), "[agent]\nname = \"caf\xE9\"\n");
    const SettingsOutcome outcome = import_config(source(QStringLiteral("latin1.toml")));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Error: "))) << outcome.message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".config"))));
}

// A file larger than 1 MiB is refused before it is read (a sparse file: its size costs no
// disk), and the working configuration stays; a file of exactly 1 MiB is still imported.
TEST_F(ImportConfig, FileOverOneMebibyteIsRefusedAndTheWorkingFileIsKept) {
    write_file(target(), complete_config());
    const QString huge = source(QStringLiteral("huge.toml"));
    write_file(huge, "[agent]\n");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(600LL * 1024 * 1024));
    }
    const SettingsOutcome outcome = import_config(huge);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Error: "))) << outcome.message.toStdString();
    EXPECT_TRUE(outcome.message.contains(QLatin1String("larger than 1 MiB"))) << outcome.message.toStdString();
    EXPECT_EQ(read_file(target()), complete_config());

    QByteArray limit = complete_config() + "\n#";
    limit += QByteArray(1024 * 1024 - limit.size(), 'x');
    write_file(source(QStringLiteral("limit.toml")), limit);
    EXPECT_TRUE(import_config(source(QStringLiteral("limit.toml"))).success);
    EXPECT_EQ(read_file(target()), limit);
}

TEST_F(ImportConfig, MissingFileIsAnError) {
    const SettingsOutcome outcome = import_config(source(QStringLiteral("gone.toml")));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Error: "))) << outcome.message.toStdString();
    EXPECT_GT(outcome.message.size(), QStringLiteral("❌ Error: ").size());
}

TEST_F(ImportConfig, ImportingTheTargetItselfRewritesItUnchanged) {
    write_file(target(), complete_config());
    ASSERT_TRUE(QFile::setPermissions(target(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadOther));
    const SettingsOutcome outcome = import_config(target());
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(read_file(target()), complete_config());
    EXPECT_EQ(file_mode(target()), 0600);
}

TEST_F(ImportConfig, UnwritableTargetKeepsTheEarlierFileAndReportsTheError) {
    write_file(source(QStringLiteral("c.toml")), "[agent]\n");
    write_file(home.file(QStringLiteral(".config")), "a file, not a directory");
    const SettingsOutcome outcome = import_config(source(QStringLiteral("c.toml")));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Error: "))) << outcome.message.toStdString();
    EXPECT_EQ(read_file(home.file(QStringLiteral(".config"))), "a file, not a directory");
}

}  // namespace
}  // namespace zelto::dashboard
