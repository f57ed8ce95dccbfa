// The sender of a client's detections: exchanges one at a time in the order handed over,
// the producer never held up, a queue full in count or in bytes giving up its oldest waiting
// exchanges with a warning each, and the stop: a grace for the exchange under way, none of
// the waiting ones started, one line for each detection not sent. The
// exchange is a stand-in that the test holds and releases (the real exchanges with the fake
// server are in detections_test.cpp).
#include "grpc/detection_sender.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "submit_support.h"

namespace zelto::grpc::client {
namespace {

using namespace std::chrono_literals;
using events::DetectionMap;
using test::LogFile;

/// Generous bound for anything that should happen at once.
constexpr auto kWait = 30s;

/// An exchange that records each detection's "n" as it starts and then waits until the
/// test opens the gate or the sender stops it.
class HeldExchange {
public:
    DetectionSender::Exchange exchange() {
        return [this](const PendingExchange& pending, std::stop_token stop) -> Result<void> {
            const DetectionMap& detection = pending.detection;
            std::unique_lock lock(mutex_);
            started_.push_back(detection.at("n"));
            changed_.notify_all();
            changed_.wait(lock, stop, [this] { return open_; });
            if (!open_) return make_error("stopped");
            finished_.push_back(detection.at("n"));
            changed_.notify_all();
            return ok_result();
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    /// Waits until `count` exchanges have started; the numbers of those started.
    std::vector<std::string> wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kWait, [&] { return started_.size() >= count; });
        return started_;
    }
    std::vector<std::string> wait_finished(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kWait, [&] { return finished_.size() >= count; });
        return finished_;
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false;
    std::vector<std::string> started_;
    std::vector<std::string> finished_;
};

/// Exchange `n`, whose detection is named "Threat Detected: file-{n}" in the lines about it.
PendingExchange numbered(int n, std::vector<std::string>* outcomes = nullptr, std::mutex* guard = nullptr) {
    PendingExchange exchange{{{"n", std::to_string(n)}, {"matched_value", fmt::format("file-{}", n)}}, {}};
    if (outcomes) {
        exchange.done = [outcomes, guard, n](Result<void> result) {
            std::lock_guard lock(*guard);
            outcomes->push_back(fmt::format("{}:{}", n, result ? "sent" : result.error().message));
        };
    }
    return exchange;
}

TEST(DetectionSender, ExchangesRunOneAtATimeInTheOrderHandedOver) {
    HeldExchange held;
    DetectionSender sender(held.exchange());
    for (int n = 1; n <= 5; ++n) sender.enqueue(numbered(n));  // none waits for the held first
    EXPECT_EQ(held.wait_started(1), std::vector<std::string>{"1"});
    EXPECT_EQ(held.started(), std::vector<std::string>{"1"}) << "the second waits for the first";
    held.open();
    EXPECT_EQ(held.wait_finished(5), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(held.started(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST(DetectionSender, AFullQueueGivesUpItsOldestWaitingExchangeWithAWarning) {
    HeldExchange held;
    std::mutex guard;
    std::vector<std::string> outcomes;
    LogFile log;
    {
        DetectionSender sender(held.exchange(), 3);
        sender.enqueue(numbered(1, &outcomes, &guard));
        ASSERT_EQ(held.wait_started(1).size(), 1u);  // 1 runs; 2, 3 and 4 wait
        for (int n = 2; n <= 6; ++n) sender.enqueue(numbered(n, &outcomes, &guard));
        held.open();
        EXPECT_EQ(held.wait_finished(4), (std::vector<std::string>{"1", "4", "5", "6"}));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"2:given up: the send queue is full",
                                                  "3:given up: the send queue is full", "1:sent", "4:sent", "5:sent",
                                                  "6:sent"}));
    EXPECT_TRUE(log.has("WARN", "Gave up sending a detection, the send queue is full: Threat Detected: file-2"))
        << log.text();
    EXPECT_TRUE(log.has("WARN", "Gave up sending a detection, the send queue is full: Threat Detected: file-3"));
    EXPECT_EQ(log.count("the send queue is full"), 2u);
    EXPECT_EQ(log.count("Detection not delivered to the server: Threat Detected: file-2"), 1u) << log.text();
    EXPECT_EQ(log.count("Detection not delivered to the server: Threat Detected: file-3"), 1u);
    EXPECT_EQ(log.count("not delivered"), 2u);
    EXPECT_EQ(log.count("before shutdown"), 0u);
}

/// The path of a file `levels` folders of 250 characters deep, its first folder naming `n`.
std::string deep_path(int n, int levels) {
    std::string path = fmt::format("/deep/{:03}", n);
    for (int level = 0; level < levels; ++level) path += "/" + std::string(250, 'd');
    return path + "/eicar.com";
}

/// The analysis detection of such a file, as the engine makes it: its path once.
PendingExchange deep_file(int n, int levels) {
    return {{{"n", std::to_string(n)}, {"signature", "eicar-test-signature"}, {"file_path", deep_path(n, levels)}},
            {},
            std::chrono::system_clock::now(),
            fmt::format("det-{}", n)};
}

TEST(DetectionSender, AQueueOfDetectionsOfLongPathsGivesUpItsOldestAtItsByteBound) {
    // Each detection of a file 300 folders deep holds some 75 KB; the queue's count bound
    // is far away: only its bytes bound it.
    constexpr int kLevels = 300;
    const std::size_t each = held_bytes(deep_file(0, kLevels));
    ASSERT_GT(each, 300u * 250u);
    ASSERT_LT(each, 300u * 250u + 4096u) << "the path is held once";
    const auto fitting = static_cast<int>(kSendQueueBytes / each);
    ASSERT_LT(fitting, static_cast<int>(kSendQueueCapacity));
    const int waiting = fitting + 40;

    HeldExchange held;
    LogFile log;
    std::vector<std::string> finished;
    {
        DetectionSender sender(held.exchange());
        sender.enqueue(deep_file(0, kLevels));
        ASSERT_EQ(held.wait_started(1).size(), 1u);  // 0 runs; the others wait
        for (int n = 1; n <= waiting; ++n) sender.enqueue(deep_file(n, kLevels));
        held.open();
        finished = held.wait_finished(1 + fitting);
    }
    // The newest that fit are sent, in order; the 40 oldest waiting were given up.
    ASSERT_EQ(finished.size(), static_cast<std::size_t>(1 + fitting));
    EXPECT_EQ(finished.front(), "0");
    EXPECT_EQ(finished[1], std::to_string(waiting - fitting + 1));
    EXPECT_EQ(finished.back(), std::to_string(waiting));
    EXPECT_EQ(log.count("Gave up sending a detection, the send queue is full: "), 40u);
    EXPECT_EQ(log.count("not delivered"), 40u);
    // Each line names its detection's file (the line cuts so long a path short).
    for (int n = 1; n <= waiting; ++n) {
        const std::string named =
            fmt::format("WARN {}: Gave up sending a detection, the send queue is full: Threat Detected: Suspicious "
                        "Activity (/deep/{:03}/ddd",
                        kTarget, n);
        EXPECT_EQ(log.count(named), n <= 40 ? 1u : 0u) << n;
    }
}

TEST(DetectionSender, ADetectionLargerThanTheByteBoundIsStillTakenAndGivesUpThoseBefore) {
    HeldExchange held;
    LogFile log;
    std::vector<std::string> finished;
    {
        // Room for two detections 20 folders deep, not three.
        const std::size_t two = 2 * held_bytes(deep_file(0, 20)) + 100;
        DetectionSender sender(held.exchange(), kSendQueueCapacity, two);
        sender.enqueue(deep_file(0, 20));
        ASSERT_EQ(held.wait_started(1).size(), 1u);
        for (int n = 1; n <= 3; ++n) sender.enqueue(deep_file(n, 20));  // 1 given up
        sender.enqueue(deep_file(4, 60));                                 // 2 and 3 given up: 4 alone
        held.open();
        finished = held.wait_finished(2);
    }
    EXPECT_EQ(finished, (std::vector<std::string>{"0", "4"}));
    EXPECT_EQ(log.count("the send queue is full: Threat Detected: Suspicious Activity (/deep/00"), 3u) << log.text();
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(log.count(fmt::format("the send queue is full: Threat Detected: Suspicious Activity (/deep/{:03}/", n)),
                  1u);
    }
}

TEST(DetectionSender, AnExchangeWhoseAttemptsAllFailedNamesItsDetectionOnce) {
    LogFile log;
    {
        DetectionSender sender([](const PendingExchange& pending, std::stop_token) -> Result<void> {
            if (pending.detection.at("n") == "2") return make_error("connection reset");
            return ok_result();
        });
        std::mutex guard;
        std::condition_variable all_done;
        int done = 0;
        for (int n = 1; n <= 3; ++n) {
            PendingExchange exchange = numbered(n);
            exchange.done = [&](Result<void>) {
                std::lock_guard lock(guard);
                ++done;
                all_done.notify_all();
            };
            sender.enqueue(std::move(exchange));
        }
        std::unique_lock lock(guard);
        ASSERT_TRUE(all_done.wait_for(lock, kWait, [&] { return done == 3; }));
    }
    EXPECT_TRUE(log.has("WARN", "Detection not delivered to the server: Threat Detected: file-2")) << log.text();
    EXPECT_EQ(log.count("not delivered"), 1u);
    EXPECT_EQ(log.count("before shutdown"), 0u);
}

TEST(DetectionSender, TheStopCutsTheRunningExchangeAfterTheGraceAndLogsEachDetectionNotSent) {
    HeldExchange held;  // never opened: a server that does not answer
    std::mutex guard;
    std::vector<std::string> outcomes;
    LogFile log;
    DetectionSender sender(held.exchange());
    for (int n = 1; n <= 3; ++n) sender.enqueue(numbered(n, &outcomes, &guard));
    ASSERT_EQ(held.wait_started(1).size(), 1u);
    const auto began = std::chrono::steady_clock::now();
    sender.finish(200ms);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 200ms) << "the running exchange had its grace";
    EXPECT_LT(took, kWait);
    sender.enqueue(numbered(4, &outcomes, &guard));  // after the stop: recorded elsewhere, not sent
    sender.finish(10s);                              // a second stop does nothing

    EXPECT_EQ(held.started(), std::vector<std::string>{"1"}) << "nothing new starts once stopped";
    EXPECT_EQ(outcomes, (std::vector<std::string>{"1:may not have reached the server before shutdown",
                                                  "2:not sent before shutdown", "3:not sent before shutdown",
                                                  "4:not sent before shutdown"}));
    // The one under way may have reached the server; the others were never sent.
    const std::string& text = log.text();
    std::size_t at = 0;
    for (int n = 1; n <= 4; ++n) {
        const std::string line =
            n == 1 ? "Detection may not have reached the server before shutdown: Threat Detected: file-1"
                   : fmt::format("Detection not sent before shutdown: Threat Detected: file-{}", n);
        EXPECT_EQ(log.count(line), 1u) << text;
        const auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "in the order they were made:\n" << text;
        at = found;
    }
    EXPECT_TRUE(log.has("WARN", "Detection may not have reached the server before shutdown: Threat Detected: file-1"));
    EXPECT_EQ(log.count("not sent before shutdown: Threat Detected: file-1"), 0u);
    EXPECT_EQ(log.count("not delivered"), 0u) << "the stop, not the server, ended them";
}

TEST(DetectionSender, AnExchangeThatEndsWithinTheGraceIsSentAndNoWaitingOneStarts) {
    HeldExchange held;
    std::mutex guard;
    std::vector<std::string> outcomes;
    LogFile log;
    DetectionSender sender(held.exchange());
    for (int n = 1; n <= 3; ++n) sender.enqueue(numbered(n, &outcomes, &guard));
    ASSERT_EQ(held.wait_started(1).size(), 1u);
    std::thread answer([&held] {
        std::this_thread::sleep_for(50ms);
        held.open();
    });
    sender.finish(kWait);
    answer.join();
    EXPECT_EQ(held.started(), std::vector<std::string>{"1"});
    EXPECT_EQ(outcomes, (std::vector<std::string>{"1:sent", "2:not sent before shutdown",
                                                  "3:not sent before shutdown"}));
    EXPECT_EQ(log.count("not sent before shutdown: Threat Detected: file-1"), 0u) << log.text();
    EXPECT_EQ(log.count("not sent before shutdown"), 2u);
}

TEST(DetectionSender, ASenderThatNeverSentStopsAtOnce) {
    HeldExchange held;
    LogFile log;
    const auto began = std::chrono::steady_clock::now();
    {
        DetectionSender sender(held.exchange());
        sender.finish(kWait);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, kWait / 2);
    EXPECT_EQ(log.count("not sent"), 0u);
}

}  // namespace
}  // namespace zelto::grpc::client
