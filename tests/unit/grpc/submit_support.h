// Helpers of the heartbeat and detection tests: one runtime to drive the coroutines, a
// shared fake server with a gRPC channel to it, and a log file whose lines can be read.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <grpc/impl/codegen/compression_types.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server/fake_server.h"
#include "grpc/client.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/shared_runtime.h"

namespace zelto::grpc::client::test {

/// One runtime for the whole test program; four workers so that submissions overlap.
inline runtime::Runtime& test_runtime() {
    return test_support::shared_runtime<4>();
}

/// A channel to `target` set up as the daemon's is (identity compression only, no proxy).
inline std::shared_ptr<::grpc::Channel> channel_to(const std::string& target) {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
}

/// Sends every log line to a file of its own while it lives; text() drains it and gives
/// the lines as "LEVEL target: message" (the time stamp removed; the further lines of a
/// message that spans several come as they are).
class LogFile {
public:
    /// Everything logged since construction (capturing ends at the first call).
    const std::string& text() {
        if (!log_.stop()) return text_;
        for (const auto& file : log_.files()) {
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) {
                const bool stamped = line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == 'T';
                if (stamped) {
                    line.erase(0, line.find(' '));
                    line.erase(0, line.find_first_not_of(' '));
                }
                text_ += line;
                text_ += '\n';
            }
        }
        return text_;
    }

    /// True when some line is exactly "LEVEL target: message" (`message` may span lines).
    bool has(const std::string& level, const std::string& target, const std::string& message) {
        const std::string wanted = level + " " + target + ": " + message + "\n";
        const std::string& all = text();
        for (std::size_t at = all.find(wanted); at != std::string::npos; at = all.find(wanted, at + 1)) {
            if (at == 0 || all[at - 1] == '\n') return true;
        }
        return false;
    }

    /// True when a line of the server link is exactly "LEVEL zelto_agent::grpc::client: message".
    bool has(const std::string& level, const std::string& message) {
        return has(level, std::string(kTarget), message);
    }

    /// Number of times `needle` occurs in the text.
    std::size_t count(const std::string& needle) {
        std::size_t n = 0;
        const std::string& all = text();
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    test_support::LogDirectory log_;
    std::string text_;
};

/// One fake server for a whole test suite (starting it costs about a second): reset
/// before each test.
class SharedServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "grpc_proxy", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        server_ = new fake_server::FakeServer();
        channel_ = new std::shared_ptr<::grpc::Channel>(channel_to(server_->grpc_target()));
    }
    static void TearDownTestSuite() {
        delete channel_;
        channel_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server_->reset();
        server_->set_default({{"status", 200}, {"body", "{}"}});
    }

    static fake_server::FakeServer& server() { return *server_; }
    static const std::shared_ptr<::grpc::Channel>& channel() { return *channel_; }

    /// A configuration for the fake server: REST on its HTTP port.
    static config::Config config() {
        config::Config config;
        config.agent.agent_id = "agent-test";
        config.agent.machine_identifier = "machine-test";
        config.agent.api_key = "key-test";
        config.agent.server_url = server_->http_url();
        return config;
    }
    /// A client with the gRPC channel (online).
    static Client online(const config::Config& config) { return Client(config, channel()); }
    /// A client without a channel (offline).
    static Client offline(const config::Config& config) { return Client(config); }

    /// The x-api-key and x-machine-id entries of a recorded call, in order.
    static std::vector<std::pair<std::string, std::string>> agent_metadata(const nlohmann::json& record) {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& pair : record.at("metadata")) {
            const auto key = pair.at(0).get<std::string>();
            if (key == "x-api-key" || key == "x-machine-id") found.emplace_back(key, pair.at(1).get<std::string>());
        }
        return found;
    }

private:
    static inline fake_server::FakeServer* server_ = nullptr;
    static inline std::shared_ptr<::grpc::Channel>* channel_ = nullptr;
};

/// The value of the first header `name` of a recorded HTTP request, if any.
inline std::optional<std::string> header_of(const nlohmann::json& record, const std::string& name) {
    for (const auto& pair : record.at("headers")) {
        if (pair.at(0).get<std::string>() == name) return pair.at(1).get<std::string>();
    }
    return std::nullopt;
}

}  // namespace zelto::grpc::client::test
