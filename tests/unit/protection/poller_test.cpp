// The task poll against the fake management server (a real HTTP server), the reading of
// task-list answers, and the poller task on a real runtime.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fake_server/fake_server.h"
#include "grpc/client.h"
#include "protection/log_text.h"
#include "protection/task_poller.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support.h"

namespace zelto::protection::tasks {
namespace {

using nlohmann::json;
using test::LogCapture;
using namespace std::chrono_literals;

// The log target expected on the line about a status outside success; kAgent below is the one
// expected on the lines of task handling and of the poller.
const std::string kClientTarget{grpc::client::kTarget};
const std::string kAgent{kTarget};

/// Connections go straight to the test server.
class NoProxy : public ::testing::Environment {
public:
    // googletest calls this once before the first test, so the variables are gone before a client
    // is built. Both spellings are removed because HTTP libraries may read either one.
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
    }
};
::testing::Environment* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxy);

// The machine identifier ends up as the last segment of the polled path. An api_key of nullopt
// leaves the key unset, which is how a test asks for requests without key headers.
grpc::client::Client client_for(const std::string& server_url, std::string machine = "machine-1",
                                std::optional<std::string> api_key = "key-1") {
    config::Config config;
    config.agent.agent_id = "agent-1";
    config.agent.machine_identifier = std::move(machine);
    config.agent.server_url = server_url;
    config.agent.api_key = std::move(api_key);
    return grpc::client::Client(config);
}

/// The values of one request header, in order.
std::vector<std::string> header_values(const json& record, const std::string& name) {
    // Names are compared exactly, case included, and a repeated header gives one entry per
    // occurrence. Comparing the result with a one-element vector therefore also checks that the
    // header was sent only once.
    std::vector<std::string> values;
    for (const auto& pair : record.at("headers")) {
        if (pair.at(0).get<std::string>() == name) values.push_back(pair.at(1).get<std::string>());
    }
    return values;
}

// `texts` is what task_texts must return for `body`, order included; an empty list stands for a
// body that holds no usable task.
struct BodyCase {
    std::string name;
    json body;
    std::vector<std::string> texts;
};

// googletest finds this by argument-dependent lookup and prints the case name in its output
// instead of the whole value.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class TaskTexts : public ::testing::TestWithParam<BodyCase> {};

TEST_P(TaskTexts, TakesTheStringTaskNamesOnly) { EXPECT_EQ(task_texts(GetParam().body), GetParam().texts); }

// Only an object whose "tasks" is an array yields anything, and within it only objects whose
// "task_name" is a string. A bad entry is dropped without spoiling the rest: in the second case
// eight of nine entries are skipped and "kept" remains. An empty name is still a string, so it
// stays in the result.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TaskTexts,
    ::testing::Values(
        BodyCase{"InListOrder",
                 json{{"tasks", json::array({{{"task_name", "b"}}, {{"task_name", "a"}, {"id", 7}}})}},
                 {"b", "a"}},
        BodyCase{"SkipsWhatIsNotATextTaskName",
                 json{{"tasks", json::array({"run_anomaly_scan", 5, nullptr, json::array({"x"}), {{"name", "x"}},
                                             {{"task_name", 1}}, {{"task_name", nullptr}},
                                             {{"task_name", json::object()}}, {{"task_name", "kept"}}})}},
                 {"kept"}},
        BodyCase{"KeepsEmptyAndOddTexts", json{{"tasks", json::array({{{"task_name", ""}}, {{"task_name", "a\nb"}}})}},
                 {"", "a\nb"}},
        BodyCase{"EmptyArrayBody", json::array(), {}},
        BodyCase{"ArrayOfTasksAsBody", json::array({{{"task_name", "x"}}}), {}},
        BodyCase{"TasksIsAnObject", json{{"tasks", {{"task_name", "x"}}}}, {}},
        BodyCase{"TasksIsAText", json{{"tasks", "run_anomaly_scan"}}, {}},
        BodyCase{"NoTasksKey", json{{"task", json::array({{{"task_name", "x"}}})}}, {}},
        BodyCase{"TextBody", json("tasks"), {}}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// googletest builds a new fixture object for each test, so every test has its own server and the
// request counts start at zero.
class GetTasks : public ::testing::Test {
protected:
    fake_server::FakeServer server_;
};

// The identifier "mac/01 x?" must travel as one path segment: the slash becomes %2F, the space %20
// and the question mark %3F. Unescaped, the slash would split the segment and the question mark
// would begin a query. The scripted answer also holds a numeric task name, which must be missing
// from the result.
TEST_F(GetTasks, AsksForThisMachineWithTheKeyHeaders) {
    server_.script({{"method", "GET"},
                    {"path", "/api/agent/tasks/mac%2F01%20x%3F"},
                    {"json", {{"tasks", json::array({{{"task_name", "run_anomaly_scan"}}, {{"task_name", 3}},
                                                     {{"task_name", "kill_process:1"}}})}}}});
    // The server URL is given a trailing slash on purpose; the target checked below must still
    // begin with a single one.
    const auto tasks = get_tasks(client_for(server_.http_url() + "/", "mac/01 x?"));
    ASSERT_TRUE(tasks.ok()) << tasks.error().message;
    EXPECT_EQ(*tasks, (std::vector<std::string>{"run_anomaly_scan", "kill_process:1"}));

    const json records = server_.requests("http");
    // A fatal check, because records[0] is read right after it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("method"), "GET");
    EXPECT_EQ(records[0].at("target"), "/api/agent/tasks/mac%2F01%20x%3F");
    EXPECT_EQ(header_values(records[0], "Authorization"), (std::vector<std::string>{"Bearer key-1"}));
    EXPECT_EQ(header_values(records[0], "X-API-Key"), (std::vector<std::string>{"key-1"}));
}

// An absent key must leave both headers out altogether; header_values would return one empty
// string for a header sent with an empty value, and the checks below would then fail.
TEST_F(GetTasks, WithoutAKeyNoKeyHeaderIsSent) {
    server_.set_default({{"status", 200}, {"body", "{\"tasks\":[]}"}});
    const auto tasks = get_tasks(client_for(server_.http_url(), "m", std::nullopt));
    ASSERT_TRUE(tasks.ok()) << tasks.error().message;
    EXPECT_TRUE(tasks->empty());
    const json records = server_.requests("http");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(header_values(records[0], "Authorization").empty());
    EXPECT_TRUE(header_values(records[0], "X-API-Key").empty());
}

// Nothing is scripted here, so the server answers 404. Such a status counts as a successful call
// with an empty list plus one warning, unlike an unreadable body or a failed connection, where the
// result itself is an error.
TEST_F(GetTasks, StatusOutsideSuccessIsLoggedAndGivesNoTasks) {
    LogCapture log;
    const auto tasks = get_tasks(client_for(server_.http_url()));
    ASSERT_TRUE(tasks.ok()) << tasks.error().message;
    EXPECT_TRUE(tasks->empty());
    EXPECT_EQ(log.lines(),
              (std::vector<test::LogLine>{{"WARN", kClientTarget, "Failed to get tasks: HTTP 404 Not Found"}}));
}

TEST_F(GetTasks, BodyThatIsNotJsonIsAnError) {
    server_.set_default({{"status", 200}, {"body", "<html>tasks</html>"}});
    EXPECT_FALSE(get_tasks(client_for(server_.http_url())).ok());
}

// The 200,000 opening brackets are matched by as many closing ones, so the syntax is valid and
// only the depth can be objected to. A parser that recurses once per level could run out of stack
// on such input, hence the demand for an ordinary error that mentions the nesting.
TEST_F(GetTasks, DeeplyNestedBodyIsAnErrorNotACrash) {
    server_.set_default({{"status", 200}, {"body", std::string(200000, '[') + std::string(200000, ']')}});
    const auto tasks = get_tasks(client_for(server_.http_url()));
    ASSERT_FALSE(tasks.ok());
    EXPECT_NE(tasks.error().message.find("nested"), std::string::npos) << tasks.error().message;
}

TEST_F(GetTasks, HugeBodyIsRefused) {
    // With its two quotes the body is kMaxTaskListBytes + 2 bytes long, just over the limit. It is
    // a valid JSON string, so the refusal has to come from the size and not from the syntax.
    server_.set_default({{"status", 200}, {"body", "\"" + std::string(kMaxTaskListBytes, 'x') + "\""}});
    const auto tasks = get_tasks(client_for(server_.http_url()));
    ASSERT_FALSE(tasks.ok());
    EXPECT_NE(tasks.error().message.find("too large"), std::string::npos) << tasks.error().message;
}

// Relies on nothing listening on port 9 of the loopback address, so the connection fails and no
// HTTP status ever exists.
TEST(GetTasksOffline, UnreachableServerIsAnError) {
    EXPECT_FALSE(get_tasks(client_for("http://127.0.0.1:9")).ok());
}

// `lines` is the complete log expected from one handle_task call, in order, so an extra line fails
// the case just as a missing one does.
struct HandleCase {
    std::string name;
    std::string text;
    std::vector<test::LogLine> lines;
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

class HandleTask : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandleTask, LogsTheTaskAndWhatCameOfIt) {
    LogCapture log;
    handle_task(GetParam().text);
    EXPECT_EQ(log.lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HandleTask,
    ::testing::Values(
        HandleCase{"AnomalyScan", "run_anomaly_scan",
                   {{"INFO", kAgent, "Received task: run_anomaly_scan"},
                    {"INFO", kAgent, "Running anomaly scan as requested..."}}},
        HandleCase{"AnomalyScanWithExtra", "run_anomaly_scan:extra",
                   {{"INFO", kAgent, "Received task: run_anomaly_scan:extra"},
                    {"INFO", kAgent, "Running anomaly scan as requested..."}}},
        HandleCase{"UnknownCommand", "Run_Anomaly_Scan",
                   {{"INFO", kAgent, "Received task: Run_Anomaly_Scan"},
                    {"INFO", kAgent, "Unknown task command: Run_Anomaly_Scan"}}},
        HandleCase{"UnknownCommandWithControls", "reboot\nERROR forged\x1b[0m",
                   {{"INFO", kAgent, "Received task: reboot\\nERROR forged\\x1b[0m"},
                    {"INFO", kAgent, "Unknown task command: reboot\\nERROR forged\\x1b[0m"}}},
        HandleCase{"IsolateWithoutPort", "isolate_network:10.0.0.5",
                   {{"INFO", kAgent, "Received task: isolate_network:10.0.0.5"},
                    {"WARN", kAgent, "Refused task (address and port missing): isolate_network:10.0.0.5"}}},
        HandleCase{"IsolateInjectedRule", "isolate_network:10.0.0.5\npass out all:443",
                   {{"INFO", kAgent, "Received task: isolate_network:10.0.0.5\\npass out all:443"},
                    {"WARN", kAgent, "Refused task (invalid address): isolate_network:10.0.0.5\\npass out all:443"}}},
        HandleCase{"IsolateBadPort", "isolate_network:10.0.0.5:80x",
                   {{"INFO", kAgent, "Received task: isolate_network:10.0.0.5:80x"},
                    {"WARN", kAgent, "Refused task (invalid port): isolate_network:10.0.0.5:80x"}}},
        HandleCase{"KillBadId", "kill_process:-1",
                   {{"INFO", kAgent, "Received task: kill_process:-1"},
                    {"WARN", kAgent, "Refused task (invalid process id): kill_process:-1"}}}),
    [](const ::testing::TestParamInfo<HandleCase>& info) { return info.param.name; });

// Only the start of the text is logged, followed by three dots, which presumes that kLogTextLimit
// is below 5000. The second line, about the unknown command, is merely counted.
TEST(HandleTaskLimit, LongTextIsCutInTheLog) {
    LogCapture log;
    handle_task(std::string(5000, 'z'));
    const auto& lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Received task: " + std::string(protection::kLogTextLimit, 'z') + "...");
}

/// A runtime with the poller running on it; cancelled and shut down at scope exit.
class RunningPoller {
public:
    // Throws on failure because googletest's fatal assertions cannot be used in a constructor; the
    // exception fails the test instead.
    explicit RunningPoller(grpc::client::Client client) {
        auto built = runtime::Runtime::build(2);
        if (!built) throw std::runtime_error(built.error().message);
        runtime_ = std::move(*built);
        task_ = runtime::Task::spawn(runtime_->executor(), run_task_poller(std::move(client)));
    }
    ~RunningPoller() {
        // Cancelling has to come first, since the emptied handle could no longer reach the task.
        task_.cancel();
        task_ = {};  // a task handle must not outlive the runtime's context
        runtime_->shutdown();
    }
    bool finished() const { return task_.finished(); }

private:
    // Declared before task_, so that members, destroyed in reverse order, also let go of the task
    // first.
    std::unique_ptr<runtime::Runtime> runtime_;
    runtime::Task task_;
};

TEST(Poller, FirstPollComesAtOnceAndTheTasksRunInOrder) {
    // Forked before this test starts its server and runtime: a forked child receives only the
    // calling thread, and locks held by other threads would stay locked in it.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child must not run on into the test code. It keeps the default action for SIGTERM,
        // so the signal from the kill task ends it.
        for (;;) ::pause();
    }
    ASSERT_GT(child, 0);

    fake_server::FakeServer server;
    server.script({{"method", "GET"},
                   {"path", "/api/agent/tasks/machine-1"},
                   {"json", {{"tasks", json::array({{{"task_name", "run_anomaly_scan"}},
                                                    {{"task_name", "nothing_known"}},
                                                    {{"task_name", fmt::format("kill_process:{}", child)}}})}}}});
    // Declared outside the block below, so it goes on capturing until the poller is shut down and
    // is read only after that.
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    {
        RunningPoller poller(client_for(server.http_url()));
        int status = 0;
        pid_t ended = 0;
        // With WNOHANG waitpid returns 0 while the child is still running, so the loop looks every
        // 10 ms for up to 10 s.
        while (ended == 0 && std::chrono::steady_clock::now() - start < 10s) {
            ended = ::waitpid(child, &status, WNOHANG);
            std::this_thread::sleep_for(10ms);
        }
        // The child is ended and reaped before FAIL, because FAIL returns from the test and would
        // leave it behind.
        if (ended != child) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            FAIL() << "the child was not signalled\n" << log.dump();
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        // The limit is shorter than the 15 s between polls, so the kill task can only have come
        // from the first poll.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // Gives a second poll that came too early the time to show up in the count.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(server.requests("http").size(), 1u);  // the next poll is 15 s away
        EXPECT_FALSE(poller.finished());
    }

    std::vector<std::string> messages;
    // Lines under other targets are left out, among them the one the process manager writes when
    // it sends the signal.
    for (const auto& line : log.lines()) {
        if (line.target == kAgent) messages.push_back(line.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Received task: run_anomaly_scan",
                                                  "Running anomaly scan as requested...",
                                                  "Received task: nothing_known",
                                                  "Unknown task command: nothing_known",
                                                  fmt::format("Received task: kill_process:{}", child)}));
}

// The address refuses connections, so the poll ends in an error. The poller must log that as an
// ERROR line and stay alive for the next round.
TEST(Poller, FailedPollIsLoggedAndThePollerGoesOn) {
    LogCapture log;
    RunningPoller poller(client_for("http://127.0.0.1:9"));
    // The poller may still be adding lines while this runs, so it looks through a snapshot of the
    // log.
    const auto snapshot_has_failure = [&log] {
        for (const auto& line : log.snapshot()) {
            if (line.level == "ERROR" && line.target == kAgent && line.message.starts_with("Task poll failed: ")) {
                return true;
            }
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!snapshot_has_failure() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Checked once more after the loop, because the loop also ends when the 10 s are used up.
    EXPECT_TRUE(snapshot_has_failure()) << log.dump();
    EXPECT_FALSE(poller.finished());
}

// Uses the runtime directly instead of RunningPoller, since the test has to cancel the task itself
// and watch it finish.
TEST(Poller, CancellationEndsItDuringTheWait) {
    fake_server::FakeServer server;
    server.set_default({{"status", 200}, {"body", "{\"tasks\":[]}"}});
    auto built = runtime::Runtime::build(1);
    ASSERT_TRUE(built.ok());
    auto& rt = *built;
    auto task = runtime::Task::spawn(rt->executor(), run_task_poller(client_for(server.http_url())));
    // Once the first request has reached the server, the poller has at most its empty answer to
    // read before the 15 s wait. Finishing within the 5 s allowed below therefore means that the
    // cancellation cut the wait short.
    server.wait_for(1, "http", 5000ms);
    task.cancel();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!task.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task.finished());
    // The same order as in ~RunningPoller: the handle is emptied before the runtime shuts down.
    task = {};
    rt->shutdown();
}

}  // namespace
}  // namespace zelto::protection::tasks
