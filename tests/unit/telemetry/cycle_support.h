// Helpers of the telemetry cycle tests: a runtime to await the cycle on, the indicator
// scan of a detection engine with chosen indicators, a configuration aimed at the fake
// server, fake system tools written as shell scripts, and the lines of the daemon's log file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "detection/engine.h"
#include "detection/heuristic.h"
#include "detection/indicator.h"
#include "detection/ioc.h"
#include "grpc/client.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "telemetry/collector.h"
#include "telemetry/machine_sources.h"

namespace zelto::telemetry::testing {

/// Stores the result of `work` (for values that are not default-constructible).
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::optional<T>* out) {
    out->emplace(co_await std::move(work));
}

/// A runtime with two workers, shut down at scope exit.
class TestRuntime {
public:
    TestRuntime() : runtime_(std::move(runtime::Runtime::build(2).value())) {}
    ~TestRuntime() { runtime_->shutdown(); }

    runtime::Runtime& get() { return *runtime_; }

    /// Runs `work` to its end on the runtime and gives its result.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        std::optional<T> out;
        runtime_->block_on(store_result(std::move(work), &out));
        return std::move(*out);
    }

private:
    std::unique_ptr<runtime::Runtime> runtime_;
};

/// Removes every proxy setting so that requests go straight to the fake server.
class NoProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        ::setenv("NO_COLOR", "1", 1);
    }
};

/// A configuration for the server at `server_url` with every collection switch off.
inline config::Config quiet_config(const std::string& server_url) {
    config::Config config;
    config.agent.agent_id = "agent-under-test";
    config.agent.machine_identifier = "machine-under-test";
    config.agent.server_url = server_url;
    config.agent.api_key = "key-under-test";
    config.telemetry.enabled = true;
    config.telemetry.batch_interval_seconds = 10;
    return config;
}

/// The indicator scan of a detection engine whose indicator list is exactly `indicators`,
/// as the daemon hands it to the collector.
inline collector::IndicatorScan make_scan(const config::Config& config,
                                          std::vector<detection::ioc::IoCIndicator> indicators = {}) {
    grpc::client::Client client(config);
    auto detector = std::make_shared<detection::ioc::SharedIoCDetector>(std::in_place, config, client);
    detector->unshared().replace_indicators(std::move(indicators));
    auto engine = std::make_shared<detection::engine::SharedEngine>(
        std::in_place, config, client, std::vector<detection::signature::FileSignature>{},
        std::make_shared<const detection::heuristic::HeuristicDetector>(), detector, machine_sources());
    return [engine](std::string event_type, std::string data) {
        return detection::engine::scan_ioc_shared(engine, std::move(event_type), std::move(data));
    };
}

/// Writes an executable shell script at `path` that prints `output` and appends one line
/// to `path`.calls each time it runs.
inline void write_tool(const std::string& path, const std::string& output) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream script(path, std::ios::binary | std::ios::trunc);
        script << "#!/bin/sh\necho run >> '" << path << ".calls'\ncat <<'ZELTO_EOF'\n" << output << "\nZELTO_EOF\n";
    }
    ::chmod(path.c_str(), 0755);
}

/// Whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// Splits text into its lines (without line feeds).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// The log facility written into a directory of its own for the life of the object; the
/// lines are read after the file output has been drained.
class LogFile {
public:
    explicit LogFile(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        auto guard = logging::init_logging((dir_ / "agent.log").string());
        if (guard) guard_.emplace(std::move(guard.value()));
    }
    bool ready() const { return guard_.has_value(); }

    /// Drains the file output and gives every line written to the directory's files.
    std::vector<std::string> lines() {
        if (guard_) guard_->release();
        std::vector<std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            for (auto& line : lines_of(slurp(entry.path().string()))) all.push_back(std::move(line));
        }
        return all;
    }

private:
    std::filesystem::path dir_;
    std::optional<logging::LogGuard> guard_;
};

/// The log lines of `target` as "LEVEL message" ("INFO Collecting telemetry data").
inline std::vector<std::string> messages_of(const std::vector<std::string>& lines, const std::string& target) {
    std::vector<std::string> messages;
    const std::string marker = " " + target + ": ";
    for (const auto& line : lines) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        const auto level_start = line.find_last_of(' ', at - 1);
        const std::string level = line.substr(level_start + 1, at - level_start - 1);
        messages.push_back(level + " " + line.substr(at + marker.size()));
    }
    return messages;
}

}  // namespace zelto::telemetry::testing
