// Reading task texts: the command names, the field rules, and texts that try to smuggle
// more than one address and port into a packet-filter rule.
#include <cstdint>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "protection/network.h"
#include "protection/task.h"

namespace zelto::protection::tasks {
namespace {

// One value for each outcome a row can expect. kind_of translates the variant that parse_task
// returns into this flat form, so that a row can state its result without building a task.
enum class Kind { AnomalyScan, Isolate, Kill, Unknown, Invalid };

// One row of the table: the text handed to parse_task and what has to come back. Rows expecting
// AnomalyScan, Unknown or Invalid leave address and number at their defaults, because the test
// compares those fields for the isolate and kill alternatives alone.
struct ParseCase {
    std::string name;
    std::string text;
    Kind kind;
    std::string address = {};
    std::uint32_t number = 0;  // the port or the process id
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in a
// failure, instead of dumping the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Works by position, so it depends on the order of the alternatives in ParsedTask: moving one
// there silently changes what an index means here. Index 4 and anything else, including a variant
// left without a value, count as Invalid.
Kind kind_of(const ParsedTask& task) {
    switch (task.index()) {
        case 0: return Kind::AnomalyScan;
        case 1: return Kind::Isolate;
        case 2: return Kind::Kill;
        case 3: return Kind::Unknown;
        default: return Kind::Invalid;
    }
}

class ParseTask : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTask, ReadsTheCommandAndItsFields) {
    const ParseCase& c = GetParam();
    const ParsedTask task = parse_task(c.text);
    // A fatal check, because get_if below yields null for a wrong alternative and the field
    // comparisons would then be skipped without a word.
    ASSERT_EQ(kind_of(task), c.kind);
    if (const auto* isolate = std::get_if<IsolateNetwork>(&task)) {
        EXPECT_EQ(isolate->address, c.address);
        EXPECT_EQ(isolate->port, c.number);
    }
    if (const auto* kill = std::get_if<KillProcess>(&task)) {
        EXPECT_EQ(kill->pid, c.number);
    }
}

// Ports must lie in 1 to 65535, so 65535 passes and 65536 fails, while "0443" reads as 443.
// Process ids run from 1 to 2147483647 and may carry a plus sign, which a port may not. The text
// with an embedded NUL gives its length, 41 (16 + 8 + 1 + 12 + 4), since a plain literal would end
// at the NUL. Row names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTask,
    ::testing::Values(
        ParseCase{"AnomalyScan", "run_anomaly_scan", Kind::AnomalyScan},
        ParseCase{"AnomalyScanWithExtraParts", "run_anomaly_scan:extra:more", Kind::AnomalyScan},
        ParseCase{"CommandCaseMatters", "Run_Anomaly_Scan", Kind::Unknown},
        ParseCase{"LeadingBlankIsNotTrimmed", " run_anomaly_scan", Kind::Unknown},
        ParseCase{"EmptyText", "", Kind::Unknown},
        ParseCase{"OtherCommand", "format_disk:now", Kind::Unknown},
        ParseCase{"Isolate", "isolate_network:10.0.0.5:443", Kind::Isolate, "10.0.0.5", 443},
        ParseCase{"IsolateExtraPartIgnored", "isolate_network:10.0.0.5:443:tail", Kind::Isolate, "10.0.0.5", 443},
        ParseCase{"IsolateLowestPort", "isolate_network:192.168.1.1:1", Kind::Isolate, "192.168.1.1", 1},
        ParseCase{"IsolateHighestPort", "isolate_network:0.0.0.0:65535", Kind::Isolate, "0.0.0.0", 65535},
        ParseCase{"IsolatePortLeadingZeros", "isolate_network:10.0.0.5:0443", Kind::Isolate, "10.0.0.5", 443},
        ParseCase{"IsolateNoPort", "isolate_network:10.0.0.5", Kind::Invalid},
        ParseCase{"IsolateNoAddress", "isolate_network", Kind::Invalid},
        ParseCase{"IsolateEmptyAddress", "isolate_network::443", Kind::Invalid},
        ParseCase{"IsolateEmptyPort", "isolate_network:10.0.0.5:", Kind::Invalid},
        ParseCase{"IsolatePortZero", "isolate_network:10.0.0.5:0", Kind::Invalid},
        ParseCase{"IsolatePortTooLarge", "isolate_network:10.0.0.5:65536", Kind::Invalid},
        ParseCase{"IsolatePortFarTooLarge", "isolate_network:10.0.0.5:70000", Kind::Invalid},
        ParseCase{"IsolatePortHugeDigits", "isolate_network:10.0.0.5:99999999999999999999", Kind::Invalid},
        ParseCase{"IsolatePortNegative", "isolate_network:10.0.0.5:-1", Kind::Invalid},
        ParseCase{"IsolatePortPlusSign", "isolate_network:10.0.0.5:+443", Kind::Invalid},
        ParseCase{"IsolatePortTrailingLetters", "isolate_network:10.0.0.5:80x", Kind::Invalid},
        ParseCase{"IsolatePortBlank", "isolate_network:10.0.0.5: 80", Kind::Invalid},
        ParseCase{"IsolatePortWithRule", "isolate_network:10.0.0.5:80\npass out all", Kind::Invalid},
        ParseCase{"IsolateAddressWithLineFeedRule", "isolate_network:10.0.0.5\npass out all:443", Kind::Invalid},
        ParseCase{"IsolateAddressWithPortAndPass", "isolate_network:1.2.3.4 port 1 pass:80", Kind::Invalid},
        ParseCase{"IsolateAddressWithSemicolon", "isolate_network:10.0.0.5;pass:443", Kind::Invalid},
        ParseCase{"IsolateAddressWithTrailingBlank", "isolate_network:10.0.0.5 :443", Kind::Invalid},
        ParseCase{"IsolateAddressWithNul", std::string("isolate_network:10.0.0.5\0pass out all:443", 41),
                  Kind::Invalid},
        ParseCase{"IsolateAddressLeadingZero", "isolate_network:010.0.0.5:443", Kind::Invalid},
        ParseCase{"IsolateAddressShortForm", "isolate_network:10.1:443", Kind::Invalid},
        ParseCase{"IsolateAddressOutOfRange", "isolate_network:256.0.0.1:443", Kind::Invalid},
        ParseCase{"IsolateHostName", "isolate_network:example.com:443", Kind::Invalid},
        // The text is split at every ":", so an IPv6 literal never arrives whole.
        ParseCase{"IsolateIpv6LiteralFallsApart", "isolate_network:::1:443", Kind::Invalid},
        ParseCase{"IsolateIpv6Full", "isolate_network:fe80:0:0:0:0:0:0:1:443", Kind::Invalid},
        ParseCase{"Kill", "kill_process:1234", Kind::Kill, "", 1234},
        ParseCase{"KillPlusSign", "kill_process:+1234", Kind::Kill, "", 1234},
        ParseCase{"KillExtraPartIgnored", "kill_process:77:later", Kind::Kill, "", 77},
        ParseCase{"KillLargestId", "kill_process:2147483647", Kind::Kill, "", 2147483647},
        ParseCase{"KillNoId", "kill_process", Kind::Invalid},
        ParseCase{"KillEmptyId", "kill_process:", Kind::Invalid},
        ParseCase{"KillPlusOnly", "kill_process:+", Kind::Invalid},
        ParseCase{"KillZero", "kill_process:0", Kind::Invalid},
        ParseCase{"KillMinusOne", "kill_process:-1", Kind::Invalid},
        ParseCase{"KillNegative", "kill_process:-1234", Kind::Invalid},
        ParseCase{"KillBeyondSignedRange", "kill_process:2147483648", Kind::Invalid},
        ParseCase{"KillUnsignedMax", "kill_process:4294967295", Kind::Invalid},
        ParseCase{"KillLetters", "kill_process:abc", Kind::Invalid},
        ParseCase{"KillBlank", "kill_process: 12", Kind::Invalid}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Three colons make four parts, even where nothing stands between or after them. Keeping the empty
// parts holds later fields in place: "isolate_network::443" has an empty address and the port 443,
// rather than an address "443".
TEST(SplitTask, KeepsEmptyPartsBetweenColons) {
    const auto parts = split_task("a::b:");
    // Fatal, since the indexing below would run past the end of a shorter list.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], "a");
    EXPECT_EQ(parts[1], "");
    EXPECT_EQ(parts[2], "b");
    EXPECT_EQ(parts[3], "");
}

// Calls the address check directly, because a task text is split at its colons and cannot deliver
// an IPv6 literal in one piece. A zone suffix such as "%eth0" and the bracketed form are both
// refused.
TEST(IsValidAddress, TakesIpv6WhenGivenWhole) {
    EXPECT_TRUE(network::is_valid_address("::1"));
    EXPECT_TRUE(network::is_valid_address("2001:db8::5"));
    EXPECT_FALSE(network::is_valid_address("fe80::1%eth0"));
    EXPECT_FALSE(network::is_valid_address("[::1]"));
}

}  // namespace
}  // namespace zelto::protection::tasks
