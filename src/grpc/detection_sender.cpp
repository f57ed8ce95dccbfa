#include "grpc/detection_sender.h"

#include <pthread.h>

#include <optional>
#include <utility>

#include "grpc/client.h"
#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::grpc::client {
namespace {

/// Logs a detection whose exchange the stop left unstarted and tells its owner.
void give_up_at_shutdown(PendingExchange& exchange) {
    logging::warn(kTarget, "Detection not sent before shutdown: {}", utils::log_text(exchange.name));
    if (exchange.done) exchange.done(make_error("not sent before shutdown"));
}

/// Logs a detection whose exchange was under way when the stop cut it: the server may have
/// taken it already, only its answer did not come back.
void cut_at_shutdown(PendingExchange& exchange) {
    logging::warn(kTarget, "Detection may not have reached the server before shutdown: {}",
                  utils::log_text(exchange.name));
    if (exchange.done) exchange.done(make_error("may not have reached the server before shutdown"));
}

/// Names a detection that the server did not receive.
void log_not_delivered(const PendingExchange& exchange) {
    logging::warn(kTarget, "Detection not delivered to the server: {}", utils::log_text(exchange.name));
}

}  // namespace

DetectionSender::DetectionSender(Exchange exchange, std::size_t capacity)
    : exchange_(std::move(exchange)), capacity_(capacity == 0 ? 1 : capacity) {}

DetectionSender::~DetectionSender() { finish(std::chrono::steady_clock::duration::zero()); }

void DetectionSender::start_locked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void DetectionSender::enqueue(PendingExchange exchange) {
    std::optional<PendingExchange> dropped;
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        if (!finishing_) {
            taken = true;
            if (queue_.size() >= capacity_) {
                dropped.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
            queue_.push_back(std::move(exchange));
            start_locked();
        }
    }
    if (!taken) {
        give_up_at_shutdown(exchange);
        return;
    }
    changed_.notify_all();
    if (dropped) {
        // Its entries are in the alert logs already; only the server does not hear of it.
        logging::warn(kTarget, "Gave up sending a detection, the send queue is full: {}",
                      utils::log_text(dropped->name));
        log_not_delivered(*dropped);
        if (dropped->done) dropped->done(make_error("given up: the send queue is full"));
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
            exchange = std::move(queue_.front());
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
    std::deque<PendingExchange> left;
    {
        std::unique_lock lock(mutex_);
        if (finishing_) return;
        finishing_ = true;
        // No waiting exchange starts any more; the one under way has the grace to end.
        left.swap(queue_);
        changed_.notify_all();
        if (thread_.joinable()) changed_.wait_for(lock, grace, [this] { return !running_; });
        stop_.request_stop();
    }
    changed_.notify_all();
    // The exchange under way ends promptly once stopped (and is logged by the thread when it
    // was cut short): the lines of the detections not sent keep the order they were made in.
    if (thread_.joinable()) thread_.join();
    for (auto& exchange : left) give_up_at_shutdown(exchange);
}

}  // namespace zelto::grpc::client
