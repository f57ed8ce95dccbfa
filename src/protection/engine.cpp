/*
 * Prepares the quarantine directory on request and reports whether protection is enabled.
 * Engine::create turns a failed preparation into a log line and an empty optional, so a missing
 * manager never stops the engine from being built. The manager keeps only the path.
 */
#include "protection/engine.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::protection::engine {

Result<QuarantineManager> QuarantineManager::create(std::string path) {
    std::error_code ec;
    // A check that fails also reads as absent; creation is then tried and its own result decides.
    if (!std::filesystem::exists(path, ec)) {
        std::filesystem::create_directories(path, ec);
        if (ec) return make_error(ec.message());
    }
    return QuarantineManager(std::move(path));
}

Engine::Engine(config::Config config, grpc::client::Client client, std::optional<QuarantineManager> quarantine)
    : config_(std::move(config)), client_(std::move(client)), quarantine_(std::move(quarantine)) {}

Engine Engine::create(config::Config config, grpc::client::Client client) {
    std::optional<QuarantineManager> quarantine;
    if (config.protection.auto_quarantine) {
        // The path is copied here, so config is still whole when it is moved into the engine
        // below.
        auto manager = QuarantineManager::create(config.protection.quarantine_path);
        if (manager) {
            logging::info(kTarget, "Quarantine manager initialized");
            quarantine = std::move(*manager);
        } else {
            logging::error(kTarget, "Failed to initialize quarantine manager: {}", utils::log_text(manager.error().message));
        }
    }
    return Engine(std::move(config), std::move(client), std::move(quarantine));
}

void Engine::start() const {
    if (config_.protection.enabled) {
        logging::info(kTarget, "Starting protection engine");
    } else {
        logging::info(kTarget, "Protection engine is disabled");
    }
}

}  // namespace zelto::protection::engine
