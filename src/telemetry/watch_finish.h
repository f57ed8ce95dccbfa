// The end of a watch thread at the stop: it takes no more waits, reads the kernel's queue to
// its end and analyses what it holds until the deadline. The files it still holds then are
// named in the log by the thread itself, once each and in order, when its turn comes: after
// the files that it handed over and that were left unanalysed where they went (the engine
// names those first), leaving out the ones already named there. Until its turn the thread
// waits, its files still in the watcher's queue in their compact form. Shared by the thread
// and the stopper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/crypto.h"

namespace zelto::telemetry::file {

/// Tells whether a file was named as left unanalysed elsewhere already.
using NamedBefore = std::function<bool(std::string_view path)>;

class WatchFinish {
public:
    /// Stops the thread's reads and sends once the deadline has passed.
    std::stop_token analysis_stop() const { return analysis_.get_token(); }
    void stop_analysis() { analysis_.request_stop(); }

    /// Names a file left unanalysed, once its turn has come (waiting for it until then),
    /// unless it was named before, here or elsewhere.
    void leave(const std::string& path);

    /// Gives the thread its turn to name the files it leaves; those `named_before` tells
    /// of are left out.
    void name_left(NamedBefore named_before);

    /// True when the thread named `path`.
    bool named(std::string_view path);

    /// Called by the thread as it ends.
    void done();
    /// Waits until the thread has ended or `deadline` has passed; true when it ended.
    bool wait_done_until(std::chrono::steady_clock::time_point deadline);

private:
    std::stop_source analysis_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool turn_ = false;
    NamedBefore named_before_;
    // The files named, as digests.
    std::unordered_set<utils::crypto::ShortDigest, utils::crypto::ShortDigestHash> named_;
};

}  // namespace zelto::telemetry::file
