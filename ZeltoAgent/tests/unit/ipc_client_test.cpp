// The local API client against a real HTTP server on 127.0.0.1:7823 and real token files.
#include "core/ipc_client.h"

#include <QDir>
#include <QElapsedTimer>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_local_api.h"

namespace zelto::dashboard {
namespace {

using apitest::bodies::kAlerts;
using apitest::bodies::kInventory;
using apitest::bodies::kNetwork;
using apitest::bodies::kStatus;
using apitest::spin_until;

/// Runs one operation and waits for its result; `called_inside` tells whether the
/// callback ran before the operation returned.
template <typename T, typename Operation>
std::optional<T> await_result(Operation operation, bool* called_inside = nullptr, int timeout_ms = 5000) {
    bool done = false;
    std::optional<T> result;
    // The callback stores into locals of this function, which is why the function has to spin the
    // event loop until the result is there before it returns.
    operation([&](std::optional<T> value) {
        result = std::move(value);
        done = true;
    });
    // Read before the event loop spins, so it is true only when the operation called back
    // synchronously.
    if (called_inside) *called_inside = done;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. After a time-out the caller gets an empty optional, the same as for an absent
    // result, but the test is already marked as failed.
    EXPECT_TRUE(spin_until([&] { return done; }, timeout_ms)) << "no result delivered";
    return result;
}

std::optional<AgentStatus> status_of(IPCClient& client, bool* called_inside = nullptr) {
    // The result type cannot be deduced from the generic lambda, so each of these wrappers names
    // it explicitly.
    return await_result<AgentStatus>([&](auto done) { client.getStatus(done); }, called_inside);
}
std::optional<QList<ThreatAlert>> alerts_of(IPCClient& client) {
    return await_result<QList<ThreatAlert>>([&](auto done) { client.getAlerts(done); });
}
std::optional<QList<NetworkConnection>> network_of(IPCClient& client) {
    return await_result<QList<NetworkConnection>>([&](auto done) { client.getNetwork(done); });
}
std::optional<InventoryData> inventory_of(IPCClient& client) {
    return await_result<InventoryData>([&](auto done) { client.getInventory(done); });
}

class IPCClientTest : public apitest::LocalApiTest {
protected:
    void script_all() {
        api().script("/api/status", kStatus);
        api().script("/api/alerts", kAlerts);
        api().script("/api/network", kNetwork);
        api().script("/api/inventory", kInventory);
    }
};

TEST_F(IPCClientTest, WithoutTokenNothingIsSentAndEveryResultIsAbsent) {
    script_all();
    IPCClient client;
    // Starts as true so that the check for false passes only if await_result() really wrote to it.
    bool called_inside = true;
    EXPECT_FALSE(status_of(client, &called_inside));
    EXPECT_FALSE(called_inside) << "the result must come from the event loop";
    EXPECT_FALSE(alerts_of(client));
    EXPECT_FALSE(network_of(client));
    EXPECT_FALSE(inventory_of(client));
    // Gives a connection that was started but not yet accepted the chance to be counted.
    apitest::spin_for(50);
    EXPECT_EQ(api().connections(), 0);
}

TEST_F(IPCClientTest, EachOperationSendsOneGetWithTheToken) {
    tokens().write_system("secret-1");
    script_all();
    IPCClient client;
    EXPECT_TRUE(status_of(client));
    EXPECT_TRUE(alerts_of(client));
    EXPECT_TRUE(network_of(client));
    EXPECT_TRUE(inventory_of(client));
    const auto& requests = api().requests();
    ASSERT_EQ(requests.size(), 4u);
    const QByteArray paths[] = {"/api/status", "/api/alerts", "/api/network", "/api/inventory"};
    // Each call above waited for its result before the next began, so the requests are in call
    // order and can be compared by index.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].path, paths[i]);
        // The fake keeps only the last value of a repeated header, so a token sent twice shows up
        // in this count alone.
        EXPECT_EQ(requests[i].token_headers, 1);
        EXPECT_EQ(requests[i].headers.value("x-agent-token"), "secret-1");
        EXPECT_EQ(requests[i].headers.value("host"), "127.0.0.1:7823");
    }
}

TEST_F(IPCClientTest, DecodesEachAnswer) {
    tokens().write_system("t");
    script_all();
    IPCClient client;

    const auto status = status_of(client);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->protection_enabled);
    EXPECT_EQ(status->status, "ok");
    EXPECT_EQ(status->last_scan, "2026-01-02T03:04:05.678901+00:00");

    const auto alerts = alerts_of(client);
    ASSERT_TRUE(alerts);
    ASSERT_EQ(alerts->size(), 2);
    EXPECT_EQ((*alerts)[0].title, QString("Bad file"));
    EXPECT_EQ((*alerts)[1].alert_type, "process");

    const auto network = network_of(client);
    ASSERT_TRUE(network);
    ASSERT_EQ(network->size(), 1);
    // The key is "protocol" in the JSON and connectionProtocol in the struct.
    EXPECT_EQ((*network)[0].connectionProtocol, "tcp");
    EXPECT_EQ((*network)[0].pid, QString("42"));

    const auto inventory = inventory_of(client);
    ASSERT_TRUE(inventory);
    EXPECT_EQ(inventory->apps.size(), 1);
    EXPECT_EQ(inventory->services.size(), 2);
    EXPECT_EQ(inventory->network_interfaces.size(), 1);
    // An empty list in the answer decodes as an empty list; the result as a whole is still
    // present.
    EXPECT_TRUE(inventory->permissions.isEmpty());
}

// One file content and the header value it must lead to. The name becomes part of the test name,
// so it has to be unique and made of letters and digits.
struct TokenCase {
    const char* name;
    QByteArray content;
    QByteArray sent;
};

class TokenTrimming : public apitest::LocalApiTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTrimming, WhiteSpaceAtBothEndsIsRemoved) {
    tokens().write_system(GetParam().content);
    api().script("/api/status", kStatus);
    IPCClient client;
    // The result is ignored on purpose: only the header that the fake received matters here.
    status_of(client);
    // Guards the index below, and requires that even a token trimmed to nothing leads to a
    // request.
    ASSERT_EQ(api().requests().size(), 1u);
    EXPECT_EQ(api().requests()[0].token_headers, 1);
    EXPECT_EQ(api().requests()[0].headers.value("x-agent-token"), GetParam().sent);
}

// Only the ends are trimmed: "  ab c\t1  \n" is sent as "ab c\t1", with the inner space and tab
// kept. White space outside ASCII counts as well. That literal is split before "abc" because a, b
// and c are hex digits and would otherwise be read as part of the escape in front of them.
INSTANTIATE_TEST_SUITE_P(
    IPCClient, TokenTrimming,
    ::testing::Values(TokenCase{"TrailingLineFeed", "abc123\n", "abc123"},
                      TokenCase{"CarriageReturnLineFeed", "abc123\r\n", "abc123"},
                      TokenCase{"LeadingSpacesAndBreaks", " \n\t abc123", "abc123"},
                      TokenCase{"InnerSpaceKept", "  ab c\t1  \n", "ab c\t1"},
                      TokenCase{"UnicodeSpaces", "\xe2\x80\x83\xc2\xa0" "abc\xe3\x80\x80\xe2\x80\xa8", "abc"},
                      TokenCase{"OnlyWhiteSpace", " \n\t ", ""},
                      TokenCase{"EmptyFile", "", ""}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST_F(IPCClientTest, EmptyTokenIsSentAndRefused) {
    // The system file can be read and trims to an empty token, which still counts as a token. The
    // good one in the home directory is therefore not used, and all four requests are refused.
    tokens().write_system("   \n");
    tokens().write_home("good");
    script_all();
    api().require_token("good");
    IPCClient client;
    EXPECT_FALSE(status_of(client));
    EXPECT_FALSE(alerts_of(client));
    EXPECT_FALSE(network_of(client));
    EXPECT_FALSE(inventory_of(client));
    ASSERT_EQ(api().requests().size(), 4u);
    // value() gives an empty array for a missing header too, so contains() is needed to show that
    // the header was sent with nothing in it.
    EXPECT_TRUE(api().requests()[0].headers.contains("x-agent-token"));
    EXPECT_EQ(api().requests()[0].headers.value("x-agent-token"), "");
}

TEST_F(IPCClientTest, SystemTokenFileWinsOverHomeFile) {
    tokens().write_system("system-token");
    tokens().write_home("home-token");
    api().script("/api/status", kStatus);
    // The home token would get a 401 whose text is not JSON, so a decoded status proves that the
    // system token was sent.
    api().require_token("system-token");
    IPCClient client;
    EXPECT_TRUE(status_of(client));
}

TEST_F(IPCClientTest, HomeTokenFileIsUsedWhenTheSystemFileCannotBeRead) {
    const struct {
        const char* name;
        // Puts the system token file into the state under test; the first case leaves it missing.
        std::function<void(apitest::TokenFiles&)> spoil;
    } cases[] = {
        {"missing", [](apitest::TokenFiles&) {}},
        {"a directory", [](apitest::TokenFiles& files) { files.make_system_unreadable(); }},
        {"not UTF-8", [](apitest::TokenFiles& files) { files.write_system("bad\xff\xfe"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the files of the fixture for one pass. Its constructor clears the system directory
        // and sets a fresh HOME, so no case sees what the previous one left, and its destructor
        // puts the fixture's HOME back.
        apitest::TokenFiles files;
        c.spoil(files);
        // Written in every case, so the only difference between the passes is why the system file
        // cannot be used.
        files.write_home("home-token\n");
        api().script("/api/status", kStatus);
        api().require_token("home-token");
        IPCClient client;
        EXPECT_TRUE(status_of(client));
    }
}

// A daemon started after the window: the client reads the token files again while it holds
// none, without sending anything before there is one.
TEST_F(IPCClientTest, TokenCreatedAfterTheClientIsReadBeforeTheNextRequest) {
    // Created before any token file exists, so the later success cannot come from a token read at
    // construction.
    IPCClient client;
    script_all();
    EXPECT_FALSE(status_of(client));
    apitest::spin_for(50);
    EXPECT_EQ(api().connections(), 0);

    // The same client is used from here on; it has to look at the files again by itself.
    tokens().write_system("late");
    api().require_token("late");
    EXPECT_TRUE(status_of(client));
}

// A daemon started again writes a new token: the refused one (401) is dropped and the files
// are read again, so the next request carries the new token.
TEST_F(IPCClientTest, RefusedTokenIsReadAgainAfterA401) {
    tokens().write_home("first");
    script_all();
    api().require_token("first");
    IPCClient client;
    EXPECT_TRUE(status_of(client));

    // The file already holds "second" while the server still accepts "first". Success here means
    // that the client went on sending the token it holds.
    tokens().write_home("second");
    EXPECT_TRUE(status_of(client)) << "an accepted token is kept: no reading before every request";
    // Now the held token is refused. That call gives nothing but makes the client drop the token,
    // and the one after it reads "second" from the file.
    api().require_token("second");
    EXPECT_FALSE(status_of(client)) << "the answer to the old token stays absent; no retry";
    EXPECT_TRUE(status_of(client));
    const auto& requests = api().requests();
    // Four calls and four requests: a silent retry after the 401 would make five. Index 2 is the
    // refused request and index 3 the first with the new token.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].headers.value("x-agent-token"), "first");
    EXPECT_EQ(requests[3].headers.value("x-agent-token"), "second");
}

// A token file that exists but cannot be read is named with its reason; a missing one is not.
TEST_F(IPCClientTest, UnreadableTokenFileIsNamedWithItsReason) {
    {
        IPCClient client;
        EXPECT_TRUE(client.tokenProblem().isEmpty()) << "no file at all is no problem to show";
    }
    const struct {
        const char* name;
        std::function<void(apitest::TokenFiles&)> spoil;
        const char* reason;
    } cases[] = {
        {"a directory", [](apitest::TokenFiles& files) { files.make_system_unreadable(); }, "not a regular file"},
        {"not UTF-8", [](apitest::TokenFiles& files) { files.write_system("bad\xff"); }, "not valid UTF-8"},
        {"a FIFO", [](apitest::TokenFiles&) { ::mkfifo("/var/run/zelto/token", 0644); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apitest::TokenFiles files;
        // mkfifo() does not create parent directories, and the constructor of TokenFiles has just
        // removed this one.
        QDir().mkpath(QStringLiteral("/var/run/zelto"));
        c.spoil(files);
        QElapsedTimer clock;
        clock.start();
        IPCClient client;
        EXPECT_LT(clock.elapsed(), 2000) << "reading never blocks";
        // The problem is known right after construction, without any request. The prefix names the
        // file and the case supplies the reason that follows it.
        EXPECT_TRUE(client.tokenProblem().startsWith(QStringLiteral("Cannot read /var/run/zelto/token: ")))
            << client.tokenProblem().toStdString();
        EXPECT_TRUE(client.tokenProblem().contains(QLatin1String(c.reason))) << client.tokenProblem().toStdString();
    }
}

TEST_F(IPCClientTest, TokenWithInnerLineBreakIsNeverSent) {
    // Trimming removes only the final line feed. What remains would, if sent, end the token header
    // at the break and turn the rest into a header of its own, so the client must not open a
    // connection at all.
    tokens().write_system("abc\r\nX-Injected: 1\n");
    script_all();
    IPCClient client;
    EXPECT_FALSE(status_of(client));
    apitest::spin_for(50);
    EXPECT_EQ(api().connections(), 0);
}

TEST_F(IPCClientTest, ListsMayBeEmptyButABadElementGivesNothing) {
    tokens().write_system("t");
    api().script("/api/alerts", R"({"alerts":[],"count":0})");
    api().script("/api/network", R"({"connections":[],"threats":[]})");
    IPCClient client;
    const auto alerts = alerts_of(client);
    // Present but empty: no alerts is an answer, and it has to stay distinct from a failed fetch,
    // which gives no list.
    ASSERT_TRUE(alerts);
    EXPECT_TRUE(alerts->isEmpty());
    const auto network = network_of(client);
    ASSERT_TRUE(network);
    EXPECT_TRUE(network->isEmpty());

    // The first alert is complete and the second lacks its severity. The result is nothing at all,
    // not a list with the one good alert.
    api().script("/api/alerts", R"({"alerts":[{"alert_type":"a","severity":"s"},{"alert_type":"b"}],"count":2})");
    EXPECT_FALSE(alerts_of(client));
}

TEST_F(IPCClientTest, BodyDecidesNotTheStatusCode) {
    tokens().write_system("t");
    IPCClient client;
    // Each text body fails and each status body decodes, whatever code comes with it. Even a 401
    // gives a status when its body is one.
    const struct {
        const char* name;
        apitest::ScriptedAnswer answer;
        bool decodes;
    } cases[] = {
        {"200 with text", {200, "not json"}, false},
        {"200 with empty body", {200, ""}, false},
        {"401 Unauthorized", {401, "Unauthorized"}, false},
        {"404 Not found", {404, "Not found"}, false},
        {"500 with a status body", {500, kStatus}, true},
        {"404 with a status body", {404, kStatus}, true},
        {"401 with a status body", {401, kStatus}, true},
        {"403 with a status body", {403, kStatus}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api().script("/api/status", c.answer);
        // One client serves all cases, so a refused or undecodable answer must not spoil the
        // request that follows.
        EXPECT_EQ(status_of(client).has_value(), c.decodes);
    }
}

TEST_F(IPCClientTest, OversizedAnswerIsGivenUp) {
    tokens().write_system("t");
    IPCClient client;
    // White space before a JSON value is legal, so this body would decode if it were read whole.
    // Only its size, kMaxBodyBytes plus the length of the status, can make it fail.
    api().script("/api/status", QByteArray(IPCClient::kMaxBodyBytes, ' ') + kStatus);
    EXPECT_FALSE(status_of(client));
    // The counterpart: the same kind of padding within the limit decodes, so the padding itself
    // was not the reason above.
    api().script("/api/status", QByteArray(1000, ' ') + kStatus);
    EXPECT_TRUE(status_of(client));
}

TEST_F(IPCClientTest, StoppedDaemonGivesNothingAtOnce) {
    tokens().write_system("t");
    api().close();
    IPCClient client;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(status_of(client));
    EXPECT_FALSE(inventory_of(client));
    // Both calls together must end far below the 60 s request time-out, so a refused connection
    // has to be reported as soon as it fails.
    EXPECT_LT(clock.elapsed(), 2000);
}

TEST_F(IPCClientTest, SilentDaemonGivesNothingAfterTheTimeOut) {
    // The default is checked as a constant because the test itself runs with 300 ms instead of
    // waiting a minute.
    EXPECT_EQ(IPCClient::kRequestTimeout, std::chrono::seconds(60));
    tokens().write_system("t");
    api().script("/api/status", apitest::ScriptedAnswer{.hang = true});
    IPCClient client(std::chrono::milliseconds(300));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(status_of(client));
    // The lower bound shows that the client really waited; it is 50 ms below the time-out to allow
    // for a timer that fires a little early.
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(IPCClientTest, CallsMayOverlap) {
    tokens().write_system("t");
    // The status is held back for 200 ms while the inventory is answered at once, so the second
    // call should finish first.
    api().script("/api/status", apitest::ScriptedAnswer{200, kStatus, 200});
    api().script("/api/inventory", kInventory);
    IPCClient client;
    bool status_done = false;
    bool inventory_done = false;
    client.getStatus([&](std::optional<AgentStatus> status) { status_done = status.has_value(); });
    client.getInventory([&](std::optional<InventoryData> inventory) {
        // Checked inside the callback, because after the loop both flags are true and the order
        // can no longer be seen.
        EXPECT_FALSE(status_done) << "the quick answer must not wait for the slow one";
        inventory_done = inventory.has_value();
    });
    EXPECT_TRUE(spin_until([&] { return status_done && inventory_done; }));
}

TEST_F(IPCClientTest, ClientGoneBeforeTheAnswerCallsNothing) {
    tokens().write_system("t");
    api().script("/api/status", apitest::ScriptedAnswer{200, kStatus, 100});
    bool called = false;
    {
        IPCClient client;
        client.getStatus([&](std::optional<AgentStatus>) { called = true; });
        // The client must go while its request is pending on the server; leaving the block earlier
        // would test a request that was not sent.
        spin_until([&] { return !api().requests().empty(); });
    }
    // Outlasts the 100 ms delay, so the event loop runs past the moment at which the answer was
    // due.
    apitest::spin_for(300);
    EXPECT_FALSE(called);

    // Likewise for a result that was only waiting for the event loop.
    QFile::remove(QStringLiteral("/var/run/zelto/token"));
    {
        IPCClient client;
        // Without a token nothing is sent, and the absent result is left for the event loop. The
        // client is destroyed before the loop runs again, so that waiting result must be discarded
        // with it.
        client.getStatus([&](std::optional<AgentStatus>) { called = true; });
    }
    apitest::spin_for(50);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zelto::dashboard
