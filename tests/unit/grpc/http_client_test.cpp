// The REST client against the fake management server and the fake proxy: bodies and
// headers on the wire, refused headers and schemes, redirects, time limits, cancellation.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grpc/http_client.h"
#include "test_support.h"

namespace zelto::grpc::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::certs;
using test::read_file;
using test::ScopedEnv;

::testing::Environment* const kNoProxy = ::testing::AddGlobalTestEnvironment(new test::NoProxyEnvironment);

/// The values of every recorded header of that name (case-insensitive), in order.
std::vector<std::string> header_values(const json& record, std::string name) {
    std::vector<std::string> values;
    auto lower = [](std::string s) {
        // tolower is undefined for negative values other than EOF, and a byte such as 0xC3 is
        // negative where char is signed; the cast to unsigned char avoids that.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    name = lower(name);
    // Headers are recorded as name and value pairs, so repeated names stay separate. An absent
    // header gives an empty vector, while one sent without a value gives a vector holding one
    // empty string; tests below rely on the difference.
    for (const auto& pair : record.at("headers")) {
        if (lower(pair.at(0).get<std::string>()) == name) values.push_back(pair.at(1).get<std::string>());
    }
    return values;
}

HttpClient make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(std::move(options));
    // ASSERT macros work only in functions returning void, so a failure is thrown instead;
    // GoogleTest reports the exception as a failure of the running test.
    if (!client) throw std::runtime_error(client.error().message);
    return std::move(client.value());
}

TEST(HttpClient, PostsJsonWithItsContentTypeAndWithoutExpect) {
    fake_server::FakeServer server;
    server.script({{"method", "POST"}, {"path", "/api/ingest/alerts"}, {"status", 201}, {"json", {{"ok", true}}}});
    // The 2 MiB string matters for the Expect check, as HTTP libraries may add "Expect:
    // 100-continue" by themselves only to large bodies. The keys are listed out of order to show
    // the sorting on the wire.
    const json body = {{"big", std::string(2u << 20, 'x')}, {"b", 1}, {"a", "\xC3\xA9"}};
    HttpRequest request = HttpRequest::post(server.http_url() + "/api/ingest/alerts");
    request.json(body);
    auto response = make_client().send(request);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->status_text(), "201 Created");
    EXPECT_TRUE(response->success());
    EXPECT_EQ(response->json().value(), json({{"ok", true}}));
    EXPECT_EQ(response->header("content-type"), "application/json");

    const auto records = server.requests("http");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(header_values(records[0], "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(header_values(records[0], "Expect").empty());
    EXPECT_TRUE(header_values(records[0], "User-Agent").empty());
    EXPECT_EQ(records[0].at("json"), body);
    EXPECT_TRUE(records[0].at("body_text").get<std::string>().starts_with("{\"a\":\"\xC3\xA9\",\"b\":1,"));
}

TEST(HttpClient, RawBodyGetsNoFormContentTypeAndHeadersAreAppended) {
    fake_server::FakeServer server;
    server.set_default({{"status", 500}});
    // Two spellings of one name and an empty value: nothing may be merged, overwritten or dropped
    // on the way.
    auto response = make_client().request("PUT", server.http_url() + "/x", {{"X-A", "1"}, {"x-a", "2"}, {"X-Empty", ""}},
                                          "raw bytes");
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status_text(), "500 Internal Server Error");
    // ok() says that an exchange took place, success() judges its status; a 500 is therefore ok()
    // without being success().
    EXPECT_FALSE(response->success());
    const auto record = server.requests("http").at(0);
    EXPECT_EQ(record.at("method"), "PUT");
    EXPECT_EQ(record.at("body_text"), "raw bytes");
    EXPECT_TRUE(header_values(record, "Content-Type").empty());
    EXPECT_EQ(header_values(record, "X-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(header_values(record, "X-Empty"), std::vector<std::string>{""});
}

TEST(HttpClient, ControlCharacterInHeaderValueFailsBeforeSending) {
    fake_server::FakeServer server;
    // The explicit length of 5 keeps the NUL and the "x" after it; built from the literal alone,
    // the string would end at "nul".
    for (const std::string& value : {std::string("secret\n"), std::string("a\rb"), std::string("nul\0x", 5),
                                    std::string("del\x7F")}) {
        HttpRequest request = HttpRequest::get(server.http_url() + "/x");
        // The valid header that follows must not clear the failure: the request stays failed, and
        // the error names the first bad header. The message leaves the value out, so a key does
        // not end up in a log.
        request.header("X-API-Key", value).header("X-Later", "ok");
        EXPECT_TRUE(request.failed());
        auto response = make_client().send(request);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().message, "invalid HTTP header value for \"X-API-Key\"");
    }
    // Tab and bytes above 0x7F are accepted in a value, in contrast to the other control
    // characters and 0x7F.
    HttpRequest tab = HttpRequest::get(server.http_url() + "/x");
    tab.header("X-Tab", "a\tb").header("X-High", "caf\xC3\xA9");
    EXPECT_FALSE(tab.failed());
    HttpRequest bad_name = HttpRequest::get(server.http_url() + "/x");
    // A header name may not contain a space, so here the name alone makes the request fail.
    bad_name.header("Bad Name", "v");
    EXPECT_TRUE(bad_name.failed());
    // Covers the four sends in the loop; the last two requests are only built, never sent.
    EXPECT_TRUE(server.requests("http").empty());
}

TEST(HttpClient, OnlyHttpAndHttpsUrlsAreUsed) {
    fake_server::FakeServer server;
    const std::string host_port = fmt::format("127.0.0.1:{}", server.http_port());
    // The first two use the server's real port, so a request sent by mistake would be recorded and
    // fail the last check. The others are a bare path, a local file and an empty URL.
    const std::vector<std::string> urls = {"ftp://" + host_port + "/x", host_port + "/x", "/api/agent/heartbeat",
                                           "file:///etc/passwd", ""};
    for (const std::string& url : urls) {
        auto response = make_client().request("GET", url);
        ASSERT_FALSE(response.ok()) << url;
        EXPECT_NE(response.error().message.find("invalid request URL"), std::string::npos) << response.error().message;
    }
    EXPECT_TRUE(server.requests("http").empty());
}

TEST(HttpClient, RedirectKeepsCredentialsOnlyWithinTheOrigin) {
    fake_server::FakeServer first;
    // Both servers run on the same machine and differ in their port, which is enough to make them
    // different origins.
    fake_server::FakeServer second;
    first.script(json::array({
        {{"path", "/same"}, {"status", 307}, {"headers", {{"Location", "/final"}}}},
        {{"path", "/final"}, {"status", 200}, {"body", "here"}},
        {{"path", "/away"}, {"status", 302}, {"headers", {{"Location", second.http_url() + "/landing"}}}},
    }));
    second.set_default({{"status", 200}, {"body", "there"}});
    const std::vector<HttpHeader> headers = {{"Authorization", "Bearer k"}, {"X-API-Key", "k"}, {"X-Other", "o"}};

    auto same = make_client().request("POST", first.http_url() + "/same", headers, "{}");
    ASSERT_TRUE(same.ok()) << same.error().message;
    EXPECT_EQ(same->body, "here");
    // Record 0 is the request to /same, so the followed one is record 1.
    const auto kept = first.requests("http").at(1);
    EXPECT_EQ(kept.at("path"), "/final");
    EXPECT_EQ(kept.at("method"), "POST");  // 307 keeps method and body
    EXPECT_EQ(kept.at("body_text"), "{}");
    EXPECT_EQ(header_values(kept, "X-API-Key"), std::vector<std::string>{"k"});
    EXPECT_EQ(header_values(kept, "Authorization"), std::vector<std::string>{"Bearer k"});

    auto away = make_client().request("POST", first.http_url() + "/away", headers, "{}");
    ASSERT_TRUE(away.ok()) << away.error().message;
    EXPECT_EQ(away->body, "there");
    const auto landed = second.requests("http").at(0);
    EXPECT_EQ(landed.at("method"), "GET");  // 302 after POST continues as GET
    EXPECT_TRUE(header_values(landed, "X-API-Key").empty());
    EXPECT_TRUE(header_values(landed, "Authorization").empty());
    // Only the credentials are dropped at the other origin; a header the client does not know as
    // one goes along.
    EXPECT_EQ(header_values(landed, "X-Other"), std::vector<std::string>{"o"});
}

TEST(HttpClient, RedirectLoopEnds) {
    fake_server::FakeServer server;
    server.script({{"path", "/loop"}, {"status", 301}, {"headers", {{"Location", "/loop"}}}});
    auto response = make_client().request("GET", server.http_url() + "/loop");
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().message.find("too many redirects"), std::string::npos);
    // The first request and ten followed redirects make eleven; the redirect in the eleventh
    // answer is the one refused.
    EXPECT_EQ(server.requests("http").size(), 11u);
}

TEST(HttpClient, TotalTimeLimitEndsASlowExchange) {
    fake_server::FakeServer server;
    server.set_default({{"status", 200}, {"delay", 5}});
    HttpClientOptions options;
    options.total_timeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    auto response = make_client(options).request("GET", server.http_url() + "/slow");
    // The limit is 500 ms and the answer is held back for 5 s, so ending within 3 s shows that the
    // limit cut the exchange; the slack is for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().message.find("timed out"), std::string::npos) << response.error().message;
}

TEST(HttpClient, StopTokenCancelsAnExchangeInFlight) {
    fake_server::FakeServer server;
    server.set_default({{"status", 200}, {"delay", 10}});
    std::stop_source stop;
    // Declared after stop, so it is destroyed first: a jthread joins in its destructor, and the
    // lambda's reference to stop stays valid until then.
    std::jthread canceller([&stop] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto response = make_client().request("GET", server.http_url() + "/slow", {}, {}, stop.get_token());
    // The stop comes after about 300 ms and the answer only after 10 s, so the bound separates a
    // cancelled exchange from a completed one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message, "request to " + server.http_url() + "/slow failed: cancelled");
}

TEST(HttpClient, OversizedBodyFailsTheExchange) {
    fake_server::FakeServer server;
    server.set_default({{"status", 200}, {"body", std::string(100, 'x')}});
    HttpClientOptions options;
    // The cap is a tenth of the 100 bytes sent, and going over it is an error, not a shortened
    // body.
    options.max_response_bytes = 10;
    auto response = make_client(options).request("GET", server.http_url() + "/big");
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().message.find("larger than 10 bytes"), std::string::npos);
}

/// A body of `bytes` bytes (none: one that never ends) written by the server as it goes.
json generated(std::optional<std::uint64_t> bytes) {
    // A null count asks for the endless body. The fill byte lets a consumer check that the pieces
    // it gets are really from this body.
    return {{"generate", {{"bytes", bytes ? json(*bytes) : json(nullptr)}, {"fill", "z"}}}};
}

/// Bytes the server wrote of the generated body of its only request, once it has stopped.
std::uint64_t body_sent(fake_server::FakeServer& server) {
    // The count appears in the record only when the server has stopped writing, which can be after
    // the client has returned, so it is polled for up to 60 s.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto records = server.requests("http");
        if (!records.empty() && records.back().contains("body_sent")) return records.back().at("body_sent");
        std::this_thread::sleep_for(20ms);
    }
    // Returning a number here would let a "less than" check pass or fail for the wrong reason, so
    // a server that goes on sending ends the test with an exception.
    throw std::runtime_error("the server never stopped sending");
}

// Sixteen times the 64 MiB bound below, so a client that read the whole body could not pass for
// one that stopped early.
constexpr std::uint64_t kGiB = 1ull << 30;
// Socket buffers on both sides hold far less than this.
constexpr std::uint64_t kFarBelowTheBody = 64ull << 20;

// heartbeat_test.cpp defines another BodyCase in the same named namespace; the unnamed namespace
// keeps the two types apart should both files be linked into one program.
struct BodyCase {
    const char* name;
    std::optional<std::uint64_t> bytes;  // none: the body never ends
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class HugeBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(HugeBody, KeptInMemoryStopsTheTransferAtTheCap) {
    fake_server::FakeServer server;
    server.set_default(generated(GetParam().bytes));
    auto response = make_client().request("GET", server.http_url() + "/big");
    ASSERT_FALSE(response.ok());
    // These options set no cap, so the default kMaxAnswerBytes applies, and the error has to state
    // it.
    EXPECT_EQ(response.error().message,
              fmt::format("request to {}/big failed: response body too large: larger than {} bytes", server.http_url(),
                          kMaxAnswerBytes));
    // The error alone does not show that the transfer ended; the server's own count shows that the
    // rest of the body was never taken.
    EXPECT_LT(body_sent(server), kFarBelowTheBody);
}

TEST_P(HugeBody, HeadOnlyReturnsAtTheHeadersWithoutReadingTheBody) {
    fake_server::FakeServer server;
    json answer = generated(GetParam().bytes);
    // An error status is used to show that send_head hands it back as an ordinary response, with
    // its headers.
    answer["status"] = 503;
    answer["headers"] = {{"X-Answer", "head"}};
    server.set_default(answer);
    auto response = make_client().send_head(HttpRequest::post(server.http_url() + "/api/agent/heartbeat"));
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->header("x-answer"), "head");
    EXPECT_TRUE(response->body.empty());
    EXPECT_LT(body_sent(server), kFarBelowTheBody);
}

TEST_P(HugeBody, ConsumerThatHasEnoughEndsTheExchangeSuccessfully) {
    fake_server::FakeServer server;
    server.set_default(generated(GetParam().bytes));
    std::uint64_t seen = 0;
    // The choice is made from the head, before any of the body: the status picks the consumer that
    // then receives the pieces.
    const BodyChoice choose = [&seen](const HttpResponse& head) -> BodyConsumer {
        if (head.status != 200) return {};
        return [&seen](std::string_view piece) -> Result<bool> {
            // A lambda that returns a value can use EXPECT but not ASSERT, so a wrong byte is
            // noted and the transfer goes on.
            EXPECT_EQ(piece.find_first_not_of('z'), std::string_view::npos);
            seen += piece.size();
            // True asks for more; false says that it is enough and ends the exchange without an
            // error. The limit is 8 << 20 = 8,388,608 bytes.
            return seen < (8u << 20);
        };
    };
    auto response = make_client().send(HttpRequest::get(server.http_url() + "/big"), choose);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    // The last piece may reach past the limit, so the total is compared with "at least" and not
    // for equality.
    EXPECT_GE(seen, 8u << 20);
    EXPECT_LT(body_sent(server), kFarBelowTheBody);
}

INSTANTIATE_TEST_SUITE_P(Bodies, HugeBody,
                         ::testing::Values(BodyCase{"OneGibibyte", kGiB}, BodyCase{"Endless", std::nullopt}),
                         [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(HttpClient, ConsumerGetsTheWholeBodyAndItsErrorEndsTheExchange) {
    fake_server::FakeServer server;
    server.set_default(generated(10u << 20));
    std::uint64_t seen = 0;
    const BodyChoice all = [&seen](const HttpResponse&) -> BodyConsumer {
        return [&seen](std::string_view piece) -> Result<bool> {
            seen += piece.size();
            // Never asks to stop, so the exchange ends with the body itself, and the count must
            // match its 10 MiB exactly.
            return true;
        };
    };
    auto whole = make_client().send(HttpRequest::get(server.http_url() + "/ten"), all);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(seen, 10u << 20);
    // The bytes went to the consumer as they came and are not kept in the response as well.
    EXPECT_TRUE(whole->body.empty());

    const BodyChoice refuse = [](const HttpResponse&) -> BodyConsumer {
        // Fails at the first piece. The consumer's text ends up behind the client's usual "request
        // to ... failed: " prefix.
        return [](std::string_view) -> Result<bool> { return make_error("not wanted"); };
    };
    auto refused = make_client().send(HttpRequest::get(server.http_url() + "/ten"), refuse);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, fmt::format("request to {}/ten failed: not wanted", server.http_url()));
}

TEST(HttpClient, BodyOfAFollowedRedirectIsNotRead) {
    fake_server::FakeServer server;
    // The redirect's own body never ends, so a client that read it out before following would
    // never get to /here.
    json redirect = generated(std::nullopt);
    redirect["path"] = "/moved";
    redirect["status"] = 302;
    redirect["headers"] = {{"Location", "/here"}};
    server.script(json::array({redirect, {{"path", "/here"}, {"status", 200}, {"body", "final"}}}));
    auto response = make_client().request("GET", server.http_url() + "/moved");
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->body, "final");
    const auto records = server.requests("http");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(1).at("path"), "/here");
}

TEST(HttpClient, ConnectionFailureIsReadable) {
    auto response = make_client().request("GET", "http://127.0.0.1:1/x");
    ASSERT_FALSE(response.ok());
    // Only the prefix is compared; the rest describes the connection error and may differ between
    // platforms.
    EXPECT_TRUE(response.error().message.starts_with("request to http://127.0.0.1:1/x failed: "));
    EXPECT_NE(response.error().message.find("127.0.0.1"), std::string::npos);
}

TEST(HttpClient, HttpsGoesThroughTheProxyOfTheEnvironment) {
    fake_server::Options options;
    options.cert_path = certs().server_cert.string();
    options.key_path = certs().server_key.string();
    fake_server::FakeServer server(options);
    server.set_default({{"status", 204}});
    fake_server::FakeProxy proxy;
    // Both variables are set before the clients are made and name the same proxy, so its one list
    // of requests shows the two schemes in order.
    ScopedEnv https_proxy("https_proxy", proxy.url());
    ScopedEnv http_proxy("http_proxy", proxy.url());

    HttpClientOptions trust;
    // The server's certificate comes from the test's own authority, which has to be given as a
    // trusted root for the handshake inside the tunnel to succeed.
    trust.trusted_roots_pem = read_file(certs().ca_cert);
    auto tls = make_client(trust).request("GET", server.https_url() + "/api/agent/tasks/a");
    ASSERT_TRUE(tls.ok()) << tls.error().message;
    EXPECT_EQ(tls->status, 204);
    auto plain = make_client().request("GET", server.http_url() + "/plain");
    ASSERT_TRUE(plain.ok()) << plain.error().message;

    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u) << seen.dump();
    // For HTTPS the proxy is asked only for a tunnel and learns host and port, not the path; for
    // plain HTTP it receives the full URL and forwards the request itself.
    EXPECT_EQ(seen[0].at("kind"), "connect");
    EXPECT_EQ(seen[0].at("target"), fmt::format("127.0.0.1:{}", server.https_port()));
    EXPECT_EQ(seen[1].at("kind"), "http");
    EXPECT_EQ(seen[1].at("target"), server.http_url() + "/plain");
}

TEST(HttpClient, OwnRootsReplaceTheDefaultTrust) {
    fake_server::Options options;
    options.cert_path = certs().server_cert.string();
    options.key_path = certs().server_key.string();
    fake_server::FakeServer server(options);
    HttpClientOptions other;
    // An authority that did not sign the server's certificate: the connection works, but the
    // verification has to fail.
    other.trusted_roots_pem = read_file(certs().other_ca_cert);
    auto response = make_client(other).request("GET", server.https_url() + "/x");
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
    EXPECT_FALSE(make_client().request("GET", server.https_url() + "/x").ok());  // not a system root either
}

TEST(HttpResponse, JsonHasADepthLimit) {
    // One hundred nested arrays: a limit of 64 refuses the text and one of 128 accepts the same
    // text, so the depth is the reason and not the syntax.
    HttpResponse deep{200, {}, std::string(100, '[') + std::string(100, ']')};
    auto parsed = deep.json(64);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message.find("nested deeper than 64"), std::string::npos);
    EXPECT_TRUE(deep.json(128).ok());
    // Text that breaks off is reported as a failed result, without an exception reaching the
    // caller.
    HttpResponse broken{200, {}, "{\"a\":"};
    EXPECT_FALSE(broken.json().ok());
}

TEST(HttpResponse, StatusText) {
    EXPECT_EQ((HttpResponse{503, {}, {}}).status_text(), "503 Service Unavailable");
    EXPECT_EQ((HttpResponse{404, {}, {}}).status_text(), "404 Not Found");
    // No reason phrase is registered for 599, so the number stands alone, without a trailing
    // space.
    EXPECT_EQ((HttpResponse{599, {}, {}}).status_text(), "599");
}

}  // namespace
}  // namespace zelto::grpc::client
