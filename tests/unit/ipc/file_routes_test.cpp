/*
 * Checks the JSON that handle_request gives for the alert, log, inventory and network routes,
 * calling it directly with no socket in between. A test first writes the input files it needs into
 * a temporary directory, then asks for a route through the fixture's get or get_json. Comparing
 * the raw body also pins key order, spacing and number format, which a parsed comparison would
 * hide.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/routes.h"
#include "temp_dir.h"

namespace zelto::ipc {
namespace {

using Json = nlohmann::json;
using test_support::TempDir;

constexpr std::string_view kToken = "tok";

class FileRoutesTest : public ::testing::Test {
protected:
    // The same token goes into the header and the expected-token argument, so the two cannot
    // differ. files_ is passed on each call, so a test may change a path first.
    Response get(const std::string& target) const {
        return handle_request(Request{"GET", target, {{"x-agent-token", std::string(kToken)}}}, kToken,
                              StatusSnapshot{}, files_);
    }
    // Uses EXPECT because the ASSERT macros need a function returning void. Json::parse throws on
    // a malformed body, which GoogleTest reports as a failure.
    Json get_json(const std::string& target) const {
        const Response answer = get(target);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.content_type, "application/json");
        return Json::parse(answer.body);
    }

    // Must stay declared before files_, whose initializer calls dir_.file(): members are built in
    // declaration order.
    TempDir dir_;
    FilePaths files_{dir_.file("alert.log"), dir_.file("agent.log"), dir_.file("inventory.json")};
};

// ---- alerts ---------------------------------------------------------------------------------

TEST_F(FileRoutesTest, AlertsTakeTheLastHundredLinesAndKeepWhatParses) {
    std::string text;
    for (int line = 1; line <= 150; ++line) {
        if (line <= 120) {
            text += R"({"severity":"high","line":)" + std::to_string(line) + R"(,"alert_type":"t"})" "\n";
        } else {
            text += "not json " + std::to_string(line) + "\n";
        }
    }
    dir_.write("alert.log", text);

    const Json answer = get_json("/api/alerts");
    ASSERT_EQ(answer["count"], 70);
    ASSERT_EQ(answer["alerts"].size(), 70u);
    for (int i = 0; i < 70; ++i) EXPECT_EQ(answer["alerts"][i]["line"], 120 - i);
    // Re-written compactly with sorted keys.
    const std::string start = R"({"alerts":[{"alert_type":"t","line":120,"severity":"high"},{)";
    EXPECT_EQ(get("/api/alerts").body.substr(0, start.size()), start);
}

TEST_F(FileRoutesTest, AlertLinesOfAnyJsonKindPass) {
    // Ten lines go in and seven come out, last line first. Dropped are the empty line, the object
    // with text after it and the line that starts with a byte order mark. Blanks around a value do
    // no harm, -1.5e3 comes back as -1500.0, and 12345678901234567890, too big for a signed 64-bit
    // integer, keeps its digits.
    dir_.write("alert.log",
               "[1, 2,\t\"three\"]\r\n"
               "  42  \n"
               "-1.5e3\n"
               "\"text\"\n"
               "null\n"
               "\n"
               "{\"a\":1} trailing\n"
               "{\"z\": {\"b\": 1.0, \"a\": 12345678901234567890}}\n"
               "\xEF\xBB\xBF{\"bom\":1}\n"
               "true");
    EXPECT_EQ(get("/api/alerts").body,
              R"({"alerts":[true,{"z":{"a":12345678901234567890,"b":1.0}},null,"text",-1500.0,42,[1,2,"three"]],"count":7})");
}

TEST_F(FileRoutesTest, TooDeepAlertLineCountsAsNotJson) {
    // Pins the nesting limit: 64 levels pass and 65 do not. The 200000 open brackets would exhaust
    // the stack of a parser that recursed once per level without a limit.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const std::string fits = std::string(64, '[') + std::string(64, ']');
    const std::string huge = std::string(200000, '[');
    dir_.write("alert.log", fits + "\n" + deep + "\n" + huge + "\n");
    const Json answer = get_json("/api/alerts");
    ASSERT_EQ(answer["count"], 1);
}

TEST_F(FileRoutesTest, MissingAlertFileGivesAnEmptyList) {
    EXPECT_EQ(get("/api/alerts").body, R"({"alerts":[],"count":0})");
}

TEST_F(FileRoutesTest, AlertFileThatIsNotUtf8GivesAnEmptyList) {
    // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. One bad line empties the
    // whole list, although the lines around it are valid JSON.
    dir_.write("alert.log", "{\"a\":1}\n{\"b\":\"\xC3\x28\"}\n{\"c\":3}\n");
    EXPECT_EQ(get("/api/alerts").body, R"({"alerts":[],"count":0})");
}

TEST_F(FileRoutesTest, AlertPathThatIsADirectoryGivesAnEmptyList) {
    files_.alert_log = dir_.file("");
    EXPECT_EQ(get("/api/alerts").body, R"({"alerts":[],"count":0})");
}

// ---- logs -----------------------------------------------------------------------------------

TEST_F(FileRoutesTest, LogsGiveTheLastFiftyLinesNewestFirst) {
    std::string text;
    for (int line = 1; line <= 60; ++line) {
        text += line % 10 == 0 ? std::string() : "line " + std::to_string(line);
        text += line % 2 == 0 ? "\r\n" : "\n";
    }
    dir_.write("agent.log", text);
    const Json answer = get_json("/api/logs");
    ASSERT_EQ(answer["logs"].size(), 50u);
    EXPECT_EQ(answer["logs"][0], "");  // line 60 is empty
    EXPECT_EQ(answer["logs"][1], "line 59");
    EXPECT_EQ(answer["logs"][49], "line 11");
}

TEST_F(FileRoutesTest, LogLinesAreServedUnchanged) {
    // The final carriage return has no newline after it, so it counts as text and stays. Control
    // characters, quotes and backslashes are escaped in the JSON, while the slash and the UTF-8
    // bytes pass through.
    dir_.write("agent.log", "tab\there \"quoted\" \\ /slash \xE2\x9C\x85\n\x01\n\nlast\r");
    EXPECT_EQ(get("/api/logs").body,
              "{\"logs\":[\"last\\r\",\"\",\"\\u0001\",\"tab\\there \\\"quoted\\\" \\\\ /slash \xE2\x9C\x85\"]}");
}

TEST_F(FileRoutesTest, MissingAgentLogGivesAnEmptyList) { EXPECT_EQ(get("/api/logs").body, R"({"logs":[]})"); }

// ---- inventory and network --------------------------------------------------------------------

constexpr const char* kInventoryWithoutServices = R"({
  "agent_version": "0.1.0",
  "scan_type": "inventory",
  "detections": [],
  "inventory": {
    "installed_apps": [{"name": "Safari", "version": "17.1", "path": "/Applications/Safari.app"},
                       {"name": "Notes", "version": "4.9", "path": "/Applications/Notes.app"}],
    "network_interfaces": [{"name": "lo0", "mac_address": "00:00:00:00:00:00", "status": "up"}],
    "network_connections": [{"state": "Established", "remote_port": "443", "remote_address": "10.0.0.5",
                             "protocol": "TCP", "pid": "812", "local_port": "50123",
                             "local_address": "127.0.0.1"}],
    "running_processes": [],
    "system_info": {"hostname": "mac"}
  }
})";

TEST_F(FileRoutesTest, InventoryWithoutServicesFillsTheOtherLists) {
    // The input has no active_services, yet the answer still carries services as an empty list.
    // The connections are left out here and show up under /api/network.
    dir_.write("inventory.json", kInventoryWithoutServices);
    EXPECT_EQ(get("/api/inventory").body,
              R"({"apps":[{"name":"Safari","path":"/Applications/Safari.app","version":"17.1"},)"
              R"({"name":"Notes","path":"/Applications/Notes.app","version":"4.9"}],)"
              R"("network_interfaces":[{"mac_address":"00:00:00:00:00:00","name":"lo0","status":"up"}],)"
              R"("permissions":[],"services":[]})");
}

TEST_F(FileRoutesTest, ConnectionRecordsComeBackWithSortedKeys) {
    dir_.write("inventory.json", kInventoryWithoutServices);
    EXPECT_EQ(get("/api/network").body,
              R"({"connections":[{"local_address":"127.0.0.1","local_port":"50123","pid":"812",)"
              R"("protocol":"TCP","remote_address":"10.0.0.5","remote_port":"443","state":"Established"}],)"
              R"("threats":[]})");
}

struct InventoryCase {
    std::string name;
    std::string content;  // empty: no file
    std::string inventory_body;
    std::string network_body;
};

void PrintTo(const InventoryCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kEmptyInventory = R"({"apps":[],"network_interfaces":[],"permissions":[],"services":[]})";
constexpr const char* kEmptyNetwork = R"({"connections":[],"threats":[]})";

// Adds WithParamInterface rather than TestWithParam, which would bring in a second ::testing::Test
// base beside the one from FileRoutesTest.
class InventoryShapeTest : public FileRoutesTest, public ::testing::WithParamInterface<InventoryCase> {};

TEST_P(InventoryShapeTest, GivesTheListsThatAreArrays) {
    const InventoryCase& c = GetParam();
    if (!c.content.empty()) dir_.write("inventory.json", c.content);
    EXPECT_EQ(get("/api/inventory").body, c.inventory_body);
    EXPECT_EQ(get("/api/network").body, c.network_body);
}

// A file counts as a whole or not at all: the one cut short holds a complete app before the break,
// yet gives no apps. A list must be an array, but its elements are not checked, so 1, null and []
// pass through.
INSTANTIATE_TEST_SUITE_P(
    Shapes, InventoryShapeTest,
    ::testing::Values(
        InventoryCase{"MissingFile", "", kEmptyInventory, kEmptyNetwork},
        InventoryCase{"CutShortWhileRewritten", R"({"inventory":{"installed_apps":[{"name":"A"}],"network_conn)",
                      kEmptyInventory, kEmptyNetwork},
        InventoryCase{"TwoValues", R"({"inventory":{}} {"inventory":{}})", kEmptyInventory, kEmptyNetwork},
        InventoryCase{"NotUtf8", "{\"inventory\":{\"installed_apps\":[\"\xFF\"]}}", kEmptyInventory, kEmptyNetwork},
        InventoryCase{"NoInventoryMember", R"({"installed_apps":[1]})", kEmptyInventory, kEmptyNetwork},
        InventoryCase{"InventoryNotAnObject", R"({"inventory":[1,2]})", kEmptyInventory, kEmptyNetwork},
        InventoryCase{"TopLevelArray", R"([{"inventory":{}}])", kEmptyInventory, kEmptyNetwork},
        InventoryCase{"ListsNotArrays",
                      R"({"inventory":{"installed_apps":{"a":1},"active_services":"x","network_interfaces":null,)"
                      R"("network_connections":7}})",
                      kEmptyInventory, kEmptyNetwork},
        InventoryCase{"ElementsPassedAsTheyStand",
                      R"({"inventory":{"installed_apps":[1,"two",null],"active_services":[{"label":"com.x"}],)"
                      R"("network_interfaces":[[]],"network_connections":[{"b":2,"a":1},false]}})",
                      R"({"apps":[1,"two",null],"network_interfaces":[[]],"permissions":[],)"
                      R"("services":[{"label":"com.x"}]})",
                      R"({"connections":[{"a":1,"b":2},false],"threats":[]})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::ipc
