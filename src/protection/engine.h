// The protection engine: built once at start-up, it prepares the quarantine directory when
// the configuration asks for it and says whether protection is enabled. It starts no task
// and carries out no action: the remote tasks block and terminate without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "grpc/client.h"
#include "utils/result.h"

namespace zelto::protection::engine {

/// Log target of the protection engine.
inline constexpr std::string_view kTarget = "zelto_agent::protection::engine";

/// The quarantine directory, present once it exists.
class QuarantineManager {
public:
    /// Uses `path` when anything exists there (even a regular file), else creates it with
    /// its missing parents; the error carries the system's reason.
    static Result<QuarantineManager> create(std::string path);

    /// The quarantine directory.
    const std::string& path() const { return path_; }

private:
    explicit QuarantineManager(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

/// Holds its own configuration and server-link copies for the whole run.
class Engine {
public:
    /// Builds the engine; never fails. With `auto_quarantine` the quarantine directory is
    /// prepared ("Quarantine manager initialized", or the error line and no manager).
    static Engine create(config::Config config, grpc::client::Client client);

    /// Logs whether protection is enabled; starts nothing and returns at once.
    void start() const;

    /// The quarantine manager, when the directory was found or created.
    const std::optional<QuarantineManager>& quarantine() const { return quarantine_; }
    /// The engine's configuration copy.
    const config::Config& config() const { return config_; }
    /// The engine's server-link copy.
    const grpc::client::Client& client() const { return client_; }

private:
    Engine(config::Config config, grpc::client::Client client, std::optional<QuarantineManager> quarantine);

    config::Config config_;
    grpc::client::Client client_;
    std::optional<QuarantineManager> quarantine_;
};

}  // namespace zelto::protection::engine
