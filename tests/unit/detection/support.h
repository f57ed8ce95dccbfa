// Shared pieces of the detection tests: a runtime to drive coroutines, a detector built
// from a configuration, and a capture of the log lines written meanwhile.
#pragma once

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "detection/ioc.h"
#include "grpc/client.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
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

using test_support::LogCapture;

}  // namespace zelto::testing
