// The inventory report's text and the inventory file: compact, sorted, valid UTF-8, and
// replaced whole.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cycle_support.h"
#include "telemetry/inventory.h"
#include "temp_tree.h"

namespace zelto::telemetry::inventory {
namespace {

using nlohmann::json;
using testing::slurp;
using testing::TempTree;

TEST(InventoryReport, AnEmptyReportHasEveryKeyInByteOrder) {
    const std::string text = serialize(build_payload(Inventory{}, {}));
    EXPECT_EQ(text,
              R"({"agent_version":"0.1.0","detections":[],"inventory":{"active_services":[],"file_changes":[],)"
              R"("installed_apps":[],"log_entries":[],"network_connections":[],"network_interfaces":[],)"
              R"("running_processes":[],"system_info":{}},"scan_type":"inventory"})");
}

TEST(InventoryReport, RecordsAndDetectionsBecomeSortedObjectsOfStrings) {
    Inventory found;
    found.running_processes = {{{"pid", "12"}, {"name", "b"}, {"command_line", "b -x"}}};
    found.system_info = json{{"system", "Darwin"}, {"disks", json::array()}};
    const detection::DetectionMap detection{{"source", "process"}, {"ioc_id", "p-1"}, {"matched_value", "b"}};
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
    found.log_entries = {{{"message", std::string("a\xC3(b\xFF")}}};
    const std::string text = serialize(build_payload(found, {{{"description", std::string("\xE2\x82")}}}));
    EXPECT_NE(text.find("\"message\":\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_NE(text.find("\"description\":\"\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_TRUE(json::accept(text));
}

TEST(InventoryFile, IsCreatedWithItsDirectoryAndHoldsExactlyTheBytes) {
    TempTree tree;
    const std::string path = tree.path("var/log/agent/inventory.json");
    ASSERT_TRUE(write_inventory_file(path, R"({"a":1})").ok());
    EXPECT_EQ(slurp(path), R"({"a":1})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(InventoryFile, IsReplacedWholeAndLeavesNoTemporaryFile) {
    TempTree tree;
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
    EXPECT_EQ(entries, 1u);
}

TEST(InventoryFile, AnUnusableDirectoryIsAnError) {
    TempTree tree;
    const std::string blocker = tree.write("not-a-dir", "x");
    EXPECT_FALSE(write_inventory_file(blocker + "/inventory.json", "{}").ok());
    EXPECT_EQ(slurp(blocker), "x");
}

}  // namespace
}  // namespace zelto::telemetry::inventory
