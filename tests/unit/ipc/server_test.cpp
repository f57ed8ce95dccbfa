/*
 * Runs the IPC server whole, on a real port with real files, and talks to it through libcurl, the
 * nghttp program and hand-made bytes. RunningServer builds a runtime, picks a port, spawns the
 * server task and waits until it listens; tests then write files into its directory or set the
 * shared status values, which are read at request time. The ServerProtocolTest cases run once for
 * HTTP/1.1 and once for HTTP/2, while raw connections cover what a proper client would not send,
 * such as trickled requests and header floods. The last tests end the server and check that port
 * and connections close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "ipc/server.h"
#include "platform/command.h"
#include "runtime/runtime.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"
#include "support/descriptor_exhaustion.h"
#include "temp_dir.h"
#include "test_env.h"

namespace zelto::ipc {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::json;

constexpr const char* kToken = "9f8e7d6c-token";

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more try after the limit, since the condition may have come true during the last sleep.
    return done();
}

std::string alert_lines(int count) {
    std::string text;
    // Numbering starts at 1 and the newest line comes last, so in an answer, which lists the
    // newest first, alerts[0] has n equal to count.
    for (int i = 1; i <= count; ++i) {
        text += R"({"alert_type":"process","severity":"high","n":)" + std::to_string(i) + "}\n";
    }
    return text;
}

/// A big inventory, so that answers need more than one HTTP/2 flow-control window.
std::string big_inventory(int apps) {
    Json list = Json::array();
    for (int i = 0; i < apps; ++i) {
        list.push_back({{"name", "App " + std::to_string(i)}, {"path", "/Applications/App" + std::to_string(i) + ".app"},
                        {"version", "1." + std::to_string(i)}});
    }
    // The keys are those of the stored report, not of the answer: installed_apps comes back as
    // "apps" and active_services as "services". There is no permissions entry, and the answer
    // gives an empty array for it.
    Json report = {{"inventory",
                    {{"installed_apps", list},
                     {"active_services", Json::array({{{"label", "com.example.daemon"}}})},
                     {"network_interfaces", Json::array({{{"name", "lo0"}}})},
                     {"network_connections", Json::array({{{"state", "Listen"}, {"local_port", "7823"}}})}}}};
    return report.dump();
}

/// A real server task on the runtime, on a port of its own, reading files of its own.
class RunningServer {
public:
    // The order matters: the runtime must exist before the task is spawned on it, the port and
    // files must be in the options before these are passed on, and the wait comes last. A port or
    // files set in the caller's options are overwritten.
    explicit RunningServer(ServerOptions options = {}, std::size_t workers = 4) {
        auto built = runtime::Runtime::build(workers);
        EXPECT_TRUE(built.ok());
        runtime_ = std::move(built).value();
        port_ = free_port();
        options.port = port_;
        options.files = FilePaths{dir_.file("alert.log"), dir_.file("agent.log"), dir_.file("inventory.json")};
        threat_count_ = std::make_shared<runtime::RwLock<std::uint64_t>>(0);
        last_alert_ = std::make_shared<runtime::RwLock<std::string>>(std::string());
        task_ = runtime::Task::spawn(runtime_->executor(),
                                     IPCServer::start(std::make_shared<const std::string>(kToken), threat_count_,
                                                      last_alert_, options));
        // ASSERT macros cannot be used in a constructor, so the result is kept and a test has to
        // check listening() before it goes on.
        listening_ = wait_until_listening(port_);
    }
    ~RunningServer() {
        // A Task handle holds a strand of the runtime's context: drop it before the context goes.
        task_ = runtime::Task();
        // After shutdown_runtime this is a second call on the same runtime, so shutdown has to
        // bear being repeated.
        runtime_->shutdown();
    }

    std::uint16_t port() const { return port_; }
    bool listening() const { return listening_; }
    const TempDir& dir() const { return dir_; }
    runtime::Task& task() { return task_; }

    /// Shuts the runtime down as the daemon does at its end, the server task still running.
    void shutdown_runtime() {
        task_ = runtime::Task();
        runtime_->shutdown();
    }

    void set_status(std::uint64_t count, std::string alert) {
        // Copies of the shared pointers go into the coroutine along with the values. The lambda
        // captures nothing: parameters live in the coroutine's own frame, whereas captures would
        // live only as long as the lambda object.
        auto count_lock = threat_count_;
        auto alert_lock = last_alert_;
        // block_on returns when both values are written, so a request sent afterwards sees them.
        // The two locks are taken one after the other, each released at the end of its statement,
        // so count and text do not change as one step.
        runtime_->block_on([](auto count_lock, auto alert_lock, std::uint64_t count,
                              std::string alert) -> asio::awaitable<void> {
            *(co_await count_lock->write()) = count;
            *(co_await alert_lock->write()) = std::move(alert);
        }(count_lock, alert_lock, count, std::move(alert)));
    }

    void record(std::string title, std::string time) {
        runtime_->block_on(record_alert(threat_count_, last_alert_, std::move(title), std::move(time)));
    }

private:
    // Declared first and so destroyed last: the files stay in place until the task and the runtime
    // are gone.
    TempDir dir_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::uint16_t port_ = 0;
    std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count_;
    std::shared_ptr<runtime::RwLock<std::string>> last_alert_;
    runtime::Task task_;
    bool listening_ = false;
};

// ---- both protocols through libcurl ---------------------------------------------------------

class ServerProtocolTest : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.listening());
        // The files are written after the server has started, so they have to be read for a
        // request and not at the start.
        server_.dir().write("alert.log", alert_lines(3));
        server_.dir().write("agent.log", "first\nsecond\r\n");
        server_.dir().write("inventory.json", big_inventory(3000));
    }

    HttpAnswer call(std::string method, std::string path, std::optional<std::string> token = kToken,
                    std::string body = {}) {
        // The calls of a test share client_, so a connection left in a bad state by one answer
        // would show up in the next.
        HttpCall request{std::move(method), std::move(path), std::move(token), std::move(body), GetParam(), {}};
        return client_.perform(server_.port(), request);
    }

    long expected_version() const {
        return GetParam() == Protocol::Http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
    }

    RunningServer server_;
    CurlClient client_;
};

std::set<std::string> header_names(const HttpAnswer& answer) {
    std::set<std::string> names;
    for (const auto& [name, value] : answer.headers) names.insert(name);
    return names;
}

TEST_P(ServerProtocolTest, AnswersEveryRouteWithJson) {
    const HttpAnswer status = call("GET", "/api/status");
    ASSERT_EQ(status.code, CURLE_OK) << curl_easy_strerror(status.code);
    EXPECT_EQ(status.version, expected_version());
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.header("content-type"), "application/json");
    EXPECT_EQ(status.header("content-length"), std::to_string(status.body.size()));
    EXPECT_TRUE(status.header("date").has_value());
    // The three names are the complete set, so a header added to the server's answers fails here.
    // A repeated header would not be seen, since the set keeps each name once.
    EXPECT_EQ(header_names(status), (std::set<std::string>{"content-type", "content-length", "date"}));
    EXPECT_THAT(status.body, MatchesRegex(R"(\{"last_alert":"","last_scan":"[^"]+","protection_enabled":true,)"
                                          R"("status":"ok","threat_count":0\})"));

    const HttpAnswer alerts = call("GET", "/api/alerts");
    EXPECT_EQ(alerts.status, 200);
    EXPECT_EQ(Json::parse(alerts.body)["count"], 3);
    EXPECT_EQ(Json::parse(alerts.body)["alerts"][0]["n"], 3);

    // The query is ignored, so limit=1 still returns both lines, the newest first, and the "\r"
    // before the line end is gone from "second".
    const HttpAnswer logs = call("GET", "/api/logs?limit=1");
    EXPECT_EQ(logs.body, R"({"logs":["second","first"]})");

    const HttpAnswer inventory = call("GET", "/api/inventory");
    EXPECT_EQ(inventory.status, 200);
    // HTTP/2 starts with a window of 65,535 bytes, so a body of over 200,000 needs several window
    // updates unless the client has announced a larger window.
    EXPECT_GT(inventory.body.size(), 200000u);
    const Json parsed = Json::parse(inventory.body);
    EXPECT_EQ(parsed["apps"].size(), 3000u);
    EXPECT_EQ(parsed["services"].size(), 1u);
    EXPECT_EQ(parsed["permissions"], Json::array());

    const HttpAnswer network = call("GET", "/api/network");
    EXPECT_EQ(network.body, R"({"connections":[{"local_port":"7823","state":"Listen"}],"threats":[]})");
}

TEST_P(ServerProtocolTest, RefusesMissingOrWrongToken) {
    // No token, a wrong one and the right one in capitals; the unknown path is refused with 401 as
    // well, not 404.
    for (const auto& token : {std::optional<std::string>{}, std::optional<std::string>{"wrong"},
                              std::optional<std::string>{"9F8E7D6C-TOKEN"}}) {
        for (const char* path : {"/api/status", "/nowhere"}) {
            const HttpAnswer answer = call("GET", path, token);
            EXPECT_EQ(answer.status, 401) << path;
            EXPECT_EQ(answer.body, "Unauthorized");
            EXPECT_FALSE(answer.header("content-type").has_value());
            EXPECT_EQ(answer.header("content-length"), "12");
        }
    }
}

TEST_P(ServerProtocolTest, UnknownPathIsNotFound) {
    for (const char* path : {"/api/status/", "/API/STATUS", "/api/status/x", "/"}) {
        const HttpAnswer answer = call("GET", path);
        EXPECT_EQ(answer.status, 404) << path;
        EXPECT_EQ(answer.body, "Not found");
        EXPECT_FALSE(answer.header("content-type").has_value());
    }
}

TEST_P(ServerProtocolTest, PostIsAnsweredLikeGet) {
    const HttpAnswer get = call("GET", "/api/network");
    // 100,000 bytes are more than the 65,535 that HTTP/2 lets a client send at first, so the
    // server has to deal with a body that it does not use and that cannot arrive in one go.
    const HttpAnswer post = call("POST", "/api/network", kToken, std::string(100000, 'x'));
    ASSERT_EQ(post.code, CURLE_OK) << curl_easy_strerror(post.code);
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, get.body);
    EXPECT_EQ(call("DELETE", "/api/logs").body, call("GET", "/api/logs").body);
}

TEST_P(ServerProtocolTest, HeadGetsTheHeadersOfGetWithoutBody) {
    const HttpAnswer get = call("GET", "/api/alerts");
    const HttpAnswer head = call("HEAD", "/api/alerts");
    ASSERT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), "application/json");
    // The length is that of the body GET would send; a client must not wait for these bytes after
    // a HEAD.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    const HttpAnswer refused = call("HEAD", "/api/alerts", std::nullopt);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("content-length"), "12");
    // The connection stays usable after a HEAD answer.
    EXPECT_EQ(call("GET", "/api/alerts").body, get.body);
}

TEST_P(ServerProtocolTest, StatusReadsTheSharedValuesAtEachRequest) {
    server_.set_status(2, "Malware found");
    EXPECT_THAT(call("GET", "/api/status").body,
                MatchesRegex(R"(\{"last_alert":"Malware found","last_scan":"[^"]+","protection_enabled":true,)"
                             R"("status":"warning","threat_count":2\})"));
}

TEST_P(ServerProtocolTest, RecordedAlertsMakeTheStatusWarn) {
    server_.record("Threat Detected: first", "2026-01-02T03:04:05.000006Z");
    // Two records add up to a count of 2, while the text keeps just the last title, joined to its
    // time by " at ".
    server_.record("Threat Detected: second", "2026-01-02T03:04:06.000007Z");
    const Json status = Json::parse(call("GET", "/api/status").body);
    EXPECT_EQ(status["status"], "warning");
    EXPECT_EQ(status["threat_count"], 2);
    EXPECT_EQ(status["last_alert"], "Threat Detected: second at 2026-01-02T03:04:06.000007Z");
}

TEST_P(ServerProtocolTest, ParallelClientsAreAllServed) {
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            // Each thread has its own client, since a libcurl easy handle must not be used from
            // two threads at once.
            CurlClient client;
            for (int i = 0; i < 20; ++i) {
                // i + c makes neighbouring clients ask for different routes in the same round, so
                // short and very long answers go out side by side. Eight clients with 20 requests
                // give 160.
                const char* path = (i + c) % 2 ? "/api/alerts" : "/api/inventory";
                HttpCall request{"GET", path, kToken, {}, GetParam(), {}};
                if (client.perform(server_.port(), request).status == 200) ++good;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 160);
}

// While lines arrive every millisecond, every client gets a whole answer built from the
// file as it was at some moment during its request: the newest line in it was written at
// the latest while the request ran (one more may have been on its way) and at the earliest
// before the request went out, and the lines before it follow without a gap.
TEST_P(ServerProtocolTest, ConcurrentClientsGetWholeFreshAnswersWhileLinesArrive) {
    const std::string path = server_.dir().file("alert.log");
    // Starts at 3 because SetUp wrote three lines; it holds the number of the last line known to
    // be in the file.
    std::atomic<int> written{3};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 4; !stop.load(); ++n) {
            {
                // The inner block closes the stream, which flushes the line, before written is
                // raised. So written never runs ahead of the file, though the file may be one line
                // ahead of written.
                std::ofstream out(path, std::ios::binary | std::ios::app);
                out << R"({"alert_type":"process","severity":"high","n":)" + std::to_string(n) + "}\n";
            }
            written.store(n);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<int> answers{0};
    std::vector<std::string> faults;
    std::mutex faults_mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            CurlClient client;
            for (int i = 0; i < 40; ++i) {
                // Read before the request goes out: that line is already in the file, so the
                // answer must reach at least up to it.
                const int before = written.load();
                const HttpAnswer answer = client.perform(server_.port(), {"GET", "/api/alerts", kToken, {}, GetParam(), {}});
                const int after = written.load();
                std::string fault;
                // Parses without exceptions: a broken body gives a discarded value and is reported
                // as a fault, where an exception leaving this thread would end the whole process.
                const Json body = Json::parse(answer.body, nullptr, false);
                if (answer.status != 200 || body.is_discarded() || !body["alerts"].is_array() ||
                    body["alerts"].empty()) {
                    fault = "not a whole answer: " + answer.body.substr(0, 200);
                } else {
                    const Json& alerts = body["alerts"];
                    const int newest = alerts[0]["n"].get<int>();
                    // With before = 10 and after = 13 the newest line may be 10 to 14; 14 can be
                    // in the file while written still says 13.
                    if (newest < before || newest > after + 1) {
                        fault = "newest line " + std::to_string(newest) + " outside " + std::to_string(before) + ".." +
                                std::to_string(after + 1);
                    }
                    for (std::size_t k = 0; k < alerts.size() && fault.empty(); ++k) {
                        // Numbers must fall by one per entry: newest 14 is followed by 13, 12 and
                        // so on. The loop stops at the first fault, so its text is kept.
                        if (alerts[k]["n"].get<int>() != newest - static_cast<int>(k)) fault = "a gap in " + answer.body;
                    }
                    // A line still being written counts among the hundred without parsing.
                    const auto count = body["count"].get<std::size_t>();
                    // For newest = 250 the count is 100, or 99 when an unfinished line took one of
                    // the hundred places; for newest = 7 it is 7 or 6.
                    if (count != alerts.size() || count + 1 < std::min<std::size_t>(newest, 100) ||
                        count > std::min<std::size_t>(newest, 100)) {
                        fault = "count " + std::to_string(count) + " for newest " + std::to_string(newest);
                    }
                }
                if (!fault.empty()) {
                    std::lock_guard lock(faults_mutex);
                    faults.push_back(fault);
                }
                ++answers;
            }
        });
    }
    for (auto& t : clients) t.join();
    // The writer is stopped after the clients are done, so that lines keep arriving while requests
    // run.
    stop = true;
    writer.join();
    EXPECT_EQ(answers.load(), 320);
    // The message is built only when the expectation fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

TEST_P(ServerProtocolTest, OversizedRequestHeadIsRefused) {
    HttpCall request{"GET", "/api/status", kToken, {}, GetParam(), {"x-padding: " + std::string(20000, 'p')}};
    const HttpAnswer answer = client_.perform(server_.port(), request);
    EXPECT_NE(answer.status, 200);
    // In HTTP/1.1 the refusal is a 431. For HTTP/2 just a status other than 200 is asked for,
    // since a stream that is reset gives no status at all.
    if (GetParam() == Protocol::Http1) {
        EXPECT_EQ(answer.status, 431);
    }
    // The server goes on serving.
    EXPECT_EQ(call("GET", "/api/status").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServerProtocolTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

TEST(ServerHttp1Test, RequestsShareOnePersistentConnection) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    CurlClient client;
    const HttpCall status{"GET", "/api/status", kToken, {}, Protocol::Http1, {}};
    EXPECT_EQ(client.perform(server.port(), status).new_connections, 1);
    for (const char* method : {"GET", "HEAD", "POST", "GET"}) {
        // HEAD and POST stand between the GETs: stray body bytes or an unread request body would
        // spoil the shared connection or make the client open a new one.
        const HttpAnswer again = client.perform(server.port(), HttpCall{method, "/api/logs", kToken, "x", Protocol::Http1, {}});
        EXPECT_EQ(again.status, 200) << method;
        EXPECT_EQ(again.new_connections, 0) << method;
    }
}

// Served from one lane, a large kept answer goes out from its sealed file: every answer on
// a persistent connection is the whole of it, follows new lines, and HEAD sends none of it.
class ServerLanesTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ServerLanesTest, LargeAlertAnswersAreWholeOnAPersistentConnection) {
    RunningServer server({}, GetParam());
    ASSERT_TRUE(server.listening());
    const std::string path = server.dir().file("alert.log");
    const std::string padding(300, 'p');
    const auto line = [&padding](int n) {
        return R"({"alert_type":"file","n":)" + std::to_string(n) + R"(,"pad":")" + padding + "\"}\n";
    };
    {
        std::ofstream out(path, std::ios::binary);
        for (int n = 1; n <= 150; ++n) out << line(n);
    }
    CurlClient client;
    const HttpCall get{"GET", "/api/alerts", kToken, {}, Protocol::Http1, {}};
    // 150 lines are in the file and an answer holds 100, so the first round shows n from 150 down
    // to 51.
    int newest = 150;
    for (int round = 0; round < 6; ++round) {
        const HttpAnswer answer = client.perform(server.port(), get);
        ASSERT_EQ(answer.status, 200);
        ASSERT_GT(answer.body.size(), 16u * 1024);
        const Json body = Json::parse(answer.body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << answer.body.substr(0, 200);
        ASSERT_EQ(body["alerts"].size(), 100u);
        EXPECT_EQ(body["alerts"][0]["n"], newest);
        EXPECT_EQ(body["alerts"][99]["n"], newest - 99);
        // A HEAD follows each GET on the same client; body bytes sent by mistake would be read as
        // the start of the next answer.
        const HttpAnswer head = client.perform(server.port(), HttpCall{"HEAD", "/api/alerts", kToken, {}, Protocol::Http1, {}});
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.empty());
        if (round > 0) {
            EXPECT_EQ(head.new_connections, 0);
        }
        // The temporary stream closes at the end of this statement, so the new line is in the file
        // before the next request, which must then show it first.
        std::ofstream(path, std::ios::binary | std::ios::app) << line(++newest);
    }
}

/// The bodies of the answers read from `fd` until `count` have arrived whole (each read
/// waits at most ten seconds).
std::vector<std::string> read_answers(int fd, std::size_t count) {
    const timeval limit{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::string> bodies;
    std::string bytes;
    char chunk[8192];
    while (bodies.size() < count) {
        const auto end_of_head = bytes.find("\r\n\r\n");
        if (end_of_head != std::string::npos) {
            const auto length_at = bytes.find("Content-Length: ");
            // The length must stand in the head at the front, not in a later answer that has
            // already arrived. Without one the end of the body is unknown, and reading stops.
            if (length_at == std::string::npos || length_at > end_of_head) break;
            // 16 is the length of "Content-Length: "; stoul stops at the "\r" after the digits.
            const std::size_t length = std::stoul(bytes.substr(length_at + 16));
            if (bytes.size() >= end_of_head + 4 + length) {
                bodies.push_back(bytes.substr(end_of_head + 4, length));
                bytes.erase(0, end_of_head + 4 + length);
                // The rest of bytes may already hold the next answer, so it is looked at before
                // another recv, which could wait in vain.
                continue;
            }
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means that the peer closed, a negative value an error or the timeout. The caller
        // then gets fewer bodies than it asked for and has to compare the size.
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bodies;
}

// Answers larger than the connection's buffers go out in parts as the client makes room:
// two pipelined requests read only after a pause each get the whole answer.
TEST_P(ServerLanesTest, AnswersLargerThanTheSocketBuffersArriveWholeWhenTheClientReadsLate) {
    RunningServer server({}, GetParam());
    ASSERT_TRUE(server.listening());
    // Each answer is larger than the most a socket's send buffer may hold here (4 MiB).
    const std::string padding(50'000, 'q');
    {
        std::ofstream out(server.dir().file("alert.log"), std::ios::binary);
        // 100 lines with 50,000 bytes of padding make over 5,000,000 bytes, above 4 MiB, which is
        // 4,194,304.
        for (int n = 1; n <= 100; ++n) out << R"({"alert_type":"file","n":)" << n << R"(,"pad":")" << padding << "\"}\n";
    }
    // A small receive buffer: the server's side fills long before the client reads.
    RawConnection connection(server.port(), 4096);
    ASSERT_TRUE(connection.connected());
    const std::string request = std::string("GET /api/alerts HTTP/1.1\r\nHost: x\r\nx-agent-token: ") + kToken + "\r\n\r\n";
    // Both requests go out in one piece, so the second one is already under way while the first
    // answer is still stuck half sent.
    ASSERT_TRUE(connection.send(request + request));
    // Gives the server time to fill the buffers and stall; reading at once might not bring about
    // the partial writes that are tested here.
    std::this_thread::sleep_for(200ms);
    const std::vector<std::string> bodies = read_answers(connection.fd(), 2);
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) {
        EXPECT_GT(body.size(), 5'000'000u);
        const Json parsed = Json::parse(body, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << body.substr(0, 200);
        ASSERT_EQ(parsed["alerts"].size(), 100u);
        EXPECT_EQ(parsed["alerts"][0]["n"], 100);
        EXPECT_EQ(parsed["alerts"][99]["n"], 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, ServerLanesTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param) + (info.param == 1 ? "_lane" : "_lanes");
                         });

// ---- nghttp --------------------------------------------------------------------------------------

TEST(ServerNghttpTest, NghttpClientGetsTheAnswersOnOneConnection) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    server.dir().write("agent.log", "only line\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    platform::CommandOptions options;
    options.timeout = 10s;
    auto run = platform::run_command("/usr/bin/nghttp", {"-H", std::string("x-agent-token: ") + kToken, base + "/api/logs"},
                                     options);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    EXPECT_EQ(run->stdout_text, R"({"logs":["only line"]})");

    // Several requests as streams of one connection, then one without the token.
    auto streams = platform::run_command(
        "/usr/bin/nghttp",
        {"-H", std::string("x-agent-token: ") + kToken, base + "/api/logs", base + "/api/network", base + "/api/x"},
        options);
    ASSERT_TRUE(streams.ok());
    EXPECT_EQ(streams->exit_code, 0) << streams->stderr_text;
    // The streams of one connection may be answered in any order, so the output is searched for
    // each body instead of being compared whole.
    EXPECT_THAT(streams->stdout_text, HasSubstr(R"({"logs":["only line"]})"));
    EXPECT_THAT(streams->stdout_text, HasSubstr(R"({"connections":[],"threats":[]})"));
    EXPECT_THAT(streams->stdout_text, HasSubstr("Not found"));

    auto verbose = platform::run_command("/usr/bin/nghttp", {"-v", base + "/api/status"}, options);
    ASSERT_TRUE(verbose.ok());
    EXPECT_THAT(verbose->stdout_text, HasSubstr(":status: 401"));
    EXPECT_THAT(verbose->stdout_text, HasSubstr("Unauthorized"));
}

TEST(ServerNghttpTest, AdvertisesASmallStreamLimit) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    platform::CommandOptions options;
    options.timeout = 10s;
    auto run = platform::run_command(
        "/usr/bin/nghttp", {"-v", "-H", std::string("x-agent-token: ") + kToken,
                            "http://127.0.0.1:" + std::to_string(server.port()) + "/api/status"},
        options);
    ASSERT_TRUE(run.ok()) << run.error().message;
    // The BlocksOfRefusedStreams case below builds on these 16 open streams; if the limit changes,
    // that case has to change too.
    EXPECT_THAT(run->stdout_text, HasSubstr("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):16]"));
    EXPECT_THAT(run->stdout_text, HasSubstr("\"threat_count\":0}"));
}

// ---- connection handling -------------------------------------------------------------------------

/// The HTTP/2 client connection preface.
std::string_view http2_preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"; }

// HTTP/1.1 keeps the connection open after the answer. The status JSON is one flat object, so the
// tests below read until the first "}" to get it whole.
const std::string kRawRequest = std::string("GET /api/status HTTP/1.1\r\nHost: x\r\nx-agent-token: ") + kToken +
                                "\r\n\r\n";

TEST(ServerConnectionTest, MalformedRequestEndsOnlyThatConnection) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    RawConnection bad(server.port());
    ASSERT_TRUE(bad.send("THIS IS NOT HTTP\r\n\r\n"));
    const std::string reply = bad.receive_for(3000ms);
    EXPECT_THAT(reply, HasSubstr("400 Bad Request"));
    EXPECT_TRUE(bad.peer_closed());

    RawConnection good(server.port());
    ASSERT_TRUE(good.send(kRawRequest));
    EXPECT_THAT(good.receive_until("}", 3000ms), HasSubstr("\"threat_count\":0}"));
}

TEST(ServerConnectionTest, ShortHttp1RequestIsNotMistakenForHttp2) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    RawConnection connection(server.port());
    // Shorter than the HTTP/2 preface, and HTTP/1.0 without keep-alive.
    ASSERT_TRUE(connection.send("GET /api/x HTTP/1.0\r\n\r\n"));
    // The request has 23 bytes and the HTTP/2 preface 24, so a server that waited for a full
    // preface before choosing the protocol would hang here.
    const std::string reply = connection.receive_for(3000ms);
    EXPECT_THAT(reply, HasSubstr("HTTP/1.0 401 Unauthorized\r\n"));
    EXPECT_TRUE(connection.peer_closed());
}

TEST(ServerConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    RawConnection connection(server.port());
    // The five body bytes have to be read and dropped, or "hello" would be taken for the start of
    // the third request. The query and the capitals in the header name make no difference.
    const std::string second = std::string("POST /api/logs?x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n") +
                               "X-AGENT-TOKEN: " + kToken + "\r\n\r\nhello";
    ASSERT_TRUE(connection.send(kRawRequest + second + "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string reply = connection.receive_until("Unauthorized", 3000ms);
    const auto first = reply.find("\"threat_count\":0}");
    const auto logs = reply.find("{\"logs\":[]}");
    const auto refused = reply.find("401 Unauthorized");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(logs, std::string::npos);
    ASSERT_NE(refused, std::string::npos);
    EXPECT_LT(first, logs);
    EXPECT_LT(logs, refused);
}

/// True when a new connection that sends nothing is closed within `limit`.
bool silent_connection_closed(std::uint16_t port, std::chrono::milliseconds limit) {
    RawConnection silent(port);
    silent.receive_for(limit);
    return silent.peer_closed();
}

TEST(ServerConnectionTest, IdleConnectionIsClosed) {
    ServerOptions options;
    options.idle_timeout = 300ms;
    RunningServer server(options);
    ASSERT_TRUE(server.listening());
    EXPECT_TRUE(silent_connection_closed(server.port(), 3000ms));

    // The idle time also ends a connection that has been answered, not just one that never sent
    // anything.
    RawConnection kept(server.port());
    ASSERT_TRUE(kept.send(kRawRequest));
    EXPECT_THAT(kept.receive_until("}", 3000ms), HasSubstr("200 OK"));
    kept.receive_for(3000ms);
    EXPECT_TRUE(kept.peer_closed());
}

/// What leaves a new client without room: the connection limit, or no free descriptor.
enum class Crowding { ConnectionLimit, DescriptorShortage };

class LongestIdleConnection : public ::testing::TestWithParam<Crowding> {};

TEST_P(LongestIdleConnection, MakesRoomForANewClient) {
    ServerOptions options;
    // Without the limit in the way, only the descriptors run out.
    if (GetParam() == Crowding::ConnectionLimit) options.max_connections = 2;
    RunningServer server(options);
    ASSERT_TRUE(server.listening());
    // Two connections that have been answered, the first one longer ago.
    RawConnection first(server.port());
    RawConnection second(server.port());
    for (RawConnection* c : {&first, &second}) {
        ASSERT_TRUE(c->send(kRawRequest));
        ASSERT_THAT(c->receive_until("}", 3000ms), HasSubstr("200 OK"));
        // Puts a clear gap between the two answers, so that first is the one idle for longest.
        std::this_thread::sleep_for(20ms);
    }
    // Client and server share this process and thus one descriptor table, so using it up hits the
    // server's accept.
    std::optional<zelto::test_support::DescriptorExhaustion> exhaustion;
    if (GetParam() == Crowding::DescriptorShortage) {
        exhaustion.emplace();
        ASSERT_TRUE(exhaustion->full());
        // One descriptor for the client's socket; the server has none left to accept it with.
        exhaustion->release();
    }
    RawConnection third(server.port());
    // The kernel completes a connection before the server accepts it, so this alone does not show
    // that there was room; the answer below does.
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.send(kRawRequest));
    EXPECT_THAT(third.receive_until("}", 3000ms), HasSubstr("200 OK"));

    first.receive_for(3000ms);
    EXPECT_TRUE(first.peer_closed());
    // One new client closed one connection.
    ASSERT_TRUE(second.send(kRawRequest));
    EXPECT_THAT(second.receive_until("}", 3000ms), HasSubstr("200 OK"));
    EXPECT_FALSE(second.peer_closed());
}

INSTANTIATE_TEST_SUITE_P(Crowdings, LongestIdleConnection,
                         ::testing::Values(Crowding::ConnectionLimit, Crowding::DescriptorShortage),
                         [](const auto& info) {
                             return info.param == Crowding::ConnectionLimit ? std::string("AtTheConnectionLimit")
                                                                            : std::string("WithoutAFreeDescriptor");
                         });

TEST(ServerConnectionTest, SilentConnectionsNeverLockOthersOut) {
    ServerOptions options;
    options.max_connections = 4;
    RunningServer server(options);
    ASSERT_TRUE(server.listening());
    // RawConnection can be neither copied nor moved, hence the pointers. The vector keeps its
    // twelve connections open on the client's side, three times the limit of four.
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 12; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
    for (int round = 0; round < 3; ++round) {
        RawConnection client(server.port());
        ASSERT_TRUE(client.send(kRawRequest));
        EXPECT_THAT(client.receive_until("}", 3000ms), HasSubstr("\"threat_count\":0}")) << round;
    }
}

/// Sends `text` one byte every `pause` until the peer closes or `limit` passes; gives the time it took.
std::chrono::milliseconds trickle(RawConnection& connection, const std::string& text, std::chrono::milliseconds pause,
                                  std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t next = 0;
    while (std::chrono::steady_clock::now() - start < limit) {
        // The text starts over when it runs out, so the bytes never stop by themselves. A failed
        // send means that the connection is gone.
        if (!connection.send(std::string(1, text[next++ % text.size()]))) break;
        // Serves as the pause and notices at the same time when the peer closes.
        connection.receive_for(pause);
        if (connection.peer_closed()) break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(ServerConnectionTest, ARequestMustArriveWholeWithinTheRequestTime) {
    ServerOptions options;
    options.request_timeout = 400ms;
    RunningServer server(options);
    ASSERT_TRUE(server.listening());

    EXPECT_TRUE(silent_connection_closed(server.port(), 4000ms));

    // Bytes that keep coming do not renew the time, on a new connection or on one that
    // was answered before.
    RawConnection trickling(server.port());
    // At 50 ms a byte the 68 bytes of the request would take about 3.4 seconds, while the 400 ms
    // allow roughly eight of them.
    EXPECT_LT(trickle(trickling, kRawRequest, 50ms, 6000ms), 4000ms);
    EXPECT_TRUE(trickling.peer_closed());

    RawConnection kept(server.port());
    ASSERT_TRUE(kept.send(kRawRequest));
    ASSERT_THAT(kept.receive_until("}", 3000ms), HasSubstr("200 OK"));
    // Silence between requests is allowed for the idle time, well beyond the request time.
    EXPECT_EQ(kept.receive_for(1000ms), "");
    EXPECT_FALSE(kept.peer_closed());
    // The first 20 bytes, "GET /api/status HTTP", hold no line end, so however often they are
    // repeated the head is never complete.
    EXPECT_LT(trickle(kept, kRawRequest.substr(0, 20), 50ms, 6000ms), 4000ms);
    EXPECT_TRUE(kept.peer_closed());

    // A request sent at once is served.
    RawConnection quick(server.port());
    ASSERT_TRUE(quick.send(kRawRequest));
    EXPECT_THAT(quick.receive_until("}", 3000ms), HasSubstr("200 OK"));
}

// ---- HTTP/2 by hand ------------------------------------------------------------------------------

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload = {}) {
    std::string frame;
    // The frame header has nine bytes: three for the length, one each for type and flags, four for
    // the stream, high byte first. A PING with eight bytes starts 00 00 08 06 00 00 00 00 00. Long
    // payloads are not split, so a caller must stay within the 16,384 bytes that a receiver takes
    // by default.
    const auto length = static_cast<std::uint32_t>(payload.size());
    frame += static_cast<char>(length >> 16);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length);
    frame += static_cast<char>(type);
    frame += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((stream >> shift) & 0xFF);
    return frame + payload;
}

/// A header block for GET /api/status with the token, in HPACK literals without indexing.
std::string status_block(std::size_t padding = 0) {
    std::string block = "\x82\x86";  // :method GET, :scheme http
    const auto literal = [&block](const std::string& name, const std::string& value) {
        // Writes an HPACK length with a 7-bit prefix: up to 126 takes one byte; otherwise 127 is
        // followed by the remainder in groups of seven bits, low group first, with the top bit set
        // on all but the last. 10000 leaves 9873 and gives 7F 91 4D, and 127 gives 7F 00. A clear
        // top bit in the first byte also says that the text is not Huffman coded.
        const auto length = [&block](std::size_t n) {
            if (n < 127) {
                block += static_cast<char>(n);
                return;
            }
            block += static_cast<char>(127);
            n -= 127;
            while (n >= 128) {
                block += static_cast<char>((n & 0x7F) | 0x80);
                n >>= 7;
            }
            block += static_cast<char>(n);
        };
        // The zero byte marks a literal with a new name that does not enter the dynamic table, so
        // the block can be sent on any stream without shifting the index that repeats() relies on.
        block += '\0';
        length(name.size());
        block += name;
        length(value.size());
        block += value;
    };
    // Pseudo-headers, whose names start with a colon, must come before the ordinary ones.
    literal(":path", "/api/status");
    literal(":authority", "127.0.0.1");
    literal("x-agent-token", kToken);
    if (padding > 0) literal("x-pad", std::string(padding, 'p'));
    return block;
}

constexpr std::uint8_t kHeaders = 1, kResetStream = 3, kSettings = 4, kPing = 6;

/// The streams that the frames in `bytes` reset (RST_STREAM), in order.
std::vector<std::uint32_t> reset_streams(const std::string& bytes) {
    std::vector<std::uint32_t> streams;
    std::size_t at = 0;
    // Goes through unsigned char, since a plain char may be signed and bytes from 0x80 up would
    // then fill the upper bits of the result.
    const auto byte = [&bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    // bytes must start at a frame boundary. Fewer than nine bytes at the end are an incomplete
    // frame header and are left out.
    while (at + 9 <= bytes.size()) {
        const std::uint32_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        const std::uint32_t stream = (byte(at + 5) & 0x7F) << 24 | byte(at + 6) << 16 | byte(at + 7) << 8 | byte(at + 8);
        if (byte(at + 3) == kResetStream) streams.push_back(stream);
        at += 9 + length;
    }
    return streams;
}
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

TEST(ServerHttp2Test, StreamsThatNeverEndDoNotKeepTheConnectionDespitePings) {
    ServerOptions options;
    options.request_timeout = 400ms;
    RunningServer server(options);
    ASSERT_TRUE(server.listening());
    RawConnection connection(server.port());
    // END_HEADERS without END_STREAM: the request head is complete, but the request stays open for
    // a body that never comes.
    ASSERT_TRUE(connection.send(std::string(http2_preface()) + h2_frame(kSettings, 0, 0) +
                                h2_frame(kHeaders, kEndHeaders, 1, status_block())));
    const auto start = std::chrono::steady_clock::now();
    while (!connection.peer_closed() && std::chrono::steady_clock::now() - start < 6s) {
        // Each PING is valid traffic with the required eight bytes; if it renewed the request
        // time, the loop would run for its full six seconds.
        if (!connection.send(h2_frame(kPing, 0, 0, "12345678"))) break;
        connection.receive_for(50ms);
    }
    // A failed send leaves the loop without a read, and peer_closed turns true only through a read
    // of zero bytes.
    connection.receive_for(100ms);
    EXPECT_TRUE(connection.peer_closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ServerHttp2Test, AnsweredConnectionMayIdleBeyondTheRequestTime) {
    ServerOptions options;
    options.request_timeout = 400ms;
    RunningServer server(options);
    ASSERT_TRUE(server.listening());
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(std::string(http2_preface()) + h2_frame(kSettings, 0, 0) +
                                h2_frame(kHeaders, kEndHeaders | kEndStream, 1, status_block())));
    EXPECT_THAT(connection.receive_until("threat_count", 3000ms), HasSubstr("\"threat_count\":0}"));
    // One second of silence is more than twice the request time, yet no request is pending, so the
    // connection stays.
    connection.receive_for(1000ms);
    EXPECT_FALSE(connection.peer_closed());
    ASSERT_TRUE(connection.send(h2_frame(kHeaders, kEndHeaders | kEndStream, 3, status_block())));
    EXPECT_THAT(connection.receive_until("threat_count", 3000ms), HasSubstr("\"threat_count\":0}"));
}

TEST(ServerHttp2Test, HeaderBytesOfOpenStreamsHaveABudgetPerConnection) {
    ServerOptions options;
    options.connection_header_budget = 24 * 1024;
    RunningServer server(options);
    ASSERT_TRUE(server.listening());
    RawConnection connection(server.port());
    // Three open streams with 10 KB of headers each: the third is over the budget and reset.
    std::string bytes = std::string(http2_preface()) + h2_frame(kSettings, 0, 0);
    // Two streams take a little over 20,000 of the 24,576 bytes; the third would bring them to
    // over 30,000.
    for (std::uint32_t id : {1u, 3u, 5u}) bytes += h2_frame(kHeaders, kEndHeaders, id, status_block(10000));
    ASSERT_TRUE(connection.send(bytes));
    EXPECT_EQ(reset_streams(connection.receive_for(500ms)), std::vector<std::uint32_t>{5});
    // A stream that ends frees its bytes, and a new request fits again.
    ASSERT_TRUE(connection.send(h2_frame(0, kEndStream, 1) + h2_frame(kHeaders, kEndHeaders | kEndStream, 7,
                                                                       status_block())));
    EXPECT_THAT(connection.receive_until("threat_count", 3000ms), HasSubstr("\"threat_count\":0}"));
}

/// An HPACK literal with incremental indexing: `name: value` enters the dynamic table at
/// index 62, so that each "\xbe" after it names the whole field again in one byte.
std::string indexed_literal(const std::string& name, const std::string& value) {
    // 0x40 marks a literal with a new name that is stored. An entry counts name, value and 32
    // bytes: for x-pad with 3,900 bytes that is 3,937, within the default table size of 4,096. A
    // larger one would not be stored but would empty the table.
    std::string out = "\x40";
    for (const std::string* text : {&name, &value}) {
        std::size_t n = text->size();
        if (n < 127) {
            out += static_cast<char>(n);
        } else {
            out += static_cast<char>(127);
            n -= 127;
            for (; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7F) | 0x80);
            out += static_cast<char>(n);
        }
        out += *text;
    }
    return out;
}

constexpr std::uint8_t kContinuation = 9;
/// A field of 3.9 KB that each repeat decodes to.
const std::string kPadField = indexed_literal("x-pad", std::string(3900, 'p'));

// 0xBE is 0x80 for an indexed field plus 62, the newest entry of the dynamic table. It works once
// kPadField was sent on the same connection and as long as nothing else is indexed after it.
std::string repeats(std::size_t n) { return std::string(n, '\xbe'); }

struct HeaderFloodCase {
    std::string name;
    /// The frames after the preface and SETTINGS.
    std::function<std::string()> frames;
    /// Whether the connection is closed (else only the stream is reset and the connection serves on).
    bool closed;
};

void PrintTo(const HeaderFloodCase& c, std::ostream* os) { *os << c.name; }

class ServerHttp2HeaderFloodTest : public ::testing::TestWithParam<HeaderFloodCase> {};

TEST_P(ServerHttp2HeaderFloodTest, ABlockThatDecodesToMoreThan64KiBClosesTheConnection) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(std::string(http2_preface()) + h2_frame(kSettings, 0, 0) + GetParam().frames()));
    if (GetParam().closed) {
        connection.receive_for(3000ms);
        EXPECT_TRUE(connection.peer_closed());
    } else {
        EXPECT_EQ(reset_streams(connection.receive_for(500ms)), std::vector<std::uint32_t>{1});
        ASSERT_TRUE(connection.send(h2_frame(kHeaders, kEndHeaders | kEndStream, 3, status_block())));
        EXPECT_THAT(connection.receive_until("threat_count", 3000ms), HasSubstr("\"threat_count\":0}"));
    }
    // Other connections are served as before.
    RawConnection other(server.port());
    ASSERT_TRUE(other.send(kRawRequest));
    EXPECT_THAT(other.receive_until("}", 3000ms), HasSubstr("200 OK"));
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ServerHttp2HeaderFloodTest,
    ::testing::Values(
        // 17 fields of 3.9 KB are just over 64 KiB; 5 are over the request head limit only.
        HeaderFloodCase{"OneFrame",
                        [] {
                            // The pad field and 16 repeats decode to 17 times 3,905, that is
                            // 66,385 bytes, over the 65,536 of 64 KiB, though the payload on the
                            // wire is just under 4,000.
                            return h2_frame(kHeaders, kEndHeaders | kEndStream, 1,
                                            status_block() + kPadField + repeats(16));
                        },
                        true},
        HeaderFloodCase{"Continuations",
                        [] {
                            // 17 fields again, split 5, 6 and 6 over three frames of one block. No
                            // frame passes the limit alone, so the size has to be added up across
                            // them. Just the last has END_HEADERS.
                            return h2_frame(kHeaders, kEndStream, 1, status_block() + kPadField + repeats(4)) +
                                   h2_frame(kContinuation, 0, 1, repeats(6)) +
                                   h2_frame(kContinuation, kEndHeaders, 1, repeats(6));
                        },
                        true},
        HeaderFloodCase{"Trailers",
                        [] {
                            // The second block on the stream is its trailers, with 21 fields of
                            // 3,905 bytes, or 82,005. The first block is small, so the limit has
                            // to hold for later blocks too.
                            return h2_frame(kHeaders, kEndHeaders, 1, status_block()) +
                                   h2_frame(kHeaders, kEndHeaders | kEndStream, 1, kPadField + repeats(20));
                        },
                        true},
        HeaderFloodCase{"BlocksOfRefusedStreams",
                        [] {
                            // 16 streams stay open; the library refuses the rest and decodes their
                            // blocks without handing them over.
                            std::string frames = h2_frame(kHeaders, kEndHeaders, 1, status_block() + kPadField);
                            // Streams 3 to 31 are 15 more, which together with stream 1 use up the
                            // 16 allowed.
                            for (std::uint32_t id = 3; id < 32; id += 2) {
                                frames += h2_frame(kHeaders, kEndHeaders, id, status_block());
                            }
                            for (std::uint32_t id = 33; id < 33 + 2 * 400; id += 2) {
                                // Each block decodes to about 11.7 KB, far below 64 KiB, so a
                                // limit per block would not catch it; 400 of them make some 4.7
                                // MB. The repeats point at the field that the block of stream 1
                                // stored.
                                frames += h2_frame(kHeaders, kEndHeaders, id, status_block() + repeats(3));
                            }
                            return frames;
                        },
                        true},
        HeaderFloodCase{"AHeadOverTheRequestLimitOnly",
                        [] {
                            // Five fields are 19,525 bytes: too much for a request head but below
                            // 64 KiB, so the stream is reset and the connection lives on.
                            return h2_frame(kHeaders, kEndHeaders | kEndStream, 1,
                                            status_block() + kPadField + repeats(4));
                        },
                        false}),
    [](const ::testing::TestParamInfo<HeaderFloodCase>& info) { return info.param.name; });

// ---- life cycle ----------------------------------------------------------------------------------

TEST(ServerLifecycleTest, LogsTheListeningAddress) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    EXPECT_TRUE(wait_for_log("IPC server listening on 127.0.0.1:" + std::to_string(server.port()) + "\n"))
        << logged_text();
}

TEST(ServerLifecycleTest, PortInUseEndsTheTaskWithTheBindError) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose a free port, and getsockname below reads back which one. The
    // socket stays open to the end of the test so that the port remains taken.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    // RunningServer is no use here: it picks a free port of its own and waits until something
    // listens on it.
    auto runtime = std::move(runtime::Runtime::build(2)).value();
    ServerOptions options;
    options.port = port;
    auto task = runtime::Task::spawn(
        runtime->executor(),
        IPCServer::start(std::make_shared<const std::string>(kToken),
                         std::make_shared<runtime::RwLock<std::uint64_t>>(0),
                         std::make_shared<runtime::RwLock<std::string>>(std::string()), options));
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_TRUE(wait_for_log("IPC server error: error binding to 127.0.0.1:" + std::to_string(port) +
                             ": Address already in use\n"))
        << logged_text();
    EXPECT_THAT(logged_text(), ::testing::Not(HasSubstr("IPC server listening on 127.0.0.1:" + std::to_string(port))));
    task = runtime::Task();
    runtime->shutdown();
    ::close(holder);
}

TEST(ServerLifecycleTest, CancelledServerClosesListenerAndConnections) {
    RunningServer server;
    ASSERT_TRUE(server.listening());
    RawConnection open(server.port());
    ASSERT_TRUE(open.send(kRawRequest));
    ASSERT_THAT(open.receive_until("}", 3000ms), HasSubstr("200 OK"));

    // The runtime keeps running; just the server task is cancelled, and that alone must close both
    // the listener and the open connection.
    server.task().cancel();
    EXPECT_TRUE(eventually([&] { return server.task().finished(); }));
    open.receive_for(3000ms);
    EXPECT_TRUE(open.peer_closed());
    EXPECT_FALSE(RawConnection(server.port()).connected());
}

/// Threads of this process whose name is `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    // Linux lists each thread of the process as a directory here, with the name in its comm file.
    // A thread that ends while the list is read makes the open fail and is not counted. comm holds
    // at most 15 characters, so a longer name would never match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) ++count;
    }
    return count;
}

enum class ServerEnd { TaskCancelled, RuntimeShutDown };

class ServerEndTest : public ::testing::TestWithParam<ServerEnd> {};

TEST_P(ServerEndTest, ClosesTheConnectionsOfEveryLane) {
    // Four workers give four lanes; eight connections land on all of them.
    RunningServer server({}, 4);
    ASSERT_TRUE(server.listening());
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(open.back()->send(kRawRequest));
        // An answer proves that the server has accepted the connection, so none is still waiting
        // in the backlog when the server ends.
        ASSERT_THAT(open.back()->receive_until("}", 3000ms), HasSubstr("200 OK"));
    }
    EXPECT_EQ(threads_named("zelto-lane"), 4u);

    if (GetParam() == ServerEnd::TaskCancelled) {
        server.task().cancel();
        EXPECT_TRUE(eventually([&] { return server.task().finished(); }));
    } else {
        server.shutdown_runtime();
        // The lane threads must have ended by the time the shutdown returns, so the count is
        // checked at once and not polled. After a plain cancel the number of threads is left
        // unchecked.
        EXPECT_EQ(threads_named("zelto-lane"), 0u);
    }
    for (auto& connection : open) {
        connection->receive_for(3000ms);
        EXPECT_TRUE(connection->peer_closed());
    }
    EXPECT_FALSE(RawConnection(server.port()).connected());
}

INSTANTIATE_TEST_SUITE_P(Ends, ServerEndTest, ::testing::Values(ServerEnd::TaskCancelled, ServerEnd::RuntimeShutDown),
                         [](const testing::TestParamInfo<ServerEnd>& info) {
                             return info.param == ServerEnd::TaskCancelled ? "TaskCancelled" : "RuntimeShutDown";
                         });

}  // namespace
}  // namespace zelto::ipc
