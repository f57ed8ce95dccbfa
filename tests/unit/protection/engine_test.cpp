// The protection engine's quarantine directory and start line, and the policy engine.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "grpc/client.h"
#include "policy/engine.h"
#include "protection/engine.h"
#include "runtime/runtime.h"
#include "support.h"

namespace zelto::protection::engine {
namespace {

using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds protection engines from small configurations in memory and checks what creating and
// starting them leaves behind: a quarantine directory, a quarantine manager or none, and log
// lines. Where log lines are checked, the LogCapture is opened before the engine is made, so that
// lines written during creation are caught too. The last test turns to the policy engine, whose
// table is read by a coroutine that a runtime runs to its end.
const std::string kEngine{kTarget};

// The path matters only while auto_quarantine is true; with false nothing is created at it, so a
// test may then pass an empty path or one like "/q".
config::Config protection_config(bool enabled, bool auto_quarantine, std::string quarantine_path) {
    config::Config config;
    config.agent.server_url = "http://127.0.0.1:9";
    config.protection.enabled = enabled;
    config.protection.auto_quarantine = auto_quarantine;
    config.protection.quarantine_path = std::move(quarantine_path);
    return config;
}

Engine make_engine(const config::Config& config) { return Engine::create(config, grpc::client::Client(config)); }

TEST(ProtectionEngine, CreatesAMissingQuarantineDirectoryWithItsParents) {
    TempDir dir;
    // None of the three levels exists yet, so creation has to make the parents as well as the last
    // directory.
    const std::string path = dir / "var/zelto/quarantine";
    LogCapture log;
    const Engine engine = make_engine(protection_config(true, true, path));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    ASSERT_TRUE(engine.quarantine().has_value());
    EXPECT_EQ(engine.quarantine()->path(), path);
    EXPECT_EQ(log.of(kEngine), (std::vector<test::LogLine>{{"INFO", kEngine, "Quarantine manager initialized"}}));
}

TEST(ProtectionEngine, UsesAnExistingRegularFileAsItIs) {
    TempDir dir;
    const std::string path = dir / "quarantine";
    write_file(path, "not a directory");
    LogCapture log;
    const Engine engine = make_engine(protection_config(true, true, path));
    EXPECT_TRUE(engine.quarantine().has_value());
    EXPECT_EQ(read_file(path), "not a directory");
    EXPECT_TRUE(log.has("INFO", kEngine, "Quarantine manager initialized")) << log.dump();
}

TEST(ProtectionEngine, QuarantineThatCannotBeCreatedIsLoggedAndLeftOut) {
    TempDir dir;
    write_file(dir / "file", "");
    LogCapture log;
    // "file" is a regular file, so no directory can be made below it; the system's error text for
    // that, "Not a directory", ends the expected log line.
    const Engine engine = make_engine(protection_config(true, true, dir / "file/quarantine"));
    EXPECT_FALSE(engine.quarantine().has_value());
    EXPECT_EQ(log.of(kEngine),
              (std::vector<test::LogLine>{{"ERROR", kEngine, "Failed to initialize quarantine manager: Not a directory"}}))
        << log.dump();
}

TEST(ProtectionEngine, WithoutAutoQuarantineNothingIsPreparedOrLogged) {
    TempDir dir;
    const std::string path = dir / "quarantine";
    LogCapture log;
    const Engine engine = make_engine(protection_config(true, false, path));
    EXPECT_FALSE(engine.quarantine().has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(log.of(kEngine).empty()) << log.dump();
}

TEST(ProtectionEngine, StartSaysWhetherProtectionIsEnabled) {
    LogCapture log;
    // With auto_quarantine false, creation writes no line for this target, so the two lines
    // expected below come from the two start() calls alone, in this order.
    make_engine(protection_config(true, false, "")).start();
    make_engine(protection_config(false, false, "")).start();
    EXPECT_EQ(log.of(kEngine), (std::vector<test::LogLine>{{"INFO", kEngine, "Starting protection engine"},
                                                           {"INFO", kEngine, "Protection engine is disabled"}}));
}

TEST(ProtectionEngine, KeepsItsOwnConfigurationCopy) {
    config::Config config = protection_config(true, false, "/q");
    const Engine engine = make_engine(config);
    // The caller's object changes after creation. Both the engine and its client must still read
    // true, so neither may hold a reference to it.
    config.protection.enabled = false;
    EXPECT_TRUE(engine.config().protection.enabled);
    EXPECT_TRUE(engine.client().config().protection.enabled);
}

TEST(PolicyEngine, LogsAndStartsWithAnEmptyTable) {
    LogCapture log;
    const auto engine = policy::engine::Engine::create();
    ASSERT_NE(engine.policies(), nullptr);
    auto runtime = runtime::Runtime::build(1);
    ASSERT_TRUE(runtime.ok());
    auto policies = engine.policies();
    // The coroutine reaches its captured pointer through the lambda object, so that object has to
    // outlive the run. Keeping it in a named local ensures this until block_on returns.
    auto count = [policies]() -> boost::asio::awaitable<std::size_t> {
        auto table = co_await policies->read();
        co_return table->size();
    };
    EXPECT_EQ((*runtime)->block_on(count()), 0u);
    (*runtime)->shutdown();
    // lines() covers all targets, so this also shows that building the runtime and reading the
    // table logged nothing.
    EXPECT_EQ(log.lines(), (std::vector<test::LogLine>{
                               {"INFO", std::string(policy::engine::kTarget), "Initializing policy engine"}}));
}

}  // namespace
}  // namespace zelto::protection::engine
