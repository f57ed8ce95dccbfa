#include "agent/run_agent.h"

#include <memory>
#include <string>
#include <utility>

#include "agent/scanner_task.h"
#include "agent/token.h"
#include "config/base_path.h"
#include "config/path_text.h"
#include "detection/ioc.h"
#include "grpc/client.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "platform/interrupt.h"
#include "runtime/task.h"

namespace zelto::agent {

namespace {
constexpr std::string_view kTarget = "zelto_agent";
}  // namespace

Result<void> run_agent(runtime::Runtime& runtime, config::Config config) {
    auto executor = runtime.executor();

    // 1. Logging; nothing else exists when it fails.
    auto log_guard = logging::init_logging(config.logging.file_path);
    if (!log_guard) return log_guard.error();

    // 2-4. Start-up lines. The first names the file beside the executable, whatever was loaded.
    logging::info(kTarget, "Loading config from: {}", config::join_path(get_base_path(), "config.toml"));
    logging::info(kTarget, "Starting Veldcrest Agent v1.0.0");
    logging::info(kTarget, "Agent ID: {}", config.agent.agent_id);
    logging::info(kTarget, "Server URL: {}", config.agent.server_url);

    // 6-7. The server link: the one network wait of the start-up; offline mode on failure.
    auto client = grpc::client::Client::create(config);
    logging::info(kTarget, "gRPC client initialized");
    logging::info(kTarget, "Initialization successful. Zelto Agent is now starting detection engines.");

    // 8. The detection stack.
    auto ioc_detector = std::make_shared<detection::ioc::SharedIoCDetector>(
        std::in_place, config, client);
    ioc_detector->unshared().load_default_indicators();
    ioc_detector->unshared().reload_signatures();

    // 11. The local API token.
    auto token = std::make_shared<const std::string>(load_or_create_token());

    // 14. The network scanner task ends by itself; its handle is only held.
    auto network_scanner = runtime::Task::spawn(executor, network_scanner_task(config.scanner.max_ports_per_scan));

    // 17.
    logging::info(kTarget, "Agent started successfully. All modules running.");

    // 18. Wait for SIGINT; when the handler cannot be installed the shutdown follows at once.
    if (platform::install_interrupt_handler()) platform::wait_for_interrupt();

    // 19-21.
    logging::info(kTarget, "Shutting down agent...");
    logging::info(kTarget, "Agent stopped gracefully.");

    // 22. Release in order; the logging guard last but one, then the configuration.
    network_scanner = {};
    token.reset();
    ioc_detector.reset();
    client = grpc::client::Client(config);
    log_guard->release();
    return ok_result();
}

}  // namespace zelto::agent
