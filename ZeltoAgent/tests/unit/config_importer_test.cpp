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
    // The text ends without a line feed, so a test that appends to it has to supply its own line
    // break first.
    return render_config({.agent_id = QStringLiteral("macos-Box-0A1B2C3D"),
                          .machine_identifier = QStringLiteral("Box"),
                          .server_url = QStringLiteral("https://edr.example"),
                          .api_key = QStringLiteral("k"),
                          .home = QStringLiteral("/home/box")})
        .toUtf8();
}
// Compared as a whole. It comes from a first filter only: text with "[agent]" in a comment passes
// that and is refused by the reader with another message.
const QString kInvalid = QStringLiteral("❌ Invalid config: missing [agent] section");

class ImportConfig : public ::testing::Test {
protected:
    QString target() const { return home.file(QStringLiteral(".config/veldcrest/config.toml")); }
    QString source(const QString& name) const { return sources.path() + QLatin1Char('/') + name; }

    TemporaryHome home;
    // Lies outside the home, so that source files cannot disturb the checks on what .config holds.
    QTemporaryDir sources;
};

TEST_F(ImportConfig, CopiesTheChosenFileExactlyWithOwnerOnlyPermissions) {
    // The comment, the mixed line ends and the missing final line feed would not all survive
    // parsing and writing again, so the comparison below shows a copy of the bytes. The extra key
    // falls into [logging], the last section, and does not stop the import.
    const QByteArray text = "# mine\r\n" + complete_config() + "\r\nunicode = \"é\"";
    write_file(source(QStringLiteral("settings.txt")), text);
    // Gives the source mode 0646; the copy must still come out as 0600, so the mode is not taken
    // over from the source.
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

// The name becomes the end of the test's name, so it has to be unique and usable in an identifier.
struct RefusedFile {
    const char* name;
    QByteArray text;
    const char* reason;  ///< a part of the reason the message gives
};

// GoogleTest finds this overload through the argument's namespace; without it a failure would list
// the struct's raw bytes.
void PrintTo(const RefusedFile& c, std::ostream* os) { *os << c.name; }

QByteArray without_tunnel() {
    QByteArray text = complete_config();
    // Renaming the header keeps the text valid TOML, so the refusal comes from the check of the
    // sections and not from a syntax error.
    text.replace("[tunnel]", "[tunnel_gone]");
    return text;
}

// ImportConfig already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ImportRefused : public ImportConfig, public ::testing::WithParamInterface<RefusedFile> {};

// A file the daemon cannot load is refused before anything is written: the working file
// stays byte for byte, and the message says why.
TEST_P(ImportRefused, WithTheReaderReasonAndTheWorkingFileUnchanged) {
    const QByteArray working = "# working\n" + complete_config();
    write_file(target(), working);
    ASSERT_TRUE(QFile::setPermissions(target(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    write_file(source(QStringLiteral("c.toml")), GetParam().text);

    const SettingsOutcome outcome = import_config(source(QStringLiteral("c.toml")));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Not imported: the agent cannot load c.toml (")))
        << outcome.message.toStdString();
    EXPECT_TRUE(outcome.message.contains(QLatin1String(GetParam().reason))) << outcome.message.toStdString();
    EXPECT_TRUE(outcome.message.endsWith(QLatin1String("). Nothing was written."))) << outcome.message.toStdString();
    EXPECT_EQ(read_file(target()), working);
    // Hidden is needed to see a temporary file whose name starts with a dot.
    EXPECT_EQ(QDir(home.file(QStringLiteral(".config/veldcrest"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("config.toml")})
        << "no file is left beside it";
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImportRefused,
    ::testing::Values(RefusedFile{"BrokenToml", "[agent]\napi_key = \"k\n[telemetry", "line 2"},
                      RefusedFile{"OnlyServerAndKey", "[agent]\nserver_url = \"https://x\"\napi_key = \"k\"\n",
                                  "missing field"},
                      RefusedFile{"MissingTunnel", without_tunnel(), "tunnel"},
                      RefusedFile{"HeaderOnlyInAComment", "# copy of [agent]\nkey = 1\n", "missing field"}),
    [](const ::testing::TestParamInfo<RefusedFile>& info) { return std::string(info.param.name); });

TEST_F(ImportConfig, RefusedFileWithoutAWorkingFileWritesNothing) {
    write_file(source(QStringLiteral("c.toml")), "[agent]\napi_key = \"k\"\n");
    EXPECT_FALSE(import_config(source(QStringLiteral("c.toml"))).success);
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".config")))) << "not even the directory";
}

TEST_F(ImportConfig, CapitalisedHeaderIsRejectedAndNothingIsWritten) {
    write_file(target(), "earlier");
    write_file(source(QStringLiteral("c.toml")), "[Agent]\napi_key = \"k\"\n");
    const SettingsOutcome outcome = import_config(source(QStringLiteral("c.toml")));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, kInvalid);
    EXPECT_EQ(read_file(target()), "earlier");
}

// The byte E9 is é in Latin-1, but in UTF-8 it would need two continuation bytes after it. The
// header is present, so it is the decoding that fails, reported as an error and not as a missing
// section.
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
        // The block closes the file before the import opens it.
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(600LL * 1024 * 1024));
    }
    const SettingsOutcome outcome = import_config(huge);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Error: "))) << outcome.message.toStdString();
    EXPECT_TRUE(outcome.message.contains(QLatin1String("larger than 1 MiB"))) << outcome.message.toStdString();
    EXPECT_EQ(read_file(target()), complete_config());

    // The padding sits in a comment, so the file still loads. If the text up to '#' took 2,000
    // bytes, 1,046,576 times 'x' would follow, which makes 1,048,576 bytes exactly.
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

// Works only if the source is read in full before the target is replaced. The mode goes from 0604
// to 0600 although the bytes stay the same.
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
    write_file(source(QStringLiteral("c.toml")), complete_config());
    // A plain file in the directory's place stops the write even for root, which permission bits
    // would not.
    write_file(home.file(QStringLiteral(".config")), "a file, not a directory");
    const SettingsOutcome outcome = import_config(source(QStringLiteral("c.toml")));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ Error: "))) << outcome.message.toStdString();
    EXPECT_EQ(read_file(home.file(QStringLiteral(".config"))), "a file, not a directory");
}

}  // namespace
}  // namespace zelto::dashboard
