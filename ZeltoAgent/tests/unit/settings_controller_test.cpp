// The settings tab's state: initial values, the open panel's confirmation, and the status
// shared by saves and imports.
#include "core/settings_controller.h"

#include <QCoreApplication>
#include <QUrl>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "core/config_location.h"
#include "core/config_writer.h"
#include "settings_test_support.h"

namespace zelto::dashboard {
namespace {

using testing::TemporaryHome;
using testing::read_file;
using testing::write_file;

// The home is declared before the controller, here and in the tests below, so it is in place when
// the controller is built and outlives it. A missing file is no error: the load leaves the initial
// values and sets no status message.
TEST(SettingsController, StartsFromTheInitialValuesAndKeepsThemWithoutAFile) {
    TemporaryHome home;
    SettingsController controller;
    controller.loadCurrentConfig();
    EXPECT_EQ(controller.serverUrl(), default_server_url());
    EXPECT_EQ(controller.defaultServerUrl(), default_server_url());
    EXPECT_TRUE(controller.apiKeyInput().isEmpty());
    EXPECT_TRUE(controller.configPath().isEmpty());
    EXPECT_TRUE(controller.statusMessage().isEmpty());
    EXPECT_FALSE(controller.showSuccess());
}

// The rows are the files the daemon started from this dashboard tries, in its order: the
// two system files, the one above the program's directory, then the user's file.
TEST(SettingsController, ListsTheFilesTheDaemonReadsInItsOrder) {
    const QVariantList rows = SettingsController().configLocations();
    ASSERT_EQ(rows.size(), 4);
    // A missing key yields an empty string instead of a failure, so the loop at the end also
    // catches a row without a description.
    const auto row = [&](int i, const char* key) { return rows[i].toMap().value(QString::fromLatin1(key)).toString(); };
    EXPECT_EQ(row(0, "path"), "/etc/zelto/config.toml");
    EXPECT_EQ(row(1, "path"), "/usr/local/etc/zelto/config.toml");
    const QString program_dir = QCoreApplication::applicationDirPath();
    // Worked out at run time because the test program's directory depends on the build: a program
    // in /opt/agent/bin gives /opt/agent/config.toml.
    EXPECT_EQ(row(2, "path"), program_dir.left(program_dir.lastIndexOf(QLatin1Char('/'))) + "/config.toml");
    // The user's path is listed with a literal ~, not expanded, so this test needs no temporary
    // home.
    EXPECT_EQ(row(3, "path"), "~/.config/veldcrest/config.toml");
    EXPECT_TRUE(row(3, "description").startsWith(QLatin1String("Recommended - User configuration")));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(row(i, "description").isEmpty());
}

// Only the last directory is dropped, and the edge cases fix how: a trailing slash does not count
// as a level, "/bin" leads to the root without a double slash, and a relative name with no parent
// gives the bare file name.
TEST(BesideAgentConfig, IsInTheDirectoryAboveTheProgramsAsTheDaemonJoinsIt) {
    EXPECT_EQ(beside_agent_config(QStringLiteral("/Applications/Agent.app/Contents/MacOS")),
              "/Applications/Agent.app/Contents/config.toml");
    EXPECT_EQ(beside_agent_config(QStringLiteral("/opt/agent/bin/")), "/opt/agent/config.toml");
    EXPECT_EQ(beside_agent_config(QStringLiteral("/bin")), "/config.toml");
    EXPECT_EQ(beside_agent_config(QStringLiteral("relative")), "config.toml");
}

TEST(SettingsController, PanelWithoutAFileChangesNothing) {
    TemporaryHome home;
    SettingsController controller;
    // One counter serves both signals and is connected before the calls, so even a signal emitted
    // with an unchanged value would be noticed.
    int notifications = 0;
    QObject::connect(&controller, &SettingsController::statusChanged, [&] { ++notifications; });
    QObject::connect(&controller, &SettingsController::configPathChanged, [&] { ++notifications; });
    // An empty URL stands for a panel closed without a choice. A URL that is not a local file is
    // ignored in the same way, with no error message.
    controller.acceptChosenFile(QUrl());
    controller.acceptChosenFile(QUrl(QStringLiteral("https://example.com/config.toml")));
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(controller.configPath().isEmpty());
    EXPECT_TRUE(controller.statusMessage().isEmpty());
}

// A refused file is not shown as the selection, also after an earlier file was imported.
TEST(SettingsController, RefusedFileIsNotShownAsTheSelection) {
    TemporaryHome home;
    // Rendered by the same function that builds real configurations, so the test does not repeat
    // the file format.
    write_file(home.file(QStringLiteral("picked/good.toml")),
               render_config({.agent_id = QStringLiteral("a"),
                              .machine_identifier = QStringLiteral("m"),
                              .server_url = QStringLiteral("https://edr.example"),
                              .api_key = QStringLiteral("k"),
                              .home = home.path()})
                   .toUtf8());
    // Differs from a valid section only in the capital letter; section names are matched with
    // case, so this counts as having no [agent] section.
    write_file(home.file(QStringLiteral("picked/Upper.toml")), "[Agent]\n");
    // Has the [agent] section, so it gets past the check that stops Upper.toml and is refused with
    // the other message.
    write_file(home.file(QStringLiteral("picked/big-config.toml")), "[agent]\napi_key = \"k\"\n");
    SettingsController controller;
    controller.acceptChosenFile(QUrl::fromLocalFile(home.file(QStringLiteral("picked/Upper.toml"))));
    EXPECT_TRUE(controller.configPath().isEmpty());
    EXPECT_EQ(controller.statusMessage(), "❌ Invalid config: missing [agent] section");
    EXPECT_FALSE(controller.showSuccess());

    // This import has to succeed in between, otherwise the next refusal would have no selection to
    // clear.
    controller.acceptChosenFile(QUrl::fromLocalFile(home.file(QStringLiteral("picked/good.toml"))));
    EXPECT_EQ(controller.configFileName(), "good.toml");
    controller.acceptChosenFile(QUrl::fromLocalFile(home.file(QStringLiteral("picked/big-config.toml"))));
    EXPECT_TRUE(controller.configPath().isEmpty());
    EXPECT_TRUE(controller.configFileName().isEmpty());
    EXPECT_TRUE(controller.statusMessage().startsWith(QStringLiteral("❌ Not imported: "))) << controller.statusMessage().toStdString();
}

// Saves and imports write to one message and one success flag, so the test runs an import that
// succeeds and then a save that fails, and expects the second result to replace the first.
TEST(SettingsController, LatestSaveOrImportDecidesTheStatus) {
    TemporaryHome home;
    const QByteArray imported = render_config({.agent_id = QStringLiteral("a"),
                                               .machine_identifier = QStringLiteral("m"),
                                               .server_url = QStringLiteral("https://edr.example"),
                                               .api_key = QStringLiteral("imported"),
                                               .home = home.path()})
                                    .toUtf8();
    // The name ends in .txt to show that the import goes by content and not by extension.
    write_file(home.file(QStringLiteral("picked/settings.txt")), imported);
    SettingsController controller;
    controller.acceptChosenFile(QUrl::fromLocalFile(home.file(QStringLiteral("picked/settings.txt"))));
    EXPECT_TRUE(controller.showSuccess());
    EXPECT_EQ(controller.configFileName(), "settings.txt");
    // Compared byte for byte: the chosen file is stored as it is, not parsed and written anew.
    EXPECT_EQ(read_file(home.file(QStringLiteral(".config/veldcrest/config.toml"))), imported);
    EXPECT_TRUE(controller.apiKeyInput().isEmpty()) << "an import does not touch the fields";

    // A later save that fails turns the same status red.
    ASSERT_TRUE(QFile::remove(home.file(QStringLiteral(".config/veldcrest/config.toml"))));
    // A directory now sits where the file belongs, so the save cannot put its file there. Unlike
    // removing write permission, this also works when the tests run as root.
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".config/veldcrest/config.toml"))));
    controller.setApiKeyInput(QStringLiteral("typed"));
    controller.saveApiKey();
    EXPECT_FALSE(controller.showSuccess());
    EXPECT_TRUE(controller.statusMessage().startsWith(QStringLiteral("❌ Error: ")));
    EXPECT_EQ(controller.apiKeyInput(), "typed") << "a failed save keeps the fields";
    // A failed save leaves the imported file shown as the selection, whereas a refused import
    // clears it.
    EXPECT_EQ(controller.configFileName(), "settings.txt");
}

// The inner scope destroys the first controller before the second is built, so the values can
// reach the second one only through the file. saveApiKey() stores the server URL together with the
// key, which is why both are read back.
TEST(SettingsController, ANewControllerReadsBackWhatWasSaved) {
    TemporaryHome home;
    {
        SettingsController first;
        first.setServerUrl(QStringLiteral("https://mine.example"));
        first.setApiKeyInput(QStringLiteral("my-key"));
        first.saveApiKey();
        EXPECT_TRUE(first.statusMessage().startsWith(QStringLiteral("✅ Config saved to ")));
        EXPECT_TRUE(first.showSuccess());
    }
    SettingsController again;
    EXPECT_TRUE(again.statusMessage().isEmpty()) << "nothing but the file outlives the tab";
    // The same call that changes nothing when there is no file finds one here and fills both
    // fields from it.
    again.loadCurrentConfig();
    EXPECT_EQ(again.apiKeyInput(), "my-key");
    EXPECT_EQ(again.serverUrl(), "https://mine.example");
}

}  // namespace
}  // namespace zelto::dashboard
