#include "grpc/detection_sender.h"

#include <pthread.h>

#include <utility>
#include <vector>

#include "grpc/client.h"
#include "grpc/detection_names.h"
#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::grpc::client {
namespace {

/// Logs a detection whose exchange the stop left unstarted and tells its owner.
void give_up_at_shutdown(PendingExchange& exchange) {
    logging::warn(kTarget, "Detection not sent before shutdown: {}", utils::log_text(delivery_name(exchange.detection)));
    if (exchange.done) exchange.done(make_error("not sent before shutdown"));
}

/// Logs a detection whose exchange was under way when the stop cut it: the server may have
/// taken it already, only its answer did not come back.
void cut_at_shutdown(PendingExchange& exchange) {
    logging::warn(kTarget, "Detection may not have reached the server before shutdown: {}",
                  utils::log_text(delivery_name(exchange.detection)));
    if (exchange.done) exchange.done(make_error("may not have reached the server before shutdown"));
}

/// Names a detection that the server did not receive.
void log_not_delivered(const PendingExchange& exchange) {
    logging::warn(kTarget, "Detection not delivered to the server: {}",
                  utils::log_text(delivery_name(exchange.detection)));
}

}  // namespace

std::size_t held_bytes(const PendingExchange& exchange) {
    // A map entry: its node (the key's and the value's headers, the link to the next node and
    // the cached hash), the allocator's own words for it, and its bucket.
    constexpr std::size_t kEntryBytes = 2 * sizeof(std::string) + 4 * sizeof(void*);
    std::size_t bytes = sizeof(PendingExchange) + exchange.detection_id.capacity();
    for (const auto& [key, value] : exchange.detection) bytes += kEntryBytes + key.capacity() + value.capacity();
    return bytes;
}

DetectionSender::DetectionSender(Exchange exchange, std::size_t capacity, std::size_t byte_capacity)
    : exchange_(std::move(exchange)), capacity_(capacity == 0 ? 1 : capacity), byte_capacity_(byte_capacity) {}

DetectionSender::~DetectionSender() { finish(std::chrono::steady_clock::duration::zero()); }

void DetectionSender::start_locked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void DetectionSender::enqueue(PendingExchange exchange) {
    std::vector<PendingExchange> dropped;
    bool taken = false;
    {
        const std::size_t bytes = held_bytes(exchange);
        std::lock_guard lock(mutex_);
        if (!finishing_) {
            taken = true;
            // The oldest waiting ones make room; the new one is taken whatever it holds.
            while (!queue_.empty() &&
                   (queue_.size() >= capacity_ || queued_bytes_ + bytes > byte_capacity_)) {
                queued_bytes_ -= queue_.front().bytes;
                dropped.push_back(std::move(queue_.front().exchange));
                queue_.pop_front();
            }
            queue_.push_back({std::move(exchange), bytes});
            queued_bytes_ += bytes;
            start_locked();
        }
    }
    if (!taken) {
        give_up_at_shutdown(exchange);
        return;
    }
    changed_.notify_all();
    for (auto& given_up : dropped) {
        // Its entries are in the alert logs already; only the server does not hear of it.
        logging::warn(kTarget, "Gave up sending a detection, the send queue is full: {}",
                      utils::log_text(delivery_name(given_up.detection)));
        log_not_delivered(given_up);
        if (given_up.done) given_up.done(make_error("given up: the send queue is full"));
    }
}

void DetectionSender::run() {
    // Named for itself: it would otherwise carry the name of whichever thread submitted first
    // (the file watch's, most often).
    ::pthread_setname_np(::pthread_self(), "zelto-sender");
    const std::stop_token stop = stop_.get_token();
    for (;;) {
        PendingExchange exchange;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !queue_.empty() || finishing_; });
            if (queue_.empty() || finishing_) return;
            exchange = std::move(queue_.front().exchange);
            queued_bytes_ -= queue_.front().bytes;
            queue_.pop_front();
            running_ = true;
        }
        Result<void> result = exchange_(exchange, stop);
        if (!result && stop.stop_requested()) {
            cut_at_shutdown(exchange);
        } else {
            // Every attempt of the exchange failed: the alert logs hold the only trace.
            if (!result) log_not_delivered(exchange);
            if (exchange.done) exchange.done(std::move(result));
        }
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        changed_.notify_all();
    }
}

void DetectionSender::finish(std::chrono::steady_clock::duration grace) {
    std::deque<Waiting> left;
    {
        std::unique_lock lock(mutex_);
        if (finishing_) return;
        finishing_ = true;
        // No waiting exchange starts any more; the one under way has the grace to end.
        left.swap(queue_);
        queued_bytes_ = 0;
        changed_.notify_all();
        if (thread_.joinable()) changed_.wait_for(lock, grace, [this] { return !running_; });
        stop_.request_stop();
    }
    changed_.notify_all();
    // The exchange under way ends promptly once stopped (and is logged by the thread when it
    // was cut short): the lines of the detections not sent keep the order they were made in.
    if (thread_.joinable()) thread_.join();
    for (auto& waiting : left) give_up_at_shutdown(waiting.exchange);
}

}  // namespace zelto::grpc::client
