// The detections files have raised, so that an event that only repeats one raises nothing:
// tools report one file several times (a folder's listing racing its own events, metadata
// set after the content, a chmod -R, the walk after lost events, an editor's save that moves
// the old file to a backup name). Every event is still judged; what is left out is a
// detection that the same file (device and inode) with the same content (the SHA-256 of the
// bytes judged) already raised, equal in kind, rule and score, under the same name, or under
// the name it was moved from to an editor's backup name of it ("~" or ".bak" behind it). A
// further name of the same content (a hard link, a move elsewhere) is alerted under that
// name. Only names that raised something are remembered, each as one compact record of
// fixed-size digests, and the memory is bounded in bytes: a folder of hundreds of thousands
// of photos or archives (high entropy, each raising the heuristic's detection) fits. Past its
// budget the name judged longest ago is forgotten, which can only cost a repeated alert.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events/detection_map.h"
#include "platform/file_identity.h"
#include "utils/crypto.h"

namespace zelto::detection::engine {

using events::DetectionMap;

/// Bytes the memory of raised detections takes at most: some 230,000 names of files that
/// raised something.
inline constexpr std::size_t kRememberedDetectionBytes = 32 * 1024 * 1024;

/// The memory of raised detections; safe to use from any thread.
class RepeatedDetections {
    struct Record;

public:
    /// A memory that takes at most `budget` bytes (room for one name at the least).
    explicit RepeatedDetections(std::size_t budget = kRememberedDetectionBytes);
    RepeatedDetections(const RepeatedDetections&) = delete;
    RepeatedDetections& operator=(const RepeatedDetections&) = delete;

    /// Of `detections`, raised by one judgement of the file `identity` under `path` with the
    /// content whose SHA-256 is `sha256` (empty when none was read), those that do not repeat
    /// one raised before, in order; all of them are remembered as raised under `path`. A
    /// judgement of other content, or of another file, under `path` forgets what was raised
    /// under it before. Without an identity or a digest nothing is known to repeat.
    std::vector<DetectionMap> keep_new(const std::optional<platform::FileIdentity>& identity, std::string_view sha256,
                                       std::string_view path, std::vector<DetectionMap> detections);

    /// Forgets what was raised under `path` (removed): a file made later may reuse its inode.
    void forget_name(std::string_view path);

    /// Names remembered.
    std::size_t size() const;

    /// Bytes the names remembered take, as counted against the budget.
    std::size_t bytes() const;

    /// Bytes counted for one name remembered: its record, the table's node and bucket around
    /// it, and the allocator's own header.
    static const std::size_t kRecordBytes;

private:
    using Digest = utils::crypto::ShortDigest;
    using Records = std::unordered_map<Digest, Record, utils::crypto::ShortDigestHash>;
    static constexpr std::size_t kRaised = 4;

    // What was raised under one name, and by which file with which content. The content and
    // the detections are told apart within one record only, by 64-bit digests.
    struct Record {
        platform::FileIdentity identity;
        std::uint64_t content = 0;
        std::array<std::uint64_t, kRaised> raised{};
        std::uint8_t raised_count = 0;
        // The record's own key, and its neighbours in the order of judgement (oldest first).
        const Digest* name = nullptr;
        Record* older = nullptr;
        Record* newer = nullptr;
        bool has(std::uint64_t detection) const;
        void add(std::uint64_t detection);
    };

    Record& remember(const Digest& name, const platform::FileIdentity& identity, std::uint64_t content);
    // Keeps what `record` raised under the editor's backup name of `path` that now leads to
    // its file, if there is one.
    void keep_under_backup_name(const Record& record, std::string_view path);
    void touch(Record& record);
    void unlink(Record& record);
    void erase(Records::iterator found);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    Records records_;
    Record* oldest_ = nullptr;
    Record* newest_ = nullptr;
};

}  // namespace zelto::detection::engine
