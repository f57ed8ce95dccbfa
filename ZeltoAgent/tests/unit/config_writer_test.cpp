// The configuration writer: the filled template, the agent id, the written file (place,
// permissions, atomic replacement, failures) and reading the key and URL back.
#include "core/config_writer.h"

#include <ostream>
#include <string>

#include "config/defaults.h"
#include "config/load.h"
#include "config/mapping.h"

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

// The quote and the backslash in the key need escapes in a TOML basic string. The apostrophe in
// the home needs none there, but would end a literal string, so these values also show which kind
// of string is written.
ConfigValues sample_values() {
    return {.agent_id = QStringLiteral("macos-Box-0A1B2C3D"),
            .machine_identifier = QStringLiteral("Box"),
            .server_url = QStringLiteral("https://edr.example"),
            .api_key = QStringLiteral("k\"ey\\"),
            .home = QStringLiteral("/home/o'neil")};
}

// What the daemon must read from the file for `values`: its own built-in configuration
// with the values the dashboard sets.
config::Config expected_config(const ConfigValues& values) {
    // Starting from the daemon's own defaults means that a default changed there, but not in the
    // template, makes the comparison fail.
    config::Config expected = config::default_config();
    const std::string home = values.home.toStdString();
    expected.agent.agent_id = values.agent_id.toStdString();
    expected.agent.machine_identifier = values.machine_identifier.toStdString();
    expected.agent.server_url = values.server_url.toStdString();
    expected.agent.api_key = values.api_key.toStdString();
    // Does not come from the values: the template itself sets this number.
    expected.telemetry.batch_interval_seconds = 30;
    // The quarantine, signature and log paths all hang off the home: "/home/o'neil" gives
    // "/home/o'neil/.veldcrest/quarantine".
    expected.protection.quarantine_path = home + "/.veldcrest/quarantine";
    expected.av.signature_path = home + "/.veldcrest/signatures";
    expected.logging.file_path = home + "/.veldcrest/logs/agent.log";
    expected.logging.audit_path = home + "/.veldcrest/logs/audit.log";
    return expected;
}

TEST(ConfigTemplate, WritesEveryDaemonSectionInOrderWithoutFinalLineFeed) {
    const QString text = render_config(sample_values());
    const QStringList lines = text.split(QLatin1Char('\n'));
    EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
    EXPECT_EQ(lines[0], "[agent]");
    EXPECT_EQ(lines[1], "agent_id = \"macos-Box-0A1B2C3D\"");
    EXPECT_EQ(lines[2], "machine_identifier = \"Box\"");
    EXPECT_EQ(lines[3], "server_url = \"https://edr.example\"");
    // Without the C++ escapes the expected line is api_key = "k\"ey\\": one backslash put before
    // the quote and one before the backslash.
    EXPECT_EQ(lines[4], "api_key = \"k\\\"ey\\\\\"") << "values are escaped";
    EXPECT_TRUE(lines.contains("dev_mode = false"));
    EXPECT_TRUE(lines.contains("batch_interval_seconds = 30"));
    EXPECT_TRUE(lines.contains("quarantine_path = \"/home/o'neil/.veldcrest/quarantine\""));
    EXPECT_TRUE(lines.contains("file_path = \"/home/o'neil/.veldcrest/logs/agent.log\""));

    // A section header is recognised by its first character alone, so a value continued on a line
    // of its own that starts with '[' would be counted here as a section.
    QStringList sections;
    for (const QString& line : lines)
        if (line.startsWith(QLatin1Char('['))) sections << line;
    EXPECT_EQ(sections, (QStringList{"[agent]", "[telemetry]", "[detection]", "[protection]", "[av]", "[tunnel]",
                                     "[scanner]", "[logging]"}));
}

// The daemon's own reader gives back exactly the daemon's built-in configuration with the
// dashboard's values: no section or key can go missing or drift from the daemon's values.
TEST(ConfigTemplate, DaemonReadsItsOwnDefaultsAndTheDashboardsValues) {
    const ConfigValues values = sample_values();
    const auto loaded = config::parse_config_text(render_config(values).toStdString());
    // Has to be an ASSERT: the lines below dereference the result, which holds a configuration
    // only on success.
    ASSERT_TRUE(loaded) << loaded.error().message;
    // This comparison can only report true or false; the two after it print the values of their
    // fields when those differ.
    EXPECT_TRUE(*loaded == expected_config(values));
    EXPECT_EQ(loaded->telemetry.collect_files, config::default_config().telemetry.collect_files);
    EXPECT_EQ(loaded->scanner.allowed_ranges, config::default_config().scanner.allowed_ranges);
}

// A typed text and why it is hard: every one must come back from the daemon's reader as typed.
struct TypedText {
    const char* name;
    QString text;
};

void PrintTo(const TypedText& c, std::ostream* os) { *os << c.name; }

// Needs no temporary home, since rendering and parsing both work on text in memory.
class TypedTextRoundTrip : public ::testing::TestWithParam<TypedText> {};

// The same text goes into three plain fields and into the middle of the paths. With the Empty case
// the home is "/home/", so the log path must come back as "/home//.veldcrest/logs/agent.log", with
// both slashes kept.
TEST_P(TypedTextRoundTrip, ComesBackFromTheDaemonsReaderAsTyped) {
    ConfigValues values = sample_values();
    values.server_url = GetParam().text;
    values.api_key = GetParam().text;
    values.machine_identifier = GetParam().text;
    values.home = QStringLiteral("/home/") + GetParam().text;
    const auto loaded = config::parse_config_text(render_config(values).toStdString());
    ASSERT_TRUE(loaded) << loaded.error().message;
    const std::string typed = GetParam().text.toStdString();
    EXPECT_EQ(loaded->agent.server_url, typed);
    EXPECT_EQ(loaded->agent.api_key, typed);
    EXPECT_EQ(loaded->agent.machine_identifier, typed);
    EXPECT_EQ(loaded->logging.file_path, "/home/" + typed + "/.veldcrest/logs/agent.log");
}

// TomlLookalikes would, if written without escapes, close its string and open a second [agent]
// table with a key of its own. EscapeLookalike is made of real backslashes and must not come back
// as the letter A and a line feed. The emoji in NonAscii takes two QChars in the QString and four
// bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Texts, TypedTextRoundTrip,
    ::testing::Values(TypedText{"Quote", QStringLiteral("https://a.example/\"x\"")},
                      TypedText{"Backslash", QStringLiteral("C:\\keys\\one")},
                      TypedText{"LineBreaks", QStringLiteral("one\ntwo\r\nthree")},
                      TypedText{"TabAndControls", QStringLiteral("a\tb\x01\x1f\x7f\bc\fd")},
                      TypedText{"TomlLookalikes", QStringLiteral("\"\n[agent]\napi_key = \"evil")},
                      TypedText{"EscapeLookalike", QStringLiteral("\\u0041\\n")},
                      TypedText{"NonAscii", QStringLiteral("Zoë’s Mac 東京 😀")},
                      TypedText{"Empty", QString()}),
    [](const ::testing::TestParamInfo<TypedText>& info) { return std::string(info.param.name); });

// Reopening the tab reads the two fields back as the daemon reads them, and saving again
// writes them unchanged: no escape is undone or doubled.
TEST_P(TypedTextRoundTrip, ReopenAndSaveAgainKeepsItExactly) {
    ConfigValues values = sample_values();
    values.server_url = GetParam().text;
    values.api_key = GetParam().text;
    // Both fields start with a value because an empty string in the file leaves a field alone: in
    // the Empty case "kept" is still there after reading.
    QString key = QStringLiteral("kept");
    QString url = QStringLiteral("https://kept.example");
    // The key comes before the URL here and in load_current_config, but after it in save_config.
    // All of them are QStrings, so a swapped pair would still compile.
    apply_config_text(render_config(values), key, url);
    EXPECT_EQ(key, GetParam().text.isEmpty() ? QStringLiteral("kept") : GetParam().text);
    EXPECT_EQ(url, GetParam().text.isEmpty() ? QStringLiteral("https://kept.example") : GetParam().text);

    // The second round saves what the fields now show. In the Empty case that is "kept" and not
    // the empty text of the first round.
    values.server_url = url;
    values.api_key = key;
    const QString again = render_config(values);
    // These start empty, so a match below can only come from the second text.
    QString key_again;
    QString url_again;
    apply_config_text(again, key_again, url_again);
    EXPECT_EQ(key_again, key);
    EXPECT_EQ(url_again, url);
    const auto loaded = config::parse_config_text(again.toStdString());
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->agent.api_key, key.toStdString());
}

// How a typed value stands in the file: a TOML basic string as toml++ writes it.
struct WrittenValue {
    const char* name;
    QString typed;
    // The whole expected line, with its key and quotes but without a line end.
    QString line;
};

void PrintTo(const WrittenValue& c, std::ostream* os) { *os << c.name; }

class WrittenValueLine : public ::testing::TestWithParam<WrittenValue> {};

TEST_P(WrittenValueLine, IsABasicStringWithItsEscapes) {
    ConfigValues values = sample_values();
    values.api_key = GetParam().typed;
    // Splitting at line feeds also checks the escaping: a raw line feed in the value would leave
    // only its first part in element 4.
    EXPECT_EQ(render_config(values).split(QLatin1Char('\n'))[4], GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WrittenValueLine,
    ::testing::Values(WrittenValue{"Plain", QStringLiteral("plain"), QStringLiteral("api_key = \"plain\"")},
                      WrittenValue{"QuoteAndBackslash", QStringLiteral("a\"b\\c"),
                                   QStringLiteral("api_key = \"a\\\"b\\\\c\"")},
                      WrittenValue{"LineBreaksAndTab", QStringLiteral("\n\r\t"),
                                   QStringLiteral("api_key = \"\\n\\r\\t\"")},
                      WrittenValue{"ControlAndDelete", QStringLiteral("\x01\x7f"),
                                   QStringLiteral("api_key = \"\\u0001\\u007F\"")},
                      WrittenValue{"NonAscii", QStringLiteral("é東"), QStringLiteral("api_key = \"é東\"")}),
    [](const ::testing::TestParamInfo<WrittenValue>& info) { return std::string(info.param.name); });

// If the placeholders were filled one after another over the whole text, the server URL "{home}"
// could be replaced in a later round and end up as "/h". A typed value must not be looked at again
// once it is in place.
TEST(ConfigTemplate, ValueLookingLikeAnotherValueIsNotSubstitutedAgain) {
    const QString text = render_config({.agent_id = QStringLiteral("a"),
                                        .machine_identifier = QStringLiteral("m"),
                                        .server_url = QStringLiteral("{home}"),
                                        .api_key = QStringLiteral("\x05"),
                                        .home = QStringLiteral("/h")});
    const QStringList lines = text.split(QLatin1Char('\n'));
    EXPECT_EQ(lines[3], "server_url = \"{home}\"");
    EXPECT_EQ(lines[4], QStringLiteral("api_key = \"\\u0005\""));
}

// Only the first 8 characters of the second argument are used:
// "0A1B2C3D-1111-4222-8333-444455556666" gives "0A1B2C3D". Spaces, apostrophes and letters beyond
// ASCII in the name are neither replaced nor removed.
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
    // After the scheme no '/', '?' or '#' may follow, so even a single slash at the end would
    // fail; a port would still match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^https://[^/?#]+$")).match(url).hasMatch()) << url.toStdString();
}

class SaveConfig : public ::testing::Test {
protected:
    // Shares its name with the namespace config. config::load_file still works inside the tests,
    // because the lookup of a name before "::" ignores functions.
    QString config() const { return home.file(QStringLiteral(".config/veldcrest/config.toml")); }
    // The file has no final line feed, so the last element is the last line of text and not an
    // empty string.
    QStringList written_lines() const { return QString::fromUtf8(read_file(config())).split(QLatin1Char('\n')); }

    TemporaryHome home;
};

TEST_F(SaveConfig, CreatesTheMissingDirectoriesAndWritesAnOwnerOnlyFile) {
    // Makes sure that both directory levels, .config and veldcrest, have to be created by the
    // save.
    ASSERT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".config"))));
    const SettingsOutcome outcome = save_config(QStringLiteral("https://edr.example"), QStringLiteral("secret-key"));
    EXPECT_TRUE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("✅ Config saved to %1. ").arg(config())))
        << outcome.message.toStdString();
    EXPECT_TRUE(outcome.message.contains(QLatin1String("Start Agent")));
    EXPECT_TRUE(outcome.message.contains(QLatin1String("/etc/zelto, /usr/local/etc/zelto")))
        << "names the files that take precedence";
    EXPECT_EQ(file_mode(config()), 0600);

    // The byte order mark is looked for in the raw bytes, because decoding to a QString may drop
    // it.
    const QByteArray bytes = read_file(config());
    EXPECT_FALSE(bytes.endsWith('\n'));
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    const QStringList lines = written_lines();
    EXPECT_EQ(lines[3], "server_url = \"https://edr.example\"");
    EXPECT_EQ(lines[4], "api_key = \"secret-key\"");
    EXPECT_TRUE(lines.contains(QStringLiteral("quarantine_path = \"%1/.veldcrest/quarantine\"").arg(home.path())));

    // The name is that of the computer running the test, so the expected lines are built from it
    // and not fixed.
    const QString name = computer_name();
    const QString shown = name.isEmpty() ? QStringLiteral("device") : name;
    // The name is escaped because a '.' or a bracket in it would otherwise act as part of the
    // pattern.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^agent_id = \"macos-%1-[0-9A-F]{8}\"$")
                                       .arg(QRegularExpression::escape(shown)))
                    .match(lines[1])
                    .hasMatch())
        << lines[1].toStdString();
    // The fallback for a missing name differs between the two lines: "device" inside the agent id,
    // but "macos-device" as the machine identifier.
    EXPECT_EQ(lines[2], QStringLiteral("machine_identifier = \"%1\"").arg(name.isEmpty() ? "macos-device" : name));
}

// A line break or another control character in either field (a paste that took the line's
// end along) is refused with a message that names the field, and nothing is written.
struct RefusedField {
    const char* name;
    QString server_url;
    QString api_key;
    // The field as the message words it, for example "API key" in "❌ The API key holds a line
    // break".
    const char* field;
};

void PrintTo(const RefusedField& c, std::ostream* os) { *os << c.name; }

// Not based on SaveConfig, which has no parameter; the test makes its own temporary home instead.
class SaveRefusesControlCharacters : public ::testing::TestWithParam<RefusedField> {};

// The refusal belongs to save_config. render_config takes the same characters and escapes them, as
// the round trips above show, so a caller that renders directly does not get this check.
TEST_P(SaveRefusesControlCharacters, NamesTheFieldAndWritesNothing) {
    TemporaryHome home;
    const QString config = home.file(QStringLiteral(".config/veldcrest/config.toml"));
    write_file(config, "[agent]\nkept = true\n");
    const SettingsOutcome outcome = save_config(GetParam().server_url, GetParam().api_key);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.startsWith(QStringLiteral("❌ The %1 holds a line break").arg(QLatin1String(GetParam().field))))
        << outcome.message.toStdString();
    EXPECT_FALSE(outcome.message.contains(GetParam().api_key)) << "the key is never part of a message";
    EXPECT_EQ(read_file(config), "[agent]\nkept = true\n");
}

// The check reaches beyond ASCII: U+0085 and U+2028 also count as line breaks. The NUL stands
// inside the URL with a "b" after it, so the text has to be examined over its full length and not
// up to the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Fields, SaveRefusesControlCharacters,
    ::testing::Values(RefusedField{"KeyEndingInLineFeed", QStringLiteral("https://a"), QStringLiteral("secret\n"), "API key"},
                      RefusedField{"KeyWithCarriageReturn", QStringLiteral("https://a"), QStringLiteral("sec\rret"), "API key"},
                      RefusedField{"KeyWithTab", QStringLiteral("https://a"), QStringLiteral("sec\tret"), "API key"},
                      RefusedField{"KeyWithDelete", QStringLiteral("https://a"), QStringLiteral("sec\x7fret"), "API key"},
                      RefusedField{"KeyWithNextLine", QStringLiteral("https://a"), QStringLiteral("sec\u0085ret"), "API key"},
                      RefusedField{"KeyWithLineSeparator", QStringLiteral("https://a"), QStringLiteral("sec\u2028ret"),
                                   "API key"},
                      RefusedField{"UrlWithLineFeed", QStringLiteral("https://a\n"), QStringLiteral("secret"), "server URL"},
                      RefusedField{"UrlWithNul", QStringLiteral("https://a") + QChar(0) + QStringLiteral("b"),
                                   QStringLiteral("secret"), "server URL"}),
    [](const ::testing::TestParamInfo<RefusedField>& info) { return std::string(info.param.name); });

// Nothing is trimmed or required: a space is no control character, and an empty URL is saved as
// "". Reading such a file back leaves the URL field as it was, since empty values are passed over.
TEST_F(SaveConfig, EmptyServerUrlAndBlankKeyAreWrittenAsTyped) {
    EXPECT_TRUE(save_config(QString(), QStringLiteral("   ")).success);
    const QStringList lines = written_lines();
    EXPECT_EQ(lines[3], "server_url = \"\"");
    EXPECT_EQ(lines[4], "api_key = \"   \"");
}

TEST_F(SaveConfig, EverySaveDrawsANewAgentIdAndReplacesTheFileWhole) {
    write_file(config(), QByteArray(5000, 'x'));
    // Sets mode 0644, which a write into the existing file would have kept.
    ASSERT_TRUE(QFile::setPermissions(config(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadGroup | QFileDevice::ReadOther));
    ASSERT_TRUE(save_config(QStringLiteral("https://a.example"), QStringLiteral("one")).success);
    const QString first = written_lines()[1];
    ASSERT_TRUE(save_config(QStringLiteral("https://a.example"), QStringLiteral("one")).success);
    const QStringList second = written_lines();
    // The number of lines does not depend on the values, because line breaks in them are escaped.
    // Empty values therefore give the count for a complete file.
    EXPECT_EQ(second.size(), render_config(ConfigValues{}).split(QLatin1Char('\n')).size());
    EXPECT_NE(second[1], first);
    // The 10 characters cut off are the '-', the 8 digits and the closing quote, so "macos-" and
    // the computer name have to be the same in both lines.
    EXPECT_EQ(second[1].left(second[1].size() - 10), first.left(first.size() - 10))
        << "only the 8 digits after the last '-' differ";
    EXPECT_EQ(file_mode(config()), 0600) << "a wider earlier mode is not kept";
}

// A server URL with a quote and a backslash and a key with quotes, a backslash and non-ASCII
// text: the daemon's own loader accepts the written file and gives back what was typed.
TEST_F(SaveConfig, DaemonLoadsTheWrittenFileWithTheTypedValues) {
    // A quote and a backslash are no control characters, so save_config accepts them and leaves it
    // to the escaping to carry them through.
    const QString url = QStringLiteral("http://127.0.0.1:50051/\"x\\y");
    const QString key = QStringLiteral("key \"with\" \\ and Zoë’s 東京");
    ASSERT_TRUE(save_config(url, key).success);
    // Goes through the file and not the rendered text, so the encoding of the bytes on disk is
    // covered as well.
    const auto loaded = config::load_file(config().toStdString());
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->agent.server_url, url.toStdString());
    EXPECT_EQ(loaded->agent.api_key, key.toStdString());
}

// With a plain file named .config, neither directory below it can be made; the save has to stop
// there and leave that file as it was.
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
    // The directory named config.toml is not counted, since the filter takes files only; Hidden
    // adds names that start with a dot.
    EXPECT_EQ(QDir(home.file(QStringLiteral(".config/veldcrest"))).entryList(QDir::Files | QDir::Hidden).size(), 0)
        << "no temporary file is left behind";
}

// Reading back: a file and what it does to a key field holding "old" and a URL field
// holding "https://kept.example".
struct ReadBackCase {
    const char* name;
    const char* text;
    const char* expected_key;
    const char* expected_url;
};

void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

// Reads from text only, so no file and no temporary home is involved.
class ReadBackFile : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBackFile, TakesTheAgentSectionsValuesAsTheDaemonReadsThem) {
    QString key = QStringLiteral("old");
    QString url = QStringLiteral("https://kept.example");
    apply_config_text(QString::fromUtf8(GetParam().text), key, url);
    EXPECT_EQ(key, QString::fromUtf8(GetParam().expected_key));
    EXPECT_EQ(url, QString::fromUtf8(GetParam().expected_url));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadBackFile,
    ::testing::Values(
        ReadBackCase{"BasicStrings", "[agent]\napi_key = \"abc\"\nserver_url = \"https://a.example/x?id=3\"", "abc",
                     "https://a.example/x?id=3"},
        ReadBackCase{"EscapesAreRead", "[agent]\napi_key = \"k\\\"q\\\\s\\u00e9\"", "k\"q\\s\xC3\xA9",
                     "https://kept.example"},
        ReadBackCase{"LiteralStringKeepsBackslashes", "[agent]\napi_key = 'a\\b'", "a\\b", "https://kept.example"},
        ReadBackCase{"EqualsSignsInTheValue", "[agent]\napi_key=\"abc==\"", "abc==", "https://kept.example"},
        ReadBackCase{"TemplatePlaceholderIgnored", "[agent]\napi_key = \"your-api-key-here\"", "old",
                     "https://kept.example"},
        ReadBackCase{"PendingRegistrationIgnored", "[agent]\napi_key = \"pending-registration\"", "old",
                     "https://kept.example"},
        ReadBackCase{"EmptyValuesIgnored", "[agent]\napi_key = \"\"\nserver_url = \"\"", "old", "https://kept.example"},
        ReadBackCase{"OtherSectionsAndCommentsIgnored",
                     "# api_key = \"c\"\napi_key = \"top\"\n[other]\napi_key = \"o\"\nserver_url = \"https://o\"", "old",
                     "https://kept.example"},
        ReadBackCase{"OtherKeyNamesIgnored", "[agent]\napi_key_backup = \"k\"", "old", "https://kept.example"},
        ReadBackCase{"NotAStringIgnored", "[agent]\napi_key = 5\nserver_url = true", "old", "https://kept.example"},
        ReadBackCase{"NotTomlChangesNothing", "[agent]\napi_key = abc", "old", "https://kept.example"},
        ReadBackCase{"CarriageReturnLineEnds", "[agent]\r\napi_key = \"abc\"\r\nserver_url = \"https://a\"\r\n", "abc",
                     "https://a"}),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) { return std::string(info.param.name); });

// The two paths are tried in this order. The fields start with values of their own, so a test can
// tell a field that was left alone from one that was read as empty.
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

// Ties the two sides together: the path save_config writes to must be one that load_current_config
// searches.
TEST_F(LoadCurrentConfig, ReadsWhatTheWriterWrote) {
    ASSERT_TRUE(save_config(QStringLiteral("https://saved.example"), QStringLiteral("saved-key")).success);
    load_current_config(key, url);
    EXPECT_EQ(key, "saved-key");
    EXPECT_EQ(url, "https://saved.example");
}

// The files are not merged. The first one has neither a key nor a URL, yet the values in the
// second are not used to fill the gap.
TEST_F(LoadCurrentConfig, FirstReadableFileEndsTheSearchEvenWithoutValues) {
    write_file(first(), "[agent]\nagent_id = \"x\"\n");
    write_file(second(), "[agent]\napi_key = \"from-second\"\nserver_url = \"https://second\"\n");
    load_current_config(key, url);
    EXPECT_EQ(key, "typed");
    EXPECT_EQ(url, "https://default.example");
}

// Only the URL changes, because the second file holds no key: the two fields are taken over
// independently.
TEST_F(LoadCurrentConfig, SecondFileIsReadWhenTheFirstIsMissing) {
    write_file(second(), "[agent]\nserver_url = \"https://second.example\"\n");
    load_current_config(key, url);
    EXPECT_EQ(url, "https://second.example");
    EXPECT_EQ(key, "typed");
}

// A file that cannot be decoded counts as unreadable and the search goes on, unlike a readable
// file without values, which ends it.
TEST_F(LoadCurrentConfig, FirstFileThatIsNotUtf8IsPassedOver) {
    write_file(first(), "[agent]\napi_key = \"caf\xE9\"\n");
    write_file(second(), "[agent]\napi_key = \"from-second\"\n");
    load_current_config(key, url);
    EXPECT_EQ(key, "from-second");
}

}  // namespace
}  // namespace zelto::dashboard
