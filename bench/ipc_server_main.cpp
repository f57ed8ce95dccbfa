// ipc_bench_server: the local API server alone, on a runtime of its own, for load tests
// from outside (bench/ipc_vs_nginx.sh). Runs until SIGINT or SIGTERM.
//
//   ZELTO_BENCH_TOKEN=... ipc_bench_server PORT LOG_FILE [DATA_DIR]
//
// PORT is the port on 127.0.0.1 (0: the system chooses; the "IPC server listening on" line
// names it). The token comes from the environment so that it does not show in the process
// list. LOG_FILE is the log path; the day files are written beside it. With DATA_DIR, the
// file-backed routes read alert.log, agent.log and inventory.json there instead of the
// daemon's fixed paths.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ipc/connection_cap.h"
#include "ipc/server.h"
#include "logging/setup.h"
#include "platform/descriptor_limit.h"
#include "runtime/rwlock.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return port;
}

// Waits for SIGINT or SIGTERM (blocked in every thread) or for the server task to end by
// itself, which happens when it cannot bind. Returns the signal, or 0 for the latter.
int wait_for_stop(const sigset_t& stop_signals, const zelto::runtime::Task& server) {
    const timespec poll{0, 200'000'000};
    while (!server.finished()) {
        const int signal = ::sigtimedwait(&stop_signals, nullptr, &poll);
        if (signal > 0) return signal;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* token_text = std::getenv("ZELTO_BENCH_TOKEN");
    const auto port = argc == 3 || argc == 4 ? parse_port(argv[1]) : std::nullopt;
    if (!port || token_text == nullptr || *token_text == '\0') {
        fmt::print(stderr, "usage: ZELTO_BENCH_TOKEN=TOKEN {} PORT LOG_FILE [DATA_DIR]\n", argc > 0 ? argv[0] : "ipc_bench_server");
        return 2;
    }

    // Blocked before any thread starts, so that every worker inherits the mask and the
    // signals reach only sigtimedwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto log_guard = zelto::logging::init_logging(argv[2]);
    if (!log_guard) {
        fmt::print(stderr, "cannot open the log: {}\n", log_guard.error().message);
        return 1;
    }
    auto runtime = zelto::runtime::Runtime::build(zelto::runtime::worker_count_from_env());
    if (!runtime) {
        fmt::print(stderr, "cannot build the runtime: {}\n", runtime.error().message);
        return 1;
    }

    // The daemon's descriptor limit and connection cap, so that many clients meet the same cap.
    zelto::platform::raise_descriptor_limit();
    zelto::ipc::ServerOptions options;
    options.port = *port;
    options.max_connections = zelto::ipc::connection_cap(zelto::platform::descriptor_limit());
    if (argc == 4) {
        const std::string data_dir = argv[3];
        options.files.alert_log = data_dir + "/alert.log";
        options.files.agent_log = data_dir + "/agent.log";
        options.files.inventory = data_dir + "/inventory.json";
    }
    auto token = std::make_shared<const std::string>(token_text);
    auto server = zelto::runtime::Task::spawn(
        (*runtime)->executor(),
        zelto::ipc::IPCServer::start(token, std::make_shared<zelto::runtime::RwLock<std::uint64_t>>(0),
                                     std::make_shared<zelto::runtime::RwLock<std::string>>(std::string()),
                                     options));

    const int signal = wait_for_stop(stop_signals, server);
    server.cancel();
    (*runtime)->shutdown();
    log_guard->release();
    return signal != 0 ? 0 : 1;
}
