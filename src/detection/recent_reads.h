// The content facts of the last files the engine's task read (digest, the heuristic's content
// part), each with the moment its read began. A read that began after the watch looked at a
// file saw at least the change reported, so its facts serve every other name of that file
// reported before it: a flood of names of one large file costs one read, not one per name.
// A few only are kept (a digest and the heuristic's byte counts each), the oldest let go.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "detection/heuristic.h"
#include "platform/file_identity.h"

namespace zelto::detection::engine {

/// What one read of a file gave the engine.
struct ContentRead {
    bool read = false;
    std::string sha256;
    /// Empty when the read was not asked for it.
    std::string md5;
    std::optional<double> score;
    platform::FileIdentity identity;
    /// The heuristic's content part, for the file's other names.
    std::optional<heuristic::ContentScan> scan;
};

class RecentReads {
public:
    /// Reads kept at most.
    static constexpr std::size_t kKept = 16;

    /// The facts of a read of the file `path` names now that began after `seen_at`; none
    /// without one (or without the heuristic's part when `need_scan`, or the MD5 digest
    /// when `need_md5`).
    std::optional<ContentRead> covering(const std::string& path,
                                        std::optional<std::chrono::steady_clock::time_point> seen_at,
                                        bool need_scan, bool need_md5 = false) const;

    /// Keeps the facts of a read that began at `started`, in place of any earlier one of the file.
    void keep(const ContentRead& facts, std::chrono::steady_clock::time_point started);

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<ContentRead, std::chrono::steady_clock::time_point>> reads_;
};

}  // namespace zelto::detection::engine
