/*
 * Checks the key and value map that describes a detection, and the dialog that URL and domain
 * detections add to it. The detector's own create_alert builds the base map. The free create_alert
 * also takes the dialogs, shows a warning and records the answer: proceed sets user_override,
 * cancel or no answer sets action_taken, and analyze asks the server for a report, stored as
 * ai_detailed_analysis. A fake osascript supplies the answer and records its calls, while a fake
 * server, shared by the tests of a suite, plays the management side.
 */
#include "detection/alert.h"

#include <memory>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "detection/ioc.h"
#include "fake_osascript.h"
#include "fake_server/fake_server.h"
#include "support.h"

namespace zelto::detection::ioc {
namespace {

using ::testing::Contains;
using ::testing::Not;
using notification::NotificationManager;
using zelto::testing::detector_config;
using zelto::testing::FakeOsascript;
using zelto::testing::LogCapture;
using zelto::testing::make_detector;
using zelto::testing::test_runtime;
using namespace std::chrono_literals;

// Collects the keys in a set, so that one comparison shows both missing and unexpected keys,
// whatever order the map keeps.
std::set<std::string> keys(const DetectionMap& map) {
    std::set<std::string> out;
    for (const auto& [key, value] : map) out.insert(key);
    return out;
}

const IoCIndicator kPort{"port-4444", IoCType::NetworkPort, "4444", "high", 0.85, "Metasploit/C2 default port 4444",
                         {"network", "backdoor", "suspicious-port"}};

TEST(CreateAlert, KeysAndTextsOfANonUrlIndicator) {
    const auto detector = make_detector(detector_config());
    const auto alert = test_runtime().block_on(detector.create_alert(kPort, "10.0.0.1:4444", "network"));
    EXPECT_EQ(keys(alert), (std::set<std::string>{"ioc_id", "indicator_type", "matched_value", "confidence",
                                                   "severity", "description", "source", "tags", "timestamp",
                                                   "ai_analysis"}));
    EXPECT_EQ(alert.at("ioc_id"), "port-4444");
    EXPECT_EQ(alert.at("indicator_type"), "NetworkPort");
    EXPECT_EQ(alert.at("matched_value"), "10.0.0.1:4444");
    EXPECT_EQ(alert.at("confidence"), "0.85");
    EXPECT_EQ(alert.at("severity"), "high");
    EXPECT_EQ(alert.at("description"), "Metasploit/C2 default port 4444");
    EXPECT_EQ(alert.at("source"), "network");
    EXPECT_EQ(alert.at("tags"), "network,backdoor,suspicious-port");
    // The time changes from run to run, so just the UTC offset at its end is fixed.
    EXPECT_THAT(alert.at("timestamp"), ::testing::EndsWith("+00:00"));
    // The same values appear here in another form: confidence 0.85 becomes "85.0%", and the tags
    // are joined with a comma and a space, while the tags entry uses a bare comma.
    EXPECT_EQ(alert.at("ai_analysis"),
              "IoC Analysis: 10.0.0.1:4444 detected in network context. Confidence: 85.0%. Severity: high. This "
              "indicator suggests potential network, backdoor, suspicious-port activity. Recommended actions: "
              "Isolate affected system, collect additional evidence, consult security team.");
}

TEST(CreateAlert, WholeConfidenceAndNoTags) {
    const auto detector = make_detector(detector_config());
    IoCIndicator indicator{"x", IoCType::FilePath, "/p", "critical", 1.0, "d", {}};
    const auto alert = test_runtime().block_on(detector.create_alert(indicator, "/p", "file"));
    // A whole number is written without a fraction, so 1.0 gives "1", while the percentage keeps
    // one decimal and gives "100.0%".
    EXPECT_EQ(alert.at("confidence"), "1");
    EXPECT_EQ(alert.at("tags"), "");
    EXPECT_EQ(alert.at("indicator_type"), "FilePath");
    // With no tags the joined text is empty, which leaves two spaces between "potential" and
    // "activity".
    EXPECT_EQ(alert.at("ai_analysis"),
              "IoC Analysis: /p detected in file context. Confidence: 100.0%. Severity: critical. This indicator "
              "suggests potential  activity. Recommended actions: Isolate affected system, collect additional "
              "evidence, consult security team.");
}

TEST(CreateAlert, ConfidenceTextsRoundTrip) {
    const auto detector = make_detector(detector_config());
    // Values outside 0 to 1 are not clamped: 7.0 gives "7" and "700.0%", and -1.0 gives "-1" and
    // "-100.0%". Values such as 0.95 have no exact binary form but must still print in their short
    // form, without stray digits.
    for (const auto& [value, text, percent] :
         {std::tuple{0.95, "0.95", "95.0%"}, std::tuple{0.9, "0.9", "90.0%"}, std::tuple{0.88, "0.88", "88.0%"},
          std::tuple{7.0, "7", "700.0%"}, std::tuple{-1.0, "-1", "-100.0%"}}) {
        IoCIndicator indicator{"x", IoCType::FileHash, "v", "high", value, "d", {"a"}};
        const auto alert = test_runtime().block_on(detector.create_alert(indicator, "m", "file"));
        EXPECT_EQ(alert.at("confidence"), text);
        EXPECT_THAT(alert.at("ai_analysis"), ::testing::HasSubstr(std::string("Confidence: ") + percent + "."));
    }
}

// URL and Domain alerts, with a stand-in for osascript and the fake management server for
// the analysis request.
class UrlAlert : public ::testing::Test {
protected:
    // Runs once per suite, and again for the parameterised suite derived from this class, which
    // puts a new server behind the same static pointer. This works because gtest finishes one
    // suite before it starts the next.
    static void SetUpTestSuite() { server_ = new fake_server::FakeServer(); }
    static void TearDownTestSuite() { delete server_; }
    // The tests count requests from zero, so what an earlier test left on the shared server has to
    // go.
    void SetUp() override { server_->reset(); }

    // The path of the fake takes the place of osascript, so the text given to the fake acts as the
    // user's answer. A caller that passes no key gets a config whose API key is unset.
    DetectionMap alert(const IoCIndicator& indicator, const std::string& url, const FakeOsascript& fake,
                       std::optional<std::string> api_key = std::nullopt) {
        auto config = detector_config(server_->http_url());
        config.agent.api_key = api_key;
        const auto detector = make_detector(config);
        const NotificationManager dialogs(fake.path(), 10s);
        return test_runtime().block_on(create_alert(detector, dialogs, indicator, url, "network"));
    }

    static fake_server::FakeServer* server_;
};

fake_server::FakeServer* UrlAlert::server_ = nullptr;

const IoCIndicator kUrl{"url-001", IoCType::URL, "http://malicious-download.example.com/payload.exe", "high", 0.88,
                        "Malicious download URL", {"download", "malware"}};
const IoCIndicator kDomain{"domain-001", IoCType::Domain, "malicious-c2.example.com", "high", 0.9,
                           "Command and Control server domain", {"c2", "network"}};

TEST_F(UrlAlert, ProceedIsRecorded) {
    FakeOsascript fake("proceed\n");
    LogCapture log;
    // The quote and the backslash have a meaning inside a script string. They must reach osascript
    // as threat_warning_script writes them, while matched_value and the log keep the URL as it
    // came.
    const std::string url = "http://malicious-download.example.com/payload.exe?q=\"x\"\\y";
    const auto map = alert(kUrl, url, fake);
    EXPECT_EQ(map.at("user_override"), "proceed");
    EXPECT_FALSE(map.contains("action_taken"));
    EXPECT_FALSE(map.contains("ai_detailed_analysis"));
    EXPECT_EQ(map.at("matched_value"), url);
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0], (std::vector<std::string>{"-e", notification::threat_warning_script(url)}));
    // ElementsAre fixes the order and allows no further line: the dialog is announced first, then
    // the decision.
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre(
                    "INFO zelto_agent::utils::notification: EDR: Displaying interactive threat warning for URL: " + url,
                    "WARN zelto_agent::detection::ioc: User chose to PROCEED with dangerous URL: " + url));
    // The server is needed for an analysis alone, so proceeding must send nothing.
    EXPECT_TRUE(server_->requests("http").empty());
}

TEST_F(UrlAlert, CancelAndNoAnswerBothBlock) {
    // An empty answer stands for a dialog that returned no choice. It must end in a block, with
    // the same key and the same log lines as cancel.
    for (const char* answer : {"cancel\n", ""}) {
        FakeOsascript fake(answer);
        LogCapture log;
        const auto map = alert(kUrl, "http://malicious-download.example.com/payload.exe", fake);
        EXPECT_EQ(map.at("action_taken"), "blocked_by_user");
        EXPECT_FALSE(map.contains("user_override"));
        const auto lines = log.lines();
        EXPECT_THAT(lines, Contains("WARN zelto_agent::utils::notification: No interactive GUI found. Defaulting to "
                                    "block (cancel)."));
        EXPECT_THAT(lines, Contains("INFO zelto_agent::detection::ioc: User chose to CANCEL access to: "
                                    "http://malicious-download.example.com/payload.exe"));
    }
}

TEST_F(UrlAlert, DomainShowsTheSameDialog) {
    // No line end here, unlike "proceed\n" above; both have to be read as the same choice.
    FakeOsascript fake("proceed");
    const auto map = alert(kDomain, "www.malicious-c2.example.com", fake);
    EXPECT_EQ(map.at("user_override"), "proceed");
    ASSERT_EQ(fake.calls().size(), 1u);
    // Index 1 is the script text that follows "-e". The closing quote in the pattern shows that
    // the domain ends its script string.
    EXPECT_THAT(fake.calls()[0][1], ::testing::HasSubstr("URL: www.malicious-c2.example.com\""));
}

TEST_F(UrlAlert, AnalysisReportIsShownAndStored) {
    // Mixes a line feed, quotes and a CR LF pair, because the dialog text treats each of them
    // differently.
    const std::string report = "Risk: HIGH\nReason: \"known dropper\"\r\nAdvice: block";
    server_->script({{"method", "POST"},
                     {"path", "/api/agent/intel/analyze-url"},
                     {"status", 200},
                     {"json", {{"analysis", {{"analysis_detail", report}, {"score", 9}}}, {"other", 1}}}});
    FakeOsascript fake("analyze\n");
    LogCapture log;
    const std::string url = "http://malicious-download.example.com/payload.exe";
    const auto map = alert(kUrl, url, fake, "key-1");

    // The map keeps the report exactly as the server sent it, carriage return included; the
    // changes are made for the dialog text alone.
    EXPECT_EQ(map.at("ai_detailed_analysis"), report);
    // Asking for a report is not a decision, so neither decision key may be set.
    EXPECT_FALSE(map.contains("user_override"));
    EXPECT_FALSE(map.contains("action_taken"));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // In the script a line feed becomes a backslash and an n, a quote gets a backslash in front,
    // and the carriage return is dropped.
    EXPECT_EQ(calls[1], (std::vector<std::string>{
                            "-e", "display alert \"AI RISK ANALYSIS REPORT\" message \"Risk: HIGH\\nReason: "
                                  "\\\"known dropper\\\"\\nAdvice: block\" informational"}));

    const auto requests = server_->requests("http");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    // Compares the raw text, so the key order and the compact form are checked along with the
    // values.
    EXPECT_EQ(requests[0]["body_text"], R"({"agent_id":"agent-7","url":"http://malicious-download.example.com/payload.exe"})");
    std::vector<std::pair<std::string, std::string>> headers;
    // Each header arrives as an array of name and value. Pairs let Contains check a name together
    // with its own value.
    for (const auto& h : requests[0]["headers"]) headers.emplace_back(h[0], h[1]);
    EXPECT_THAT(headers, Contains(std::pair<std::string, std::string>{"Authorization", "Bearer key-1"}));
    EXPECT_THAT(headers, Contains(std::pair<std::string, std::string>{"X-API-Key", "key-1"}));
    EXPECT_THAT(headers, Contains(std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_THAT(log.lines(), Contains("INFO zelto_agent::detection::ioc: User requested AI analysis for URL: " + url));
}

struct FailedAnalysis {
    const char* name;
    // A scripted answer without method and path, which the test adds because they are the same for
    // each case.
    nlohmann::json answer;
};

// Takes the parameter through WithParamInterface, since TestWithParam would bring in a second
// ::testing::Test base beside that of UrlAlert.
class UrlAlertAnalysisGivenUp : public UrlAlert, public ::testing::WithParamInterface<FailedAnalysis> {};

TEST_P(UrlAlertAnalysisGivenUp, MapHasNoDecisionAndNoReport) {
    auto rule = GetParam().answer;
    rule["method"] = "POST";
    rule["path"] = "/api/agent/intel/analyze-url";
    server_->script(rule);
    FakeOsascript fake("analyze");
    // No API key is passed, yet one request is expected below: a missing key does not hold the
    // analysis back.
    const auto map = alert(kUrl, "http://malicious-download.example.com/payload.exe", fake);
    EXPECT_FALSE(map.contains("ai_detailed_analysis"));
    EXPECT_FALSE(map.contains("user_override"));
    EXPECT_FALSE(map.contains("action_taken"));
    // The generated text of the base map stays, even though the server's report is missing.
    EXPECT_TRUE(map.contains("ai_analysis"));
    EXPECT_EQ(fake.calls().size(), 1u);  // no report dialog
    EXPECT_EQ(server_->requests("http").size(), 1u);
}

// NotFound carries a well-formed report, so the status alone must reject it. The others answer 200
// and break one step each on the way to the text: parsing, the analysis entry, its type, the type
// of analysis_detail, and the top-level type.
INSTANTIATE_TEST_SUITE_P(
    Answers, UrlAlertAnalysisGivenUp,
    ::testing::Values(
        FailedAnalysis{"NotFound", {{"status", 404}, {"json", {{"analysis", {{"analysis_detail", "x"}}}}}}},
        FailedAnalysis{"NotJson", {{"status", 200}, {"body", "<html>"}}},
        FailedAnalysis{"NoAnalysis", {{"status", 200}, {"json", {{"result", "ok"}}}}},
        FailedAnalysis{"AnalysisNotObject", {{"status", 200}, {"json", {{"analysis", "x"}}}}},
        FailedAnalysis{"DetailNotString", {{"status", 200}, {"json", {{"analysis", {{"analysis_detail", 3}}}}}}},
        FailedAnalysis{"TopLevelArray", {{"status", 200}, {"json", nlohmann::json::array({1})}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlAlertOffline, UnreachableServerGivesUpTheAnalysis) {
    FakeOsascript fake("analyze");
    // Relies on nothing listening on port 9 of the local host, so that the connection fails
    // instead of giving an answer.
    const auto detector = make_detector(detector_config("http://127.0.0.1:9"));
    const NotificationManager dialogs(fake.path(), 10s);
    const auto map =
        test_runtime().block_on(create_alert(detector, dialogs, kUrl, "http://malicious-download.example.com/", "network"));
    EXPECT_FALSE(map.contains("ai_detailed_analysis"));
    EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(AnalysisReport, TakesTheNestedString) {
    EXPECT_EQ(analysis_report(nlohmann::json::parse(R"({"analysis":{"analysis_detail":"r"}})")), "r");
    // The same key at the top level must not be taken for a report; it counts only inside
    // analysis.
    EXPECT_FALSE(analysis_report(nlohmann::json::parse(R"({"analysis_detail":"r"})")));
}

}  // namespace
}  // namespace zelto::detection::ioc
