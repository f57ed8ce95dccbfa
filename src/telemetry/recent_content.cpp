/*
 * Holds a bounded queue of read results, searched by file identity; covering() returns a pointer
 * into that queue, so it must not be used after the next keep().
 */
#include "telemetry/recent_content.h"

#include <algorithm>
#include <utility>

namespace zelto::telemetry::file {

const ContentFacts* RecentContent::covering(const struct stat& info,
                                            std::chrono::steady_clock::time_point known_at) const {
    const platform::FileIdentity identity = platform::identity_of(info);
    for (const auto& facts : reads_) {
        if (facts.identity == identity && known_at < facts.started && facts.size == info.st_size &&
            facts.modified.tv_sec == info.st_mtim.tv_sec && facts.modified.tv_nsec == info.st_mtim.tv_nsec) {
            return &facts;
        }
    }
    return nullptr;
}

void RecentContent::keep(ContentFacts facts) {
    // Removing the file's earlier entry first leaves one entry per identity and spares another
    // file's entry when the queue is full.
    std::erase_if(reads_, [&facts](const ContentFacts& kept) { return kept.identity == facts.identity; });
    if (reads_.size() >= kKept) reads_.pop_front();
    reads_.push_back(std::move(facts));
}

}  // namespace zelto::telemetry::file
