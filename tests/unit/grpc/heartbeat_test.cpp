// Heartbeats against the fake management server: the gRPC Heartbeat with its fields and
// metadata, the REST fallback with its body, and the heartbeat task's schedule.
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/heartbeat_task.h"
#include "fake_server/fake_server.h"
#include "grpc/client.h"
#include "platform/system_facts.h"
#include "runtime/task.h"
#include "submit_support.h"
#include "support/manual_clock.h"

namespace zelto::grpc::client {
namespace {

using nlohmann::json;
using test::header_of;
using test::LogFile;
using test::test_runtime;

/// The RFC 3339 form of the REST body: "+00:00", fractional seconds of 3, 6 or 9 digits or none.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// Cuts the text at its first NUL, because a std::string can carry bytes past it that a comparison
// would count although nobody sees them. Without a NUL, find gives npos and substr keeps the whole
// text. A failed read becomes an empty string, which the gRPC test turns into an absent field and
// the REST test into an empty value.
std::string expected_os_version() {
    auto version = platform::read_os_product_version();
    return version ? version->substr(0, version->find('\0')) : "";
}

// Asks the running machine, so the expectation holds on whatever host runs the tests; a failed
// read gives an empty string here too.
std::string expected_hostname() {
    auto names = platform::read_kernel_names();
    return names ? names->node_name : "";
}

class Heartbeat : public test::SharedServer {
protected:
    // block_on holds the test thread until the heartbeat has its result, so records and log can be
    // checked right afterwards. It also keeps a client passed as a temporary, as in
    // send(online(config())), alive for the whole operation.
    static Result<void> send(const Client& client) { return test_runtime().block_on(client.send_heartbeat()); }
};

TEST_F(Heartbeat, GoesOverGrpcWithTheAgentAndMachineFields) {
    LogFile log;
    auto result = send(online(config()));
    ASSERT_TRUE(result.ok()) << result.error().message;

    const auto calls = server().requests("grpc");
    // This has to end the test on failure, because the lines below index calls[0], which an empty
    // record does not have.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at("method"), "Heartbeat");
    EXPECT_TRUE(calls[0].at("deadline_seconds").is_null()) << "no deadline travels with the call";
    json info = {{"agent_id", "agent-test"},
                 {"machine_identifier", "machine-test"},
                 {"agent_version", "0.1.0"},
                 {"os_type", "macos"}};
    // The recorded request is compared whole further down, so a value the machine cannot give must
    // be a missing key here, not an empty string. On a host with a version but no name, info ends
    // up with five keys.
    if (!expected_os_version().empty()) info["os_version"] = expected_os_version();
    if (!expected_hostname().empty()) info["hostname"] = expected_hostname();
    EXPECT_EQ(calls[0].at("request"), (json{{"agent_info", info}, {"status", "online"}}));
    // A vector compares in order, so the API key has to come before the machine identifier.
    EXPECT_EQ(agent_metadata(calls[0]), (std::vector<std::pair<std::string, std::string>>{
                                            {"x-api-key", "key-test"}, {"x-machine-id", "machine-test"}}));
    EXPECT_TRUE(server().requests("http").empty()) << "no REST request after a gRPC answer";
    EXPECT_TRUE(log.has("INFO", "Heartbeat sent successfully via gRPC"));
}

TEST_F(Heartbeat, AnsweredWithSuccessFalseIsStillOneGrpcCallAndNoRest) {
    // The call itself completes, and that decides the outcome: neither success false nor the
    // filled restart and task fields may turn the result into an error or start the REST fallback.
    server().script({{"grpc", "Heartbeat"}, {"response", {{"success", false}, {"requires_restart", true},
                                                          {"pending_tasks", {"x"}}}}});
    ASSERT_TRUE(send(online(config())).ok());
    EXPECT_EQ(server().requests("grpc").size(), 1u);
    EXPECT_TRUE(server().requests("http").empty());
}

struct MetadataCase {
    const char* name;
    // No value and an empty value are different cases: nullopt leaves x-api-key out of the
    // metadata, while an empty string still travels as an entry with an empty value.
    std::optional<std::string> api_key;
    std::string machine_identifier;
    std::vector<std::pair<std::string, std::string>> expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the name; otherwise a
// failing case would show the raw bytes of the struct.
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

class HeartbeatMetadata : public test::SharedServer, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(HeartbeatMetadata, CarriesOnlyValuesThatCanBeSent) {
    auto cfg = config();
    cfg.agent.api_key = GetParam().api_key;
    cfg.agent.machine_identifier = GetParam().machine_identifier;
    // The client is a temporary, but it lives until the end of the full expression, and block_on
    // returns before that.
    auto result = test_runtime().block_on(online(cfg).send_heartbeat());
    ASSERT_TRUE(result.ok()) << result.error().message;
    const auto calls = server().requests("grpc");
    ASSERT_EQ(calls.size(), 1u) << "the call goes out without the refused entry";
    EXPECT_EQ(agent_metadata(calls[0]), GetParam().expected);
    EXPECT_TRUE(server().requests("http").empty());
}

// The rows mark the limits of a sendable value. "Key 123~!" passes with its space and tilde, while
// line feed, tab, 0x7F and the byte 0xE9 are refused. A refused value drops only its own entry:
// "key\n" with machine "m-1" still sends x-machine-id. The REST client is less strict, as its own
// test lets a tab and bytes above 0x7F through.
INSTANTIATE_TEST_SUITE_P(
    Values, HeartbeatMetadata,
    ::testing::Values(
        MetadataCase{"NoApiKey", std::nullopt, "m-1", {{"x-machine-id", "m-1"}}},
        MetadataCase{"PrintableApiKey", "Key 123~!", "m-1", {{"x-api-key", "Key 123~!"}, {"x-machine-id", "m-1"}}},
        MetadataCase{"EmptyApiKeyAndMachine", "", "", {{"x-api-key", ""}, {"x-machine-id", ""}}},
        MetadataCase{"ApiKeyWithLineFeed", "key\n", "m-1", {{"x-machine-id", "m-1"}}},
        MetadataCase{"ApiKeyWithByteE9", "caf\xe9", "m-1", {{"x-machine-id", "m-1"}}},
        MetadataCase{"MachineWithLineFeed", "k", "a\nb", {{"x-api-key", "k"}}},
        MetadataCase{"MachineWithTab", "k", "a\tb", {{"x-api-key", "k"}}},
        MetadataCase{"MachineWithDelete", "k", "a\x7f", {{"x-api-key", "k"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Heartbeat, FallsBackToRestWhenTheGrpcCallFails) {
    // The line feed in the message is deliberate: the warning checked below must show it as a
    // backslash and an n, so that text from the server cannot split a log entry.
    server().script({{"grpc", "Heartbeat"}, {"code", "UNAVAILABLE"}, {"message", "down\nfor maintenance"}});
    LogFile log;
    auto result = send(online(config()));
    ASSERT_TRUE(result.ok()) << result.error().message;

    EXPECT_TRUE(log.has("WARN", "Heartbeat via gRPC failed: status: UNAVAILABLE, message: \"down\\nfor "
                                "maintenance\". Falling back to REST."))
        << log.text();
    EXPECT_TRUE(log.has("INFO", "Heartbeat sent successfully"));
    const auto posts = server().requests("http");
    ASSERT_EQ(posts.size(), 1u);
    const auto& post = posts[0];
    EXPECT_EQ(post.at("method"), "POST");
    EXPECT_EQ(post.at("path"), "/api/agent/heartbeat");
    EXPECT_EQ(header_of(post, "Content-Type"), "application/json");
    // The same key goes out twice, as a bearer token and as a header of its own.
    EXPECT_EQ(header_of(post, "Authorization"), "Bearer key-test");
    EXPECT_EQ(header_of(post, "X-API-Key"), "key-test");

    json body = post.at("json");
    const auto stamp = body.at("last_heartbeat").get<std::string>();
    // The time of sending cannot be known beforehand, so only its form is checked and the key is
    // then removed for the exact comparison. regex_match must cover the whole text, so an ending
    // of "Z" instead of "+00:00" fails.
    EXPECT_TRUE(std::regex_match(stamp, kTimestamp)) << stamp;
    body.erase("last_heartbeat");
    // Unlike the flat agent_info of the gRPC request, the machine's fields sit in a nested
    // os_info, and a host name or version that could not be read stays in the body as an empty
    // string.
    EXPECT_EQ(body, (json{{"agent_id", "agent-test"},
                          {"agent_version", "0.1.0"},
                          {"machine_identifier", "machine-test"},
                          {"os_info",
                           {{"architecture", "x86_64"},
                            {"hostname", expected_hostname()},
                            {"os_type", "macos"},
                            {"os_version", expected_os_version()}}},
                          {"status", "online"}}));
    // Sent compact, keys in sorted order.
    const auto text = post.at("body_text").get<std::string>();
    // Parsing loses spacing and key order, so these can only be checked on the raw text.
    EXPECT_TRUE(text.starts_with("{\"agent_id\":\"agent-test\",\"agent_version\":\"0.1.0\",\"last_heartbeat\":"))
        << text;
}

TEST_F(Heartbeat, OfflineUsesRestOnlyAndANonSuccessStatusIsStillSuccess) {
    // An exchange that was answered counts as sent whatever its status: the 500 shows up in the
    // log as a warning, not in the result.
    server().set_default({{"status", 500}, {"body", "oops"}});
    LogFile log;
    auto cfg = config();
    cfg.agent.api_key.reset();
    auto result = send(offline(cfg));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(log.has("WARN", "Heartbeat failed: HTTP 500 Internal Server Error"));
    EXPECT_TRUE(server().requests("grpc").empty());
    const auto posts = server().requests("http");
    ASSERT_EQ(posts.size(), 1u);
    // nullopt means that the header is absent; a header sent with an empty value would not equal
    // it.
    EXPECT_EQ(header_of(posts[0], "Authorization"), std::nullopt);
    EXPECT_EQ(header_of(posts[0], "X-API-Key"), std::nullopt);
}

TEST_F(Heartbeat, OfflineWith204IsSuccess) {
    server().set_default({{"status", 204}});
    LogFile log;
    ASSERT_TRUE(send(offline(config())).ok());
    EXPECT_TRUE(log.has("INFO", "Heartbeat sent successfully"));
}

struct BodyCase {
    const char* name;
    int status;
    json body;  // the answer's body keys
    const char* level;
    const char* line;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// Derives from Heartbeat rather than from the server fixture, so that send() is at hand.
class HeartbeatAnswerBody : public Heartbeat, public ::testing::WithParamInterface<BodyCase> {};

// The status line is the whole answer: a body that is large, slow or never ends is not read.
TEST_P(HeartbeatAnswerBody, IsNotRead) {
    // GetParam() returns a const reference, so the body keys are copied before the status joins
    // them in one answer.
    json answer = GetParam().body;
    answer["status"] = GetParam().status;
    server().set_default(answer);
    LogFile log;
    const auto start = std::chrono::steady_clock::now();
    auto result = send(offline(config()));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(log.has(GetParam().level, GetParam().line));
    // Also rules out a second attempt after the 503.
    EXPECT_EQ(server().requests("http").size(), 1u);
}

// A null byte count makes the server's body endless, and 1ull << 30 makes it 1,073,741,824 bytes.
// The 503 row shows that the warning, too, is made from the status line alone; Small is the
// ordinary answer to compare with.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeartbeatAnswerBody,
    ::testing::Values(
        BodyCase{"Endless", 200, {{"generate", {{"bytes", nullptr}}}}, "INFO", "Heartbeat sent successfully"},
        BodyCase{"OneGibibyte", 201, {{"generate", {{"bytes", 1ull << 30}}}}, "INFO", "Heartbeat sent successfully"},
        BodyCase{"EndlessOnAnError", 503, {{"generate", {{"bytes", nullptr}}}}, "WARN",
                 "Heartbeat failed: HTTP 503 Service Unavailable"},
        BodyCase{"Small", 200, {{"body", "{\"ok\": true}"}}, "INFO", "Heartbeat sent successfully"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST_F(Heartbeat, UnreachableRestIsAnErrorAfterTheGrpcWarning) {
    server().script({{"grpc", "Heartbeat"}, {"code", "INTERNAL"}, {"message", "no"}});
    auto cfg = config();
    // Only the REST address is changed. The gRPC call still reaches the fake server and gets the
    // scripted INTERNAL, so both ways fail and the result has to be an error.
    cfg.agent.server_url = "http://127.0.0.1:9";  // discard port: nothing listens
    LogFile log;
    auto result = send(online(cfg));
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_TRUE(log.has("WARN", "Heartbeat via gRPC failed: status: INTERNAL, message: \"no\". Falling back to REST."));
}

TEST_F(Heartbeat, TaskSendsAtOnceThenOnScheduleAndCatchesUpAfterASlowOne) {
    using namespace std::chrono_literals;
    using test_support::ManualClock;
    // The schedule runs on a clock that only the test moves, so every check below holds
    // however busy the machine is; the server's answers take real time.
    ManualClock::reset();
    // The second heartbeat is slow: the ticks that fall due meanwhile follow when it ends.
    server().script({{"grpc", "Heartbeat"}, {"sequence", {json::object(), {{"delay", 1}}, json::object()}}});
    const auto sent = [this] { return server().requests("grpc").size(); };
    // Checks that nothing more arrives. Reading the count at once could pass before a stray
    // heartbeat had reached the server, hence the pause in real time, which the manual clock does
    // not affect.
    const auto settles = [&](std::size_t count) {
        // Long enough for a heartbeat that was wrongly sent to arrive on an idle machine.
        std::this_thread::sleep_for(100ms);
        return sent() == count;
    };
    auto executor = test_runtime().executor();
    auto task = runtime::Task::spawn(
        executor, agent::heartbeat_on(online(config()), test_support::ManualInterval(executor, 60s)));

    ASSERT_EQ(server().wait_for(1, "grpc", 30s).size(), 1u) << "the first heartbeat goes at once";
    // One second short of the 60 s interval; the next advance reaches it exactly.
    ManualClock::advance(59s);
    EXPECT_TRUE(settles(1)) << "none before its time";
    ManualClock::advance(1s);
    ASSERT_EQ(server().wait_for(2, "grpc", 30s).size(), 2u) << "the second one at 60 s";
    // While the second one waits for its answer, the ticks of 120 s and 180 s fall due: both
    // follow when it ends, and no more than they.
    ManualClock::advance(120s);
    ASSERT_EQ(server().wait_for(4, "grpc", 30s).size(), 4u) << "the missed ticks are caught up";
    EXPECT_TRUE(settles(4)) << "no tick beyond the ones due";
    // The schedule goes on from the start, not from the late heartbeats: 240 s.
    ManualClock::advance(59s);
    // The clock stands at 180 + 59 = 239 s, so the fourth heartbeat must still be the last.
    EXPECT_TRUE(settles(4));
    ManualClock::advance(1s);
    ASSERT_EQ(server().wait_for(5, "grpc", 30s).size(), 5u);

    task.cancel();
    // cancel() does not wait for the end, so the task is polled for up to 1000 × 20 ms = 20 s.
    for (int i = 0; i < 1000 && !task.finished(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(task.finished());
}

TEST_F(Heartbeat, CancellingTheTaskAbandonsTheHeartbeatInFlight) {
    using namespace std::chrono_literals;
    server().script({{"grpc", "Heartbeat"}, {"delay", 5}});
    LogFile log;
    auto task = runtime::Task::spawn(test_runtime().executor(), agent::heartbeat_task(online(config())));
    // Waiting for the request to arrive makes sure that the cancellation meets a call in flight
    // and not a task that has yet to send.
    ASSERT_EQ(server().wait_for(1, "grpc", 5s).size(), 1u);
    const auto cancelled = std::chrono::steady_clock::now();
    task.cancel();
    while (!task.finished() && std::chrono::steady_clock::now() - cancelled < 3s) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task.finished());
    // The answer is held back for 5 s, so an end within 2 s can only come from the call being
    // abandoned.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    EXPECT_TRUE(server().requests("http").empty()) << "no REST attempt after a cancelled call";
    // A cancelled heartbeat is neither a success nor a failure, so no line about it may appear,
    // not even the fallback warning.
    EXPECT_EQ(log.count("Heartbeat"), 0u) << log.text();
}

TEST_F(Heartbeat, TaskLogsEachFailureAndGoesOn) {
    using namespace std::chrono_literals;
    auto cfg = config();
    cfg.agent.server_url = "http://127.0.0.1:9";
    LogFile log;
    auto task = runtime::Task::spawn(test_runtime().executor(),
                                     agent::heartbeat_task(offline(cfg), std::chrono::milliseconds(200)));
    // Ten ticks fall due meanwhile; three failures leave room for a busy machine.
    std::this_thread::sleep_for(2s);
    task.cancel();
    for (int i = 0; i < 100 && !task.finished(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(task.finished());
    // Level and target are part of the text, so that only the task's own error lines count and not
    // a client warning that begins with the same words.
    EXPECT_GE(log.count("ERROR zelto_agent: Heartbeat failed: "), 3u) << log.text();
}

}  // namespace
}  // namespace zelto::grpc::client
