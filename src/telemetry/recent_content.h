// The content facts of the last files the watch thread read (digests, entropy, the content
// check), each with the moment its read began. A change the watcher learnt of before that
// moment was in the file when it was read, so the facts serve every other name of the same
// file (device and inode) that such a change brought, as long as the file still has the
// size and modification time the read found: a flood of names of one file costs one read,
// not one per name, and each name is still judged under its own path. A few only are kept,
// the oldest let go. Not thread-safe: the watch thread owns it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "events/file_event.h"
#include "platform/file_identity.h"

namespace zelto::telemetry::file {

/// What one read of a file gave the watch thread.
struct ContentFacts {
    platform::FileIdentity identity;
    off_t size = 0;
    timespec modified{};
    std::string sha256;
    std::string md5;
    std::string entropy;
    /// The check fed the content (none: no check ran); asked again for each name's score.
    std::shared_ptr<const events::ContentCheck> check;
    /// When the read began, and the wall clock before the file was looked at for it.
    std::chrono::steady_clock::time_point started{};
    timespec read_at{};
};

/// Reads of files smaller than this are not kept.
inline constexpr off_t kKeptContentBytes = 64 * 1024;

class RecentContent {
public:
    /// Reads kept at most.
    static constexpr std::size_t kKept = 16;

    /// The facts of a read of the file a stat now shows as `info` that began after
    /// `known_at`, when the file still has the size and modification time that read found;
    /// none without one.
    const ContentFacts* covering(const struct stat& info, std::chrono::steady_clock::time_point known_at) const;

    /// Keeps the facts of a read, in place of any earlier one of the file.
    void keep(ContentFacts facts);

private:
    std::deque<ContentFacts> reads_;
};

}  // namespace zelto::telemetry::file
