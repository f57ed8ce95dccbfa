/*
 * Pins the built-in indicator table and the text and number of each IoCType. The table is compared
 * record by record with a full copy written out here, so a change to a value, a tag or the order
 * has to be made in both places. The kinds are checked from value to text and back, and texts that
 * differ only in case or spacing must name no kind.
 */
#include "detection/indicator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::detection::ioc {
namespace {

using Tags = std::vector<std::string>;

TEST(BuiltinIndicators, FifteenRecordsInTableOrderWithTheirFields) {
    const Tags ports{"network", "backdoor", "suspicious-port"};
    const std::vector<IoCIndicator> expected{
        {"filehash-001", IoCType::FileHash, "44d88612fea8a8f36de82e1278abb02f", "critical", 0.95,
         "Known ransomware file hash", {"ransomware", "file"}},
        {"domain-001", IoCType::Domain, "malicious-c2.example.com", "high", 0.9, "Command and Control server domain",
         {"c2", "network"}},
        {"ip-001", IoCType::IPAddress, "192.168.1.100", "high", 0.85, "Suspicious IP address",
         {"network", "suspicious"}},
        {"process-001", IoCType::ProcessName, "suspicious.exe", "medium", 0.8, "Known malicious process",
         {"process", "malware"}},
        {"registry-001", IoCType::RegistryKey, "CurrentVersion\\Run", "high", 0.85,
         "New registry persistence entry detected in Run key", {"persistence", "registry"}},
        {"url-001", IoCType::URL, "http://malicious-download.example.com/payload.exe", "high", 0.88,
         "Malicious download URL", {"download", "malware"}},
        {"port-777", IoCType::NetworkPort, "777", "high", 0.85, "Non-standard backdoor port 777", ports},
        {"port-6666", IoCType::NetworkPort, "6666", "high", 0.85, "Non-standard backdoor port 6666", ports},
        {"port-4444", IoCType::NetworkPort, "4444", "high", 0.85, "Metasploit/C2 default port 4444", ports},
        {"port-4445", IoCType::NetworkPort, "4445", "high", 0.85, "Common C2 alternate port 4445", ports},
        {"port-1337", IoCType::NetworkPort, "1337", "high", 0.85, "Hacker leet port 1337", ports},
        {"port-8888", IoCType::NetworkPort, "8888", "high", 0.85, "Common backdoor port 8888", ports},
        {"port-9999", IoCType::NetworkPort, "9999", "high", 0.85, "Common backdoor port 9999", ports},
        {"port-31337", IoCType::NetworkPort, "31337", "high", 0.85, "Elite backdoor port 31337", ports},
        {"port-12345", IoCType::NetworkPort, "12345", "high", 0.85, "Common trojan port 12345", ports},
    };
    const auto actual = builtin_indicators();
    // Stops before the loop if the sizes differ, as the loop indexes both lists by the expected
    // size.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Compares whole records by position: when several indicators match, a scan reports the
        // first, so the order is part of the result.
        EXPECT_EQ(actual[i], expected[i]) << "row " << i + 1 << " (" << expected[i].id << ")";
    }
}

TEST(BuiltinIndicators, DocumentationHostsKeepTheirRequiredShape) {
    const auto list = builtin_indicators();
    // Positions 1 and 5 are domain-001 and url-001 in the order pinned above, so a row inserted
    // before them shifts these checks. rfind with position 0 can match only at the start, which
    // makes it a prefix test.
    EXPECT_EQ(list[1].value.rfind("malicious-c2.", 0), 0u);
    EXPECT_EQ(list[5].value.rfind("http://malicious-download.", 0), 0u);
    EXPECT_TRUE(list[5].value.ends_with("/payload.exe"));
}

struct TypeName {
    IoCType type;
    const char* name;
    int number;
};

class IoCTypeText : public ::testing::TestWithParam<TypeName> {};

TEST_P(IoCTypeText, NameValueAndExactParse) {
    const auto& p = GetParam();
    EXPECT_EQ(to_string(p.type), p.name);
    // Fixes the number behind each kind, so reordering the enumerators or inserting one in the
    // middle fails here even when the names still agree.
    EXPECT_EQ(static_cast<int>(p.type), p.number);
    EXPECT_EQ(parse_ioc_type(p.name), p.type);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, IoCTypeText,
                         ::testing::Values(TypeName{IoCType::FileHash, "FileHash", 0},
                                           TypeName{IoCType::Domain, "Domain", 1},
                                           TypeName{IoCType::IPAddress, "IPAddress", 2},
                                           TypeName{IoCType::URL, "URL", 3},
                                           TypeName{IoCType::RegistryKey, "RegistryKey", 4},
                                           TypeName{IoCType::ProcessName, "ProcessName", 5},
                                           TypeName{IoCType::CommandLine, "CommandLine", 6},
                                           TypeName{IoCType::FilePath, "FilePath", 7},
                                           TypeName{IoCType::NetworkPort, "NetworkPort", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IoCTypeText, OtherTextsNameNoKind) {
    // Parsing neither trims nor folds case: IpAddress fails by one letter of IPAddress, and a
    // trailing line break is enough to refuse Domain.
    for (const char* text : {"url", "Url", "IpAddress", "filehash", " URL", "URL ", "", "Domain\n"}) {
        EXPECT_FALSE(parse_ioc_type(text).has_value()) << "'" << text << "'";
    }
}

// Checked when the test is compiled, so a larger type stops the build and nothing is left to do at
// run time. An enum class takes int unless another type is named, so the size rests on the
// declaration of IoCType.
TEST(IoCTypeText, StoredInOneByte) { static_assert(sizeof(IoCType) == 1); }

}  // namespace
}  // namespace zelto::detection::ioc
