// Shared pieces of the detection tests: a runtime to drive coroutines, a detector built
// from a configuration, and a capture of the log lines written meanwhile.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "detection/ioc.h"
#include "grpc/client.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "temp_dir.h"

namespace zelto::testing {

/// One runtime for the whole test program (two workers, so lock waits really overlap).
inline runtime::Runtime& test_runtime() {
    static std::unique_ptr<runtime::Runtime> rt = [] {
        ::setenv("no_proxy", "127.0.0.1", 1);
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        auto built = runtime::Runtime::build(2);
        if (!built) std::abort();
        return std::move(*built);
    }();
    return *rt;
}

/// A configuration that names `server_url` and keeps the hash list in `signature_dir`.
inline config::Config detector_config(const std::string& server_url = "http://127.0.0.1:9",
                                      const std::string& signature_dir = "/nonexistent/zelto-signatures") {
    config::Config config;
    config.agent.agent_id = "agent-7";
    config.agent.server_url = server_url;
    config.av.signature_path = signature_dir;
    return config;
}

/// A detector with its client (offline: no gRPC channel) and, optionally, the built-ins.
inline detection::ioc::IoCDetector make_detector(const config::Config& config, bool builtins = true) {
    detection::ioc::IoCDetector detector(config, grpc::client::Client(config));
    if (builtins) detector.load_default_indicators();
    return detector;
}

/// Sends every log line to a file of its own until lines() is called; the lines come back
/// without their time stamps, as "LEVEL target: message".
class LogCapture {
public:
    LogCapture() {
        ::setenv("NO_COLOR", "1", 1);
        auto guard = logging::init_logging(dir_.path() + "/agent.log");
        if (!guard) throw std::runtime_error(guard.error().message);
        guard_.emplace(std::move(*guard));
    }

    /// Drains the log file and gives its lines (capturing ends).
    std::vector<std::string> lines() {
        if (guard_) {
            guard_->release();
            guard_.reset();
        }
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                const auto space = line.find(' ');
                std::string rest = space == std::string::npos ? line : line.substr(space + 1);
                rest.erase(0, rest.find_first_not_of(' '));
                lines.push_back(rest);
            }
        }
        return lines;
    }

private:
    TempDir dir_;
    std::optional<logging::LogGuard> guard_;
};

}  // namespace zelto::testing
