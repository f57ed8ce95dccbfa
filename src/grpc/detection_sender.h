// The sender of a Client: carries out the server exchanges of detections whose local half
// (log lines, alert-log entries) is already done, one at a time, in the order they were
// handed over, on a thread of its own. Producers hand a detection over and go on at once;
// none of them waits on the network. The queue is bounded in exchanges and in the bytes they
// hold (a detection's map keeps whole paths, which a deep folder makes hundreds of KB long):
// when either is reached, the oldest waiting exchanges are given up, each with a warning that
// names it, never the newest one. At shutdown the
// exchange under way gets a short grace and no other one starts. Each detection the server
// may not have received is named once in the log: one whose exchange the stop cut, one the
// stop left unstarted, one whose attempts all failed and one the full queue gave up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "events/detection_map.h"
#include "utils/result.h"

namespace zelto::grpc::client {

/// Detections that may wait for their exchange at one time.
inline constexpr std::size_t kSendQueueCapacity = 10'000;

/// Bytes that the detections waiting for their exchange may hold at one time (as held_bytes
/// counts them). A file detection of an ordinary path holds about 2 KB, so that the count
/// above is what bounds them (10,000 of them hold some 20 MB); only detections of long paths
/// meet this bound. With the queue at its fullest, the daemon stays well within the 128 MiB
/// resident it keeps to under floods of files, beside its other bounded memories.
inline constexpr std::size_t kSendQueueBytes = 32u << 20;

/// How long the exchange under way may go on once the agent is stopping.
inline constexpr std::chrono::seconds kSendGraceAtShutdown{3};

/// Told of the outcome of one exchange, on the sender's thread (or on the thread that gave
/// it up): success, or the error of the exchange or of its giving up.
using ExchangeDone = std::function<void(Result<void>)>;

/// One exchange handed to the sender.
struct PendingExchange {
    /// The detection as the local half recorded it; the lines about its delivery name it by
    /// delivery_name of this map.
    events::DetectionMap detection;
    /// Told of the outcome; may be empty.
    ExchangeDone done;
    /// When the detection was made: the time of its alert-log entries, and the time the
    /// server is sent.
    std::chrono::system_clock::time_point detected_at = std::chrono::system_clock::now();
    /// The identifier the server is sent, given by the client's DetectionIds when the
    /// detection was handed over.
    std::string detection_id;
};

/// The bytes an exchange holds while it waits, as the queue's bound counts them: the
/// exchange itself, its texts, and each map entry's node and bucket.
std::size_t held_bytes(const PendingExchange& exchange);

/// Carries out exchanges one at a time on its own thread, started with the first exchange.
class DetectionSender {
public:
    /// One server exchange of a detection; returns promptly once `stop` is requested.
    using Exchange = std::function<Result<void>(const PendingExchange&, std::stop_token stop)>;

    /// A sender that makes each exchange with `exchange` and keeps at most `capacity` waiting,
    /// holding at most `byte_capacity` bytes (held_bytes) between them, the newest one aside.
    explicit DetectionSender(Exchange exchange, std::size_t capacity = kSendQueueCapacity,
                             std::size_t byte_capacity = kSendQueueBytes);
    /// Finishes without a grace period (see finish).
    ~DetectionSender();

    DetectionSender(const DetectionSender&) = delete;
    DetectionSender& operator=(const DetectionSender&) = delete;

    /// Queues an exchange behind those already handed over; returns at once. A full queue
    /// gives up its oldest waiting exchanges until the new one fits (the new one is always
    /// taken); after finish the exchange is given up.
    void enqueue(PendingExchange exchange);

    /// Takes no more exchanges and starts none of those waiting; lets the one under way go
    /// on for at most `grace`, then stops it; logs the one it cut as one that may not have
    /// reached the server and each waiting one as not sent (in the order they were handed
    /// over), and returns once the thread has ended. Later calls do nothing.
    void finish(std::chrono::steady_clock::duration grace);

private:
    void run();
    /// The thread, when none runs yet; called with the lock held.
    void start_locked();

    /// One waiting exchange and the bytes it holds.
    struct Waiting {
        PendingExchange exchange;
        std::size_t bytes = 0;
    };

    Exchange exchange_;
    std::size_t capacity_;
    std::size_t byte_capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Waiting> queue_;
    std::size_t queued_bytes_ = 0; // held_bytes of every exchange in queue_
    bool running_ = false;   // an exchange is under way
    bool finishing_ = false; // finish was called: nothing more is taken
    std::stop_source stop_;
    std::thread thread_;
};

}  // namespace zelto::grpc::client
