// Helpers of the server-link tests: captured log lines and standard error, environment
// changes undone at scope exit, test certificates made once per process, small files.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/defaults.h"
#include "fake_server/fake_server.h"
#include "logging/setup.h"
#include "support/fd_capture.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace zelto::grpc::client::test {

using zelto::test_support::ScopedEnv;

/// Everything written to a descriptor (1: the log lines, 2: the reports) until finish().
using zelto::test_support::FdCapture;

/// Installs the logging facility once per process, without colours, so that the log
/// lines can be read from standard output. The log directory goes at exit, after the guard.
inline void ensure_logging() {
    struct Installed {
        fake_server::TempDir dir;
        std::optional<logging::LogGuard> guard;
    };
    static Installed installed;
    static const bool ok = [] {
        ::setenv("NO_COLOR", "1", 1);
        auto guard = logging::init_logging((installed.dir.path() / "agent.log").string());
        if (!guard) return false;
        installed.guard.emplace(std::move(guard.value()));
        return true;
    }();
    ASSERT_TRUE(ok);
}

/// The log lines and standard error written while it lived.
class Output {
public:
    Output() : out_(1), err_(2) {}

    /// Stops capturing.
    void finish() {
        log_ = out_.finish();
        stderr_ = err_.finish();
    }
    const std::string& log() { finish(); return log_; }
    const std::string& err() { finish(); return stderr_; }

    /// True when a log line of `level` ("INFO", "WARN", "ERROR") carries exactly `message`.
    bool has(std::string_view level, const std::string& message) {
        finish();
        std::size_t start = 0;
        const std::string tail = std::string("zelto_agent::grpc::client: ") + message;
        while (start < log_.size()) {
            std::size_t end = log_.find('\n', start);
            if (end == std::string::npos) end = log_.size();
            const std::string_view line(log_.data() + start, end - start);
            if (line.find(level) != std::string_view::npos && line.ends_with(tail)) return true;
            start = end + 1;
        }
        return false;
    }
    /// True when some log line contains `text`.
    bool mentions(const std::string& text) { return log().find(text) != std::string::npos; }

private:
    FdCapture out_;
    FdCapture err_;
    std::string log_;
    std::string stderr_;
};

/// Test certificates (made once per process) for the default server host.
inline const fake_server::TestCerts& certs() {
    static fake_server::TempDir dir;
    static const fake_server::TestCerts made =
        fake_server::generate_test_certs(dir.path() / "certs", config::default_server_host());
    return made;
}

/// Test certificates whose DNS name is not the default server host.
inline const fake_server::TestCerts& other_name_certs() {
    static fake_server::TempDir dir;
    static const fake_server::TestCerts made = fake_server::generate_test_certs(dir.path() / "certs", "other.example");
    return made;
}

using zelto::test_support::write_file;

inline std::string read_file(const std::filesystem::path& path) { return fake_server::read_file(path); }

/// A configuration that names the server and nothing else.
inline config::Config config_for(std::string server_url) {
    config::Config config;
    config.agent.agent_id = "agent-test";
    config.agent.machine_identifier = "machine-test";
    config.agent.server_url = std::move(server_url);
    return config;
}

/// Removes every proxy setting so that connections go straight to the test servers.
class NoProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "grpc_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE"}) {
            ::unsetenv(name);
        }
    }
};

}  // namespace zelto::grpc::client::test
