/*
 * Checks match_route, token_accepted and handle_request by calling them directly, with no server
 * or socket. A table of token headers is crossed with a table of paths, so that each refusal is
 * tried on known and unknown paths alike; further tests cover path matching, the choice and
 * characters of the token header, and the status text. handle_request gets the request, the
 * expected token, a status snapshot and the file paths as arguments, so a test sets up its whole
 * input itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ipc/json_value.h"
#include "ipc/local_time.h"
#include "ipc/routes.h"
#include "temp_dir.h"

namespace zelto::ipc {
namespace {

using ::testing::MatchesRegex;

constexpr std::string_view kToken = "s3cr3t-Token";

// Headers stay in the order given, which matters because just the first token header is looked at.
Request request_for(std::string target, std::vector<std::pair<std::string, std::string>> headers,
                    std::string method = "GET") {
    return Request{std::move(method), std::move(target), std::move(headers)};
}

Request authorised(std::string target) { return request_for(std::move(target), {{"x-agent-token", std::string(kToken)}}); }

StatusSnapshot fresh_status() { return StatusSnapshot{0, "", std::chrono::system_clock::now()}; }

// ---- token and path table -------------------------------------------------------------

struct TokenCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepted;
};

struct PathCase {
    std::string name;
    std::string target;
    std::string expected_body;  // for the accepted token; empty: the status answer
    unsigned expected_status;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// The value must match in full and in case: one character more, one less or other capitals are
// refused. The header's name is matched without regard to case, as the last row shows.
const std::vector<TokenCase> kTokenCases = {
    {"Missing", {}, false},
    {"Wrong", {{"x-agent-token", "nope"}}, false},
    {"OtherCase", {{"x-agent-token", "S3CR3T-TOKEN"}}, false},
    {"ExtraCharacters", {{"x-agent-token", "s3cr3t-Tokenx"}}, false},
    {"Prefix", {{"x-agent-token", "s3cr3t-Toke"}}, false},
    {"Empty", {{"x-agent-token", ""}}, false},
    {"OtherHeader", {{"authorization", "s3cr3t-Token"}}, false},
    {"Right", {{"x-agent-token", "s3cr3t-Token"}}, true},
    {"RightNameInCapitals", {{"X-Agent-Token", "s3cr3t-Token"}}, true},
};

// In an empty directory the lists come back empty with their keys in place and status 200, so a
// missing file is no error. The empty body in the first row marks the status answer, whose time
// changes.
const std::vector<PathCase> kPathCases = {
    {"Status", "/api/status", "", 200},
    {"Alerts", "/api/alerts", R"({"alerts":[],"count":0})", 200},
    {"Logs", "/api/logs", R"({"logs":[]})", 200},
    {"Inventory", "/api/inventory", R"({"apps":[],"network_interfaces":[],"permissions":[],"services":[]})", 200},
    {"Network", "/api/network", R"({"connections":[],"threats":[]})", 200},
    {"Unknown", "/api/unknown", "Not found", 404},
    {"Root", "/", "Not found", 404},
};

// Nine token cases times seven paths make 63 tests: 49 refusals and 14 answers from the path
// table.
class TokenAndPathTest : public ::testing::TestWithParam<std::tuple<TokenCase, PathCase>> {};

TEST_P(TokenAndPathTest, AnswersFromTheTable) {
    const auto& [token_case, path_case] = GetParam();
    test_support::TempDir dir;  // no files at all: every list is empty
    const FilePaths files{dir.file("alert.log"), dir.file("agent.log"), dir.file("inventory.json")};
    const Response answer =
        handle_request(request_for(path_case.target, token_case.headers), kToken, fresh_status(), files);
    // A refused token gives the same 401 for all these paths, so nothing in the answer tells
    // whether a path exists.
    if (!token_case.accepted) {
        EXPECT_EQ(answer.status, 401u);
        EXPECT_EQ(answer.body, "Unauthorized");
        EXPECT_EQ(answer.content_type, "");
        return;
    }
    EXPECT_EQ(answer.status, path_case.expected_status);
    if (path_case.expected_status == 404) {
        EXPECT_EQ(answer.body, "Not found");
        EXPECT_EQ(answer.content_type, "");
        return;
    }
    EXPECT_EQ(answer.content_type, "application/json");
    // last_scan holds the current time, so the text is matched as a pattern. MatchesRegex has to
    // cover the whole body and thus also fixes the order of the keys.
    if (path_case.expected_body.empty()) {
        EXPECT_THAT(answer.body, MatchesRegex(R"(\{"last_alert":"","last_scan":"[-0-9T:.+]+",)"
                                              R"("protection_enabled":true,"status":"ok","threat_count":0\})"));
    } else {
        EXPECT_EQ(answer.body, path_case.expected_body);
    }
}

INSTANTIATE_TEST_SUITE_P(AllRoutes, TokenAndPathTest,
                         ::testing::Combine(::testing::ValuesIn(kTokenCases), ::testing::ValuesIn(kPathCases)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// ---- path matching ------------------------------------------------------------------------

struct MatchCase {
    std::string name;
    std::string target;
    std::optional<Route> route;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class PathMatchTest : public ::testing::TestWithParam<MatchCase> {};

// The part from "?" on is dropped before the comparison, and so are the scheme and host of an
// absolute target. The rest must be equal byte for byte: "%73" is not decoded to "s", and a second
// or trailing slash is not folded away.
TEST_P(PathMatchTest, MatchesExactPathOnly) { EXPECT_EQ(match_route(GetParam().target), GetParam().route); }

INSTANTIATE_TEST_SUITE_P(
    Targets, PathMatchTest,
    ::testing::Values(MatchCase{"TrailingSlash", "/api/status/", std::nullopt},
                      MatchCase{"Capitals", "/API/STATUS", std::nullopt},
                      MatchCase{"OneCapital", "/api/Status", std::nullopt},
                      MatchCase{"ExtraSegment", "/api/status/extra", std::nullopt},
                      MatchCase{"ParentOnly", "/api", std::nullopt},
                      MatchCase{"Empty", "", std::nullopt},
                      MatchCase{"PercentEncoded", "/api/%73tatus", std::nullopt},
                      MatchCase{"DoubleSlash", "//api/status", std::nullopt},
                      MatchCase{"QueryIgnored", "/api/status?verbose=1&x", Route::Status},
                      MatchCase{"EmptyQuery", "/api/alerts?", Route::Alerts},
                      MatchCase{"QueryWithSlash", "/api/logs?path=/api/x", Route::Logs},
                      MatchCase{"AbsoluteForm", "http://127.0.0.1:7823/api/inventory?x=1", Route::Inventory},
                      MatchCase{"Network", "/api/network", Route::Network}),
    [](const auto& info) { return info.param.name; });

// ---- token details --------------------------------------------------------------------------

TEST(TokenTest, OnlyTheFirstTokenHeaderCounts) {
    // The first request has the right token in second place and is refused; the second has it
    // first, under another spelling of the name, and is accepted. A later header neither helps nor
    // harms.
    EXPECT_FALSE(token_accepted(
        request_for("/api/status", {{"x-agent-token", "nope"}, {"x-agent-token", std::string(kToken)}}), kToken));
    EXPECT_TRUE(token_accepted(
        request_for("/api/status", {{"X-AGENT-TOKEN", std::string(kToken)}, {"x-agent-token", "nope"}}), kToken));
}

TEST(TokenTest, ValueMustBeHeaderText) {
    // Equal bytes are not enough when they are not printable ASCII or tab.
    EXPECT_FALSE(token_accepted(request_for("/", {{"x-agent-token", "t\xC3\xB6k"}}), "t\xC3\xB6k"));
    // A control byte and 0x7F are refused even though header and token are equal, while a tab
    // inside the value passes.
    EXPECT_FALSE(token_accepted(request_for("/", {{"x-agent-token", "a\x01z"}}), "a\x01z"));
    EXPECT_FALSE(token_accepted(request_for("/", {{"x-agent-token", "a\x7Fz"}}), "a\x7Fz"));
    EXPECT_TRUE(token_accepted(request_for("/", {{"x-agent-token", "a\tz"}}), "a\tz"));
}

TEST(TokenTest, RefusalComesBeforeRouting) {
    const FilePaths files;
    const Response unknown = handle_request(request_for("/nowhere", {}), kToken, fresh_status(), files);
    EXPECT_EQ(unknown.status, 401u);
    EXPECT_EQ(unknown.body, "Unauthorized");
}

TEST(MethodTest, AnyMethodGetsTheSameAnswer) {
    test_support::TempDir dir;
    const FilePaths files{dir.file("a"), dir.file("b"), dir.write("inv", R"({"inventory":{"network_connections":[1]}})")};
    // HEAD gets the full body here as well: the answer does not depend on the method, and the body
    // is left out only when the server sends it.
    for (const char* method : {"GET", "POST", "HEAD", "DELETE"}) {
        const Response answer = handle_request(
            request_for("/api/network", {{"x-agent-token", std::string(kToken)}}, method), kToken, fresh_status(), files);
        EXPECT_EQ(answer.status, 200u) << method;
        EXPECT_EQ(answer.body, R"({"connections":[1],"threats":[]})") << method;
    }
}

// ---- status -----------------------------------------------------------------------------------

TEST(StatusTest, WarningOnceThreatsWereCounted) {
    const FilePaths files;
    const StatusSnapshot status{3, "Suspicious \"process\"\n\xC3\xA9/x", std::chrono::system_clock::now()};
    const Response answer = handle_request(authorised("/api/status"), kToken, status, files);
    EXPECT_THAT(answer.body, MatchesRegex(R"(\{"last_alert":"Suspicious \\"process\\"\\n.*/x","last_scan":"[^"]+",)"
                                          R"("protection_enabled":true,"status":"warning","threat_count":3\})"));
    // Non-ASCII text goes out as UTF-8, "/" unescaped.
    EXPECT_NE(answer.body.find("\xC3\xA9/x"), std::string::npos);
}

TEST(StatusTest, InvalidUtf8InLastAlertIsReplaced) {
    const FilePaths files;
    // 0xFF can never occur in UTF-8. It comes out as U+FFFD, the bytes EF BF BD, and the request
    // still succeeds.
    const StatusSnapshot status{0, "bad\xFF", std::chrono::system_clock::now()};
    const Response answer = handle_request(authorised("/api/status"), kToken, status, files);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_NE(answer.body.find("\"last_alert\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(StatusTest, LargestCountKeepsItsDigits) {
    const FilePaths files;
    // 2^64 - 1 fits neither a signed 64-bit integer nor a double, so the digits survive only if
    // the count stays unsigned up to the text.
    const StatusSnapshot status{18446744073709551615ull, "", std::chrono::system_clock::now()};
    const Response answer = handle_request(authorised("/api/status"), kToken, status, files);
    EXPECT_NE(answer.body.find("\"threat_count\":18446744073709551615}"), std::string::npos);
}

// The answer is written straight out; it must be what the compact JSON of its fields is.
TEST(StatusTest, TextIsTheCompactJsonOfItsFields) {
    const FilePaths files;
    // One instant serves both the snapshot and the expected text, so last_scan can be compared
    // down to its last digit.
    const auto now = std::chrono::system_clock::now();
    // The titles cover no text, plain text, escapes and control bytes, valid and broken UTF-8, and
    // the separators U+2028 and U+0085. The last literal is split before "c1" because c and 1 are
    // hex digits and would lengthen the escape \xA8. With three counts this makes 18 answers.
    for (const std::string& title :
         {std::string(), std::string("Indicator match: file /tmp/a b"), std::string("q\"b\\s/\b\f\n\r\t\x01\x1F\x7F"),
          std::string("\xC3\xA9t\xC3\xA9"), std::string("bad\xFF\xC3"), std::string("sep\xE2\x80\xA8" "c1\xC2\x85")}) {
        for (const std::uint64_t count : {0ull, 1ull, 18446744073709551615ull}) {
            const StatusSnapshot status{count, title, now};
            nlohmann::json fields = nlohmann::json::object();
            fields["last_alert"] = title;
            fields["last_scan"] = format_local_rfc3339(now);
            fields["protection_enabled"] = true;
            fields["status"] = count > 0 ? "warning" : "ok";
            fields["threat_count"] = count;
            const Response answer = handle_request(authorised("/api/status"), kToken, status, files);
            EXPECT_EQ(answer.body, compact_json(fields)) << title << " " << count;
        }
    }
}

}  // namespace
}  // namespace zelto::ipc
