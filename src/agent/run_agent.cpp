#include "agent/run_agent.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/alert_count.h"
#include "agent/heartbeat_task.h"
#include "agent/scanner_task.h"
#include "agent/token.h"
#include "av/scanner.h"
#include "config/base_path.h"
#include "config/path_text.h"
#include "config/served_files.h"
#include "detection/detector_hash_set.h"
#include "detection/engine.h"
#include "detection/heuristic.h"
#include "detection/ioc.h"
#include "detection/signature.h"
#include "grpc/client.h"
#include "grpc/core_log.h"
#include "grpc/detection_sender.h"
#include "hash_list/sync.h"
#include "ipc/connection_cap.h"
#include "ipc/server.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "platform/descriptor_limit.h"
#include "platform/interrupt.h"
#include "platform/own_files.h"
#include "policy/engine.h"
#include "protection/engine.h"
#include "protection/task_poller.h"
#include "runtime/task.h"
#include "telemetry/collector.h"
#include "telemetry/file_watch.h"
#include "telemetry/machine_sources.h"
#include "utils/log_text.h"

namespace zelto::agent {

namespace {

constexpr std::string_view kTarget = "zelto_agent";

/// How long the stop waits for the detection task to record the file events received
/// before it (those already queued, and the last ones still on their way).
constexpr std::chrono::seconds kEngineFinishLimit{5};
/// How long the engine is given past that limit to log the events it could not serve.
constexpr std::chrono::milliseconds kEngineLastLines{500};

// The stop of the file analysis, within kEngineFinishLimit: the watch thread reads the
// kernel's queue to its end and analyses (or hands the engine) every file it holds, then the
// engine serves what it was handed. Each file left at the limit is logged, once and in order:
// the engine's first (handed over before the rest), then the watch thread's, leaving out those
// the engine named. The watch thread records its detections through the runtime's alert
// count: it ends here, while the runtime is still there.
void finish_file_analysis(runtime::Task& detection_task, detection::engine::EngineStop& engine_stop) {
    const auto deadline = std::chrono::steady_clock::now() + kEngineFinishLimit;
    telemetry::file::FileCollector::finish_watching(deadline, [deadline, &detection_task, &engine_stop] {
        if (engine_stop.request(deadline)) {
            (void)detection_task.wait_for(deadline - std::chrono::steady_clock::now() + kEngineLastLines);
        }
        // An engine still at work past that is cut; it names what it leaves as it ends,
        // before the watch names its own.
        detection_task.cancel();
        (void)detection_task.wait_for(kEngineLastLines);
        return [&engine_stop](std::string_view path) { return engine_stop.named(path); };
    });
}

// The start-up lines; the first names the file beside the executable, whatever was loaded.
// Then where the files the dashboard reads go: the system folder, or the home directory for
// a daemon that may not write there.
const config::ServedFiles& log_start_up(const config::Config& config) {
    logging::info(kTarget, "Loading config from: {}", utils::log_text(config::join_path(get_base_path(), "config.toml")));
    logging::info(kTarget, "Starting Veldcrest Agent v1.0.0");
    logging::info(kTarget, "Agent ID: {}", utils::log_text(config.agent.agent_id));
    logging::info(kTarget, "Server URL: {}", utils::log_text(config.agent.server_url));
    const config::ServedFiles& served = config::served_files();
    if (!served.fallback_reason.empty()) {
        logging::warn(kTarget, "Cannot use {} ({}); the alert log and the inventory go to {}",
                      config::kServedFilesDirectory, utils::log_text(served.fallback_reason), utils::log_text(served.directory));
    }
    logging::info(kTarget, "Alert log for the dashboard: {}", utils::log_text(served.alert_log));
    logging::info(kTarget, "Inventory file: {}", utils::log_text(served.inventory));
    const std::string day_file = logging::current_log_file();
    logging::info(kTarget, "Agent log: {}", day_file.empty() ? std::string("standard output only") : utils::log_text(day_file));
    return served;
}

// The local API's status values; every detection written to the alert logs counts in them.
struct StatusValues {
    std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count =
        std::make_shared<runtime::RwLock<std::uint64_t>>(0);
    std::shared_ptr<runtime::RwLock<std::string>> last_alert =
        std::make_shared<runtime::RwLock<std::string>>(std::string());
};

// The server link: the one network wait of the start-up; offline mode on failure. The alert
// logs it writes are the daemon's own files, and every detection it records counts in the
// status values; both are set before the client is copied, so that every copy has them.
grpc::client::Client connect_client(const config::Config& config, runtime::Executor executor,
                                    const std::shared_ptr<platform::OwnFiles>& own_files,
                                    const StatusValues& status) {
    auto client = grpc::client::Client::create(config);
    logging::info(kTarget, "gRPC client initialized");
    client.set_own_files(own_files);
    client.set_alert_observer(alert_counter(std::move(executor), status.threat_count, status.last_alert));
    logging::info(kTarget, "Initialization successful. Zelto Agent is now starting detection engines.");
    return client;
}

// The detection stack: the indicator detector (shared from here on), the hash lists it
// holds, the engine and its stop. Members are released in reverse.
struct DetectionStack {
    std::shared_ptr<detection::ioc::SharedIoCDetector> ioc_detector;
    std::shared_ptr<detection::ioc::HashListCache> hash_lists;
    std::shared_ptr<detection::engine::SharedEngine> engine;
    std::shared_ptr<detection::engine::EngineStop> engine_stop = std::make_shared<detection::engine::EngineStop>();
};

// The signature directory check, the built-in signature list, the indicator detector, the
// heuristic, the hash-list download task and the engine. The engine watches files and lists
// sockets and processes through telemetry's collectors; its file watch passes over the
// daemon's own files.
DetectionStack build_detection(const config::Config& config, const grpc::client::Client& client,
                               runtime::Executor executor, const std::shared_ptr<platform::OwnFiles>& own_files) {
    DetectionStack stack;
    detection::signature::SignatureDetector::init(config);
    auto signatures = detection::signature::builtin_signatures();
    stack.ioc_detector = std::make_shared<detection::ioc::SharedIoCDetector>(std::in_place, config, client);
    stack.ioc_detector->unshared().load_default_indicators();
    // The stored hash list is loaded by the download task before its first download, not
    // here: a list of millions of digests would hold up the start of every module.
    stack.hash_lists = stack.ioc_detector->unshared().hash_lists();
    stack.hash_lists->set_own_files(own_files);
    auto heuristic = std::make_shared<const detection::heuristic::HeuristicDetector>();
    hash_list::SignatureSync(config, detection::ioc::detector_hash_set(stack.ioc_detector), stack.hash_lists, own_files)
        .start(std::move(executor));
    stack.engine = std::make_shared<detection::engine::SharedEngine>(
        std::in_place, config, client, std::move(signatures), heuristic, stack.ioc_detector,
        telemetry::machine_sources(), own_files);
    return stack;
}

// The telemetry collector's task; it runs processes and connections through the engine's
// indicator scan, and the trace and inventory files it writes are the daemon's own.
runtime::Task start_telemetry(runtime::Executor executor, const config::Config& config,
                              const grpc::client::Client& client,
                              const std::shared_ptr<detection::engine::SharedEngine>& engine,
                              const std::shared_ptr<platform::OwnFiles>& own_files,
                              const config::ServedFiles& served) {
    auto scan_ioc = [engine](std::string event_type, std::string data) {
        return detection::engine::scan_ioc_shared(engine, std::move(event_type), std::move(data));
    };
    telemetry::collector::Locations locations;
    locations.own_files = own_files;
    locations.inventory_file = served.inventory;
    return runtime::Task::spawn(
        executor, telemetry::collector::Collector::start(
                      telemetry::collector::Collector(config, client, std::move(scan_ioc), std::move(locations))));
}

// The local API server's task: it reads the token, the status values and the files the
// daemon writes (the agent log: the day file the logger writes at each request). Its
// connections may use what the descriptor limit leaves after a reserve for the rest of the
// daemon.
runtime::Task start_local_api(runtime::Executor executor, const std::shared_ptr<platform::OwnFiles>& own_files,
                              const StatusValues& status, const config::ServedFiles& served) {
    auto token = std::make_shared<const std::string>(load_or_create_token(own_files.get()));
    ipc::ServerOptions ipc_options;
    ipc_options.max_connections = ipc::connection_cap(platform::descriptor_limit());
    ipc_options.files.alert_log = served.alert_log;
    ipc_options.files.inventory = served.inventory;
    auto server = runtime::Task::spawn(
        executor, ipc::IPCServer::start(token, status.threat_count, status.last_alert, std::move(ipc_options)));
    logging::info(kTarget, "IPC server started on 127.0.0.1:7823");
    return server;
}

// The antivirus scanner's task; it passes over the daemon's own files too, and shares the
// detector's hash set while both hold the same list.
runtime::Task start_scanner(runtime::Executor executor, const config::Config& config,
                            const grpc::client::Client& client, const std::shared_ptr<platform::OwnFiles>& own_files,
                            const DetectionStack& detection) {
    auto scanner = std::make_shared<av::scanner::Scanner>(config, client, av::scanner::ScannerTiming{}, own_files,
                                                          detection.hash_lists);
    auto scanner_body = [scanner] { return scanner->start(); };
    return runtime::Task::spawn(executor, std::move(scanner_body));
}

// Waits for SIGINT or SIGTERM, which start the same shutdown; when the handler cannot be
// installed the shutdown follows at once.
void wait_for_stop() {
    if (platform::install_interrupt_handler()) platform::wait_for_interrupt();
}

// The run from the start-up lines to the shutdown. Every component is a local of this
// function, declared in the order it is built, so that leaving it releases them in reverse:
// task handles first, then the protection engine, the detection stack, the client and the
// policy engine.
void build_run_and_shut_down(runtime::Runtime& runtime, const config::Config& config,
                             const std::shared_ptr<platform::OwnFiles>& own_files) {
    auto executor = runtime.executor();
    const config::ServedFiles& served = log_start_up(config);
    // The policy engine; kept for the run, referred to by nothing else.
    auto policy_engine = policy::engine::Engine::create();
    const StatusValues status;
    auto client = connect_client(config, executor, own_files, status);
    auto detection = build_detection(config, client, executor, own_files);
    auto detection_task =
        runtime::Task::spawn(executor, detection::engine::run_detection_task(detection.engine, {}, detection.engine_stop));
    auto telemetry_task = start_telemetry(executor, config, client, detection.engine, own_files, served);
    // The protection engine starts no task; it lives as long as the agent.
    auto protection_engine = protection::engine::Engine::create(config, client);
    protection_engine.start();
    auto ipc_server = start_local_api(executor, own_files, status, served);
    auto av_scanner = start_scanner(executor, config, client, own_files, detection);
    // The network scanner task ends by itself; its handle is only held.
    auto network_scanner = runtime::Task::spawn(executor, network_scanner_task(config.scanner.max_ports_per_scan));
    auto heartbeat = runtime::Task::spawn(executor, heartbeat_task(client));
    auto task_poller = runtime::Task::spawn(executor, protection::tasks::run_task_poller(client));
    logging::info(kTarget, "Agent started successfully. All modules running.");

    wait_for_stop();

    // Cancellation is only requested; nothing waits for the tasks, except that the file
    // analysis first records the files written before the stop (bounded), and the exchange
    // with the server under way gets a short grace before the detections not sent are logged.
    logging::info(kTarget, "Shutting down agent...");
    telemetry_task.cancel();
    finish_file_analysis(detection_task, *detection.engine_stop);
    av_scanner.cancel();
    heartbeat.cancel();
    task_poller.cancel();
    ipc_server.cancel();
    client.finish_sending(grpc::client::kSendGraceAtShutdown);
    logging::info(kTarget, "Agent stopped gracefully.");
}

}  // namespace

Result<void> run_agent(runtime::Runtime& runtime, config::Config config) {
    // The files the daemon writes itself, each recorded by the writer that creates or opens
    // it. The file watch and the antivirus scan pass over them: the debug trace lies in a
    // watched folder by default and changes with every trace line, and none of them is
    // outside input. Known before logging starts, so that the first day file is in it.
    auto own_files = std::make_shared<platform::OwnFiles>();

    // Logging; nothing else exists when it fails.
    auto day_file_opened = [own_files](int fd) { own_files->add(fd); };
    auto log_guard = logging::init_logging(config.logging.file_path, std::move(day_file_opened));
    if (!log_guard) return log_guard.error();

    // The gRPC library's own events go through the same facility as every other.
    grpc::client::route_grpc_core_logs();

    build_run_and_shut_down(runtime, config, own_files);

    // The logging guard last but one (it writes out the queued lines), then the configuration.
    log_guard->release();
    return ok_result();
}

}  // namespace zelto::agent
