/*
 * Keeps a small, mutex-guarded queue of file reads, matched by file identity instead of path. keep
 * files a read with its start time, and covering hands back a copy when that read can serve.
 */
#include "detection/recent_reads.h"

#include <sys/stat.h>

#include "platform/reachable_path.h"

namespace zelto::detection::engine {

std::optional<ContentRead> RecentReads::covering(const std::string& path,
                                                 std::optional<std::chrono::steady_clock::time_point> seen_at,
                                                 bool need_scan, bool need_md5) const {
    if (!seen_at) return std::nullopt;
    struct stat info {};
    if (platform::stat_path(path, info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const platform::FileIdentity identity = platform::identity_of(info);
    std::lock_guard lock(mutex_);
    for (const auto& [facts, started] : reads_) {
        // The comparison is strict: a read begun at the very moment of seen_at does not count.
        if (facts.identity == identity && *seen_at < started && (!need_scan || facts.scan) &&
            (!need_md5 || !facts.md5.empty())) {
            return facts;
        }
    }
    return std::nullopt;
}

void RecentReads::keep(const ContentRead& facts, std::chrono::steady_clock::time_point started) {
    std::lock_guard lock(mutex_);
    // Removing the file's earlier entry first means that, with 16 kept, rereading one evicts no
    // other.
    std::erase_if(reads_, [&facts](const auto& kept) { return kept.first.identity == facts.identity; });
    if (reads_.size() >= kKept) reads_.pop_front();
    reads_.emplace_back(facts, started);
}

}  // namespace zelto::detection::engine
