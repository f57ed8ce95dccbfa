/*
 * Runs scan_ioc on event texts and checks which indicator it reports, with what matched value and
 * source. The suite builds one detector for all its cases from a temporary signature file, a few
 * extra indicators and the built-in ones, and moves it into a SharedIoCDetector. Each case hands
 * over an event type and its text, waits for the result on the test runtime and compares the
 * alert's fields, or expects no alert. A separate test follows a URL match through to the recorded
 * action when there is no desktop to ask.
 */
#include "detection/indicator_scan.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace zelto::detection::ioc {
namespace {

using zelto::testing::detector_config;
using zelto::testing::make_detector;
using zelto::testing::TempDir;
using zelto::testing::test_runtime;

struct ScanCase {
    const char* name;
    const char* event_type;
    // The layout depends on event_type: address and port after an optional conn: for network, name
    // and command line parted at the first colon for process, path and digests parted by bars for
    // file. So my:suspicious.exe is a process called my, and does not meet the indicator for the
    // name suspicious.exe.
    std::string data;
    const char* ioc_id;  // nullptr: no detection
    std::string matched_value = {};
    const char* source = "";
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

const std::string kListed = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// A signature read from the file is expected under the id hash- followed by its digest. Cases keep
// a pointer into this string, so it has to outlive them.
const std::string kListedId = "hash-" + kListed;

// Built-ins behind a few server-style indicators: a command-line fragment, an IPv6 address
// and a second indicator for port 4444 further down.
class IndicatorScan : public ::testing::TestWithParam<ScanCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Has to be written before reload_signatures below, which picks it up from the directory
        // named in the configuration.
        dir_->write("signatures.json", "[{\"sha256\": \"" + kListed + "\"}]");
        auto detector = make_detector(detector_config("http://127.0.0.1:9", dir_->path()), false);
        detector.replace_indicators({
            {"cmd-001", IoCType::CommandLine, "-EncodedCommand", "high", 0.7, "Encoded PowerShell", {"cmd"}},
            {"ip6-001", IoCType::IPAddress, "fe80::5", "high", 0.7, "IPv6 peer", {"network"}},
            {"ip6-loop", IoCType::IPAddress, "::1", "high", 0.7, "IPv6 loopback peer", {"network"}},
        });
        // Cases expect both cmd-001 and built-in ids such as ip-001, so this call has to add to
        // the list set just above, not replace it.
        detector.load_default_indicators();
        detector.reload_signatures();
        shared_ = new SharedIoCDetector(std::move(detector));
    }
    static void TearDownTestSuite() {
        // The detector goes first, as its configuration names the directory that dir_ holds.
        delete shared_;
        delete dir_;
    }

    static TempDir* dir_;
    static SharedIoCDetector* shared_;
};

TempDir* IndicatorScan::dir_ = nullptr;
SharedIoCDetector* IndicatorScan::shared_ = nullptr;

TEST_P(IndicatorScan, GivesTheFirstMatchingIndicator) {
    const auto& c = GetParam();
    // Waits for the scan to finish, so the cases use the shared detector one after another.
    auto alert = test_runtime().block_on(scan_ioc(*shared_, c.event_type, c.data));
    if (c.ioc_id == nullptr) {
        // The message is evaluated only when the check fails, that is, when there is an alert to
        // read from.
        EXPECT_FALSE(alert.has_value()) << alert->at("ioc_id");
        return;
    }
    // Stops the case here, as reading fields from an empty optional would be undefined.
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->at("ioc_id"), c.ioc_id);
    EXPECT_EQ(alert->at("matched_value"), c.matched_value);
    EXPECT_EQ(alert->at("source"), c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndicatorScan,
    ::testing::Values(
        // network
        ScanCase{"NetworkAddressWithPrefix", "network", "conn:192.168.1.100:443", "ip-001", "192.168.1.100:443", "network"},
        ScanCase{"NetworkAddressWithoutPrefix", "network", "192.168.1.100:443", "ip-001", "192.168.1.100:443", "network"},
        ScanCase{"NetworkPort", "network", "conn:10.0.0.1:4444", "port-4444", "10.0.0.1:4444", "network"},
        ScanCase{"NetworkPortWithPlus", "network", "conn:10.0.0.1:+4444", "port-4444", "10.0.0.1:4444", "network"},
        ScanCase{"NetworkPortWithLeadingZeros", "network", "conn:10.0.0.1:04444", "port-4444", "10.0.0.1:4444", "network"},
        ScanCase{"NetworkAddressBeforePortInListOrder", "network", "conn:192.168.1.100:4444", "ip-001", "192.168.1.100:4444", "network"},
        ScanCase{"NetworkNoMatch", "network", "conn:10.0.0.1:22", nullptr},
        ScanCase{"NetworkEmptyPort", "network", "conn:10.0.0.1:", nullptr},
        ScanCase{"NetworkPortTooLarge", "network", "conn:10.0.0.1:99999", nullptr},
        ScanCase{"NetworkPort65536", "network", "conn:10.0.0.1:65536", nullptr},
        ScanCase{"NetworkPortNotDecimal", "network", "conn:10.0.0.1:44a4", nullptr},
        ScanCase{"NetworkPlusOnly", "network", "conn:10.0.0.1:+", nullptr},
        ScanCase{"NetworkWithoutColon", "network", "conn:10.0.0.1", nullptr},
        ScanCase{"NetworkAddressComparedExactly", "network", "conn:192.168.1.1000:80", nullptr},
        // An IPv6 address is reported in brackets, so that its port does not read as part of it.
        ScanCase{"NetworkIpv6Address", "network", "conn:fe80::5:443", "ip6-001", "[fe80::5]:443", "network"},
        ScanCase{"NetworkIpv6Port", "network", "conn:fe80::1:4444", "port-4444", "[fe80::1]:4444", "network"},
        ScanCase{"NetworkIpv6AddressInBrackets", "network", "conn:[fe80::5]:443", "ip6-001", "[fe80::5]:443", "network"},
        ScanCase{"NetworkIpv6LoopbackInBrackets", "network", "[::1]:34357", "ip6-loop", "[::1]:34357", "network"},
        ScanCase{"NetworkIpv6PortInBrackets", "network", "conn:[fe80::1]:4444", "port-4444", "[fe80::1]:4444", "network"},
        ScanCase{"NetworkIpv4InBrackets", "network", "conn:[192.168.1.100]:443", "ip-001", "192.168.1.100:443", "network"},
        ScanCase{"NetworkIpv6WithoutPort", "network", "conn:fe80::5", nullptr},
        // An IPv4 peer on a dual-stack socket is matched and reported as its IPv4 address.
        ScanCase{"NetworkIpv4Mapped", "network", "conn:::ffff:192.168.1.100:443", "ip-001", "192.168.1.100:443", "network"},
        ScanCase{"NetworkIpv4MappedInHexadecimal", "network", "conn:::FFFF:c0a8:164:443", "ip-001", "192.168.1.100:443", "network"},
        ScanCase{"NetworkIpv4CompatibleIsNotMapped", "network", "conn:::192.168.1.100:443", nullptr},
        ScanCase{"NetworkIpv4MappedPort", "network", "conn:::ffff:10.0.0.1:4444", "port-4444", "10.0.0.1:4444", "network"},
        // process
        ScanCase{"ProcessNameAnyCase", "process", "Suspicious.EXE:/opt/x --run", "process-001", "Suspicious.EXE", "process"},
        ScanCase{"ProcessCommandLineAnyCase", "process", "pwsh:pwsh -encodedcommand AAA", "cmd-001", "pwsh -encodedcommand AAA", "process"},
        ScanCase{"ProcessWithoutName", "process", ":x -EncodedCommand y", "cmd-001", "x -EncodedCommand y", "process"},
        ScanCase{"ProcessWithoutColon", "process", "suspicious.exe", nullptr},
        ScanCase{"ProcessNameSplitsAtItsColon", "process", "my:suspicious.exe", nullptr},
        ScanCase{"ProcessNoMatch", "process", "bash:/bin/bash -l", nullptr},
        // file
        ScanCase{"FileThreeFields", "file", "/data/a|11|44D88612FEA8A8F36DE82E1278ABB02F", "filehash-001", "/data/a", "file"},
        // The digests never hold a bar: the text is split from the right, and bars before the
        // two digests belong to the path.
        ScanCase{"FileBarsBeforeTheDigestsBelongToThePath", "file", "/data/a||x|y||44d88612fea8a8f36de82e1278abb02f",
                 "filehash-001", "/data/a||x|y", "file"},
        ScanCase{"FilePathWithTwoBarsAndListedHash", "file", "/data/invoice|2024|final.bin|" + kListed + "|",
                 kListedId.c_str(), "/data/invoice|2024|final.bin", "file"},
        ScanCase{"FilePathWithOneBarIsReportedWhole", "file", "/tmp/invoice|2024.exe||", "behavioral-dropper-001",
                 "/tmp/invoice|2024.exe", "file"},
        ScanCase{"FileTwoFields", "file", "/data/a|" + kListed, kListedId.c_str(), "/data/a", "file"},
        ScanCase{"FileWithoutBar", "file", "/tmp/x.exe", nullptr},
        ScanCase{"FileDropperWithEmptyDigests", "file", "/tmp/x.exe||", "behavioral-dropper-001", "/tmp/x.exe", "file"},
        // A path "/data/a|b" keeps its bar, and its digests stay where they are.
        ScanCase{"FilePathWithBarKeepsIt", "file", "/data/a|b|" + kListed + "|", kListedId.c_str(), "/data/a|b", "file"},
        ScanCase{"FileNoMatch", "file", "/data/clean.txt|11|22", nullptr},
        // url and domain (the dialog cannot be shown here; the answer counts as cancel)
        ScanCase{"UrlContainment", "url", "HTTP://Malicious-Download.example.com/payload.exe?x=1", "url-001",
                 "HTTP://Malicious-Download.example.com/payload.exe?x=1", "network"},
        ScanCase{"UrlNoMatch", "url", "https://example.org/", nullptr},
        ScanCase{"DomainContainment", "domain", "www.MALICIOUS-C2.example.com", "domain-001", "www.MALICIOUS-C2.example.com", "network"},
        ScanCase{"DomainNoMatch", "domain", "example.org", nullptr},
        // event types are compared exactly
        ScanCase{"UrlInCapitals", "URL", "http://malicious-download.example.com/payload.exe", nullptr},
        ScanCase{"FileCapitalised", "File", "/tmp/x.exe||", nullptr},
        ScanCase{"UnknownType", "registry", "CurrentVersion\\Run", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndicatorScanUrl, NobodyAtTheDesktopCountsAsCancel) {
    // The URL scanned below equals the value of the built-in url-001, so it matches and the test
    // turns on the answer alone.
    SharedIoCDetector shared(make_detector(detector_config()));
    auto alert =
        test_runtime().block_on(scan_ioc(shared, "url", "http://malicious-download.example.com/payload.exe"));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->at("action_taken"), "blocked_by_user");
    // The field must be absent altogether, not present with an empty value.
    EXPECT_FALSE(alert->contains("user_override"));
}

}  // namespace
}  // namespace zelto::detection::ioc
