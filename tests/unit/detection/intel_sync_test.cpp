/*
 * Runs the threat intel sync against a scripted HTTP server and checks what reaches the detector:
 * the request sent, the elements taken from the answer, the resulting list and the log lines. A
 * typical test scripts an answer, builds a detector on the server's address, syncs, and compares
 * indicator ids in order, server entries first and built-ins after them. An answer that yields
 * nothing usable must leave the previous list in place. Later tests put the detector behind its
 * read/write lock and check how a slow sync, scans and other writers take turns.
 */
#include "detection/intel_sync.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "detection/indicator_scan.h"
#include "detection/ioc.h"
#include "fake_server/fake_server.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support.h"

namespace zelto::detection::ioc {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zelto::testing::detector_config;
using zelto::testing::LogCapture;
using zelto::testing::make_detector;
using zelto::testing::test_runtime;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The agent id in this path has to be the one detector_config sets, or the scripted rules would
// not match the request.
constexpr const char* kSyncPath = "/api/agent/intel/agent-7/sync";

// Keeps list order and duplicates, so a comparison also checks where each indicator stands.
std::vector<std::string> ids(const IoCDetector& detector) {
    std::vector<std::string> out;
    for (const auto& indicator : detector.indicators()) out.push_back(indicator.id);
    return out;
}

// Builds the expected list: the server's ids first, then the built-ins. With an empty argument it
// is the list of a detector that has taken nothing from a server.
std::vector<std::string> with_builtins(std::vector<std::string> first) {
    for (const auto& indicator : builtin_indicators()) first.push_back(indicator.id);
    return first;
}

// One server is shared by a whole suite because it is costlier to start than to reset; the reset
// before each test drops the answers and recorded requests of the one before.
class IntelSync : public ::testing::Test {
protected:
    // Runs again for the derived SharedSync suite. Suites run one after another, so the pointer
    // left by the previous teardown is replaced before a test uses it.
    static void SetUpTestSuite() { server_ = new fake_server::FakeServer(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override { server_->reset(); }

    config::Config config() const { return detector_config(server_->http_url()); }

    // Works on a copy of the rule and sets method and path itself, so a caller gives just the
    // answer.
    void answer(const json& rule_answer, const char* path = kSyncPath) {
        json rule = rule_answer;
        rule["method"] = "GET";
        rule["path"] = path;
        server_->script(rule);
    }

    // Blocks until the sync has ended, so the list and the captured log can be read right after
    // it.
    static void sync(IoCDetector& detector) { test_runtime().block_on(detector.sync_intel_from_server()); }

    static fake_server::FakeServer* server_;
};

fake_server::FakeServer* IntelSync::server_ = nullptr;

TEST_F(IntelSync, RequestPathAndHeaders) {
    auto cfg = config();
    // The id must stay a single path segment: the slash becomes %2F and the space %20, while the
    // dots remain. An unescaped slash would address another path.
    cfg.agent.agent_id = "agent/7 ..";
    cfg.agent.api_key = "key-9";
    auto detector = make_detector(cfg);
    sync(detector);

    auto cfg_without_key = config();
    auto plain = make_detector(cfg_without_key);
    sync(plain);

    const auto requests = server_->requests("http");
    // Stops the test here on a wrong count, since the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], "/api/agent/intel/agent%2F7%20../sync");
    EXPECT_EQ(requests[0]["body_text"], "");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : requests[0]["headers"]) headers.emplace_back(h[0], h[1]);
    EXPECT_THAT(headers, Contains(std::pair<std::string, std::string>{"Authorization", "Bearer key-9"}));
    EXPECT_THAT(headers, Contains(std::pair<std::string, std::string>{"X-API-Key", "key-9"}));

    // Without a key, both authentication headers are left out, not sent with an empty value.
    EXPECT_EQ(requests[1]["target"], kSyncPath);
    for (const auto& h : requests[1]["headers"]) {
        EXPECT_NE(h[0], "Authorization");
        EXPECT_NE(h[0], "X-API-Key");
    }
}

TEST_F(IntelSync, UsableElementsReplaceTheListAheadOfTheBuiltIns) {
    // Twelve elements, of which five are usable. Dropped are a kind in the wrong case, a missing
    // or empty id, an empty value, a kind that is a number or absent, and an element that is no
    // object.
    answer({{"status", 200},
            {"json",
             {{"other", true},
              {"indicators",
               json::array({
                   {{"indicator_type", "URL"}, {"id", "srv-url"}, {"value", "http://bad.test/"}},
                   {{"indicator_type", "url"}, {"id", "lower-kind"}, {"value", "x"}},
                   {{"indicator_type", "Domain"}, {"value", "no-id.test"}},
                   {{"indicator_type", "Domain"}, {"id", ""}, {"value", "empty-id.test"}},
                   {{"indicator_type", "Domain"}, {"id", "empty-value"}, {"value", ""}},
                   {{"indicator_type", 3}, {"id", "kind-number"}, {"value", "x"}},
                   {{"id", "no-kind"}, {"value", "x"}},
                   "not an object",
                   {{"indicator_type", "ProcessName"}, {"id", "srv-full"}, {"value", "EvilTool"},
                    {"confidence", 1}, {"severity", ""}, {"description", "Evil tool"},
                    {"tags", json::array({"a", 3, "b", nullptr})}, {"extra", {{"x", 1}}}},
                   {{"indicator_type", "NetworkPort"}, {"id", "srv-defaults"}, {"value", "2222"},
                    {"confidence", "0.9"}, {"severity", 5}, {"description", 1}, {"tags", "a"}},
                   {{"indicator_type", "IPAddress"}, {"id", "srv-range"}, {"value", "10.9.9.9"},
                    {"confidence", 7}},
                   {{"indicator_type", "URL"}, {"id", "srv-url"}, {"value", "http://bad.test/"}},
               })}}}});
    auto detector = make_detector(config());
    LogCapture log;
    sync(detector);

    // The repeated srv-url stays in twice: elements are not merged by id.
    EXPECT_EQ(ids(detector), with_builtins({"srv-url", "srv-full", "srv-defaults", "srv-range", "srv-url"}));
    // Refers into the detector, so the checks on it have to come before the detector is moved from
    // below.
    const auto& list = detector.indicators();
    // Absent optional fields take their defaults: severity "medium", confidence 0.5, an empty
    // description and no tags.
    EXPECT_EQ(list[0], (IoCIndicator{"srv-url", IoCType::URL, "http://bad.test/", "medium", 0.5, "", {}}));
    // An empty severity that is present is kept and not replaced by the default; the integer 1 is
    // read as 1.0, and the number and the null among the tags are skipped.
    EXPECT_EQ(list[1], (IoCIndicator{"srv-full", IoCType::ProcessName, "EvilTool", "", 1.0, "Evil tool", {"a", "b"}}));
    // Optional fields of the wrong type count as absent: the string "0.9" is not converted, so
    // confidence is 0.5.
    EXPECT_EQ(list[2], (IoCIndicator{"srv-defaults", IoCType::NetworkPort, "2222", "medium", 0.5, "", {}}));
    // Confidence is not clamped to the range 0 to 1.
    EXPECT_EQ(list[3].confidence, 7.0);
    // The count of 5 includes the duplicate but neither the dropped elements nor the built-ins.
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO zelto_agent::detection::ioc: Syncing threat intel from server...",
                            "INFO zelto_agent::grpc::client: Intel synced successfully",
                            "INFO zelto_agent::detection::ioc: Loaded 5 new dynamic indicators from server"));

    // The new list takes part in the scans, lower-cased once.
    SharedIoCDetector shared(std::move(detector));
    auto alert = test_runtime().block_on(scan_ioc(shared, "process", "eviltool.bin:run"));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->at("ioc_id"), "srv-full");
}

TEST_F(IntelSync, AnswersWithoutUsableIndicatorsKeepTheLastList) {
    // "times" limits this rule to one request; the syncs after it get the sequence scripted next.
    answer({{"status", 200},
            {"json", {{"indicators", json::array({{{"indicator_type", "Domain"}, {"id", "d1"}, {"value", "a.test"}},
                                                  {{"indicator_type", "Domain"}, {"id", "d2"}, {"value", "b.test"}}})}}},
            {"times", 1}});
    // In order: an empty list, an element without id and value, an object in place of the list, a
    // body that is an array, and a body without the key. json::array is spelt out because nlohmann
    // reads a braced list of string-led pairs as an object.
    answer({{"sequence", json::array({{{"json", {{"indicators", json::array()}}}},
                                      {{"json", {{"indicators", json::array({{{"indicator_type", "url"}}})}}}},
                                      {{"json", {{"indicators", {{"a", 1}}}}}},
                                      {{"json", json::array({1, 2})}},
                                      {{"json", {{"other", 1}}}}})}});
    auto detector = make_detector(config());
    sync(detector);
    const auto after_first = with_builtins({"d1", "d2"});
    ASSERT_EQ(ids(detector), after_first);
    // The bound has to match the five answers in the sequence above.
    for (int i = 0; i < 5; ++i) {
        LogCapture log;
        sync(detector);
        EXPECT_EQ(ids(detector), after_first) << "answer " << i;
        // The request itself succeeded, so the client says so, but no "Loaded" line follows.
        EXPECT_THAT(log.lines(), ElementsAre("INFO zelto_agent::detection::ioc: Syncing threat intel from server...",
                                             "INFO zelto_agent::grpc::client: Intel synced successfully"));
    }
}

TEST_F(IntelSync, ErrorStatusLogsTheWarningAndTheRepeatedError) {
    // The body carries a usable indicator, which shows that an error status keeps the body from
    // being used.
    answer({{"status", 500}, {"json", {{"indicators", json::array({{{"indicator_type", "Domain"}, {"id", "d"},
                                                                     {"value", "x"}}})}}}});
    auto detector = make_detector(config());
    LogCapture log;
    sync(detector);
    EXPECT_EQ(ids(detector), with_builtins({}));
    // The client warns and the detector then logs the same error behind its own prefix, hence the
    // doubled "Failed to sync intel".
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO zelto_agent::detection::ioc: Syncing threat intel from server...",
                            "WARN zelto_agent::grpc::client: Failed to sync intel: HTTP 500 Internal Server Error",
                            "ERROR zelto_agent::detection::ioc: Failed to sync intel: Failed to sync intel: HTTP 500 "
                            "Internal Server Error"));
}

TEST_F(IntelSync, BadBodiesAndUnreachableServersLeaveTheListUnchanged) {
    // Well-formed JSON, with 1,000 arrays nested inside the indicators array. The sync has to
    // report it as an error, not skip it as an unusable element.
    std::string deep(1000, '[');
    deep += std::string(1000, ']');
    answer({{"sequence", json::array({{{"body", "not json"}}, {{"body", "{\"indicators\": [" + deep + "]}"}}})}});
    auto detector = make_detector(config());
    for (int i = 0; i < 2; ++i) {
        LogCapture log;
        sync(detector);
        EXPECT_EQ(ids(detector), with_builtins({}));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        // Just the prefix is compared, as the rest of the text depends on the cause.
        EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR zelto_agent::detection::ioc: Failed to sync intel: "));
    }

    // Relies on nothing listening on this loopback port, so that the connection fails.
    auto offline = make_detector(detector_config("http://127.0.0.1:9"));
    LogCapture log;
    sync(offline);
    EXPECT_EQ(ids(offline), with_builtins({}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR zelto_agent::detection::ioc: Failed to sync intel: "));
}

// A scan that arrives while the sync waits for the write lock waits behind it, and so sees
// the list the sync delivered.
TEST_F(IntelSync, ScanArrivingAfterAWaitingSyncWaitsBehindIt) {
    answer({{"delay", 0.5},
            {"json", {{"indicators", json::array({{{"indicator_type", "ProcessName"}, {"id", "late"},
                                                   {"value", "latecomer"}}})}}}});
    auto shared = std::make_shared<SharedIoCDetector>(make_detector(config()));
    auto result = std::make_shared<std::optional<DetectionMap>>();
    auto& rt = test_runtime();

    // The coroutine takes its state as parameters, which are copied into its frame; captures would
    // live in the lambda object instead.
    rt.block_on([](std::shared_ptr<SharedIoCDetector> shared,
                   std::shared_ptr<std::optional<DetectionMap>> result, runtime::Executor executor)
                    -> boost::asio::awaitable<void> {
        // Held through a pointer so that the lock can be released midway, not at the end of the
        // scope.
        auto first_reader = std::make_unique<runtime::ReadGuard<IoCDetector>>(co_await shared->read());

        auto sync_task = runtime::Task::spawn(executor, [shared]() -> boost::asio::awaitable<void> {
            // This guard lives across the whole request, so readers are shut out until the answer
            // has been taken in.
            auto guard = co_await shared->write();
            co_await guard->sync_intel_from_server();
        });
        co_await runtime::sleep(200ms);  // the sync is now queued behind the first reader
        auto scan_task = runtime::Task::spawn(executor, [shared, result]() -> boost::asio::awaitable<void> {
            *result = co_await scan_ioc(*shared, "process", "latecomer:--run");
        });
        co_await runtime::sleep(200ms);
        // A read lock is held at this point, and a second reader could share it. That the scan is
        // still waiting shows that the queued writer goes first.
        EXPECT_FALSE(scan_task.finished()) << "the scan overtook the waiting sync";
        EXPECT_FALSE(sync_task.finished());

        // Lets the chain run: the sync gets the lock and waits half a second for the server, then
        // the scan gets its turn.
        first_reader.reset();
        // Polls for at least 5 seconds (500 times 10 ms) before giving up, so a stuck task fails
        // the test and does not hang it.
        for (int i = 0; i < 500 && !(sync_task.finished() && scan_task.finished()); ++i) {
            co_await runtime::sleep(10ms);
        }
        EXPECT_TRUE(sync_task.finished());
        EXPECT_TRUE(scan_task.finished());
    }(shared, result, rt.executor()));

    // Empty if the scan found nothing, which is what a scan of the old list would give.
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->at("ioc_id"), "late");
}

// The shared detector's sync holds no lock while the server takes its time: a scan, and the
// hash-set reload's write lock, are served meanwhile; the answer's list is swapped in after.
TEST_F(IntelSync, ASharedSyncHoldsNoLockWhileTheServerTakesItsTime) {
    // The answer is held for ten times the bound below, so that a busy machine cannot make
    // the scan and the write lock look served only after it.
    answer({{"delay", 25},
            {"json", {{"indicators", json::array({{{"indicator_type", "ProcessName"}, {"id", "slow"},
                                                   {"value", "slowcomer"}}})}}}});
    auto shared = std::make_shared<SharedIoCDetector>(make_detector(config()));
    auto& rt = test_runtime();
    auto synced = std::make_shared<std::optional<bool>>();
    auto sync_task = runtime::Task::spawn(rt.executor(), [shared, synced]() -> boost::asio::awaitable<void> {
        *synced = co_await sync_shared_intel(*shared);
    });
    // Waits until the request has arrived. Without this the scan could run before the sync had
    // begun and prove nothing.
    ASSERT_EQ(server_->wait_for(1, "http", 10s).size(), 1u);

    // Both are served long before the answer comes (bounds far below the server's delay).
    const auto began = std::chrono::steady_clock::now();
    const auto before = rt.block_on(scan_ioc(*shared, "process", "slowcomer:--run"));
    rt.block_on([](std::shared_ptr<SharedIoCDetector> shared) -> boost::asio::awaitable<void> {
        // Taken and released at once: getting the lock is the whole check.
        auto guard = co_await shared->write();
    }(shared));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    EXPECT_FALSE(before.has_value());
    // Confirms that the scan and the write lock were served while the request was still open.
    EXPECT_FALSE(sync_task.finished());

    // The limit leaves ample room beyond the 25 second delay.
    ASSERT_TRUE(sync_task.wait_for(60s));
    EXPECT_EQ(*synced, std::optional<bool>(true));
    const auto after = rt.block_on(scan_ioc(*shared, "process", "slowcomer:--run"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->at("ioc_id"), "slow");
}

// The second answer of a two-sync run, whether that sync should report a change, and the server
// ids expected afterwards, without the built-ins.
struct SharedSyncCase {
    const char* name;
    json answer;
    bool changed;
    std::vector<std::string> ids;
};

// Found by GoogleTest through argument-dependent lookup, so a failure shows the case name and not
// the raw struct.
void PrintTo(const SharedSyncCase& c, std::ostream* os) { *os << c.name; }

class SharedSync : public IntelSync, public ::testing::WithParamInterface<SharedSyncCase> {};

// After a sync that delivered one indicator, a second answer changes the list or leaves it.
TEST_P(SharedSync, TellsWhetherTheListChanged) {
    const json first = {{"indicators", json::array({{{"indicator_type", "URL"}, {"id", "u1"}, {"value", "x"}}})}};
    answer({{"sequence", json::array({{{"json", first}}, GetParam().answer})}});
    auto shared = std::make_shared<SharedIoCDetector>(make_detector(config()));
    auto& rt = test_runtime();
    // The first sync adds u1 to a list of built-ins, so it reports a change.
    EXPECT_TRUE(rt.block_on(sync_shared_intel(*shared)));
    EXPECT_EQ(rt.block_on(sync_shared_intel(*shared)), GetParam().changed);
    // Reads the ids under the read lock and returns copies, which stay valid after the guard is
    // gone.
    auto read_ids = [](std::shared_ptr<SharedIoCDetector> detector) -> boost::asio::awaitable<std::vector<std::string>> {
        const auto guard = co_await detector->read();
        co_return ids(*guard);
    };
    EXPECT_EQ(rt.block_on(read_ids(shared)), with_builtins(GetParam().ids));
}

// An identical answer counts as no change even though it was fetched and parsed. An empty answer
// and a failed request also give false, so the result alone does not tell these three apart.
INSTANTIATE_TEST_SUITE_P(
    Answers, SharedSync,
    ::testing::Values(
        SharedSyncCase{"SameAnswer",
                       {{"json", {{"indicators", json::array({{{"indicator_type", "URL"}, {"id", "u1"},
                                                               {"value", "x"}}})}}}},
                       false,
                       {"u1"}},
        SharedSyncCase{"NewAnswer",
                       {{"json", {{"indicators", json::array({{{"indicator_type", "URL"}, {"id", "u2"},
                                                               {"value", "y"}}})}}}},
                       true,
                       {"u2"}},
        SharedSyncCase{"EmptyAnswer", {{"json", {{"indicators", json::array()}}}}, false, {"u1"}},
        SharedSyncCase{"FailedRequest", {{"status", 500}}, false, {"u1"}}),
    [](const ::testing::TestParamInfo<SharedSyncCase>& info) { return std::string(info.param.name); });

// The parser returns an empty list, without throwing, for a body that is an array or null and for
// "indicators" of the wrong type.
TEST(ParseIntelIndicators, NonObjectBodiesGiveNone) {
    EXPECT_THAT(parse_intel_indicators(json::parse("[]")), IsEmpty());
    EXPECT_THAT(parse_intel_indicators(json::parse("null")), IsEmpty());
    EXPECT_THAT(parse_intel_indicators(json::parse(R"({"indicators": "x"})")), IsEmpty());
}

}  // namespace
}  // namespace zelto::detection::ioc
