#include "agent/run_agent.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/heartbeat_task.h"
#include "agent/scanner_task.h"
#include "agent/token.h"
#include "av/scanner.h"
#include "config/base_path.h"
#include "config/path_text.h"
#include "detection/engine.h"
#include "detection/heuristic.h"
#include "detection/ioc.h"
#include "detection/signature.h"
#include "detection/signature_hashes.h"
#include "detection/sync.h"
#include "grpc/alert_log.h"
#include "grpc/client.h"
#include "grpc/core_log.h"
#include "ipc/server.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "platform/interrupt.h"
#include "platform/own_files.h"
#include "policy/engine.h"
#include "protection/engine.h"
#include "protection/task_poller.h"
#include "runtime/task.h"
#include "telemetry/collector.h"
#include "telemetry/debug_trace.h"
#include "telemetry/inventory.h"

namespace zelto::agent {

namespace {

constexpr std::string_view kTarget = "zelto_agent";

// The files the daemon writes itself. The file watch and the antivirus scan pass over them
// by identity: the debug trace lies in a watched folder by default and changes with every
// trace line, and none of them is outside input.
std::shared_ptr<const platform::OwnFiles> daemon_own_files(const config::Config& config) {
    auto files = std::make_shared<platform::OwnFiles>();
    files->add_path(std::string(telemetry::collector::kDebugTraceFile));
    files->add_path(grpc::client::executable_alert_log_path());
    files->add_path(std::string(grpc::client::kServedAlertLogPath));
    files->add_path(std::string(telemetry::inventory::kInventoryFile));
    files->add_path(detection::ioc::signature_file_path(config));
    files->add_path(kTokenFile);
    files->add_path(fallback_token_path(std::getenv("HOME")));
    // The agent log changes file at each UTC midnight.
    files->add_path_source([log_path = config.logging.file_path] { return logging::current_day_files(log_path); });
    return files;
}

// The run from the start-up lines to the shutdown. Every component is a local of this
// function, declared in the order it is built, so that leaving it releases them in reverse:
// task handles first, then the protection engine, the detection stack, the client and the
// policy engine.
void build_run_and_shut_down(runtime::Runtime& runtime, const config::Config& config) {
    auto executor = runtime.executor();

    // Start-up lines. The first names the file beside the executable, whatever was loaded.
    logging::info(kTarget, "Loading config from: {}", config::join_path(get_base_path(), "config.toml"));
    logging::info(kTarget, "Starting Veldcrest Agent v1.0.0");
    logging::info(kTarget, "Agent ID: {}", config.agent.agent_id);
    logging::info(kTarget, "Server URL: {}", config.agent.server_url);

    // The policy engine; kept for the run, referred to by nothing else.
    auto policy_engine = policy::engine::Engine::create();

    // The server link: the one network wait of the start-up; offline mode on failure.
    auto client = grpc::client::Client::create(config);
    logging::info(kTarget, "gRPC client initialized");
    // The local API's status values; every detection written to the alert logs counts in
    // them. Set before the client is copied, so that every copy reports.
    auto threat_count = std::make_shared<runtime::RwLock<std::uint64_t>>(0);
    auto last_alert = std::make_shared<runtime::RwLock<std::string>>(std::string());
    client.set_alert_observer([executor, threat_count, last_alert](const std::string& title, const std::string& time) {
        boost::asio::co_spawn(executor, ipc::record_alert(threat_count, last_alert, title, time),
                              boost::asio::detached);
    });
    logging::info(kTarget, "Initialization successful. Zelto Agent is now starting detection engines.");

    // The detection stack: the signature directory check, the built-in signature list,
    // the indicator detector (shared from here on), the heuristic, the hash-list download task.
    // The daemon's own files are known first: the engine's file watch passes over them.
    const auto own_files = daemon_own_files(config);
    detection::signature::SignatureDetector::init(config);
    auto signatures = detection::signature::builtin_signatures();
    auto ioc_detector = std::make_shared<detection::ioc::SharedIoCDetector>(std::in_place, config, client);
    ioc_detector->unshared().load_default_indicators();
    ioc_detector->unshared().reload_signatures();
    const auto hash_lists = ioc_detector->unshared().hash_lists();
    auto heuristic = std::make_shared<const detection::heuristic::HeuristicDetector>();
    detection::sync::SignatureSync(config, ioc_detector).start(executor);
    auto engine = std::make_shared<detection::engine::SharedEngine>(
        std::in_place, config, client, std::move(signatures), heuristic, ioc_detector, own_files);
    auto detection_task = runtime::Task::spawn(executor, detection::engine::run_detection_task(engine));

    // The telemetry collector and its task.
    auto telemetry_task = runtime::Task::spawn(
        executor, telemetry::collector::Collector::start(telemetry::collector::Collector(config, client, engine)));

    // The protection engine starts no task; it lives as long as the agent.
    auto protection_engine = protection::engine::Engine::create(config, client);
    protection_engine.start();

    // The local API token.
    auto token = std::make_shared<const std::string>(load_or_create_token());

    // The local API server task reads the token and the two status values.
    auto ipc_server = runtime::Task::spawn(executor, ipc::IPCServer::start(token, threat_count, last_alert));
    logging::info(kTarget, "IPC server started on 127.0.0.1:7823");

    // The antivirus scanner task; it passes over the daemon's own files too.
    // It shares the detector's hash set while both hold the same list.
    auto scanner = std::make_shared<av::scanner::Scanner>(config, client, av::scanner::ScannerTiming{}, own_files,
                                                          hash_lists);
    auto scanner_body = [scanner] { return scanner->start(); };
    auto av_scanner = runtime::Task::spawn(executor, std::move(scanner_body));

    // The network scanner task ends by itself; its handle is only held.
    auto network_scanner =
        runtime::Task::spawn(executor, network_scanner_task(config.scanner.max_ports_per_scan));

    // The heartbeat task.
    auto heartbeat = runtime::Task::spawn(executor, heartbeat_task(client));

    // The remote task poller.
    auto task_poller = runtime::Task::spawn(executor, protection::tasks::run_task_poller(client));

    // Every component is in place.
    logging::info(kTarget, "Agent started successfully. All modules running.");

    // Wait for SIGINT; when the handler cannot be installed the shutdown follows at once.
    if (platform::install_interrupt_handler()) platform::wait_for_interrupt();

    // Cancellation is only requested; nothing waits for the tasks.
    logging::info(kTarget, "Shutting down agent...");
    telemetry_task.cancel();
    detection_task.cancel();
    av_scanner.cancel();
    heartbeat.cancel();
    task_poller.cancel();
    ipc_server.cancel();
    logging::info(kTarget, "Agent stopped gracefully.");
}

}  // namespace

Result<void> run_agent(runtime::Runtime& runtime, config::Config config) {
    // Logging; nothing else exists when it fails.
    auto log_guard = logging::init_logging(config.logging.file_path);
    if (!log_guard) return log_guard.error();

    // The gRPC library's own events go through the same facility as every other.
    grpc::client::route_grpc_core_logs();

    build_run_and_shut_down(runtime, config);

    // The logging guard last but one (it writes out the queued lines), then the configuration.
    log_guard->release();
    return ok_result();
}

}  // namespace zelto::agent
