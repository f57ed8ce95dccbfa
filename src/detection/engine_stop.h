// A request, from any thread, that a running detection engine finish: it takes no more ticks,
// serves the file events already queued and those that follow within a short quiet period
// (the watch thread's events of files written just before the stop), and returns. So every
// file event received before the stop still gets its detections recorded.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "events/file_event.h"
#include "runtime/channel.h"

namespace zelto::detection::engine {

class EngineStop {
public:
    /// Asks the engine to finish; true when it serves file events, so that its end is worth
    /// waiting for (false: it has not come that far, and has nothing to finish).
    bool request() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        if (wake_) wake_->interrupt();
        return wake_.has_value();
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

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::optional<runtime::Interrupter<events::FileEvent>> wake_;
};

}  // namespace zelto::detection::engine
