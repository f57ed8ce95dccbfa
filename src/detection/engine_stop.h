// A request, from any thread, that a running detection engine finish: it takes no more ticks,
// serves the file events already queued and those that follow within a short quiet period
// (the watch thread's events of files written just before the stop) until the request's
// deadline, names in the log each event still queued then, and returns. So every file event
// received before the stop gets its detections recorded, or is said to have none. The files
// it named are kept (as digests), so that the watch names each of its own files left only
// when the engine has not named it already.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "events/file_event.h"
#include "runtime/channel.h"
#include "utils/crypto.h"

namespace zelto::detection::engine {

class EngineStop {
public:
    /// Asks the engine to finish by `deadline`: what is still queued then is named in the
    /// log rather than analysed. True when it serves file events, so that its end is worth
    /// waiting for (false: it has not come that far, and has nothing to finish).
    bool request(std::chrono::steady_clock::time_point deadline) {
        std::lock_guard lock(mutex_);
        requested_ = true;
        deadline_ = deadline;
        if (wake_) wake_->interrupt();
        return wake_.has_value();
    }

    /// The deadline of the request.
    std::chrono::steady_clock::time_point deadline() const {
        std::lock_guard lock(mutex_);
        return deadline_;
    }

    /// True once the stop was requested.
    bool requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

    /// Called by the engine once it serves events: a request wakes its wait for them.
    void attach(runtime::Interrupter<events::FileEvent> wake) {
        std::lock_guard lock(mutex_);
        wake_.emplace(std::move(wake));
    }

    /// Notes that the file `path` is named as left unanalysed; false when it was already.
    bool name(std::string_view path) {
        const auto key = utils::crypto::short_digest(path);
        std::lock_guard lock(mutex_);
        return named_.insert(key).second;
    }

    /// Notes the file the engine is analysing now (empty: none), so that a cut engine can
    /// name it.
    void serving(std::string_view path) {
        std::lock_guard lock(mutex_);
        serving_.assign(path);
    }

    /// The file the engine was analysing when it was last noted, and forgets it.
    std::string take_serving() {
        std::lock_guard lock(mutex_);
        return std::exchange(serving_, std::string());
    }

    /// True when the file `path` was named as left unanalysed.
    bool named(std::string_view path) const {
        std::lock_guard lock(mutex_);
        return !named_.empty() && named_.contains(utils::crypto::short_digest(path));
    }

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::optional<runtime::Interrupter<events::FileEvent>> wake_;
    std::string serving_;
    std::unordered_set<utils::crypto::ShortDigest, utils::crypto::ShortDigestHash> named_;
};

}  // namespace zelto::detection::engine
