// zelto_bench_telemetry: one telemetry cycle as the daemon runs it (collector, detection
// engine with the default indicators, fake management server, inventory file, upload) on a
// crowded machine that the program makes itself: PROCESSES sleeping child processes and
// CONNECTIONS loopback TCP connections (two sockets each, both held by this process).
//
//   zelto_bench_telemetry [PROCESSES [CONNECTIONS]]      defaults 3000 and 5000
//
// Prints "RESIDENT_BEFORE_KIB PEAK_KIB PROCESSES SOCKETS REPORT_BYTES": the resident size
// just before the cycle, the peak resident size of the process at its end (the kernel's
// high-water mark), and what the report held. The children are killed and every socket
// is closed before it returns; a child also ends by itself when this process dies or after
// 15 minutes.
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "detection/engine.h"
#include "detection/heuristic.h"
#include "detection/ioc.h"
#include "fake_server/fake_server.h"
#include "grpc/client.h"
#include "platform/own_files.h"
#include "runtime/runtime.h"
#include "telemetry/collector.h"
#include "telemetry/machine_sources.h"

namespace {

namespace fs = std::filesystem;

/// A field of /proc/self/status in KiB.
long status_kib(std::string_view field) {
    // `field` includes the colon and must start the line. For "VmRSS:   5120 kB", strtol() skips
    // the blanks after the prefix, reads 5120 and stops at the unit. The result is -1 when no line
    // matches.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

/// Sleeping children, killed and reaped on destruction.
class SleepingChildren {
public:
    // Stops at the first failed fork, leaving size() below `count`; main() compares the two and
    // gives up. No child leaves the constructor: it either exits or sleeps until a signal ends it.
    explicit SleepingChildren(int count) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) break;
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                // The death signal only covers a parent that dies after prctl() was called. If it
                // died earlier, the child already has another parent, so the comparison with the
                // pid taken before the fork fails and the child leaves. _exit() keeps it from
                // running exit handlers or flushing buffers copied from the parent.
                if (::getppid() != parent) ::_exit(0);
                ::alarm(900);
                // SIGALRM keeps its default action, which ends the process, so the alarm needs no
                // handler and the loop no exit.
                for (;;) ::pause();
            }
            pids_.push_back(pid);
        }
    }
    SleepingChildren(const SleepingChildren&) = delete;
    SleepingChildren& operator=(const SleepingChildren&) = delete;
    ~SleepingChildren() {
        // All children are killed before the first wait, so they end side by side instead of one
        // after another. The waits then reap them; until that happens their pids cannot be reused,
        // so no signal can reach a stranger.
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

/// Established loopback TCP connections, both ends open here; closed on destruction.
class LoopbackConnections {
public:
    // The port is left at zero, so bind() lets the kernel choose a free one, and getsockname()
    // writes it back into `address` for the clients to connect to.
    explicit LoopbackConnections(int count) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0) break;
            // Stored before connect() is tried, so the destructor closes the descriptor even if
            // the connection fails.
            fds_.push_back(client);
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) break;
            // One thread can play both ends: the kernel completes the handshake through the listen
            // queue, so connect() returns before accept4() is called. Accepting straight away
            // keeps at most one of these connections waiting, whatever `count` is.
            const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) break;
            fds_.push_back(accepted);
        }
    }
    LoopbackConnections(const LoopbackConnections&) = delete;
    LoopbackConnections& operator=(const LoopbackConnections&) = delete;
    ~LoopbackConnections() {
        for (const int fd : fds_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    // Includes the listener: 5,000 connections give 10,001 sockets, the number main() expects.
    std::size_t sockets() const { return fds_.size() + (listener_ >= 0 ? 1 : 0); }

private:
    int listener_ = -1;
    std::vector<int> fds_;
};

/// A temporary directory, removed on destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zelto-bench-telemetry-XXXXXX").string();
        // On failure `path_` stays empty, which main() tests and which tells the destructor that
        // there is nothing to remove.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The overload with an error code is used so that a failed removal does not throw out of a
        // destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Accepts only a whole non-negative number. "12x" fails because parsing stops before the end, "-1"
// fails the range test, and empty or overflowing text gives an error from from_chars().
bool parse_count(const char* text, int& out) {
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), out);
    return error == std::errc() && end == view.data() + view.size() && out >= 0;
}

// Passes the outcome out through `ok`. Both arguments are references held by the coroutine, so the
// caller must keep them alive until block_on() returns.
boost::asio::awaitable<void> one_cycle(zelto::telemetry::collector::Collector& collector, bool& ok) {
    ok = static_cast<bool>(co_await collector.collect());
}

}  // namespace

int main(int argc, char** argv) {
    int processes = 3000;
    int connections = 5000;
    if (argc > 3 || (argc > 1 && !parse_count(argv[1], processes)) || (argc > 2 && !parse_count(argv[2], connections))) {
        fmt::print(stderr, "usage: {} [PROCESSES [CONNECTIONS]]\n", argc > 0 ? argv[0] : "zelto_bench_telemetry");
        return 2;
    }
    // Room for every socket, as the daemon's own descriptor limit gives.
    const rlim_t wanted = static_cast<rlim_t>(connections) * 2 + 1024;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // With the default 5,000 connections `wanted` is 11,024: 10,000 for both ends and 1,024 for
    // the listener and everything else.
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        // The soft limit may not exceed the hard one, so both rise together. Raising the hard
        // limit needs privilege; without it setrlimit() fails and the program stops here.
        if (limit.rlim_max < wanted) limit.rlim_max = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            fmt::print(stderr, "cannot raise the descriptor limit to {}\n", wanted);
            return 1;
        }
    }
    // The children first, while this process is small and has no threads.
    SleepingChildren children(processes);
    // Opened after the forks, so that no child inherits copies of the descriptors; such copies
    // would keep connections open after this process closed its own.
    LoopbackConnections sockets(connections);
    TempDir dir;
    // A smaller crowd would give figures that cannot be compared, so anything short of the
    // requested size ends the run.
    if (children.size() != static_cast<std::size_t>(processes) ||
        sockets.sockets() != static_cast<std::size_t>(connections) * 2 + 1 || dir.path().empty()) {
        fmt::print(stderr, "cannot make the crowd: {} processes, {} sockets\n", children.size(), sockets.sockets());
        return 1;
    }

    zelto::fake_server::FakeServer server;
    // The answers are scripted before the client exists. The second rule takes any single path
    // segment as the session id, so the upload matches whatever id it carries.
    server.script({{"method", "POST"}, {"path", "/api/ioc/session/start"}, {"json", {{"session_id", 7}}}});
    server.script({{"method", "POST"}, {"path_regex", "/api/ioc/session/[^/]+/results"}, {"status", 200},
                   {"body", "{}"}});

    auto runtime = zelto::runtime::Runtime::build(zelto::runtime::worker_count_from_env());
    if (!runtime) {
        fmt::print(stderr, "cannot build the runtime: {}\n", runtime.error().message);
        return 1;
    }
    zelto::config::Config config;
    config.agent.agent_id = "bench-agent";
    config.agent.machine_identifier = "bench-machine";
    config.agent.server_url = server.http_url();
    config.agent.api_key = "bench-key";
    config.telemetry.enabled = true;
    config.telemetry.collect_processes = true;
    config.telemetry.collect_network = true;
    int status = 0;
    {
        // The engine and the collector as the daemon's start-up makes them.
        zelto::grpc::client::Client client(config);
        auto own_files = std::make_shared<zelto::platform::OwnFiles>();
        client.set_own_files(own_files);
        auto detector = std::make_shared<zelto::detection::ioc::SharedIoCDetector>(std::in_place, config, client);
        // The default indicators go in before the detector is handed to the engine, while nothing
        // else uses it.
        detector->unshared().load_default_indicators();
        auto engine = std::make_shared<zelto::detection::engine::SharedEngine>(
            std::in_place, config, client, std::vector<zelto::detection::signature::FileSignature>{},
            std::make_shared<const zelto::detection::heuristic::HeuristicDetector>(), detector,
            zelto::telemetry::machine_sources(), own_files);
        zelto::telemetry::collector::Locations locations;
        locations.inventory_file = dir.path() + "/inventory.json";
        locations.debug_trace = dir.path() + "/agent_debug.txt";
        // This program puts nothing at these places in its fresh directory, so the cycle does not
        // use the machine's real tools or applications folder.
        locations.system_profiler = dir.path() + "/no-system_profiler";
        locations.applications_dir = dir.path() + "/Applications";
        locations.launchctl = dir.path() + "/no-launchctl";
        locations.own_files = own_files;
        // Captures the shared pointer by value, so the engine lives as long as any copy of the
        // callback.
        auto scan_ioc = [engine](std::string event_type, std::string data) {
            return zelto::detection::engine::scan_ioc_shared(engine, std::move(event_type), std::move(data));
        };
        zelto::telemetry::collector::Collector collector(config, client, scan_ioc, locations);

        const long before = status_kib("VmRSS:");
        bool ok = false;
        (*runtime)->block_on(one_cycle(collector, ok));
        // Read before the report is parsed below, because the high-water mark never falls by
        // itself and the parsed JSON would count towards it. It covers the process's whole life,
        // set-up included.
        const long peak = status_kib("VmHWM:");
        std::error_code error;
        // The directory is new, so an inventory file found here comes from this cycle; a missing
        // one sets `error` instead of throwing.
        const auto report_bytes = fs::file_size(locations.inventory_file, error);
        if (!ok || error) {
            fmt::print(stderr, "the cycle failed or wrote no inventory file\n");
            status = 1;
        } else {
            // The counts come from the report itself, not from the requested sizes, so other
            // processes and sockets of the machine can be among them.
            const auto report = nlohmann::json::parse(std::ifstream(locations.inventory_file));
            const auto& inventory = report.at("inventory");
            fmt::print("{} {} {} {} {}\n", before, peak, inventory.at("running_processes").size(),
                       inventory.at("network_connections").size(), report_bytes);
        }
    }
    (*runtime)->shutdown();
    // The temporary directory, the sockets and the children are cleaned up by their destructors as
    // main() returns, in that order.
    return status;
}
