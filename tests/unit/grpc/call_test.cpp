// The shared unary-call helper (time limit, cancellation, readiness), the text made fit
// for log lines, and gRPC core's own messages routed into the logging facility.
#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "grpc/call.h"
#include "grpc/core_log.h"
#include "utils/log_text.h"
#include "proto/agent.pb.h"
#include "submit_support.h"

namespace zelto::grpc::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LogFile;

/// One Heartbeat through unary_call on `channel`.
::grpc::Status heartbeat(const std::shared_ptr<::grpc::Channel>& channel, std::stop_token stop,
                         std::chrono::milliseconds limit) {
    zelto::agent::HeartbeatRequest request;
    zelto::agent::HeartbeatResponse response;
    ::grpc::ClientContext context;
    config::AgentConfig agent;
    return unary_call(channel, context, agent, agent_service_method("Heartbeat"), request, response, std::move(stop),
                      limit);
}

class UnaryCall : public test::SharedServer {};

TEST_F(UnaryCall, ASlowAnswerIsCancelledByTheLocalTimer) {
    // The limit leaves a busy machine room to deliver the call before the timer ends it;
    // the answer would take ten times as long.
    server().script({{"grpc", "Heartbeat"}, {"delay", 20}});
    const auto begun = Clock::now();
    const auto status = heartbeat(channel(), {}, 2000ms);
    const auto took = Clock::now() - begun;
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 2s + 10s);
    const auto records = server().wait_for(1, "grpc", 10s);
    ASSERT_EQ(records.size(), 1u) << "the call reached the server";
    EXPECT_TRUE(records.at(0).at("deadline_seconds").is_null()) << "no deadline is sent";
}

TEST_F(UnaryCall, AStopRequestCancelsTheCallPromptly) {
    server().script({{"grpc", "Heartbeat"}, {"delay", 5}});
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto begun = Clock::now();
    const auto status = heartbeat(channel(), stop.get_token(), 30s);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::CANCELLED) << status.error_message();
    EXPECT_LT(Clock::now() - begun, 2s);
}

TEST_F(UnaryCall, AFailedConnectionGivesServiceNotReady) {
    // Nothing listens on the discard port: the channel ends in transient failure.
    auto dead = test::channel_to("127.0.0.1:9");
    const auto first = heartbeat(dead, {}, 5s);
    EXPECT_FALSE(first.ok());
    const auto deadline = std::chrono::system_clock::now() + 5s;
    while (dead->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE && dead->WaitForStateChange(dead->GetState(false), deadline)) {
    }
    ASSERT_EQ(dead->GetState(false), GRPC_CHANNEL_TRANSIENT_FAILURE);
    const auto status = heartbeat(dead, {}, 5s);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "Service was not ready: the connection to the server failed");
    EXPECT_EQ(status_text(status),
              "status: UNKNOWN, message: \"Service was not ready: the connection to the server failed\"");
}

struct DecodeCase {
    const char* name;
    const char* response_b64;
    ::grpc::StatusCode expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ResponseDecoding : public test::SharedServer, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(ResponseDecoding, RefusesFieldsOfTheWrongWireType) {
    server().script({{"grpc", "Heartbeat"}, {"response_b64", GetParam().response_b64}});
    const auto status = heartbeat(channel(), {}, 5s);
    EXPECT_EQ(status.error_code(), GetParam().expected) << status.error_message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseDecoding,
    ::testing::Values(DecodeCase{"UnknownField99IsSkipped", "mAYB", ::grpc::StatusCode::OK},
                      DecodeCase{"TopLevelWrongWireType", "CgA=", ::grpc::StatusCode::INTERNAL},
                      DecodeCase{"NestedTimestampWrongWireType", "EgIKAA==", ::grpc::StatusCode::INTERNAL},
                      DecodeCase{"Truncated", "EgUI", ::grpc::StatusCode::INTERNAL}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    std::string input;
    std::size_t limit;
    std::string printable;
    std::string quoted;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class LogText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LogText, IsOneReadableLine) {
    EXPECT_EQ(utils::log_text(GetParam().input, GetParam().limit), GetParam().printable);
    EXPECT_EQ(utils::quoted_log_text(GetParam().input, GetParam().limit), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogText,
    ::testing::Values(
        TextCase{"Plain", "all good", 100, "all good", "\"all good\""},
        TextCase{"QuotesAndBackslash", "a\"b\\c", 100, "a\"b\\c", "\"a\\\"b\\\\c\""},
        TextCase{"LineBreaksAndTab", "a\r\nb\tc", 100, "a\\r\\nb\\tc", "\"a\\r\\nb\\tc\""},
        TextCase{"EscapeAndDelete", std::string("\x1b[31m\x7f\0", 7), 100, "\\x1b[31m\\x7f\\x00",
                 "\"\\x1b[31m\\x7f\\x00\""},
        TextCase{"C1Control", "a\xc2\x9b" "b", 100, "a\\u009bb", "\"a\\u009bb\""},
        TextCase{"InvalidUtf8", "caf\xe9!", 100, "caf\\xe9!", "\"caf\\xe9!\""},
        TextCase{"KeepsUnicode", "h\xc3\xa9llo \xe2\x86\x92", 100, "h\xc3\xa9llo \xe2\x86\x92",
                 "\"h\xc3\xa9llo \xe2\x86\x92\""},
        TextCase{"CutAtTheLimit", "abcdef", 3, "abc...", "\"abc...\""},
        TextCase{"CutNeverSplitsACharacter", "a\xc3\xa9\xc3\xa9", 2, "a...", "\"a...\""}),
    [](const auto& info) { return std::string(info.param.name); });

/// Routes gRPC core's messages, logs one error and one debug line, and tells whether the
/// log shows the first and not the second.
bool core_messages_are_routed() {
    grpc_init();  // gRPC core reads its verbosity here
    route_grpc_core_logs();
    LogFile log;
    gpr_log(GPR_ERROR, "core trouble: %s", "peer said\nhello");
    gpr_log(GPR_DEBUG, "core chatter");
    return log.has("ERROR", "grpc", "core trouble: peer said\\nhello") && log.count("core chatter") == 0;
}

// In a child process: the routing stays for the whole process and would change what the
// other tests see of gRPC core's messages.
TEST(CoreLogDeathTest, GrpcCoreMessagesReachTheLogWithTargetGrpc) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(core_messages_are_routed() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelto::grpc::client
