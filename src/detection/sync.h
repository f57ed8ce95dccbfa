// The hash-list download: a task that fetches the server's list of malicious SHA-256
// digests with a conditional GET at a fixed pause, stores it as "signatures.json" in the
// signature directory and reloads the indicator detector's hash set from it. The download
// trusts only the built-in public roots (detection/public_roots.h). The body is never held
// whole: it is decompressed as it arrives, with caps on both sizes, straight into a
// temporary file beside the list, which then replaces the list atomically; a body that is
// not a gzip-compressed JSON array is refused, so the file on disk is always the last list
// that loaded. Temporary files that a crash left behind are removed at start and before
// each download.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "detection/ioc.h"
#include "platform/own_files.h"
#include "runtime/runtime.h"

namespace zelto::detection::sync {

/// Log target of the download.
inline constexpr std::string_view kTarget = "zelto_agent::detection::sync";

/// Largest response body accepted (the compressed list).
inline constexpr std::size_t kMaxCompressedBytes = 256u << 20;
/// Largest decompressed list accepted: room for two million digests with their members,
/// small enough that a hostile stream costs little disk before it is refused.
inline constexpr std::size_t kMaxListBytes = 256u << 20;
static_assert(kMaxListBytes <= ioc::kMaxHashListBytes, "a stored list must stay readable");

/// The pause between the end of one cycle and the start of the next:
/// `update_interval_seconds`, or one hour when it is 0.
std::chrono::seconds sync_pause(const config::Config& config);

/// The downloader: its own configuration copy and a handle on the shared detector.
class SignatureSync {
public:
    /// The downloader; no other effect. The hash list and its temporary files are recorded
    /// in `own_files` (when given) as the daemon's own from the moment they are created.
    SignatureSync(config::Config config, std::shared_ptr<ioc::SharedIoCDetector> ioc_detector,
                  std::shared_ptr<platform::OwnFiles> own_files = nullptr);

    /// Removes temporary files left by earlier downloads, then spawns the detached download
    /// task on `executor` with a copy of this downloader and returns at once; the task runs
    /// until the runtime ends.
    void start(runtime::Executor executor) const;

    /// The task body: the start line, then cycles for ever with `pause` after each
    /// (start() passes sync_pause of the configuration).
    boost::asio::awaitable<void> run(std::chrono::steady_clock::duration pause) const;

    /// One download cycle; outcomes are logged, never returned.
    boost::asio::awaitable<void> sync_signatures() const;

private:
    std::shared_ptr<const config::Config> config_;
    std::shared_ptr<ioc::SharedIoCDetector> ioc_detector_;
    std::shared_ptr<platform::OwnFiles> own_files_;
    std::shared_ptr<ioc::HashListCache> hash_lists_;  // the detector's, taken before it is shared
};

}  // namespace zelto::detection::sync
