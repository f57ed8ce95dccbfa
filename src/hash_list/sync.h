// The hash-list download: a task that fetches the server's list of malicious SHA-256
// digests with a conditional GET at a fixed pause, stores it as "signatures.json" in the
// signature directory and reloads the indicator detector's hash set from it (through a
// HashSetTarget, since the detector lives above this library). The download trusts only
// the built-in public roots (hash_list/public_roots.h). The body is never held
// whole: it is decompressed as it arrives, with caps on both sizes, straight into a
// temporary file beside the list, which then replaces the list atomically; a body that is
// not a gzip-compressed JSON array is refused, so the file on disk is always the last list
// that loaded. Temporary files that a crash left behind are removed at start and before
// each download.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "hash_list/signature_hashes.h"
#include "platform/own_files.h"
#include "runtime/runtime.h"

namespace zelto::hash_list {

/// Log target of the download.
inline constexpr std::string_view kTarget = "zelto_agent::detection::sync";

/// Largest response body accepted (the compressed list).
inline constexpr std::size_t kMaxCompressedBytes = 256u << 20;
/// Largest decompressed list accepted: room for two million digests with their members,
/// small enough that a hostile stream costs little disk before it is refused.
inline constexpr std::size_t kMaxListBytes = 256u << 20;
static_assert(kMaxListBytes <= kMaxHashListBytes, "a stored list must stay readable");

/// The pause between the end of one cycle and the start of the next:
/// `update_interval_seconds`, or one hour when it is 0.
std::chrono::seconds sync_pause(const config::Config& config);

/// Where the download puts the sets it loads: the indicator detector's hash set.
class HashSetTarget {
public:
    virtual ~HashSetTarget() = default;
    /// Puts `hashes` in place of the current set (logging its size) and gives back the
    /// previous set, so that the caller frees it after every lock is released. With
    /// `still_current`, asked once the set may be changed: when it says no, nothing changes
    /// and `hashes` comes back.
    virtual boost::asio::awaitable<SignatureHashes> replace(SignatureHashes hashes,
                                                           std::function<bool()> still_current = {}) = 0;
};

/// Loads the hash list stored by an earlier run into `target`, off the start-up path: read
/// and parsed (or its kept set mapped) on the blocking pool, then put in place unless the
/// file has changed meanwhile (a download stored a newer list, whose set goes in by itself).
boost::asio::awaitable<void> load_stored_list(std::shared_ptr<HashSetTarget> target, std::string path,
                                              std::shared_ptr<HashListCache> cache);

/// Rebuilds the set of `target` from the hash list file at `path`: read and parsed on the
/// blocking pool, then put in place. Nothing changes when the file cannot be read or is
/// not a JSON array. With `cache`, an unchanged file's set is shared rather than read again.
boost::asio::awaitable<void> reload_signature_set(HashSetTarget& target, std::string path,
                                                  std::shared_ptr<HashListCache> cache = nullptr);

/// The downloader: its own configuration copy and a handle on the set it fills.
class SignatureSync {
public:
    /// The downloader; no other effect. `hash_lists` is where the readers of the list share
    /// its set (the detector's), so that the antivirus scanner takes the stored list's set.
    /// The hash list and its temporary files are recorded in `own_files` (when given) as
    /// the daemon's own from the moment they are created.
    SignatureSync(config::Config config, std::shared_ptr<HashSetTarget> target,
                  std::shared_ptr<HashListCache> hash_lists = nullptr,
                  std::shared_ptr<platform::OwnFiles> own_files = nullptr);

    /// Removes temporary files left by earlier downloads, then spawns on `executor` the
    /// detached load of the stored list (load_stored_list) and the detached download task
    /// with a copy of this downloader, and returns at once; the task runs until the runtime
    /// ends.
    void start(runtime::Executor executor) const;

    /// The task body: the start line, then cycles for ever with `pause` after each
    /// (start() passes sync_pause of the configuration).
    boost::asio::awaitable<void> run(std::chrono::steady_clock::duration pause) const;

    /// One download cycle; outcomes are logged, never returned.
    boost::asio::awaitable<void> sync_signatures() const;

private:
    std::shared_ptr<const config::Config> config_;
    std::shared_ptr<HashSetTarget> target_;
    std::shared_ptr<platform::OwnFiles> own_files_;
    std::shared_ptr<HashListCache> hash_lists_;
};

}  // namespace zelto::hash_list
