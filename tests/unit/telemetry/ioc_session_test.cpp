// The two IOC session requests against the fake management server: what goes over the
// wire, how the session answer is read, the error texts and the trace on standard error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cycle_support.h"
#include "fake_server/fake_server.h"
#include "grpc/client.h"

namespace zelto::telemetry {
namespace {

using grpc::client::Client;
using nlohmann::json;
using testing::quiet_config;
using testing::TestRuntime;

::testing::Environment* const kNoProxy = ::testing::AddGlobalTestEnvironment(new testing::NoProxyEnvironment);

/// The credential headers of a recorded request, in order.
std::vector<std::pair<std::string, std::string>> credential_headers(const json& record) {
    // Order and repeats are kept, so comparing the whole list also catches a header sent twice or
    // in another order. Names are matched with their exact case.
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& pair : record.at("headers")) {
        const auto name = pair.at(0).get<std::string>();
        if (name == "Authorization" || name == "X-API-Key") found.emplace_back(name, pair.at(1).get<std::string>());
    }
    return found;
}

// Gives the first header of exactly this name, or none when there is no such header.
std::optional<std::string> header(const json& record, const std::string& name) {
    for (const auto& pair : record.at("headers")) {
        if (pair.at(0).get<std::string>() == name) return pair.at(1).get<std::string>();
    }
    return std::nullopt;
}

// Runs one client call against a fake server on loopback. A test first scripts the answer in
// server_, then calls start, and last reads back what server_ recorded. The result and the trace
// come back together, so a test can check both from a single request.
class IocSession : public ::testing::Test {
protected:
    /// Starts a session with the server's scripted answer; gives the result and stderr.
    std::pair<Result<std::uint64_t>, std::string> start(const config::Config& config) {
        // The client is built before the capture begins, so anything written during construction
        // stays out of the trace, which several tests compare in full.
        Client client(config);
        ::testing::internal::CaptureStderr();
        auto result = runtime_.run(client.start_session());
        // Reading the capture also ends it. GoogleTest allows only one capture of standard error
        // at a time, so nothing between the start of the capture and this line may return early.
        return {std::move(result), ::testing::internal::GetCapturedStderr()};
    }

    // GoogleTest makes a new fixture object for each test, so the first recorded request is the
    // test's own and no script is carried over from another test.
    fake_server::FakeServer server_;
    TestRuntime runtime_;
};

TEST_F(IocSession, StartPostsTheMachineIdentifierWithTheKeyHeaders) {
    server_.script({{"method", "POST"}, {"path", "/api/ioc/session/start"}, {"json", {{"session_id", 42}}}});
    auto [result, err] = start(quiet_config(server_.http_url()));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, 42u);

    const auto requests = server_.requests("http");
    // A request sent twice fails here, and the assertion also makes sure that there is a first one
    // to look at.
    ASSERT_EQ(requests.size(), 1u);
    const auto& record = requests.at(0);
    EXPECT_EQ(record.at("method"), "POST");
    EXPECT_EQ(record.at("path"), "/api/ioc/session/start");
    EXPECT_EQ(record.at("body_text"), R"({"machine_identifier":"machine-under-test"})");
    EXPECT_EQ(header(record, "Content-Type"), "application/json");
    // The one configured key goes out in two forms: as a bearer token first, then bare.
    const std::vector<std::pair<std::string, std::string>> expected{{"Authorization", "Bearer key-under-test"},
                                                                    {"X-API-Key", "key-under-test"}};
    EXPECT_EQ(credential_headers(record), expected);

    // The trace is compared as a whole, so an added, missing or reordered line fails the test. The
    // last line repeats the id that was read from the answer.
    EXPECT_EQ(err,
              "TRACE: Client::start_session started\n"
              "TRACE: Client::start_session sending request...\n"
              "TRACE: Client::start_session response received: 200 OK\n"
              "TRACE: Client::start_session returning id: 42\n");
}

TEST_F(IocSession, WithoutAKeyNoCredentialHeaderIsSent) {
    server_.script({{"path", "/api/ioc/session/start"}, {"json", {{"session_id", 7}}}});
    auto config = quiet_config(server_.http_url());
    // The key is optional. Resetting it means there is no key and leaves out both headers, whereas
    // an empty text, as in the next test, keeps both.
    config.agent.api_key.reset();
    auto [result, err] = start(config);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(credential_headers(server_.requests("http").at(0)).empty());
}

TEST_F(IocSession, AnEmptyKeyStillCountsAsAKey) {
    server_.script({{"path", "/api/ioc/session/start"}, {"json", {{"session_id", 7}}}});
    auto config = quiet_config(server_.http_url());
    config.agent.api_key = "";
    auto [result, err] = start(config);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const auto sent = credential_headers(server_.requests("http").at(0));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.at(0).first, "Authorization");
    // Only the word is checked, because whitespace at the end of a header value carries no meaning
    // in HTTP: the blank before the empty key may or may not arrive.
    EXPECT_EQ(sent.at(0).second.rfind("Bearer", 0), 0u);
    EXPECT_EQ(sent.at(1), (std::pair<std::string, std::string>{"X-API-Key", ""}));
}

// One answer body and what must be read from it. With an id set, error_prefix is not looked at.
// Without one, the message only has to begin with the prefix, so details may follow it.
struct AnswerCase {
    const char* name;
    std::string body;                     // the raw answer body (status 200)
    std::optional<std::uint64_t> id;      // the id read, or none
    std::string error_prefix;             // the start of the error when there is none
};

// GoogleTest finds this function through the type's namespace and shows the case's name; without
// it, a failure would print the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes from WithParamInterface because TestWithParam derives from Test itself,
// which would give this class two Test bases.
class SessionAnswer : public IocSession, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SessionAnswer, IsReadStrictly) {
    const auto& c = GetParam();
    // The body is scripted as raw text, since some cases are not JSON and others depend on how a
    // number is spelled, such as 42.0. The content type therefore has to be given by hand.
    server_.script({{"path", "/api/ioc/session/start"},
                    {"body", c.body},
                    {"headers", {{"Content-Type", "application/json"}}}});
    auto [result, err] = start(quiet_config(server_.http_url()));
    if (c.id) {
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(*result, *c.id);
        EXPECT_NE(err.find(fmt::format("TRACE: Client::start_session returning id: {}\n", *c.id)), std::string::npos);
    } else {
        ASSERT_FALSE(result.ok());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(result.error().message.rfind(c.error_prefix, 0), 0u) << result.error().message;
        // An answer that is refused must not leave the trace line that reports success.
        EXPECT_EQ(err.find("returning id"), std::string::npos);
    }
}

// Largest is 2^64 - 1, the top of the id's range, and TooLarge is one more: still valid JSON, but
// no id. A number in quotes and 42.0 are refused and not converted. Zero is an ordinary id, so it
// cannot stand for "no session". TooDeep is well-formed JSON, yet its 5000 nested arrays are
// reported as invalid, before any id is looked for.
INSTANTIATE_TEST_SUITE_P(
    Answers, SessionAnswer,
    ::testing::Values(
        AnswerCase{"Number", R"({"session_id": 42})", 42, ""},
        AnswerCase{"OtherKeysIgnored", R"({"status": "ok", "session_id": 5, "extra": [1, 2]})", 5, ""},
        AnswerCase{"Zero", R"({"session_id": 0})", 0, ""},
        AnswerCase{"Largest", R"({"session_id": 18446744073709551615})", 18446744073709551615ull, ""},
        AnswerCase{"Text", R"({"session_id": "42"})", std::nullopt, "Invalid session ID in response"},
        AnswerCase{"Negative", R"({"session_id": -1})", std::nullopt, "Invalid session ID in response"},
        AnswerCase{"Fraction", R"({"session_id": 42.0})", std::nullopt, "Invalid session ID in response"},
        AnswerCase{"TooLarge", R"({"session_id": 18446744073709551616})", std::nullopt,
                   "Invalid session ID in response"},
        AnswerCase{"Missing", R"({"id": 42})", std::nullopt, "Invalid session ID in response"},
        AnswerCase{"NotAnObject", R"([42])", std::nullopt, "Invalid session ID in response"},
        AnswerCase{"NotJson", "session 42", std::nullopt, "invalid JSON in the response"},
        AnswerCase{"TooDeep", std::string(5000, '[') + std::string(5000, ']'), std::nullopt,
                   "invalid JSON in the response"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(IocSession, ARefusalNamesTheStatusAndTheBody) {
    server_.script({{"path", "/api/ioc/session/start"}, {"status", 500}, {"body", "down"}});
    auto [result, err] = start(quiet_config(server_.http_url()));
    ASSERT_FALSE(result.ok());
    // The message is made of the code, its reason phrase and the body as received. The trace's
    // error line ends in the same text.
    EXPECT_EQ(result.error().message, "Failed to start session: 500 Internal Server Error - down");
    EXPECT_EQ(err,
              "TRACE: Client::start_session started\n"
              "TRACE: Client::start_session sending request...\n"
              "TRACE: Client::start_session response received: 500 Internal Server Error\n"
              "TRACE: Client::start_session error: 500 Internal Server Error - down\n");
}

TEST_F(IocSession, AnUnreachableServerEndsAfterTheSendLine) {
    // Port 9 on loopback: nothing listens there.
    auto [result, err] = start(quiet_config("http://127.0.0.1:9"));
    ASSERT_FALSE(result.ok());
    // The wording of a failed connection depends on the system, so the test only asks that there
    // is one.
    EXPECT_FALSE(result.error().message.empty());
    // Without a response there is neither a response line nor an error line; the failure is told
    // by the result alone.
    EXPECT_EQ(err,
              "TRACE: Client::start_session started\n"
              "TRACE: Client::start_session sending request...\n");
}

TEST_F(IocSession, AKeyWithAControlCharacterSendsNothing) {
    auto config = quiet_config(server_.http_url());
    // The CR LF would end the header line and turn the rest of the key into a header of its own.
    // The whole call is refused before anything is sent, not repeated without the key.
    config.agent.api_key = "key\r\nX-Injected: 1";
    auto [result, err] = start(config);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(server_.requests("http").empty());
}

// Adds the upload call, captured the same way as start. Its outcome holds the HTTP status and
// session_unknown() beside the result, so a caller can tell a lost session from other failures.
class ResultsUpload : public IocSession {
protected:
    std::pair<grpc::client::SubmitOutcome, std::string> submit(std::uint64_t id, const json& report) {
        Client client(quiet_config(server_.http_url()));
        ::testing::internal::CaptureStderr();
        auto outcome = runtime_.run(client.submit_results(id, report));
        return {std::move(outcome), ::testing::internal::GetCapturedStderr()};
    }
};

TEST_F(ResultsUpload, PostsTheCompactReportToTheSessionPath) {
    // A 201 with an empty body is a success: an upload's answer need not be 200 and need not be
    // JSON, unlike the answer that starts a session.
    server_.script({{"method", "POST"}, {"path", "/api/ioc/session/42/results"}, {"status", 201}, {"body", ""}});
    const json report{{"scan_type", "inventory"}, {"agent_version", "0.1.0"}, {"detections", json::array()}};
    auto [outcome, err] = submit(42, report);
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().message;
    EXPECT_EQ(outcome.status, 201);

    const auto record = server_.requests("http").at(0);
    EXPECT_EQ(record.at("path"), "/api/ioc/session/42/results");
    // The report was built with scan_type first but leaves with agent_version first, because
    // nlohmann's default object keeps its keys sorted.
    EXPECT_EQ(record.at("body_text"), R"({"agent_version":"0.1.0","detections":[],"scan_type":"inventory"})");
    EXPECT_EQ(header(record, "Content-Type"), "application/json");
    EXPECT_EQ(credential_headers(record).size(), 2u);
    EXPECT_EQ(err,
              "TRACE: Client::submit_results started for session 42\n"
              "TRACE: Client::submit_results sending request...\n"
              "TRACE: Client::submit_results response received: 201 Created\n"
              "TRACE: Client::submit_results success\n");
}

// A refusal status and whether it means that the server no longer knows the session.
struct RefusalCase {
    const char* name;
    int status;
    bool session_unknown;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class UploadRefusal : public ResultsUpload, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UploadRefusal, IsAnErrorThatSaysWhetherTheSessionIsGone) {
    const auto& c = GetParam();
    // The pattern takes any single path segment as the session id, so the script does not depend
    // on the id passed to submit.
    server_.script({{"path_regex", "/api/ioc/session/[^/]+/results"}, {"status", c.status}, {"body", "no"}});
    auto [outcome, err] = submit(9, json::object());
    ASSERT_FALSE(outcome.result.ok());
    // The phrase is taken from the client's own status_text, so these cases check how the message
    // is put together and not the phrase itself.
    const std::string status = grpc::client::HttpResponse{c.status, {}, {}}.status_text();
    EXPECT_EQ(outcome.result.error().message, fmt::format("Failed to submit results: {} - no", status));
    EXPECT_EQ(outcome.session_unknown(), c.session_unknown);
    EXPECT_NE(err.find(fmt::format("TRACE: Client::submit_results error: {} - no\n", status)), std::string::npos);
}

// 401 and 500 fail the upload just as 404 and 410 do, but they say nothing about the session, so
// it still counts as known.
INSTANTIATE_TEST_SUITE_P(Statuses, UploadRefusal,
                         ::testing::Values(RefusalCase{"NotFound", 404, true}, RefusalCase{"Gone", 410, true},
                                           RefusalCase{"ServerError", 500, false},
                                           RefusalCase{"Unauthorized", 401, false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ResultsUpload, InvalidTextInTheReportIsReplacedNotRefused) {
    server_.script({{"path", "/api/ioc/session/1/results"}, {"status", 200}});
    // By default nlohmann's dump throws on ill-formed UTF-8. The upload goes through only with the
    // replacing mode, which sends FF as EF BF BD.
    auto [outcome, err] = submit(1, json{{"name", std::string("bad\xff")}});
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().message;
    EXPECT_EQ(server_.requests("http").at(0).at("body_text"), "{\"name\":\"bad\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace zelto::telemetry
