/*
 * Sets up libcurl and the log once for the whole test process, through a global GoogleTest
 * environment, and takes them down in reverse order. The log lines land in a private directory
 * shared with the helpers below. These read the files back as one text, so a test can look for a
 * line it caused.
 */
#include "test_env.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "logging/setup.h"
#include "temp_dir.h"

namespace zelto::ipc::test_support {
namespace {

class ServerTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("NO_COLOR", "1", 1);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto guard = logging::init_logging(log_dir().file("ipc-test.log"));
        ASSERT_TRUE(guard.ok()) << guard.error().message;
        guard_.emplace(std::move(guard).value());
    }
    void TearDown() override {
        guard_.reset();
        curl_global_cleanup();
    }

    static TempDir& log_dir() {
        static TempDir* dir = new TempDir;
        return *dir;
    }

private:
    std::optional<logging::LogGuard> guard_;
};

// Initialising this constant registers the environment before the tests run; GoogleTest owns the
// object from then on, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServerTestEnvironment);

}  // namespace

std::string logged_text() {
    std::string text;
    std::error_code error;
    const std::filesystem::path dir = ServerTestEnvironment::log_dir().file("");
    // With the error code, a directory that cannot be opened gives an empty text instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

bool wait_for_log(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (logged_text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look catches a line written during the final sleep.
    return logged_text().find(text) != std::string::npos;
}

}  // namespace zelto::ipc::test_support
