// The inventory report's text and the inventory file: compact, sorted, valid UTF-8, and
// replaced whole.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cycle_support.h"
#include "telemetry/inventory.h"
#include "telemetry/report_text.h"
#include "temp_tree.h"

namespace zelto::telemetry::inventory {
namespace {

using nlohmann::json;
using testing::slurp;
using testing::TempTree;

// Holds two ways of writing the inventory report to the same text, and checks that the report file
// is replaced as a whole. An Inventory and a list of detection maps go either through
// build_payload and serialize or straight through report_text. The first tests pin the text of the
// former way, and the later ones compare the latter with it byte for byte. The file tests write
// into a fresh TempTree and count the entries of its root afterwards, so that a forgotten
// temporary file shows up.
TEST(InventoryReport, AnEmptyReportHasEveryKeyInByteOrder) {
    const std::string text = serialize(build_payload(Inventory{}, {}));
    EXPECT_EQ(text,
              R"({"agent_version":"0.1.0","detections":[],"inventory":{"active_services":[],"file_changes":[],)"
              R"("installed_apps":[],"log_entries":[],"network_connections":[],"network_interfaces":[],)"
              R"("running_processes":[],"system_info":{}},"scan_type":"inventory"})");
}

// The fixtures list their keys out of byte order (pid, name, command_line), so the expected pieces
// of text are found only if the keys are sorted on the way out.
TEST(InventoryReport, RecordsAndDetectionsBecomeSortedObjectsOfStrings) {
    Inventory found;
    found.running_processes = {{{"pid", "12"}, {"name", "b"}, {"command_line", "b -x"}}};
    found.system_info = json{{"system", "Darwin"}, {"disks", json::array()}};
    const events::DetectionMap detection{{"source", "process"}, {"ioc_id", "p-1"}, {"matched_value", "b"}};
    const std::string text = serialize(build_payload(found, {detection}));
    EXPECT_NE(text.find(R"("detections":[{"ioc_id":"p-1","matched_value":"b","source":"process"}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("running_processes":[{"command_line":"b -x","name":"b","pid":"12"}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("system_info":{"disks":[],"system":"Darwin"})"), std::string::npos) << text;
}

TEST(InventoryReport, InvalidUtf8IsReplaced) {
    Inventory found;
    // C3 opens a two-byte sequence, but the bracket cannot continue it, so only C3 is replaced and
    // the bracket stays. FF can begin no sequence at all. Each becomes one U+FFFD, which is EF BF
    // BD in UTF-8.
    found.log_entries = {{{"message", std::string("a\xC3(b\xFF")}}};
    // E2 82 is a three-byte sequence cut short by the end of the text. The two bytes together give
    // one replacement character, not two.
    const std::string text = serialize(build_payload(found, {{{"description", std::string("\xE2\x82")}}}));
    EXPECT_NE(text.find("\"message\":\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_NE(text.find("\"description\":\"\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_TRUE(json::accept(text));
}

// The report written straight from the records is, byte for byte, the text of the report
// object: every escape, every ill-formed sequence, every level's key order, in every list.
TEST(InventoryReport, TextWrittenFromTheRecordsIsTheReportObjectsText) {
    // C0 80 is a two-byte form of U+0000, ED A0 80 would be U+D800, and F4 90 80 80 would be
    // U+110000, one past the last code point. Looking only at the lead byte's length and the
    // continuation bytes would let all three through.
    std::vector<std::string> texts = {"", "plain", "a\"quote", "back\\slash", "slash/", "del\x7F", "caf\xC3\xA9",
                                      "\xF0\x9F\x98\x80 smile", "lone \x80", "cut \xE2\x82", "overlong \xC0\x80",
                                      "surrogate \xED\xA0\x80", "beyond \xF4\x90\x80\x80", "ff \xFF end",
                                      "\xC3", "mixed \xE9t\xC3\xA9"};
    std::string controls;
    // The control characters are appended one by one because the first is NUL, where a string made
    // from a plain literal would end.
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    texts.push_back(controls);

    Inventory found;
    std::vector<events::DetectionMap> detections;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const std::string n = std::to_string(i);
        // The text is used in a key as well as in values, so the escaping and the order of
        // ill-formed keys are compared too. Doubling it puts a cut sequence right before another
        // lead byte.
        const events::Record record{{"k" + n, text}, {text + "key", "v" + n}, {"z", text + text}, {"A", n}};
        found.running_processes.push_back(record);
        found.network_connections.push_back(record);
        found.network_interfaces.push_back(record);
        found.installed_apps.push_back(record);
        found.active_services.push_back(record);
        found.log_entries.push_back(record);
        found.file_changes.push_back(record);
        // A hash map of many keys: its own order is not the key order.
        events::DetectionMap detection;
        for (const char* key : {"source", "ioc_id", "matched_value", "alert_type", "b", "a", "Z", "_", "~"}) {
            // For the text C3 the key ends in a cut sequence, while in the value the same byte is
            // broken off by the letter that follows.
            detection[std::string(key) + text] = text + key;
        }
        detections.push_back(std::move(detection));
    }
    // An object with nothing in it, after seventeen filled ones.
    found.running_processes.push_back({});
    // Unlike the records, system_info is free JSON, so numbers, booleans, null and an object
    // nested in an array have to be rendered alike as well.
    found.system_info = json{{"system", "Dar\xFFwin"}, {"disks", json::array({json{{"b", 1}, {"a", "x\ny"}}})},
                             {"uptime", 12.5}, {"ok", true}, {"none", nullptr}};

    EXPECT_EQ(report_text(found, detections), serialize(build_payload(found, detections)));
    EXPECT_EQ(report_text(Inventory{}, {}), serialize(build_payload(Inventory{}, {})));
}

// Sockets kept in the socket table's compact form come out as the records the collector
// makes of them, after the records of the list, in both ways of writing the report.
TEST(InventoryReport, CompactSocketsAreWrittenAsConnectionRecords) {
    platform::SocketEntry listening;
    listening.local_address = {127, 0, 0, 1};
    listening.local_port = 7823;
    listening.state = platform::TcpState::Listen;
    listening.pid = 42;
    platform::SocketEntry udp;
    udp.protocol = platform::SocketProtocol::Udp;
    udp.family = platform::SocketFamily::Ipv6;
    udp.local_port = 53;
    // Whether a comma is needed before the first socket depends on there being a record in front
    // of it, hence both runs.
    for (const bool with_records : {false, true}) {
        Inventory found;
        if (with_records) found.network_connections.push_back({{"protocol", "tcp"}, {"state", "Established"}});
        found.network_sockets = {listening, udp};
        const std::string text = report_text(found, {});
        EXPECT_EQ(text, serialize(build_payload(found, {})));
        json expected = json::array();
        if (with_records) expected.push_back({{"protocol", "tcp"}, {"state", "Established"}});
        expected.push_back({{"local_address", "127.0.0.1"}, {"local_port", "7823"}, {"pid", "42"},
                            {"protocol", "tcp"}, {"remote_address", "0.0.0.0"}, {"remote_port", "0"},
                            {"state", "Listen"}});
        expected.push_back({{"local_address", "::"}, {"local_port", "53"}, {"pid", "0"}, {"protocol", "udp"},
                            {"remote_address", ""}, {"remote_port", "0"}, {"state", "UDP"}});
        EXPECT_EQ(json::parse(text)["inventory"]["network_connections"], expected) << text;
    }
}

TEST(InventoryFile, IsCreatedWithItsDirectoryAndHoldsExactlyTheBytes) {
    TempTree tree;
    const std::string path = tree.path("var/log/agent/inventory.json");
    ASSERT_TRUE(write_inventory_file(path, R"({"a":1})").ok());
    EXPECT_EQ(slurp(path), R"({"a":1})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(InventoryFile, IsReplacedWholeAndLeavesNoTemporaryFile) {
    TempTree tree;
    // The old content is much longer than the new, so writing over it without truncating would
    // leave a tail of x behind the braces.
    const std::string path = tree.write("inventory.json", std::string(100000, 'x'));
    ASSERT_TRUE(write_inventory_file(path, "{}").ok());
    EXPECT_EQ(slurp(path), "{}");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tree.root())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(InventoryFile, AFailedWriteKeepsWhatWasThereAndCleansUp) {
    TempTree tree;
    // A directory where the file should be: the rename fails.
    const std::string path = tree.path("inventory.json");
    std::filesystem::create_directories(path + "/inside");
    EXPECT_FALSE(write_inventory_file(path, "{}").ok());
    EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tree.root())) ++entries;
    // The one entry is the inventory.json directory itself; a temporary file left beside it would
    // make two.
    EXPECT_EQ(entries, 1u);
}

TEST(InventoryFile, AnUnusableDirectoryIsAnError) {
    TempTree tree;
    const std::string blocker = tree.write("not-a-dir", "x");
    // A path that runs through a regular file fails for root too, which a directory made
    // unwritable by its mode would not.
    EXPECT_FALSE(write_inventory_file(blocker + "/inventory.json", "{}").ok());
    EXPECT_EQ(slurp(blocker), "x");
}

}  // namespace
}  // namespace zelto::telemetry::inventory
