/*
 * Checks default_config() against the inputs it draws on: the HOME variable, the current time and
 * the server host set at build time. HomeVariable pins HOME for the length of a test, while now_ms
 * and id_millis let the time-based agent id be checked by bounds instead of an exact value. HOME
 * belongs to the whole process, so these tests must not run at the same time on several threads.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "config/defaults.h"

namespace zelto::config {
namespace {

// Sets or unsets HOME for one test and restores it afterwards.
class HomeVariable {
public:
    // A null value unsets HOME, while an empty string sets it to empty; the two cases expect
    // different paths.
    explicit HomeVariable(const char* value) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid once the environment changes.
        if (const char* old = ::getenv("HOME")) {
            saved_ = old;
        }
        if (value != nullptr) {
            ::setenv("HOME", value, 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~HomeVariable() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // A copy would restore HOME a second time, possibly in the middle of another test.
    HomeVariable(const HomeVariable&) = delete;
    HomeVariable& operator=(const HomeVariable&) = delete;

private:
    // Empty when HOME was not set at all, so the destructor removes the variable instead of
    // leaving it blank.
    std::optional<std::string> saved_;
};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The agent id's number, or -1 when the id is not "agent-" followed by digits.
std::int64_t id_millis(const std::string& id) {
    const std::string prefix = "agent-";
    // The size check rejects a bare "agent-", on which stoll would throw. "agent-12" gives 12, and
    // "agent-1x" gives -1.
    if (!id.starts_with(prefix) || id.size() == prefix.size() ||
        id.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        return -1;
    }
    return std::stoll(id.substr(prefix.size()));
}

TEST(DefaultsTest, BuiltInConfiguration) {
    HomeVariable home("/home/tester");
    // Clock readings on both sides of the call bound the id, which must lie between them, ends
    // included.
    const auto before = now_ms();
    const Config config = default_config();
    const auto after = now_ms();

    const auto millis = id_millis(config.agent.agent_id);
    EXPECT_GE(millis, before) << config.agent.agent_id;
    EXPECT_LE(millis, after) << config.agent.agent_id;

    Config expected;
    // The id is taken from the result, as its value was checked above, so that the whole Config
    // can be compared at once. The host macro must be a string literal for the joining to compile.
    expected.agent = {config.agent.agent_id, "unknown", "https://" ZELTO_EXPECTED_SERVER_HOST, std::nullopt,
                      "certs/agent.crt", "certs/agent.key", "certs/ca.crt", false};
    expected.telemetry = {true, 100, 10, true, true, true, true, true, std::nullopt, std::nullopt};
    expected.detection = {true, true, true, true, true};
    expected.protection = {true, true, false, false, "/home/tester/.veldcrest/quarantine", true, true};
    expected.av = {true, "/home/tester/.veldcrest/signatures", 3600, true};
    expected.tunnel = {true, {"10.0.0.0/8", "192.168.0.0/16"}};
    expected.scanner = {true, 1000, {"10.0.0.0/8", "192.168.0.0/16"}};
    expected.logging = {"info", "/home/tester/.veldcrest/agent.log", "/home/tester/.veldcrest/audit.log"};
    EXPECT_EQ(config, expected);
}

TEST(DefaultsTest, ServerHostIsTheBuildSetting) {
    EXPECT_EQ(default_server_host(), ZELTO_EXPECTED_SERVER_HOST);
}

struct HomeCase {
    std::string name;
    std::optional<std::string> home;  // none: unset
    std::string prefix;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HomeCase.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class DefaultsHomeTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(DefaultsHomeTest, DataPathsLieUnderHome) {
    const auto& c = GetParam();
    HomeVariable home(c.home ? c.home->c_str() : nullptr);
    const Config config = default_config();
    EXPECT_EQ(config.protection.quarantine_path, c.prefix + "/.veldcrest/quarantine");
    EXPECT_EQ(config.av.signature_path, c.prefix + "/.veldcrest/signatures");
    EXPECT_EQ(config.logging.file_path, c.prefix + "/.veldcrest/agent.log");
    EXPECT_EQ(config.logging.audit_path, c.prefix + "/.veldcrest/audit.log");
    // The certificate paths never depend on HOME.
    EXPECT_EQ(config.agent.cert_path, "certs/agent.crt");
}

// An unset or non-UTF-8 HOME falls back to ".", giving "./.veldcrest/quarantine". An empty one is
// used as it is, giving "/.veldcrest/quarantine".
INSTANTIATE_TEST_SUITE_P(Homes, DefaultsHomeTest,
                         ::testing::Values(HomeCase{"Set", "/Users/ana", "/Users/ana"},
                                           HomeCase{"Unset", std::nullopt, "."},
                                           HomeCase{"Empty", "", ""},
                                           HomeCase{"NotUtf8", "/home/\xFF\xFE", "."}),
                         [](const auto& info) { return info.param.name; });

TEST(DefaultsTest, EachBuildGetsTheTimeOfThatMoment) {
    const auto first = default_config().agent.agent_id;
    // Ids count whole milliseconds, so two calls without a pause could share one.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto second = default_config().agent.agent_id;
    EXPECT_NE(first, second);
    EXPECT_LT(id_millis(first), id_millis(second));
}

}  // namespace
}  // namespace zelto::config
