// The telemetry cycle against the fake management server: the session, the report that is
// written and uploaded, the debug trace, the log lines, and the task's schedule.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cycle_support.h"
#include "fake_server/fake_server.h"
#include "runtime/task.h"
#include "telemetry/collector.h"
#include "temp_tree.h"

// The child shell in MarkedProcess gets this process's environment through it; POSIX leaves the
// declaration to the program that uses it.
extern char** environ;

namespace zelto::telemetry::collector {
namespace {

using detection::ioc::IoCIndicator;
using detection::ioc::IoCType;
using nlohmann::json;
using testing::lines_of;
using testing::LogFile;
using testing::messages_of;
using testing::quiet_config;
using testing::slurp;
using testing::TempTree;
using testing::TestRuntime;

::testing::Environment* const kNoProxy = ::testing::AddGlobalTestEnvironment(new testing::NoProxyEnvironment);

// Picks the collector's own lines out of the log file. Lines of the client carry another target,
// which TaskLogLines checks on its own.
constexpr const char* kCollectorTarget = "zelto_agent::telemetry::collector";

// Printed by the fake profiler tool. It lists a single application, so a cycle that runs the tool
// must report exactly one installed app.
const std::string kProfilerReport = R"({"SPApplicationsDataType": [
  {"_name": "Fake Editor", "version": "2.1", "path": "/Applications/Fake Editor.app",
   "obtained_from": "identified_developer"}]})";

// Printed by the fake launchctl: a header row, then one service with a PID and one with "-" in its
// place. The first must come out as running, the second as stopped, and the header as no service
// at all.
const std::string kLaunchctlList =
    "PID\tStatus\tLabel\n"
    "311\t0\tcom.example.running\n"
    "-\t0\tcom.example.stopped";

/// A child process whose command line carries `marker`; killed at scope exit.
class MarkedProcess {
public:
    // A failed spawn is not thrown but remembered as pid -1, so a test has to check running()
    // before it relies on the child.
    explicit MarkedProcess(const std::string& marker) {
        // With `sh -c`, the argument after the command text becomes $0, so the marker shows in the
        // command line without being run. The closing `:` keeps sleep from being the last command,
        // which some shells would exec in place of themselves, losing the marker.
        const char* argv[] = {"/bin/sh", "-c", "sleep 30; :", marker.c_str(), nullptr};
        // A group of its own, so that the kill also reaches the shell's sleep.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn reports failure by its return value and then leaves the pid unspecified;
        // resetting it to -1 keeps the destructor from signalling some unrelated process.
        if (::posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        ::posix_spawnattr_destroy(&attributes);
    }
    // The negative pid addresses the whole process group, whose id equals the shell's pid because
    // the group was requested as 0. waitpid then reaps the shell, so no zombie is left behind for
    // later tests.
    ~MarkedProcess() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Tells only that the spawn succeeded; it does not ask whether the child is still alive.
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

/// A loopback listener with one connected client socket, whose remote port is the
/// listener's port.
class LoopbackConnection {
public:
    // Everything happens on one thread: once listen() has been called, the kernel completes the
    // handshake from the backlog, so connect() returns before accept() is reached. Calling
    // accept() first would block forever.
    LoopbackConnection() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // In and out parameter: getsockname reads the buffer size from it and writes back the size
        // of the address.
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        // The bind asked for port 0, so the kernel chose a free one and getsockname has put it
        // into `address`. It is in network byte order there, hence the conversion; the connect
        // below uses the same struct unconverted.
        port_ = ntohs(address.sin_port);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The accepted end is kept open as well, so that the connection stays established while
        // the collector looks at it.
        accepted_ = ::accept(listener_, nullptr, nullptr);
    }
    ~LoopbackConnection() {
        // Descriptors still at -1 were never opened and are passed over.
        for (int fd : {accepted_, client_, listener_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int client_ = -1;
    int accepted_ = -1;
    int port_ = 0;
};

// Gives each test its own temporary tree, fake server and runtime, so that a cycle runs from
// session start to upload without touching the machine's real tools or log directory. Tests script
// the server's answers, build a collector, run cycles and then look at the requests, the inventory
// file, the trace and the tools' call logs.
class Cycle : public ::testing::Test {
protected:
    // The tools must exist before the first cycle, as locations() points the collector at them
    // instead of the system's programs.
    void SetUp() override {
        testing::write_tool(profiler_path(), kProfilerReport);
        testing::write_tool(launchctl_path(), kLaunchctlList);
    }

    std::string profiler_path() const { return tree_.path("bin/system_profiler"); }
    std::string launchctl_path() const { return tree_.path("bin/launchctl"); }
    std::string inventory_path() const { return tree_.path("log/veldcrest/inventory.json"); }
    std::string trace_path() const { return tree_.path("agent_debug.txt"); }

    // Sends the collector's reads and writes into the temporary tree; a path left at its default
    // would let a test depend on, or write to, the host.
    Locations locations() const {
        Locations where;
        where.inventory_file = inventory_path();
        where.debug_trace = trace_path();
        where.system_profiler = profiler_path();
        where.applications_dir = tree_.path("Applications");
        where.launchctl = launchctl_path();
        return where;
    }

    // The starting point has the optional collections switched off, so a test turns on just what
    // it examines.
    config::Config config() const { return quiet_config(server_.http_url()); }

    // Client, scan and collector all get the same configuration. Each call makes a new collector
    // without a session, so tests about session reuse must run their cycles on one object. Without
    // indicators the scan has nothing to match, and the report holds no detections.
    Collector collector(const config::Config& config, std::vector<IoCIndicator> indicators = {}) const {
        return Collector(config, grpc::client::Client(config), testing::make_scan(config, std::move(indicators)),
                         locations());
    }

    // The id given here reappears in the upload path: 42 leads to /api/ioc/session/42/results.
    void answer_session(std::uint64_t id) {
        server_.script({{"method", "POST"}, {"path", "/api/ioc/session/start"}, {"json", {{"session_id", id}}}});
    }
    // The pattern accepts any single path segment as the id, so one script serves several
    // sessions, as UploadAnswer needs for sessions 1 and 2.
    void answer_results(int status) {
        server_.script({{"method", "POST"}, {"path_regex", "/api/ioc/session/[^/]+/results"}, {"status", status},
                        {"body", "{}"}});
    }

    /// Runs one cycle, its standard error trace kept out of the test output.
    Result<void> run_cycle(Collector& c) {
        ::testing::internal::CaptureStderr();
        // Blocks until the cycle has ended, so the capture around it holds the whole trace.
        // googletest allows one stderr capture at a time, which is why this helper must not be
        // called while another capture is open.
        auto result = runtime_.run(c.collect());
        stderr_ = ::testing::internal::GetCapturedStderr();
        return result;
    }

    /// The messages of the debug trace, without their time stamps.
    std::vector<std::string> trace_messages() const {
        // The trace file grows over several cycles, so the result covers all cycles run so far, in
        // order.
        std::vector<std::string> messages;
        for (const auto& line : lines_of(slurp(trace_path()))) {
            // A line has the form "[stamp] TRACE: collect() started"; the text after the first "]
            // " is kept. A line without that separator is returned whole, so that it shows up in
            // the comparison instead of vanishing.
            const auto end = line.find("] ");
            EXPECT_EQ(line.front(), '[') << line;
            messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
        }
        return messages;
    }

    // Paths in the order of the server's records, which lets a test compare the full conversation,
    // including requests that should not have been made.
    std::vector<std::string> request_paths() const {
        std::vector<std::string> paths;
        for (const auto& record : server_.requests("http")) paths.push_back(record.at("path"));
        return paths;
    }

    // A fake tool leaves one line in "<tool>.calls" for each run, so the line count is the number
    // of runs; a tool that was never started counts as 0.
    std::size_t calls_of(const std::string& tool) const { return lines_of(slurp(tool + ".calls")).size(); }

    // Members are destroyed in reverse order: the runtime goes first, then the server, and the
    // tree with its files last. Keep this order, since work on the runtime may still use the other
    // two.
    TempTree tree_;
    fake_server::FakeServer server_;
    TestRuntime runtime_;
    std::string stderr_;
};

/// Checks that every record of `list` is an object of strings whose keys are among `allowed`.
void expect_records(const json& list, const std::set<std::string>& allowed, const char* what) {
    // A fatal assertion in a helper leaves only the helper, and the calling test goes on. The key
    // set is an upper bound: missing keys and an empty list pass, so callers check for emptiness
    // where records are required.
    ASSERT_TRUE(list.is_array()) << what;
    for (const auto& record : list) {
        ASSERT_TRUE(record.is_object()) << what;
        for (const auto& [key, value] : record.items()) {
            EXPECT_TRUE(allowed.count(key)) << what << " has the key " << key;
            EXPECT_TRUE(value.is_string()) << what << "." << key << " is not a string";
        }
    }
}

// Comparing the whole set reports an unexpected key as well as a missing one.
std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// Turns on every switch and plants one known item for each source: a child process, a connection,
// a log file and the two fake tools. That way each section of the report can be checked against
// something the test itself put there.
TEST_F(Cycle, WritesTheWholeInventoryAndUploadsTheSameBytes) {
    // The pid makes the marker unique to this run, so processes of a parallel or earlier run
    // cannot match the indicator.
    const std::string marker = fmt::format("zelto-cycle-marker-{}", ::getpid());
    MarkedProcess marked(marker);
    ASSERT_TRUE(marked.running());
    // Guarantees at least one connection record and gives the port indicator something to match.
    // It has to outlive the cycle.
    LoopbackConnection connection;
    const std::string log_file = tree_.write("logs/system.log", "first line\nsecond line\n");

    // The copy is changed before the collector is built, since the client and the scan are
    // constructed from it too.
    auto settings = config();
    settings.telemetry.collect_processes = true;
    settings.telemetry.collect_network = true;
    settings.telemetry.collect_services = true;
    settings.telemetry.collect_logs = true;
    settings.telemetry.log_paths = std::vector<std::string>{log_file};
    answer_session(42);
    answer_results(200);
    // The process scan must see the child's command line: give it time to exec.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Each indicator is meant to match once. The sleep started by the shell has a command line
    // without the marker, and of the three loopback sockets only the client has the listener's
    // port as its remote port. The port is given as decimal text, the form that indicator values
    // take.
    auto c = collector(settings, {IoCIndicator{"cmd-marker", IoCType::CommandLine, marker, "high", 0.9, "marker", {}},
                                  IoCIndicator{"port-marker", IoCType::NetworkPort, std::to_string(connection.port()),
                                               "medium", 0.5, "port", {}}});
    const auto result = run_cycle(c);
    ASSERT_TRUE(result.ok()) << result.error().message;

    const auto requests = server_.requests("http");
    // Fatal, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.at(0).at("path"), "/api/ioc/session/start");
    EXPECT_EQ(requests.at(1).at("path"), "/api/ioc/session/42/results");

    const std::string stored = slurp(inventory_path());
    ASSERT_FALSE(stored.empty());
    // The uploaded body is compared as text, not as parsed JSON, so a second serialisation with
    // other spacing or key order would fail here.
    EXPECT_EQ(requests.at(1).at("body_text").get<std::string>(), stored);
    // nlohmann's default json keeps object keys sorted, and dump() without arguments adds no white
    // space. Parsing and dumping therefore gives back the same text only if the stored file was
    // already sorted and compact.
    const json report = json::parse(stored);
    // Compact, keys in byte order at every level, nothing after the object.
    EXPECT_EQ(report.dump(), stored);

    EXPECT_EQ(keys_of(report), (std::set<std::string>{"agent_version", "detections", "inventory", "scan_type"}));
    EXPECT_EQ(report.at("agent_version"), "0.1.0");
    EXPECT_EQ(report.at("scan_type"), "inventory");
    const json& inventory = report.at("inventory");
    EXPECT_EQ(keys_of(inventory),
              (std::set<std::string>{"active_services", "file_changes", "installed_apps", "log_entries",
                                     "network_connections", "network_interfaces", "running_processes",
                                     "system_info"}));

    expect_records(inventory.at("running_processes"), {"pid", "name", "exe_path", "command_line"}, "process");
    // The test's own process is the one entry that is certain to exist. value() yields "" for a
    // record without a pid instead of throwing.
    bool found_self = false;
    for (const auto& process : inventory.at("running_processes")) {
        if (process.value("pid", "") == std::to_string(::getpid())) found_self = true;
    }
    EXPECT_TRUE(found_self);
    expect_records(inventory.at("network_connections"),
                   {"protocol", "local_address", "local_port", "remote_address", "remote_port", "state", "pid"},
                   "connection");
    // expect_records accepts an empty list, so this check makes sure the open loopback connection
    // was really seen.
    EXPECT_FALSE(inventory.at("network_connections").empty());
    expect_records(inventory.at("network_interfaces"),
                   {"name", "ip_address", "ip_addresses", "mac_address", "status", "bytes_sent", "bytes_received"},
                   "interface");
    EXPECT_FALSE(inventory.at("network_interfaces").empty());
    expect_records(inventory.at("installed_apps"), {"name", "version", "path", "publisher", "install_date"}, "app");
    ASSERT_EQ(inventory.at("installed_apps").size(), 1u);
    EXPECT_EQ(inventory.at("installed_apps").at(0).at("name"), "Fake Editor");
    expect_records(inventory.at("active_services"), {"name", "status"}, "service");
    EXPECT_EQ(inventory.at("active_services"),
              json::parse(R"([{"name":"com.example.running","status":"running"},
                              {"name":"com.example.stopped","status":"stopped"}])"));
    expect_records(inventory.at("log_entries"), {"source", "message", "level", "timestamp"}, "log entry");
    // One entry per line of the log file; the newline at its end must not add a third, empty one.
    ASSERT_EQ(inventory.at("log_entries").size(), 2u);
    EXPECT_EQ(inventory.at("log_entries").at(0).at("message"), "first line");
    // The key stays in the report with an empty array when there is nothing to tell, rather than
    // being left out.
    EXPECT_EQ(inventory.at("file_changes"), json::array());
    EXPECT_EQ(keys_of(inventory.at("system_info")),
              (std::set<std::string>{"disks", "kernel", "machine", "memory", "network_info", "node_name", "release",
                                     "system"}));

    // Process detections come first, then those of the connections.
    const json& detections = report.at("detections");
    ASSERT_EQ(detections.size(), 2u) << detections.dump();
    EXPECT_EQ(detections.at(0).at("ioc_id"), "cmd-marker");
    EXPECT_EQ(detections.at(1).at("ioc_id"), "port-marker");
    // Only the presence of the keys is checked, since values such as the time stamp differ from
    // run to run.
    for (const auto& detection : detections) {
        for (const char* key : {"ioc_id", "indicator_type", "matched_value", "confidence", "severity", "description",
                                "source", "timestamp"}) {
            EXPECT_TRUE(detection.contains(key)) << key;
        }
    }

    // The call counts show that one cycle starts each tool once, even though the results appear in
    // both the file and the upload.
    EXPECT_EQ(calls_of(profiler_path()), 1u);
    EXPECT_EQ(calls_of(launchctl_path()), 1u);
}

TEST_F(Cycle, WithEverySwitchOffTheTraceAndTheReportStillHoldTheFixedParts) {
    answer_session(42);
    answer_results(200);
    // Both cycles run on this one object, because the session to be reused is kept in it.
    auto c = collector(config());
    ASSERT_TRUE(run_cycle(c).ok());
    ASSERT_TRUE(run_cycle(c).ok());

    // The complete trace of a first cycle, in order. The counts are 0 because the switches are
    // off, and the scan finds nothing because no indicators were given.
    const std::vector<std::string> first{
        "TRACE: collect() started",
        "TRACE: Starting session...",
        "TRACE: Session started: 42",
        "TRACE: Using session_id: 42",
        "TRACE: Collecting all telemetry...",
        "TRACE: Collected 0 processes, 0 files, 0 net, 0 svc, 0 logs",
        "TRACE: Running IoC scan...",
        "TRACE: IoC scan finished, found 0 detections",
        "TRACE: Preparing payload...",
        "TRACE: Submitting results...",
        "TRACE: Submission successful",
        "TRACE: collect() finished",
    };
    std::vector<std::string> expected = first;
    // The second cycle reuses the session.
    for (const auto& line : first) {
        // Drops the two lines about opening a session; "Using session_id: 42" contains neither
        // phrase and stays. The first cycle gives 12 lines and the second 10, so 22 are expected
        // in all.
        if (line.find("Starting session") == std::string::npos && line.find("Session started") == std::string::npos) {
            expected.push_back(line);
        }
    }
    EXPECT_EQ(trace_messages(), expected);
    EXPECT_EQ(request_paths(), (std::vector<std::string>{"/api/ioc/session/start", "/api/ioc/session/42/results",
                                                         "/api/ioc/session/42/results"}));

    // The file is replaced in each cycle, so this is the report of the second one.
    const json inventory = json::parse(slurp(inventory_path())).at("inventory");
    for (const char* key : {"running_processes", "network_connections", "active_services", "log_entries", "file_changes"}) {
        EXPECT_EQ(inventory.at(key), json::array()) << key;
    }
    // Installed apps, interfaces and system information are collected whatever the switches say.
    EXPECT_EQ(inventory.at("installed_apps").size(), 1u);
    EXPECT_FALSE(inventory.at("network_interfaces").empty());
    EXPECT_FALSE(inventory.at("system_info").empty());
    // With services switched off the tool is not even started, as opposed to being run and its
    // output dropped.
    EXPECT_EQ(calls_of(launchctl_path()), 0u);
}

TEST_F(Cycle, AFailedSessionStartEndsTheCycleBeforeAnythingIsCollected) {
    server_.script({{"path", "/api/ioc/session/start"}, {"status", 500}, {"body", "down"}});
    auto settings = config();
    // Services are switched on so that the zero launchctl calls below prove that the cycle ended
    // early, and not merely that the switch was off.
    settings.telemetry.collect_services = true;
    auto c = collector(settings);
    const auto result = run_cycle(c);
    ASSERT_FALSE(result.ok());
    // The message joins the status line and the response body: "500 Internal Server Error" and
    // "down".
    EXPECT_EQ(result.error().message, "Failed to start session: 500 Internal Server Error - down");
    EXPECT_EQ(trace_messages(),
              (std::vector<std::string>{"TRACE: collect() started", "TRACE: Starting session...",
                                        "TRACE: Session start failed: Failed to start session: 500 Internal Server "
                                        "Error - down"}));
    EXPECT_FALSE(std::filesystem::exists(inventory_path()));
    EXPECT_EQ(calls_of(profiler_path()), 0u);
    EXPECT_EQ(calls_of(launchctl_path()), 0u);
    EXPECT_EQ(request_paths(), std::vector<std::string>{"/api/ioc/session/start"});

    // The next cycle tries again.
    EXPECT_FALSE(run_cycle(c).ok());
    // A failed start leaves no session behind, so the second cycle sends one more start request
    // and nothing else.
    EXPECT_EQ(request_paths().size(), 2u);
}

// The name also becomes the suffix of the generated test, so it must be unique and consist of
// letters, digits or underscores.
struct UploadCase {
    const char* name;
    int status;
    std::vector<std::string> paths;  // the requests of two cycles
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Failures then show the case name instead of raw bytes.
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class UploadAnswer : public Cycle, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadAnswer, DecidesWhetherTheNextCycleOpensANewSession) {
    // The first start request gets session 1 and the second gets session 2. The id in the second
    // upload path therefore tells whether the collector kept its session or opened another.
    server_.script({{"method", "POST"},
                    {"path", "/api/ioc/session/start"},
                    {"sequence", {{{"json", {{"session_id", 1}}}}, {{"json", {{"session_id", 2}}}}}}});
    answer_results(GetParam().status);
    auto c = collector(config());
    // An upload failure does not fail the cycle.
    ASSERT_TRUE(run_cycle(c).ok());
    ASSERT_TRUE(run_cycle(c).ok());
    // After 404 or 410 the two cycles make four requests, start and upload twice. After 500 they
    // make three, as the second cycle uploads to session 1 again.
    EXPECT_EQ(request_paths(), GetParam().paths);
    // The doubled braces in the format string stand for a literal {}, the body that answer_results
    // sends. For status 500 the line is "TRACE: Submission failed: Failed to submit results: 500
    // Internal Server Error - {}".
    const auto trace = trace_messages();
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        fmt::format("TRACE: Submission failed: Failed to submit results: {} - {{}}",
                                    grpc::client::HttpResponse{GetParam().status, {}, {}}.status_text())),
              trace.end());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, UploadAnswer,
    ::testing::Values(UploadCase{"NotFoundForgetsTheSession", 404,
                                 {"/api/ioc/session/start", "/api/ioc/session/1/results", "/api/ioc/session/start",
                                  "/api/ioc/session/2/results"}},
                      UploadCase{"GoneForgetsTheSession", 410,
                                 {"/api/ioc/session/start", "/api/ioc/session/1/results", "/api/ioc/session/start",
                                  "/api/ioc/session/2/results"}},
                      UploadCase{"ServerErrorKeepsTheSession", 500,
                                 {"/api/ioc/session/start", "/api/ioc/session/1/results",
                                  "/api/ioc/session/1/results"}}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

TEST_F(Cycle, AReaderNeverSeesAHalfWrittenInventory) {
    // A report of some size: many long log lines.
    std::vector<std::string> logs;
    // Each file has 10 lines of 605 bytes and 90 of 606, which is 60,590 bytes, so the eight files
    // offer 484,720 bytes of input. A report of that order takes long enough to write that a
    // reader could catch an incomplete file.
    for (int i = 0; i < 8; ++i) {
        std::string content;
        for (int line = 0; line < 100; ++line) content += fmt::format("{}:{} {}\n", i, line, std::string(600, 'x'));
        logs.push_back(tree_.write(fmt::format("logs/{}.log", i), content));
    }
    auto settings = config();
    settings.telemetry.collect_logs = true;
    settings.telemetry.log_paths = logs;
    answer_session(3);
    answer_results(200);
    auto c = collector(settings);

    // Atomics, because the reader thread and the test thread use them at the same time without a
    // lock.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        // Before the first cycle has written the file, an empty read is normal and is skipped.
        // From the first content on, an empty read counts as broken, since an empty text is not
        // valid JSON.
        bool seen = false;
        while (!done.load()) {
            const std::string text = slurp(inventory_path());
            // Once there, the file never disappears and is never empty.
            if (text.empty() && !seen) continue;
            seen = true;
            ++reads;
            // accept() only tests the syntax and does not throw. A file cut off anywhere lacks its
            // closing brace and is rejected.
            if (!json::accept(text)) ++broken;
        }
    });
    // Every cycle replaces the file once, giving the reader 25 replacements to collide with.
    for (int cycle = 0; cycle < 25; ++cycle) ASSERT_TRUE(run_cycle(c).ok());
    done = true;
    // The reader uses local variables of this test by reference, so it must have ended before they
    // go; after the join the counters are final too.
    reader.join();
    // Without a single read the check for broken files would pass without having tested anything.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    std::size_t entries = 0;
    // The directory may hold nothing but the inventory itself: a temporary file left over from one
    // of the replacements would raise the count above 1.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tree_.path("log/veldcrest"))) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

/// The telemetry task running on the test runtime until the object goes.
class RunningTask {
public:
    // The collector is moved into the task, so the test cannot reach it afterwards and has to
    // judge it by its trace, its log lines and its requests.
    RunningTask(runtime::Runtime& runtime, Collector collector)
        : task_(runtime::Task::spawn(runtime.executor(), Collector::start(std::move(collector)))) {}
    // Tests put the object in an inner block, so the task has stopped before they read the log and
    // before the fixture's server and tree go away.
    ~RunningTask() { stop(); }
    // Cancelling is only a request, so the loop waits for the task to finish, for at most 200
    // times 10 ms, about 2 seconds. A second call, as from the destructor after an explicit
    // stop(), finds the task finished and returns without waiting.
    void stop() {
        task_.cancel();
        for (int i = 0; i < 200 && !task_.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    runtime::Task task_;
};

/// Waits (bounded) until the debug trace holds `count` lines equal to `message`.
bool wait_for_trace(const std::string& path, const std::string& message, std::size_t count = 1) {
    // Up to 200 rounds with a pause of 50 ms, so it gives up after roughly 10 seconds. The whole
    // file is read anew each round, and a file not yet written simply counts as no lines.
    for (int i = 0; i < 200; ++i) {
        std::size_t seen = 0;
        for (const auto& line : lines_of(slurp(path))) {
            // The "] " in front ties the match to the end of the time stamp, so the message must
            // fill the rest of the line; a longer message that merely ends in the same words is
            // not counted.
            if (line.ends_with("] " + message)) ++seen;
        }
        // More lines than asked for are fine, since the task may have gone on to further cycles
        // between two looks.
        if (seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The expected log lines are kept apart by target, because the collector and the client each
// report a successful upload in their own words.
struct TaskCase {
    const char* name;
    bool session_ok;
    std::vector<std::string> collector_lines;
    std::vector<std::string> client_lines;
};

void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.name; }

class TaskLogLines : public Cycle, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(TaskLogLines, TellHowTheCycleEnded) {
    const auto& c = GetParam();
    // Opened before the task starts, so that the very first line, "Starting telemetry collector",
    // is caught.
    LogFile log(tree_.path("logs"));
    ASSERT_TRUE(log.ready());
    if (c.session_ok) {
        answer_session(42);
        answer_results(200);
    } else {
        server_.script({{"path", "/api/ioc/session/start"}, {"status", 500}, {"body", "down"}});
    }
    ::testing::internal::CaptureStderr();
    {
        RunningTask task(runtime_.get(), collector(config()));
        // The last line a cycle writes to the trace in either outcome. Waiting for an earlier one
        // could stop the task before the cycle has ended.
        const std::string last = c.session_ok ? "TRACE: collect() finished" : "TRACE: Session start failed: "
                                                                              "Failed to start session: 500 Internal "
                                                                              "Server Error - down";
        EXPECT_TRUE(wait_for_trace(trace_path(), last));
    }
    ::testing::internal::GetCapturedStderr();
    // Read only after the block above has stopped the task, so log lines written after the final
    // trace line are included.
    const auto lines = log.lines();
    // An exact comparison, so just one cycle may have run: the configured interval has to be
    // longer than the test's wait.
    EXPECT_EQ(messages_of(lines, kCollectorTarget), c.collector_lines);
    EXPECT_EQ(messages_of(lines, "zelto_agent::grpc::client"), c.client_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TaskLogLines,
    ::testing::Values(
        TaskCase{"Success",
                 true,
                 {"INFO Starting telemetry collector", "INFO Collecting telemetry data",
                  "INFO Started new IOC session: 42", "INFO Successfully submitted results for session 42",
                  "INFO Telemetry batch processed successfully"},
                 {"INFO Results submitted for session 42"}},
        TaskCase{"SessionRefused",
                 false,
                 {"INFO Starting telemetry collector", "INFO Collecting telemetry data",
                  "ERROR Failed to start IOC session: Failed to start session: 500 Internal Server Error - down",
                  "ERROR Failed to collect/send telemetry: Failed to start session: 500 Internal Server Error - down"},
                 {}}),
    [](const ::testing::TestParamInfo<TaskCase>& info) { return std::string(info.param.name); });

// Checks that the switch silences the cycle while the task itself still starts and logs its
// opening line.
TEST_F(Cycle, ADisabledCollectorTicksWithoutDoingAnything) {
    LogFile log(tree_.path("logs"));
    ASSERT_TRUE(log.ready());
    answer_session(42);
    auto settings = config();
    settings.telemetry.enabled = false;
    // At one second, an enabled collector would run at about 0, 1 and 2 seconds within the 2.5
    // second wait. The silence below is therefore the work of the switch and not of a long
    // interval.
    settings.telemetry.batch_interval_seconds = 1;
    {
        RunningTask task(runtime_.get(), collector(settings));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    EXPECT_TRUE(server_.requests("http").empty());
    EXPECT_FALSE(std::filesystem::exists(inventory_path()));
    EXPECT_FALSE(std::filesystem::exists(trace_path()));
    EXPECT_EQ(messages_of(log.lines(), kCollectorTarget), std::vector<std::string>{"INFO Starting telemetry collector"});
}

TEST_F(Cycle, AZeroIntervalRunsEverySecondAndSaysSoOnce) {
    LogFile log(tree_.path("logs"));
    ASSERT_TRUE(log.ready());
    // A refused session ends the cycle at once, so each cycle is short and makes exactly one
    // request. The number of start requests is then the number of cycles.
    server_.script({{"path", "/api/ioc/session/start"}, {"status", 503}, {"body", "busy"}});
    auto settings = config();
    settings.telemetry.batch_interval_seconds = 0;
    ::testing::internal::CaptureStderr();
    // Taken before the task exists and read again after it has stopped, so the measured time is
    // never shorter than the task's life and the upper limit below stays valid on a slow machine.
    const auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration ran{};
    {
        RunningTask task(runtime_.get(), collector(settings));
        // Cycles at 0 s, 1 s and 2 s: each writes its trace line, then asks the server.
        EXPECT_TRUE(wait_for_trace(trace_path(), "TRACE: Starting session...", 3));
        // The trace line comes before the request, so three lines do not yet mean three requests;
        // this waits for the server's side separately.
        EXPECT_GE(server_.wait_for(3, "http", std::chrono::seconds(20)).size(), 3u);
        task.stop();
        ran = std::chrono::steady_clock::now() - began;
    }
    ::testing::internal::GetCapturedStderr();
    const auto messages = messages_of(log.lines(), kCollectorTarget);
    // At least three cycles have run by now, so a warning given per cycle would be counted three
    // times or more.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "WARN batch_interval_seconds is 0; running the telemetry cycle every second"),
              1);
    const auto starts = server_.requests("http").size();
    EXPECT_GE(starts, 3u);
    // One cycle a second, the first at once: however slow the machine, no more cycles than
    // the whole seconds the task ran, plus one.
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(ran).count();
    // If the task ran for 2.4 seconds, the whole seconds are 2 and at most 3 starts are allowed,
    // those at 0, 1 and 2 seconds. A loop without a pause would exceed this at once.
    EXPECT_LE(starts, static_cast<std::size_t>(whole_seconds) + 1);
}

}  // namespace
}  // namespace zelto::telemetry::collector
