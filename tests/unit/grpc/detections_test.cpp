// Detection submission against the fake management server: the DetectionResult over gRPC,
// the REST alert when there is no channel or the call fails, the log lines, and the two
// alert logs (the executable-side entry and the served JSON line), also under concurrency;
// the local half before the producer goes on, the exchanges on the client's sender.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/detection_map.h"
#include "fake_server/fake_server.h"
#include "grpc/detection_submit.h"
#include "runtime/task.h"
#include "submit_support.h"
#include "support/sent_detections.h"

namespace zelto::grpc::client {
namespace {

using events::DetectionMap;
using nlohmann::json;
using test::header_of;
using test::LogFile;
using test::test_runtime;

// Times in UTC with the offset written "+00:00", never "Z", and a fraction of no digits or of
// exactly 3, 6 or 9. The tests use regex_match, so the whole text must fit:
// "2024-05-01T10:00:00.12+00:00" fails on its two-digit fraction.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

/// One entry of the executable-side alert log.
struct Entry {
    // The text between the brackets, without them; compared as text with the times in the served
    // log and with those the observer hears.
    std::string stamp;
    // The pretty JSON as written, its lines joined by line feeds, without the one that ends the
    // entry.
    std::string json_text;
};

// Reads in binary, so line feeds and odd bytes arrive as they are on disk. A file that cannot be
// opened gives an empty string, so both readers below return nothing for a missing log; a test
// that must know whether the file exists asks the file system itself.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Splits the executable-side log into its entries: each starts with "[stamp] DETECTION: ".
std::vector<Entry> entries_of(const std::filesystem::path& path) {
    // A line that opens with "[" and holds the marker begins an entry; any other line belongs to
    // the entry before it. This works because the lines of the pretty JSON begin with a brace or
    // with blanks, and a line feed inside a value is escaped and so cannot begin a line.
    std::vector<Entry> entries;
    std::istringstream in(file_text(path));
    const std::string marker = "] DETECTION: ";
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(marker);
        if (line.starts_with('[') && at != std::string::npos) {
            // For "[T] DETECTION: {" the marker is found at 2: the stamp is the one character from
            // 1, "T", and the JSON starts at 2 + 13 = 15, the brace.
            entries.push_back({line.substr(1, at - 1), line.substr(at + marker.size())});
        } else if (!entries.empty()) {
            // getline drops the line feed, so it is put back between the lines; the text can then
            // be compared with the pretty JSON in the log file character by character.
            entries.back().json_text += "\n" + line;
        } else {
            // A failure that does not end the test: the remaining lines are still read, and the
            // message shows the stray text.
            ADD_FAILURE() << "text before the first entry: " << line;
        }
    }
    return entries;
}

/// The lines of the served alert log, each parsed.
std::vector<json> served_lines(const std::filesystem::path& path) {
    std::vector<json> lines;
    std::istringstream in(file_text(path));
    for (std::string line; std::getline(in, line);) {
        // With the last argument false a broken line gives a discarded value instead of an
        // exception, so the expectation below can print the line at fault.
        auto parsed = json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << line;
        // The library's plain json type keeps its members sorted by key and dumps without blanks,
        // so writing the parsed line again gives the same text only if it was written that way. A
        // torn or doubled line fails here too.
        EXPECT_EQ(parsed.dump(), line) << "one compact line with sorted keys";
        lines.push_back(parsed);
    }
    return lines;
}

// Each value stays a string, as it is in the map: a confidence of "0.95" is the text, not the
// number. Starting from an object matters for an empty map, which must compare as {} and not as
// null.
json as_json(const DetectionMap& map) {
    json object = json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

// The fixture under all the tests here: the shared fake server, a directory of the test's own for
// the two alert logs, and submit(), which hands over one detection and waits for its outcome.
// Tests change logs_ before a submission to move a log or to add an observer.
class Submission : public test::SharedServer {
protected:
    // Only "bin" is created, standing for the executable's directory. The directories above the
    // served log are left out on purpose: the submission has to create them, and a missing one
    // must not make it fail.
    void SetUp() override {
        SharedServer::SetUp();
        std::filesystem::create_directories(dir_.path() / "bin");
        logs_.entry_path = (dir_.path() / "bin" / "alert.log").string();
        logs_.served_path = (dir_.path() / "var" / "veldcrest-agent" / "alert.log").string();
    }

    /// Submits one detection and waits for its exchange.
    Result<void> submit(const Client& client, DetectionMap detection) {
        // The submission takes a list, so that detections made together share their time; one
        // detection is a list of one.
        std::vector<DetectionMap> one;
        one.push_back(std::move(detection));
        auto results = test_runtime().block_on(test_support::submit_and_wait(client, std::move(one), logs_));
        // No value means that block_on gave up waiting. It becomes an error, so a test sees a
        // failed submission with a reason instead of reading an empty optional.
        if (!results) return make_error("the exchange did not end in time");
        // One detection was handed over, so its outcome is the front of the list.
        return std::move(results->front());
    }

    // Both paths are read from logs_ at each call: a test that changes a path and still wants to
    // read the earlier file has to keep a copy first.
    std::filesystem::path entry_path() const { return logs_.entry_path; }
    std::filesystem::path served_path() const { return logs_.served_path; }

    fake_server::TempDir dir_;
    // Passed with each submission, so a change takes effect from the next one on.
    AlertLogs logs_;
};

// Follows one detection through the whole gRPC path: the message on the wire, the call's metadata,
// the lines in the log and the JSON shared with the alert log.
TEST_F(Submission, GoesOverGrpcAsADetectionResult) {
    // Each key shows one rule of the mapping: indicator_type becomes detection_type, the source
    // "file" sends matched_value as file_path, and confidence is parsed into a number. "rule_name"
    // and "extra" have no field of their own and travel in the metadata alone.
    const DetectionMap detection = {{"indicator_type", "domain"}, {"severity", "high"},  {"confidence", "0.95"},
                                    {"matched_value", "/tmp/evil"}, {"source", "file"}, {"ioc_id", "ioc-9"},
                                    {"rule_name", "r1"},           {"extra", "v"}};
    LogFile log;
    auto result = submit(online(config()), detection);
    ASSERT_TRUE(result.ok()) << result.error().message;

    const auto calls = server().requests("grpc");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at("method"), "SubmitDetection");
    json request = calls[0].at("request");
    const auto id = request.at("detection_id").get<std::string>();
    // Milliseconds since the epoch have 13 digits from 2001 until 2286, so the pattern also
    // catches seconds or microseconds used in their place.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(det-\d{13})"))) << id;
    EXPECT_TRUE(request.at("timestamp").is_string());
    // The identifier and the time differ from run to run. Without them the rest can be compared as
    // one object, so that a field too many fails as surely as a missing one.
    request.erase("detection_id");
    request.erase("timestamp");
    EXPECT_EQ(request, (json{{"detection_type", "domain"},
                             {"category", "suspicious_behavior"},
                             {"severity", "high"},
                             {"confidence", 0.95},
                             {"file_path", "/tmp/evil"},
                             {"metadata", as_json(detection)},
                             {"ioc_id", "ioc-9"},
                             {"agent_id", "agent-test"},
                             {"machine_id", "machine-test"}}));
    // Compared as a whole list: no other agent header may appear, and the order counts.
    EXPECT_EQ(agent_metadata(calls[0]), (std::vector<std::pair<std::string, std::string>>{
                                            {"x-api-key", "key-test"}, {"x-machine-id", "machine-test"}}));
    EXPECT_TRUE(server().requests("http").empty()) << "no REST request after a gRPC answer";

    EXPECT_TRUE(log.has("INFO", "[OUTGOING] submit_detection called"));
    EXPECT_TRUE(log.has("INFO", "[OUTGOING] submit_detection → gRPC SubmitDetection"));
    EXPECT_TRUE(log.has("INFO", "[OUTGOING] gRPC fields: agent_id=agent-test machine_id=machine-test severity=high "
                                "detection_type=domain"));
    // fmt needs each literal brace doubled, so "{{}}" stands for "{}" in the line; the single pair
    // is the identifier taken from the request, which the server's answer must repeat.
    EXPECT_TRUE(log.has("INFO", fmt::format("[OK] Instant detection alert sent via gRPC: Response {{ metadata: {{}}, "
                                            "message: DetectionAck {{ detection_id: \"{}\", acknowledged: true, "
                                            "action_required: \"none\", protection_action: None }} }}",
                                            id)))
        << log.text();
    // The log shows the same pretty JSON that the alert log holds.
    const auto entries = entries_of(entry_path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(log.has("INFO", "[OUTGOING] detection data: " + entries[0].json_text)) << log.text();
}

// One detection and what must, and must not, be in the message made from it. Fields named in
// neither list are not checked, so a case shows only the rule it is about.
struct MappingCase {
    const char* name;
    DetectionMap detection;
    json expected;                     // fields that must have these values
    std::vector<std::string> absent;   // fields that must not be on the wire
};

// googletest finds this by its signature and prints the case's name in a failure, instead of the
// bytes of the structure.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from a googletest Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class DetectionResultMapping : public Submission, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(DetectionResultMapping, FollowsTheMap) {
    ASSERT_TRUE(submit(online(config()), GetParam().detection).ok());
    const auto request = server().requests("grpc").at(0).at("request");
    // value() with a null default turns a missing field into a null that differs from the expected
    // value, so the failure names the key; at() would throw and hide the other fields.
    for (const auto& [key, value] : GetParam().expected.items()) EXPECT_EQ(request.value(key, json()), value) << key;
    for (const auto& key : GetParam().absent) EXPECT_FALSE(request.contains(key)) << key;
    EXPECT_FALSE(request.contains("extra_text"));
    EXPECT_FALSE(request.contains("extra_value"));
}

// The fields that an empty map leaves out. Severity, confidence and category are not among them,
// because they get a default and are written even then.
const std::vector<std::string> kOptionalFields = {"detection_type", "file_path", "process_name", "ioc_id", "metadata"};

// Confidence is taken only when the whole text is a number: "+0.25" and "1e-1" are, while "95%"
// and " 0.95 " give the default 0.5, not 95 or 0.95. A confidence of 0 is the default value of a
// protobuf number and so is not on the wire. The source is compared with its case, so "File"
// selects neither file_path nor process_name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionResultMapping,
    ::testing::Values(
        MappingCase{"EmptyMap", {}, {{"severity", "medium"}, {"confidence", 0.5}, {"category", "suspicious_behavior"}},
                    kOptionalFields},
        MappingCase{"ConfidenceParsed", {{"confidence", "0.95"}}, {{"confidence", 0.95}}, {}},
        MappingCase{"ConfidencePlusSign", {{"confidence", "+0.25"}}, {{"confidence", 0.25}}, {}},
        MappingCase{"ConfidenceExponent", {{"confidence", "1e-1"}}, {{"confidence", 0.1}}, {}},
        MappingCase{"ConfidenceZeroIsNotWritten", {{"confidence", "0"}}, {}, {"confidence"}},
        MappingCase{"ConfidenceWithPercent", {{"confidence", "95%"}}, {{"confidence", 0.5}}, {}},
        MappingCase{"ConfidenceWithBlanks", {{"confidence", " 0.95 "}}, {{"confidence", 0.5}}, {}},
        MappingCase{"ConfidenceHexadecimal", {{"confidence", "0x1p-1"}}, {{"confidence", 0.5}}, {}},
        MappingCase{"ProcessSource",
                    {{"source", "process"}, {"matched_value", "curl evil"}},
                    {{"process_name", "curl evil"}},
                    {"file_path"}},
        MappingCase{"CapitalFileSelectsNeither", {{"source", "File"}, {"matched_value", "/x"}}, {},
                    {"file_path", "process_name"}},
        MappingCase{"FileWithoutMatchedValue", {{"source", "file"}}, {}, {"file_path", "process_name"}},
        MappingCase{"SeverityKept", {{"severity", "critical"}, {"indicator_type", "hash"}},
                    {{"severity", "critical"}, {"detection_type", "hash"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the umask, nobody but the daemon may write into the alert logs it creates: a file
// that others may write would not be the daemon's own, and what they put there is theirs.
TEST_F(Submission, CreatesAlertLogsThatOnlyTheDaemonMayWrite) {
    // With an empty mask the files keep exactly the mode they are created with, so a mode of 0666
    // could not hide behind the usual 022. The mask belongs to the whole process, so it is put
    // back straight after the submission, before any assertion can leave the test.
    const mode_t previous = ::umask(0);
    const auto result = submit(online(config()), DetectionMap{{"severity", "high"}});
    ::umask(previous);
    ASSERT_TRUE(result.ok()) << result.error().message;
    for (const auto& path : {entry_path(), served_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask 0777 drops the bits for the file type. 0644 lets the owner write and everybody
        // read; 0666 or 0664 would fail.
        EXPECT_EQ(info.st_mode & 0777, 0644u) << path;
    }
}

TEST_F(Submission, WritesBothAlertLogs) {
    // The quotes and the line feed must be escaped in both logs; a raw line feed would break the
    // served log's rule of one alert a line.
    const DetectionMap detection = {{"severity", "high"}, {"file_path", "/x \"quoted\"\n"}};
    ASSERT_TRUE(submit(online(config()), detection).ok());

    const auto entries = entries_of(entry_path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(std::regex_match(entries[0].stamp, kTimestamp)) << entries[0].stamp;
    EXPECT_EQ(json::parse(entries[0].json_text), as_json(detection));
    // Pretty layout: one member a line, two-space indentation, map order (either way round).
    const std::string high = "  \"severity\": \"high\"";
    // Escaped once for JSON and once more for C++: the file holds \"quoted\" followed by a
    // backslash and an "n", not a real line feed.
    const std::string path = "  \"file_path\": \"/x \\\"quoted\\\"\\n\"";
    EXPECT_TRUE(entries[0].json_text == "{\n" + high + ",\n" + path + "\n}" ||
                entries[0].json_text == "{\n" + path + ",\n" + high + "\n}")
        << entries[0].json_text;
    // The final line feed is checked on the file, as entries_of drops it. Without it the next
    // entry would begin on the line of this closing brace and be read as part of this one.
    EXPECT_TRUE(file_text(entry_path()).ends_with("}\n"));

    const auto served = served_lines(served_path());
    ASSERT_EQ(served.size(), 1u);
    const json& alert = served[0];
    // alert_data is a string that itself holds JSON, so it has to be parsed a second time to be
    // compared with the map.
    EXPECT_EQ(json::parse(alert.at("alert_data").get<std::string>()), as_json(detection));
    // Both logs take the detection's one time, so that an entry can be matched with its served
    // line.
    EXPECT_EQ(alert.at("alert_timestamp"), entries[0].stamp);
    EXPECT_EQ(alert.at("alert_type"), "ioc_detection");
    EXPECT_EQ(alert.at("description"), "A threat was detected by the agent engine");
    EXPECT_EQ(alert.at("severity"), "high");
    // The title comes from rule_name or matched_value. This map has neither, and its file_path is
    // not used instead.
    EXPECT_EQ(alert.at("title"), "Threat Detected: Suspicious Activity");
    // Exactly the six members checked above, so that a new one is noticed here.
    EXPECT_EQ(alert.size(), 6u);
}

TEST_F(Submission, TheObserverHearsOfEveryEntryWithTitleAndTime) {
    std::vector<std::pair<std::string, std::string>> heard;
    // The observer writes into a local of this test by reference. That holds because submit()
    // returns only after the exchange, and the entry is made before it.
    logs_.observer = std::make_shared<const AlertObserver>(
        [&heard](const std::string& title, const std::string& time) { heard.emplace_back(title, time); });
    ASSERT_TRUE(submit(online(config()), {{"rule_name", "Bad Rule"}}).ok());
    // Kept before the path is changed, because served_path() follows logs_.
    const std::filesystem::path served = served_path();
    // A served log that cannot be written still counts: the detection happened.
    logs_.served_path = (dir_.path() / "bin" / "alert.log" / "below-a-file").string();
    ASSERT_TRUE(submit(online(config()), {{"matched_value", "/tmp/x"}}).ok());

    const auto entries = entries_of(entry_path());
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(heard.size(), 2u);
    // The rule's name gives the title here; the second detection has none, so its matched value is
    // used.
    EXPECT_EQ(heard[0].first, "Threat Detected: Bad Rule");
    EXPECT_EQ(heard[0].second, entries[0].stamp);
    EXPECT_EQ(heard[1].first, "Threat Detected: /tmp/x");
    EXPECT_EQ(heard[1].second, entries[1].stamp);
    // The first detection's line alone: the second had no served log to go to, yet the observer
    // heard of it.
    EXPECT_EQ(served_lines(served).size(), 1u);
}

TEST_F(Submission, AnEmptyMapIsAOneLineEntry) {
    ASSERT_TRUE(submit(offline(config()), {}).ok());
    const std::string text = file_text(entry_path());
    // The pattern covers the whole file: one entry, its empty object on the line of the stamp, and
    // one line feed at the end.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\] DETECTION: \{\}\n)"))) << text;
    const auto served = served_lines(served_path());
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].at("alert_data"), "{}");
}

// The gRPC call fails and the alert goes by REST. Since the REST answer decides the result, the
// submission counts as a success, and the failure shows only as a warning in the log.
TEST_F(Submission, FallsBackToRestWhenTheGrpcCallFails) {
    server().script({{"grpc", "SubmitDetection"}, {"code", "UNAVAILABLE"}, {"message", "gone"}});
    const DetectionMap detection = {{"indicator_type", "url"}, {"severity", "low"}, {"rule_name", "Bad URL"},
                                    {"description", "seen"}};
    LogFile log;
    auto result = submit(online(config()), detection);
    ASSERT_TRUE(result.ok()) << result.error().message;

    EXPECT_TRUE(log.has("WARN", "[FAIL] Detection alert via gRPC failed: status: UNAVAILABLE, message: \"gone\" → "
                                "falling back to HTTP REST"))
        << log.text();
    const auto posts = server().requests("http");
    // One request for one detection: the fallback posts the alert once.
    ASSERT_EQ(posts.size(), 1u);
    const auto& post = posts[0];
    EXPECT_EQ(post.at("method"), "POST");
    EXPECT_EQ(post.at("path"), "/api/ingest/alerts");
    EXPECT_EQ(header_of(post, "Content-Type"), "application/json");
    EXPECT_EQ(header_of(post, "Authorization"), "Bearer key-test");
    EXPECT_EQ(header_of(post, "X-API-Key"), "key-test");
    const json body = post.at("json");
    // The body as sent must equal the parsed body written again, which holds only for compact JSON
    // with sorted keys.
    EXPECT_EQ(post.at("body_text"), body.dump()) << "compact, keys sorted";
    EXPECT_EQ(body.at("agent_id"), "agent-test");
    ASSERT_EQ(body.at("alerts").size(), 1u);
    json alert = body.at("alerts").at(0);
    EXPECT_TRUE(std::regex_match(alert.at("alert_timestamp").get<std::string>(), kTimestamp));
    EXPECT_EQ(json::parse(alert.at("alert_data").get<std::string>()), as_json(detection));
    // The time varies and alert_data was compared by its content above, so both are removed and
    // the remaining members must match exactly.
    alert.erase("alert_timestamp");
    alert.erase("alert_data");
    EXPECT_EQ(alert, (json{{"alert_type", "url"}, {"description", "seen"}, {"severity", "low"},
                           {"title", "Threat Detected: Bad URL"}}));

    const std::string url = server().http_url() + "/api/ingest/alerts";
    EXPECT_TRUE(log.has("INFO", "[OUTGOING] send_alert → POST " + url));
    // The log shows the same body indented by two spaces, while the wire has the compact form.
    EXPECT_TRUE(log.has("INFO", "[OUTGOING] send_alert payload: " + body.dump(2)));
    EXPECT_TRUE(log.has("INFO", "[RESPONSE] send_alert ← HTTP 200 OK | body: {}"));
    EXPECT_TRUE(log.has("INFO", "[OK] Alert sent successfully via HTTP"));
}

// The call itself succeeds but its answer cannot be read. That counts as a failed call, so the
// alert is sent once more, by REST.
TEST_F(Submission, AnUndecodableAcknowledgementFallsBackToRest) {
    // Field 3 (action_required, a string) sent as a varint.
    server().script({{"grpc", "SubmitDetection"}, {"response_b64", "GAE="}});
    LogFile log;
    ASSERT_TRUE(submit(online(config()), {{"severity", "high"}}).ok());
    EXPECT_EQ(server().requests("http").size(), 1u);
    EXPECT_EQ(log.count("[FAIL] Detection alert via gRPC failed: "), 1u) << log.text();
}

// Although the answer asks for an action, the submission reports success and writes the answer to
// the log; no REST request follows.
TEST_F(Submission, AnAcknowledgementWithAnActionIsLoggedAndNothingElse) {
    server().script({{"grpc", "SubmitDetection"},
                     {"response",
                      {{"detection_id", "d-1"},
                       {"acknowledged", true},
                       {"action_required", "block \"now\"\n"},
                       {"protection_action",
                        {{"action_id", "a1"},
                         {"action_type", "kill_process"},
                         {"action_timestamp", "1970-01-01T00:00:01.500Z"},
                         {"executed", true}}}}}});
    LogFile log;
    ASSERT_TRUE(submit(online(config()), {}).ok());
    // The acknowledgement is written with its strings quoted and escaped and with empty fields
    // shown as "". The action's time of 1.5 seconds after the epoch is split into seconds: 1 and
    // nanos: 500000000.
    EXPECT_TRUE(log.has("INFO",
                        "[OK] Instant detection alert sent via gRPC: Response { metadata: {}, message: DetectionAck { "
                        "detection_id: \"d-1\", acknowledged: true, action_required: \"block \\\"now\\\"\\n\", "
                        "protection_action: Some(ProtectionAction { action_id: \"a1\", action_type: \"kill_process\", "
                        "target_type: \"\", target_identifier: \"\", reason: \"\", policy_id: \"\", action_timestamp: "
                        "Some(Timestamp { seconds: 1, nanos: 500000000 }), executed: true, result: \"\" }) } }"))
        << log.text();
    EXPECT_TRUE(server().requests("http").empty());
}

// One detection and the four members of its alert that follow from the map; the time and
// alert_data are checked apart from them.
struct AlertCase {
    const char* name;
    DetectionMap detection;
    json expected;  // alert_type, description, severity, title
};

void PrintTo(const AlertCase& c, std::ostream* os) { *os << c.name; }

class RestAlert : public Submission, public ::testing::WithParamInterface<AlertCase> {};

// Without a channel the submission goes straight to REST. The case checks both products of the
// same map, the alert in the request and the line in the served log, against one expectation.
TEST_P(RestAlert, IsBuiltFromTheMap) {
    LogFile log;
    ASSERT_TRUE(submit(offline(config()), GetParam().detection).ok());
    EXPECT_TRUE(log.has("INFO", "[INFO] No gRPC channel available → using HTTP REST fallback"));
    EXPECT_TRUE(server().requests("grpc").empty());
    json alert = server().requests("http").at(0).at("json").at("alerts").at(0);
    EXPECT_EQ(json::parse(alert.at("alert_data").get<std::string>()), as_json(GetParam().detection));
    alert.erase("alert_data");
    alert.erase("alert_timestamp");
    EXPECT_EQ(alert, GetParam().expected);

    // The served line is the same alert, written as the JSON library writes it.
    auto served = served_lines(served_path());
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(json::parse(served[0].at("alert_data").get<std::string>()), as_json(GetParam().detection));
    const std::string data = served[0].at("alert_data");
    // ordered_json keeps the members in the order read, so this checks blanks and escapes without
    // asking for sorted keys: inside alert_data the order is the map's own.
    EXPECT_EQ(nlohmann::ordered_json::parse(data).dump(), data) << "compact, as the library writes it";
    served[0].erase("alert_data");
    EXPECT_TRUE(std::regex_match(served[0].at("alert_timestamp").get<std::string>(), kTimestamp));
    served[0].erase("alert_timestamp");
    EXPECT_EQ(served[0], GetParam().expected);
}

// The four members in one place, so that a case states only values. With alert_data and
// alert_timestamp removed, the alert must equal this object exactly.
json alert_fields(const std::string& type, const std::string& description, const std::string& severity,
                  const std::string& title) {
    return {{"alert_type", type}, {"description", description}, {"severity", severity}, {"title", title}};
}

// Used when the map has no "description"; a description that is present but empty is kept, as a
// case below shows.
const std::string kDefaultDescription = "A threat was detected by the agent engine";

// The title takes rule_name, then matched_value, then "Suspicious Activity", and presence decides,
// not content: an empty rule_name gives "Threat Detected: " and hides the matched value.
// alert_type follows indicator_type; the map's own "alert_type" and "detection_type" do not change
// it. A missing severity is "high" here, while the gRPC message has "medium".
INSTANTIATE_TEST_SUITE_P(
    Cases, RestAlert,
    ::testing::Values(
        AlertCase{"EmptyMap", {},
                  alert_fields("ioc_detection", kDefaultDescription, "high", "Threat Detected: Suspicious Activity")},
        AlertCase{"RuleNameFirst", {{"rule_name", "R"}, {"matched_value", "M"}},
                  alert_fields("ioc_detection", kDefaultDescription, "high", "Threat Detected: R")},
        AlertCase{"EmptyRuleNameCounts", {{"rule_name", ""}, {"matched_value", "M"}},
                  alert_fields("ioc_detection", kDefaultDescription, "high", "Threat Detected: ")},
        AlertCase{"MatchedValueSecond", {{"matched_value", "M"}},
                  alert_fields("ioc_detection", kDefaultDescription, "high", "Threat Detected: M")},
        AlertCase{"AntivirusMap",
                  {{"alert_type", "malware"}, {"severity", "critical"}, {"file_path", "/t/eicar"}, {"file_hash", "ab"},
                   {"detection_type", "signature"}, {"confidence", "1"}},
                  alert_fields("ioc_detection", kDefaultDescription, "critical",
                               "Threat Detected: Suspicious Activity")},
        AlertCase{"IndicatorTypeAndDescription", {{"indicator_type", "ip"}, {"description", ""}},
                  alert_fields("ip", "", "high", "Threat Detected: Suspicious Activity")},
        AlertCase{"QuotesBackslashesAndControls",
                  {{"matched_value", "/t/a \"b\"\\c\n\t\x01\x1f\x7f"}, {"description", "d\r\b\f"},
                   {"severity", "\"high\""}, {"key \"q\"\n", "v"}},
                  alert_fields("ioc_detection", "d\r\b\f", "\"high\"", "Threat Detected: /t/a \"b\"\\c\n\t\x01\x1f\x7f")},
        AlertCase{"TextBeyondAscii",
                  {{"rule_name", "Übel \xe2\x9c\x93 \xf0\x9f\x98\x80"}, {"description", "\xc3\xa9t\xc3\xa9"}},
                  alert_fields("ioc_detection", "\xc3\xa9t\xc3\xa9", "high", "Threat Detected: Übel \xe2\x9c\x93 \xf0\x9f\x98\x80")}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer of the REST endpoint and what the submission makes of it.
struct StatusCase {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> error;  // none: success
    // Expected for success and failure alike: the answer is logged before it is judged by its
    // status.
    std::string logged;                // the [RESPONSE] line
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class RestAlertStatus : public Submission, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RestAlertStatus, DecidesTheResult) {
    // The answer to any request without a script of its own, here the one POST of the alert.
    server().set_default({{"status", GetParam().status}, {"body", GetParam().body}});
    LogFile log;
    auto result = submit(offline(config()), {{"severity", "high"}});
    if (GetParam().error) {
        ASSERT_FALSE(result.ok());
        // The whole message is compared: status, reason phrase and body, so that whoever reads the
        // error sees what the server said.
        EXPECT_EQ(result.error().message, *GetParam().error);
        EXPECT_EQ(log.count("[OK] Alert sent successfully via HTTP"), 0u);
    } else {
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_TRUE(log.has("INFO", "[OK] Alert sent successfully via HTTP"));
    }
    EXPECT_TRUE(log.has("INFO", GetParam().logged)) << log.text();
}

// 201 counts as success as 200 does, even with an empty body. The line feed of "boom\n" appears
// escaped in the error and in the log, which keeps each on one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestAlertStatus,
    ::testing::Values(
        StatusCase{"CreatedWithEmptyBody", 201, "", std::nullopt, "[RESPONSE] send_alert ← HTTP 201 Created | body: "},
        StatusCase{"ServerError", 500, "boom\n", "Failed to send alert: 500 Internal Server Error - boom\\n",
                   "[RESPONSE] send_alert ← HTTP 500 Internal Server Error | body: boom\\n"},
        StatusCase{"NotFound", 404, "{}", "Failed to send alert: 404 Not Found - {}",
                   "[RESPONSE] send_alert ← HTTP 404 Not Found | body: {}"}),
    [](const auto& info) { return std::string(info.param.name); });

// With neither a channel nor a REST server the submission must end with an error and a reason. The
// reason's wording is left open.
TEST_F(Submission, UnreachableRestIsAnError) {
    auto cfg = config();
    // The test relies on nothing listening on this port of the loopback address, so that the
    // connection is refused at once.
    cfg.agent.server_url = "http://127.0.0.1:9";
    auto result = submit(offline(cfg), {{"severity", "high"}});
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(entries_of(entry_path()).size(), 1u) << "the entry is written before the exchange";
}

// Many submissions at once through one client and one pair of logs. Entries are several kilobytes
// and span several lines, so two writers that mixed their output would leave JSON that does not
// parse or padding of two letters.
TEST_F(Submission, ConcurrentSubmissionsLeaveWholeEntries) {
    using namespace std::chrono_literals;
    constexpr int kCount = 50;
    const Client client = online(config());
    std::vector<runtime::Task> tasks;
    for (int i = 0; i < kCount; ++i) {
        // The letter follows from the number: 27 gives 27 % 26 = 1, a "b". The check below works
        // it out again from "n", so text from another submission inside an entry is found even
        // where the JSON still parses.
        DetectionMap detection = {{"n", std::to_string(i)},
                                  {"severity", "high"},
                                  {"padding", std::string(4000, static_cast<char>('a' + i % 26))}};
        // The client and the detection are captured by copy, because the coroutine runs after this
        // turn of the loop has ended. The lambda is not mutable, so the detection is copied into
        // the list and not moved.
        auto body = [this, client, detection]() -> boost::asio::awaitable<void> {
            std::vector<DetectionMap> one;
            one.push_back(detection);
            (void)co_await test_support::submit_and_wait(client, std::move(one), logs_);
        };
        tasks.push_back(runtime::Task::spawn(test_runtime().executor(), std::move(body)));
    }
    // One deadline for all the tasks together, not 60 seconds for each.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (auto& task : tasks) {
        while (!task.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(task.finished());
    }

    // Numbers are collected in sets because the order of concurrent submissions is open. A set of
    // 50 and a log of 50 entries together mean that each detection is there exactly once: none
    // lost, none written twice.
    std::set<std::string> entry_numbers;
    for (const auto& entry : entries_of(entry_path())) {
        const auto parsed = json::parse(entry.json_text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << entry.json_text.substr(0, 200);
        const auto n = parsed.at("n").get<std::string>();
        EXPECT_EQ(parsed.at("padding"), std::string(4000, static_cast<char>('a' + std::stoi(n) % 26)));
        entry_numbers.insert(n);
    }
    std::set<std::string> served_numbers;
    for (const auto& line : served_lines(served_path())) {
        served_numbers.insert(json::parse(line.at("alert_data").get<std::string>()).at("n").get<std::string>());
    }
    EXPECT_EQ(entries_of(entry_path()).size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(served_lines(served_path()).size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(entry_numbers.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(served_numbers.size(), static_cast<std::size_t>(kCount));
    // The server's side of the same count: one call for each detection, none repeated.
    EXPECT_EQ(server().requests("grpc").size(), static_cast<std::size_t>(kCount));
}

TEST_F(Submission, DetectionsSubmittedTogetherAreAllRecordedBeforeTheFirstExchange) {
    using namespace std::chrono_literals;
    // The server holds the first detection: the second one's entries must not wait for it.
    server().script({{"grpc", "SubmitDetection"}, {"sequence", {{{"delay", 5}}, json::object()}}});
    LogFile log;
    // Filled by the coroutine, so it is read only once the task has finished.
    std::optional<std::vector<Result<void>>> results;
    auto body = [this, &results]() -> boost::asio::awaitable<void> {
        std::vector<DetectionMap> detections = {{{"n", "1"}, {"severity", "high"}}, {{"n", "2"}, {"severity", "low"}}};
        results = co_await test_support::submit_and_wait(online(config()), std::move(detections), logs_);
    };
    auto task = runtime::Task::spawn(test_runtime().executor(), std::move(body));
    // Returns when the first call has reached the server, which then holds it for five seconds.
    // All checks up to the count of one call below rest on that pause.
    ASSERT_EQ(server().wait_for(1, "grpc", 30s).size(), 1u);
    // The first exchange is under way; both entries are in both logs, in order.
    const auto entries = entries_of(entry_path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(json::parse(entries[0].json_text).at("n"), "1");
    EXPECT_EQ(json::parse(entries[1].json_text).at("n"), "2");
    // Detections handed over together get one time, even though their entries are written one
    // after the other.
    EXPECT_EQ(entries[0].stamp, entries[1].stamp);
    const auto served = served_lines(served_path());
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(json::parse(served[0].at("alert_data").get<std::string>()).at("n"), "1");
    EXPECT_EQ(json::parse(served[1].at("alert_data").get<std::string>()).at("n"), "2");
    EXPECT_EQ(server().requests("grpc").size(), 1u) << "the second exchange waits for the first";

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!task.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Must hold before results is touched, as the coroutine writes to it until it ends.
    ASSERT_TRUE(task.finished());
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 2u);
    EXPECT_TRUE((*results)[0].ok());
    EXPECT_TRUE((*results)[1].ok());
    const auto calls = server().requests("grpc");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].at("request").at("severity"), "high");
    EXPECT_EQ(calls[1].at("request").at("severity"), "low");
    // Each submission's own lines keep their order; the local halves come first.
    const std::string& text = log.text();
    const std::string called = "[OUTGOING] submit_detection called";
    // The search starts one past the first occurrence and so finds the second detection's line.
    // Were there only one, the result would be npos and the next assertion would stop the test.
    const auto second_called = text.find(called, text.find(called) + 1);
    const auto first_sent = text.find("[OUTGOING] submit_detection → gRPC SubmitDetection");
    ASSERT_NE(second_called, std::string::npos) << text;
    ASSERT_NE(first_sent, std::string::npos) << text;
    // Both detections were recorded before the first was sent, seen here from the order of the
    // lines in the log.
    EXPECT_LT(second_called, first_sent) << text;
    EXPECT_EQ(log.count("[OK] Instant detection alert sent via gRPC"), 2u) << text;
}

/// Milliseconds since the epoch of a Timestamp's RFC 3339 text ("2024-05-01T10:00:00.123456Z").
std::int64_t millis_of(const std::string& text) {
    // Zeroed, as get_time sets only the fields that its format names.
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    EXPECT_FALSE(in.fail()) << text;
    std::string fraction;
    if (in.peek() == '.') {
        in.get();
        while (std::isdigit(in.peek())) fraction.push_back(static_cast<char>(in.get()));
    }
    // Brings the fraction to exactly three digits, by cutting or by adding zeros: "123456" becomes
    // "123", "5" becomes "500", and no fraction at all "000". Cutting rounds down, as whole
    // milliseconds do.
    fraction.resize(3, '0');
    // timegm reads the parts as UTC; mktime would shift them by the zone of the machine that runs
    // the test.
    return static_cast<std::int64_t>(::timegm(&parts)) * 1000 + std::stoi(fraction);
}

// Three detections made together and one made later. With a time ending in 123 the first three get
// identifiers ending in 123, 124 and 125, while their timestamps stay the same.
TEST_F(Submission, DetectionsSubmittedTogetherShareTheirTimeButNotTheirIdentifier) {
    using namespace std::chrono_literals;
    LogFile log;
    // One client for the whole test: a new one would begin its identifiers afresh, and two could
    // then be equal.
    const Client client = online(config());
    std::vector<DetectionMap> detections = {{{"n", "1"}}, {{"n", "2"}}, {{"n", "3"}}};
    auto results = test_runtime().block_on(test_support::submit_and_wait(client, std::move(detections), logs_));
    ASSERT_TRUE(results);
    // And one more later through a copy of the client: the identifiers are the client's.
    std::vector<DetectionMap> later = {{{"n", "4"}}};
    ASSERT_TRUE(test_runtime().block_on(test_support::submit_and_wait(Client(client), std::move(later), logs_)));

    const auto calls = server().requests("grpc");
    ASSERT_EQ(calls.size(), 4u);
    std::set<std::string> ids;
    std::optional<std::int64_t> previous;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const json& request = calls[i].at("request");
        const auto id = request.at("detection_id").get<std::string>();
        ASSERT_TRUE(std::regex_match(id, std::regex(R"(det-\d{13})"))) << id;
        // Skips the four characters of "det-".
        const std::int64_t number = std::stoll(id.substr(4));
        // Not equality: an identifier moved forward lies after the detection's own time, but none
        // may lie before it.
        EXPECT_GE(number, millis_of(request.at("timestamp").get<std::string>())) << id;
        // Only the second and third share the first one's time and so must follow by exactly one.
        // The fourth has a later time of its own, which may be further ahead, so for it only the
        // order is checked.
        if (i > 0 && i < 3) {
            EXPECT_EQ(number, *previous + 1) << "moved forward by one past the one before";
        }
        if (previous) {
            EXPECT_GT(number, *previous);
        }
        previous = number;
        ids.insert(id);
        EXPECT_TRUE(log.has("INFO", fmt::format("[OK] Instant detection alert sent via gRPC: Response {{ metadata: "
                                                "{{}}, message: DetectionAck {{ detection_id: \"{}\", acknowledged: "
                                                "true, action_required: \"none\", protection_action: None }} }}",
                                                id)))
            << log.text();
    }
    EXPECT_EQ(ids.size(), 4u);
    // The move forward touches the identifier alone; the time sent to the server remains the true
    // one.
    EXPECT_EQ(calls[0].at("request").at("timestamp"), calls[2].at("request").at("timestamp"))
        << "the detections made together keep their one time";
    const auto entries = entries_of(entry_path());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].stamp, entries[2].stamp);
}

// submit_detections_to returns once the detection is recorded and queued. The exchanges run behind
// it, and their outcomes are gathered by the reporter.
TEST_F(Submission, TheProducerGoesOnWhileTheServerHoldsEachDetection) {
    using namespace std::chrono_literals;
    constexpr int kCount = 3;
    server().script({{"grpc", "SubmitDetection"}, {"delay", 1}, {"times", kCount}});
    const Client client = online(config());
    test_support::ExchangeOutcomes outcomes;
    for (int i = 1; i <= kCount; ++i) {
        submit_detections_to(client, {{{"n", std::to_string(i)}, {"rule_name", fmt::format("file-{}", i)}}}, logs_,
                             outcomes.reporter());
        // Handed over: its entries are in both logs before the server has answered anything.
        EXPECT_EQ(entries_of(entry_path()).size(), static_cast<std::size_t>(i));
        EXPECT_EQ(served_lines(served_path()).size(), static_cast<std::size_t>(i));
    }
    // The server holds each call for a second and the calls go one at a time, so the third cannot
    // have arrived this soon.
    EXPECT_LT(server().requests("grpc").size(), static_cast<std::size_t>(kCount)) << "none waited for an answer";
    const auto results = outcomes.wait(kCount);
    ASSERT_TRUE(results);
    for (const auto& result : *results) EXPECT_TRUE(result.ok());
    // One exchange at a time, in the order of the detections: each call came after the
    // answer to the one before, which the server held for a second.
    const auto calls = server().requests("grpc");
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(calls[i].at("request").at("metadata").at("n"), std::to_string(i + 1));
        if (i > 0) {
            // Slightly under the second that the server waits, to leave room for the precision of
            // the clocks and of the recorded times.
            EXPECT_GE(calls[i].at("time").get<double>() - calls[i - 1].at("time").get<double>(), 0.9);
        }
    }
}

// The stop with one exchange under way and one waiting. The two end with different lines, because
// the server may hold the first detection but cannot have the second.
TEST_F(Submission, AtTheStopAHeldExchangeIsCutShortAndEveryDetectionNotSentIsLogged) {
    using namespace std::chrono_literals;
    // A server that takes the calls and never answers within the test.
    server().script({{"grpc", "SubmitDetection"}, {"delay", 120}});
    LogFile log;
    const Client client = online(config());
    submit_detections_to(client, {{{"rule_name", "first"}}, {{"rule_name", "second"}}}, logs_);
    // The first exchange must be under way before the stop begins; otherwise it too could be
    // reported as not sent.
    ASSERT_EQ(server().wait_for(1, "grpc", 30s).size(), 1u);
    const auto began = std::chrono::steady_clock::now();
    // The grace for the running call: half a second, far less than the server's delay of 120, so
    // it always runs out here.
    client.finish_sending(500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "the held call is cancelled, not waited for";
    // The server holds the first call: it may have taken the detection. The second never left.
    EXPECT_TRUE(log.has("WARN", "Detection may not have reached the server before shutdown: Threat Detected: first"))
        << log.text();
    EXPECT_TRUE(log.has("WARN", "Detection not sent before shutdown: Threat Detected: second")) << log.text();
    // Both lines end their message with these words, so the count of two means one line for each
    // detection and no more.
    EXPECT_EQ(log.count("before shutdown"), 2u);
    EXPECT_EQ(log.count("[FAIL] Detection alert via gRPC failed"), 0u) << "a cancelled call has no REST fallback";
    EXPECT_TRUE(server().requests("http").empty());
    // The stop costs nothing locally: both detections were written to both logs when they were
    // handed over.
    EXPECT_EQ(entries_of(entry_path()).size(), 2u);
    EXPECT_EQ(served_lines(served_path()).size(), 2u);
}

// Detections made once the first ones' served lines are written: those lines are in the
// served log before the later detections are made, and everything else is one submission.
TEST_F(Submission, LaterDetectionsFollowTheServedLinesOfTheFirst) {
    using namespace std::chrono_literals;
    const Client client = online(config());
    // Set inside the callback and read after the submission has returned. The callback runs within
    // submit_detections_to, so capturing these locals by reference holds.
    std::size_t served_before = 0;
    bool entries_before = true;
    // Called between two steps of the submission: it looks at what is already on disk at that
    // moment and then hands back the second detection.
    const DeferredDetections later = [&] {
        served_before = served_lines(served_path()).size();
        entries_before = std::filesystem::exists(entry_path());
        return std::vector<DetectionMap>{{{"n", "2"}, {"rule_name", "second"}}};
    };
    submit_detections_to(client, {{{"n", "1"}, {"rule_name", "first"}}}, logs_, {}, later);
    EXPECT_EQ(served_before, 1u);
    EXPECT_FALSE(entries_before) << "the entries beside the executable follow both served lines";

    const auto entries = entries_of(entry_path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(json::parse(entries[0].json_text).at("n"), "1");
    EXPECT_EQ(json::parse(entries[1].json_text).at("n"), "2");
    // The later detection takes the time of the first ones, although it was made after their lines
    // were written.
    EXPECT_EQ(entries[0].stamp, entries[1].stamp) << "one time for the detections made together";
    const auto served = served_lines(served_path());
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(json::parse(served[0].at("alert_data").get<std::string>()).at("n"), "1");
    EXPECT_EQ(json::parse(served[1].at("alert_data").get<std::string>()).at("n"), "2");
    EXPECT_EQ(served[0].at("alert_timestamp"), served[1].at("alert_timestamp"));
    // Both go to the server, in order.
    const auto calls = server().wait_for(2, "grpc", 30s);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].at("request").at("metadata").at("n"), "1");
    EXPECT_EQ(calls[1].at("request").at("metadata").at("n"), "2");
}

// An empty first list does not end the submission early: the callback is still asked, and what it
// returns is recorded and sent.
TEST_F(Submission, OnlyLaterDetectionsAreOneSubmissionToo) {
    using namespace std::chrono_literals;
    const Client client = online(config());
    const DeferredDetections later = [] { return std::vector<DetectionMap>{{{"n", "2"}}}; };
    submit_detections_to(client, {}, logs_, {}, later);
    EXPECT_EQ(entries_of(entry_path()).size(), 1u);
    EXPECT_EQ(served_lines(served_path()).size(), 1u);
    EXPECT_EQ(server().wait_for(1, "grpc", 30s).size(), 1u);
    const DeferredDetections none = [] { return std::vector<DetectionMap>{}; };
    submit_detections_to(client, {}, logs_, {}, none);
    // Still one entry from the first submission: a callback that returns nothing leaves both logs
    // as they were.
    EXPECT_EQ(entries_of(entry_path()).size(), 1u);
    EXPECT_EQ(served_lines(served_path()).size(), 1u);
}

// An empty list leaves no trace: no call and not even empty log files, whose creation alone would
// show here.
TEST_F(Submission, NoDetectionsTogetherIsNothing) {
    const auto results = test_runtime().block_on(test_support::submit_and_wait(online(config()), {}, logs_));
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
    EXPECT_FALSE(std::filesystem::exists(entry_path()));
    EXPECT_FALSE(std::filesystem::exists(served_path()));
    EXPECT_TRUE(server().requests("grpc").empty());
}

TEST_F(Submission, InvalidUtf8ArrivesReplaced) {
    // The bytes 0xff and 0xfe occur in no valid UTF-8, one at the end of a value and one at the
    // end of a key, so both sides of a member are covered.
    const DetectionMap detection = {{"note", "bad\xff"}, {"k\xfe", "v"}};
    // Each bad byte becomes U+FFFD, written in UTF-8 as ef bf bd; the text around it stays.
    const json cleaned = {{"note", "bad\xef\xbf\xbd"}, {"k\xef\xbf\xbd", "v"}};
    // The same map goes once by gRPC and once by REST, so that the replacement is checked on both
    // routes and in the log entries of both.
    ASSERT_TRUE(submit(online(config()), detection).ok());
    ASSERT_TRUE(submit(offline(config()), detection).ok());

    const auto calls = server().requests("grpc");
    ASSERT_EQ(calls.size(), 1u);
    // A protobuf string must be valid UTF-8. The server read the message without an error, so the
    // text was replaced before it was encoded.
    EXPECT_TRUE(calls[0].at("decode_error").is_null());
    EXPECT_EQ(calls[0].at("request").at("metadata"), cleaned);
    const auto posts = server().requests("http");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json::parse(posts[0].at("json").at("alerts").at(0).at("alert_data").get<std::string>()), cleaned);

    const auto entries = entries_of(entry_path());
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) EXPECT_EQ(json::parse(entry.json_text), cleaned);
    for (const auto& line : served_lines(served_path())) {
        EXPECT_EQ(json::parse(line.at("alert_data").get<std::string>()), cleaned);
    }
}

// A header value cannot hold a line feed. Only that header is dropped: the call still goes by
// gRPC, the key is still sent, and the message itself carries the identifier unchanged.
TEST_F(Submission, AMachineIdentifierWithALineFeedIsLeftOutOfTheMetadata) {
    auto cfg = config();
    cfg.agent.machine_identifier = "a\nb";
    ASSERT_TRUE(submit(online(cfg), {{"severity", "high"}}).ok());
    const auto calls = server().requests("grpc");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(agent_metadata(calls[0]), (std::vector<std::pair<std::string, std::string>>{{"x-api-key", "key-test"}}));
    EXPECT_EQ(calls[0].at("request").at("machine_id"), "a\nb");
    EXPECT_TRUE(server().requests("http").empty());
}

TEST_F(Submission, UnwritableAlertLogsNeverStopTheSubmission) {
    // The executable's directory is missing; the served log's directory cannot be created
    // because a regular file is in its place.
    logs_.entry_path = (dir_.path() / "missing" / "alert.log").string();
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // name is used as a directory below.
    std::ofstream(dir_.path() / "blocker") << "x";
    logs_.served_path = (dir_.path() / "blocker" / "alert.log").string();
    LogFile log;
    ASSERT_TRUE(submit(online(config()), {{"severity", "high"}}).ok());
    // The second submission meets the same errors as the first; it is there to show that they are
    // not reported again.
    ASSERT_TRUE(submit(online(config()), {{"severity", "low"}}).ok());
    EXPECT_EQ(server().requests("grpc").size(), 2u);
    EXPECT_EQ(log.count("Could not append detections to the alert log " + logs_.served_path + ": "), 1u)
        << "reported once: " << log.text();
    // The other log fails for a reason of its own and gets its own line: a report about one log
    // does not silence the other.
    EXPECT_EQ(log.count("Could not append detections to the alert log " + logs_.entry_path + ": cannot open "), 1u)
        << "each distinct error once: " << log.text();
}

TEST_F(Submission, ALinkInPlaceOfTheAlertLogBesideTheExecutableIsFollowed) {
    // That directory is the executable's own, not writable by others: a link there is the owner's choice.
    const auto target = dir_.path() / "target";
    // Created empty beforehand, so that the link points to a file that exists.
    std::ofstream(target) << "";
    std::filesystem::create_symlink(target, entry_path());
    ASSERT_TRUE(submit(online(config()), {{"severity", "high"}}).ok());
    const auto entries = entries_of(target);
    ASSERT_EQ(entries.size(), 1u) << file_text(target);
    EXPECT_EQ(json::parse(entries[0].json_text), (json{{"severity", "high"}}));
    // The entry went through the link; the link was not replaced by a file of its own.
    EXPECT_TRUE(std::filesystem::is_symlink(entry_path()));
    EXPECT_EQ(server().requests("grpc").size(), 1u);
}

// The opposite rule to the log beside the executable: here a link makes the write fail. The
// detection is still submitted, and the failure is one line in the log.
TEST_F(Submission, ALinkInPlaceOfTheServedAlertLogIsNotFollowed) {
    const auto target = dir_.path() / "target";
    std::ofstream(target) << "";
    // The submission would create these directories itself, but the link has to be in place before
    // it runs.
    std::filesystem::create_directories(served_path().parent_path());
    std::filesystem::create_symlink(target, served_path());
    LogFile log;
    ASSERT_TRUE(submit(online(config()), {{"severity", "high"}}).ok());
    // Nothing reached the file behind the link.
    EXPECT_EQ(file_text(target), "");
    EXPECT_EQ(log.count("Could not append detections to the alert log " + logs_.served_path + ": "), 1u)
        << log.text();
}

}  // namespace
}  // namespace zelto::grpc::client
