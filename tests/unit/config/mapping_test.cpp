/*
 * Checks the mapping between TOML text and Config in both directions. A table of cases edits one
 * complete base document, parses it with parse_config_text, and expects either the base Config
 * with a small adjustment or an error. A separate test hands map_config a table altered in code.
 * The last group renders a Config with render_config_text and parses the text again, so reader and
 * writer are held to the same keys and escaping.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/defaults.h"
#include "config/mapping.h"
#include "config_document.h"

namespace zelto::config {
namespace {

using testing::ConfigDocument;

// Marks a case whose document the TOML reader itself refuses; its wording is the reader's.
const std::string kReaderRefusal = "<refused by the TOML reader>";

// The error text selects the kind of check: empty means accepted, kReaderRefusal means refused
// with any message, and other text must match exactly. The name becomes part of the test name, so
// it must be unique and hold just letters, digits and underscores.
struct MappingCase {
    std::string name;
    // A function, so each document is built when its own test runs and not while the list is being
    // set up.
    std::function<std::string()> document;
    std::string error;                      // empty: the document is accepted
    std::function<void(Config&)> adjust{};  // accepted: how the result differs from the base
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// Gives each case a fresh complete document, so the edits chained onto it cannot affect another
// case.
ConfigDocument doc() { return ConfigDocument(); }

// The cases pin down which fault is reported. A value of the wrong kind is reported before a
// missing section: without tunnel and with a boolean logging level, the error is about the
// boolean. Among missing items the declared order counts, so dropping logging and telemetry names
// telemetry. TOML integers are signed 64-bit here: 9223372036854775807 is accepted, while one more
// is already refused by the reader.
std::vector<MappingCase> mapping_cases() {
    return {
        // Accepted shapes.
        {"CompleteDocument", [] { return doc().text(); }, ""},
        {"UnknownTablesAndKeysLeaveNoTrace",
         [] {
             // Root keys go in with top() because TOML assigns a key after a table header to that
             // table. The file_path set under agent is a known key in logging only, so it must be
             // ignored here and must not reach logging.file_path.
             return doc()
                 .top("version = 3\nnotes = [1, 2]\n")
                 .set("agent", "file_path", "\"/elsewhere.log\"")
                 .set("agent", "extra", "{ deep = { deeper = 1 } }")
                 .tail("[extra]\nname = \"x\"\n[extra.inner]\nvalue = 1.5\n[[many]]\na = 1\n[[many]]\na = 2\n")
                 .text();
         },
         ""},
        {"SectionsAndKeysInAnotherOrder",
         [] {
             // The document is equally complete, so neither the order of the sections nor that of
             // the keys may change the result.
             return doc()
                 .order({"logging", "scanner", "tunnel", "av", "protection", "detection", "telemetry", "agent"})
                 .reverse_keys()
                 .text();
         },
         ""},
        {"InlineTableSection",
         [] { auto d = doc(); return d.top("agent = " + d.inline_table("agent") + "\n").drop("agent").text(); },
         ""},
        {"DottedKeySection",
         [] { auto d = doc(); return d.top(d.dotted("logging")).drop("logging").text(); }, ""},
        {"SubTableHeaderBeforeSectionHeader",
         [] { return doc().drop("tunnel").tail("[tunnel.unknown]\nx = 1\n[tunnel]\nenabled = false\nallowed_ranges = [\"10.1.0.0/16\"]\n").text(); },
         ""},
        {"AgentAsArray",
         [] { auto d = doc(); return d.top("agent = " + d.array_form("agent") + "\n").drop("agent").text(); },
         ""},
        {"TelemetryAsArrayOfTen",
         [] { auto d = doc(); return d.top("telemetry = " + d.array_form("telemetry") + "\n").drop("telemetry").text(); },
         ""},
        {"TunnelAsArray", [] { return doc().top("tunnel = [false, [\"10.1.0.0/16\"]]\n").drop("tunnel").text(); }, ""},
        {"TunnelAsArrayExtraElementIgnored",
         [] { return doc().top("tunnel = [false, [\"10.1.0.0/16\"], { odd = 1 }, 7]\n").drop("tunnel").text(); },
         ""},
        {"AllStringForms",
         [] {
             return doc()
                 .set("agent", "agent_id", "'agent-7'")
                 .set("agent", "machine_identifier", "\"\"\"\nmach-1\"\"\"")
                 .set("agent", "server_url", "'''https://mgmt.example:8443'''")
                 .set("agent", "ca_path", "\"c\\u0061.pem\"")
                 .text();
         },
         ""},
        {"ByteOrderMark", [] { return "\xEF\xBB\xBF" + doc().text(); }, ""},

        // Optional keys: absent is none, empty is present.
        {"ApiKeyAbsent", [] { return doc().erase("agent", "api_key").text(); }, "",
         [](Config& c) { c.agent.api_key.reset(); }},
        {"ApiKeyEmpty", [] { return doc().set("agent", "api_key", "\"\"").text(); }, "",
         [](Config& c) { c.agent.api_key = ""; }},
        {"MonitorPathsAbsent", [] { return doc().erase("telemetry", "monitor_paths").text(); }, "",
         [](Config& c) { c.telemetry.monitor_paths.reset(); }},
        {"MonitorPathsEmpty", [] { return doc().set("telemetry", "monitor_paths", "[]").text(); }, "",
         [](Config& c) { c.telemetry.monitor_paths = std::vector<std::string>{}; }},
        {"LogPathsAbsent", [] { return doc().erase("telemetry", "log_paths").text(); }, "",
         [](Config& c) { c.telemetry.log_paths.reset(); }},
        {"TunnelRangesEmpty", [] { return doc().set("tunnel", "allowed_ranges", "[]").text(); }, "",
         [](Config& c) { c.tunnel.allowed_ranges.clear(); }},

        // Numbers.
        {"IntervalZero", [] { return doc().set("telemetry", "batch_interval_seconds", "0").text(); }, "",
         [](Config& c) { c.telemetry.batch_interval_seconds = 0; }},
        {"HexadecimalSize", [] { return doc().set("scanner", "max_ports_per_scan", "0x400").text(); }, "",
         [](Config& c) { c.scanner.max_ports_per_scan = 1024; }},
        {"OctalInterval", [] { return doc().set("av", "update_interval_seconds", "0o17").text(); }, "",
         [](Config& c) { c.av.update_interval_seconds = 15; }},
        {"BinarySize", [] { return doc().set("telemetry", "batch_size", "0b101").text(); }, "",
         [](Config& c) { c.telemetry.batch_size = 5; }},
        {"UnderscoredInterval", [] { return doc().set("telemetry", "batch_interval_seconds", "1_000").text(); }, "",
         [](Config& c) { c.telemetry.batch_interval_seconds = 1000; }},
        {"LargestInteger", [] { return doc().set("av", "update_interval_seconds", "9223372036854775807").text(); }, "",
         [](Config& c) { c.av.update_interval_seconds = 9223372036854775807ULL; }},
        {"NegativeInterval", [] { return doc().set("telemetry", "batch_interval_seconds", "-1").text(); },
         "invalid value: integer `-1`, expected uint64_t"},
        {"NegativeSize", [] { return doc().set("scanner", "max_ports_per_scan", "-5").text(); },
         "invalid value: integer `-5`, expected size_t"},
        {"FloatInterval", [] { return doc().set("telemetry", "batch_interval_seconds", "10.0").text(); },
         "invalid type: floating-point `10.0`, expected uint64_t"},
        {"FloatSize", [] { return doc().set("telemetry", "batch_size", "2.5").text(); },
         "invalid type: floating-point `2.5`, expected size_t"},
        {"StringInterval", [] { return doc().set("av", "update_interval_seconds", "\"60\"").text(); },
         "invalid type: string \"60\", expected uint64_t"},
        {"IntegerTooLarge", [] { return doc().set("av", "update_interval_seconds", "9223372036854775808").text(); },
         kReaderRefusal},

        // Wrong kinds.
        {"DevModeString", [] { return doc().set("agent", "dev_mode", "\"false\"").text(); },
         "invalid type: string \"false\", expected a boolean"},
        {"DevModeInteger", [] { return doc().set("agent", "dev_mode", "0").text(); },
         "invalid type: integer `0`, expected a boolean"},
        {"TextAsInteger", [] { return doc().set("agent", "agent_id", "5").text(); },
         "invalid type: integer `5`, expected a string"},
        {"TextAsArray", [] { return doc().set("logging", "level", "[\"info\"]").text(); },
         "invalid type: array, expected a string"},
        {"TextAsInlineTable", [] { return doc().set("protection", "quarantine_path", "{ p = 1 }").text(); },
         "invalid type: table, expected a string"},
        {"TextAsDateTime", [] { return doc().set("av", "signature_path", "1979-05-27T07:32:00Z").text(); },
         "invalid type: date-time `1979-05-27T07:32:00Z`, expected a string"},
        {"OptionalTextWrongKind", [] { return doc().set("agent", "api_key", "true").text(); },
         "invalid type: boolean `true`, expected a string"},
        {"RangesAsString", [] { return doc().set("tunnel", "allowed_ranges", "\"10.0.0.0/8\"").text(); },
         "invalid type: string \"10.0.0.0/8\", expected a sequence"},
        {"RangesHoldNumber", [] { return doc().set("tunnel", "allowed_ranges", "[\"10.0.0.0/8\", 5]").text(); },
         "invalid type: integer `5`, expected a string"},
        {"OptionalListWrongKind", [] { return doc().set("telemetry", "log_paths", "\"/var/log\"").text(); },
         "invalid type: string \"/var/log\", expected a sequence"},

        // Sections of the wrong form.
        {"SectionAsString", [] { return doc().top("tunnel = \"on\"\n").drop("tunnel").text(); },
         "invalid type: string \"on\", expected struct TunnelConfig"},
        {"SectionAsInteger", [] { return doc().top("scanner = 5\n").drop("scanner").text(); },
         "invalid type: integer `5`, expected struct ScannerConfig"},
        {"SectionAsFloat", [] { return doc().top("av = 1.0\n").drop("av").text(); },
         "invalid type: floating-point `1.0`, expected struct AVConfig"},
        {"SectionAsBoolean", [] { return doc().top("detection = true\n").drop("detection").text(); },
         "invalid type: boolean `true`, expected struct DetectionConfig"},
        {"SectionAsDate", [] { return doc().top("logging = 1979-05-27\n").drop("logging").text(); },
         "invalid type: date `1979-05-27`, expected struct LoggingConfig"},

        // Array forms that fail.
        {"TunnelArrayTooShort", [] { return doc().top("tunnel = [true]\n").drop("tunnel").text(); },
         "invalid length 1, expected struct TunnelConfig with 2 elements"},
        {"EmptyArraySection", [] { return doc().top("logging = []\n").drop("logging").text(); },
         "invalid length 0, expected struct LoggingConfig with 3 elements"},
        {"TelemetryArrayWithoutOptionalLists",
         [] {
             // An array gives values by position, so optional lists cannot simply be left out as
             // they can in a table. Eight elements against ten is a length error, even though both
             // missing ones are optional.
             return doc()
                 .erase("telemetry", "monitor_paths")
                 .erase("telemetry", "log_paths")
                 .top("telemetry = [true, 50, 30, false, true, false, true, false]\n")
                 .drop("telemetry")
                 .text();
         },
         "invalid length 8, expected struct TelemetryConfig with 10 elements"},
        {"ArrayElementOfWrongKind", [] { return doc().top("tunnel = [\"yes\", []]\n").drop("tunnel").text(); },
         "invalid type: string \"yes\", expected a boolean"},
        {"ArrayOptionalTextMustBeGiven",
         [] {
             // The fourth position belongs to the optional text. A boolean there is not taken as
             // "no value"; it is checked as text and refused. The array has the full eight
             // elements, so the length is not the cause.
             return doc()
                 .top("agent = [\"a\", \"m\", \"u\", false, \"c\", \"k\", \"ca\", true]\n")
                 .drop("agent")
                 .text();
         },
         "invalid type: boolean `false`, expected a string"},
        {"ArrayOfTablesSection",
         [] { return doc().drop("av").tail("[[av]]\nenabled = true\nsignature_path = \"/s\"\nupdate_interval_seconds = 1\nheuristic_enabled = true\n").text(); },
         "invalid type: table, expected a boolean"},

        // Missing sections and keys.
        {"MissingTunnel", [] { return doc().drop("tunnel").text(); }, "missing field `tunnel`"},
        {"MissingScanner", [] { return doc().drop("scanner").text(); }, "missing field `scanner`"},
        {"MissingSectionsReportedInDeclarationOrder",
         [] { return doc().drop("logging").drop("telemetry").text(); }, "missing field `telemetry`"},
        {"CapitalisedSectionName", [] { return doc().rename("agent", "Agent").text(); }, "missing field `agent`"},
        {"MissingCertPath", [] { return doc().erase("agent", "cert_path").text(); }, "missing field `cert_path`"},
        {"MissingKeyPath", [] { return doc().erase("agent", "key_path").text(); }, "missing field `key_path`"},
        {"MissingCaPath", [] { return doc().erase("agent", "ca_path").text(); }, "missing field `ca_path`"},
        {"MissingCollectFiles", [] { return doc().erase("telemetry", "collect_files").text(); },
         "missing field `collect_files`"},
        {"MissingSnapshotOnCritical", [] { return doc().erase("protection", "snapshot_on_critical").text(); },
         "missing field `snapshot_on_critical`"},
        {"MissingSnapshotOnDestructive", [] { return doc().erase("protection", "snapshot_on_destructive").text(); },
         "missing field `snapshot_on_destructive`"},
        {"MissingKeysReportedInDeclarationOrder",
         [] { return doc().erase("agent", "ca_path").erase("agent", "agent_id").reverse_keys().text(); },
         "missing field `agent_id`"},
        {"KeyOfOtherSectionDoesNotCount",
         [] { return doc().erase("logging", "file_path").set("agent", "file_path", "\"x\"").text(); },
         "missing field `file_path`"},
        {"EmptyDocument", [] { return std::string(); }, "missing field `agent`"},

        // The first fault in document order wins.
        {"FirstFaultingSectionInDocument",
         [] {
             // Both sections hold a fault, and agent is declared first. Placing logging earlier in
             // the text shows that document position decides between faulty values, unlike for
             // missing sections.
             return doc()
                 .order({"logging", "agent"})
                 .set("logging", "level", "1")
                 .set("agent", "dev_mode", "\"yes\"")
                 .text();
         },
         "invalid type: integer `1`, expected a string"},
        {"FirstFaultingKeyInSection",
         [] {
             // Two faults within one section. Reversing the keys puts dev_mode ahead of agent_id,
             // so the boolean error is the one reported.
             return doc().reverse_keys().set("agent", "dev_mode", "\"yes\"").set("agent", "agent_id", "5").text();
         },
         "invalid type: string \"yes\", expected a boolean"},
        {"BadValueBeforeMissingSection",
         [] { return doc().drop("tunnel").set("logging", "level", "false").text(); },
         "invalid type: boolean `false`, expected a string"},

        // Documents the reader refuses.
        {"DuplicateKey", [] { return doc().tail("[extra]\na = 1\na = 2\n").text(); }, kReaderRefusal},
        {"DuplicateTable", [] { return doc().tail("[agent]\nagent_id = \"again\"\n").text(); }, kReaderRefusal},
        {"BadSyntax", [] { return doc().tail("this is not toml\n").text(); }, kReaderRefusal},
    };
}

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

// Runs each document through the full text path, reader and mapping together, and then branches on
// the expected error.
TEST_P(MappingTest, MapsOrRejects) {
    const auto& c = GetParam();
    const auto result = parse_config_text(c.document());
    if (c.error.empty()) {
        ASSERT_TRUE(result.ok()) << result.error().message;
        // The expectation begins as the Config of the unedited base document, so a case states
        // just its difference.
        auto expected = ConfigDocument::expected();
        // Cases that change nothing leave adjust empty, and calling an empty std::function throws.
        if (c.adjust) {
            c.adjust(expected);
        }
        EXPECT_EQ(result.value(), expected);
    } else if (c.error == kReaderRefusal) {
        ASSERT_FALSE(result.ok());
        // The wording belongs to the TOML library, so the test asks just for a message that is not
        // empty.
        EXPECT_FALSE(result.error().message.empty());
    } else {
        ASSERT_FALSE(result.ok());
        // The mapping's own messages are compared in full, including the quoted value and the
        // expected type, so rewording one means updating its cases.
        EXPECT_EQ(result.error().message, c.error);
    }
}

// Without this name function GoogleTest would number the cases, and a failure would not say which
// document it concerns.
INSTANTIATE_TEST_SUITE_P(Documents, MappingTest, ::testing::ValuesIn(mapping_cases()),
                         [](const auto& info) { return info.param.name; });

// The mapping also serves tables built in code (no source positions to order by).
TEST(MappingTest, TableBuiltInCode) {
    auto parsed = toml::parse(ConfigDocument().text());
    // Held as a plain table so that an entry can be replaced before mapping.
    toml::table root = parsed;
    // Swaps the section for a one-element array. The boolean itself is of the right kind, so the
    // failure must come from the length, 1 against 2.
    root.insert_or_assign("tunnel", toml::array{true});
    const auto result = map_config(root);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "invalid length 1, expected struct TunnelConfig with 2 elements");
}

// The document written from a Config reads back as the same Config: the key list that reads
// is the one that writes, so no key can be missing from the written file.
struct RenderCase {
    const char* name;
    // Applied to a fresh default_config(), so each case describes just what it alters.
    std::function<void(Config&)> change;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderConfigText : public ::testing::TestWithParam<RenderCase> {};

// Equality after a round trip covers values as well as keys: a lost key, a bad escape or an absent
// value written as an empty one would all show up as a difference or a parse error.
TEST_P(RenderConfigText, ReadsBackAsTheSameConfig) {
    Config config = default_config();
    GetParam().change(config);
    const std::string text = render_config_text(config);
    // Pins the two ends of the text: no newline after the last line, and agent with its agent_id
    // at the very start.
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_TRUE(text.starts_with("[agent]\nagent_id = "));
    const auto loaded = parse_config_text(text);
    // Prints the rendered text with the error, since the parse message alone would not show what
    // was written.
    ASSERT_TRUE(loaded) << loaded.error().message << "\n" << text;
    EXPECT_TRUE(*loaded == config) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Configs, RenderConfigText,
    ::testing::Values(
        RenderCase{"Defaults", [](Config&) {}},
        RenderCase{"OptionalKeysWithoutValues",
                   [](Config& c) {
                       // The optional keys have to be left out of the text. Written as "" or [],
                       // they would read back as present and empty, which is a different Config.
                       c.agent.api_key.reset();
                       c.telemetry.monitor_paths.reset();
                       c.telemetry.log_paths.reset();
                   }},
        RenderCase{"OptionalKeysWithValues",
                   [](Config& c) {
                       c.agent.api_key = "k";
                       c.telemetry.monitor_paths = std::vector<std::string>{"/a", "/b \"c\""};
                       // An empty list is a value, so the key must still be written; leaving it
                       // out would read back as no list at all.
                       c.telemetry.log_paths = std::vector<std::string>{};
                   }},
        RenderCase{"HardTexts",
                   [](Config& c) {
                       c.agent.server_url = "http://h/\"q\"\\path";
                       // The newline followed by "[agent]" would begin a new table if it were
                       // written raw, so it must stay inside the string as an escape. The control
                       // characters 01 and 7F must be escaped too, while the two- and three-byte
                       // UTF-8 characters have to come back unchanged.
                       c.agent.api_key = std::string("a\tb\x01\x7f\n[agent]\nx = \"") + "Zo\xC3\xAB \xE6\x9D\xB1";
                       // Unescaped, "\l" and "\a" would be escapes that TOML does not define, and
                       // the reader would refuse the text.
                       c.logging.file_path = "C:\\logs\\agent.log";
                   }},
        RenderCase{"LargeNumbers",
                   [](Config& c) {
                       // The largest value a signed 64-bit TOML integer can hold, although the
                       // field itself is unsigned.
                       c.telemetry.batch_size = 9223372036854775807ULL;
                       // Zero is an ordinary value and must be written, not treated as unset.
                       c.scanner.max_ports_per_scan = 0;
                   }}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// The round trip alone could not tell a missing key from a wrongly named one that the reader
// ignores, so this looks at the text itself. GoogleTest lists the parameterised suite under its
// Configs/ prefix, so a plain TEST can share the name.
TEST(RenderConfigText, LeavesOutOptionalKeysWithoutValue) {
    Config config = default_config();
    config.agent.api_key.reset();
    EXPECT_EQ(render_config_text(config).find("api_key"), std::string::npos);
    config.agent.api_key = "set";
    // The newlines on both sides make the match a whole line, so a longer key that merely ends in
    // api_key would not count.
    EXPECT_NE(render_config_text(config).find("\napi_key = \"set\"\n"), std::string::npos);
}

}  // namespace
}  // namespace zelto::config
