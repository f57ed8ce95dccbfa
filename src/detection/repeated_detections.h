// The detections files have raised, so that an event that only repeats one raises nothing:
// tools report one file several times (a folder's listing racing its own events, metadata
// set after the content, the walk after lost events, an editor's save that moves the old
// file to a backup name). Every event is still judged; what is left out is a detection that
// the same file (device and inode) with the same content (the SHA-256 of the bytes judged)
// already raised, equal in kind, rule and score, under the same name, or under the name it
// was moved from to an editor's backup name of it ("~" or ".bak" behind it). A further name
// of the same content (a hard link, a move elsewhere) is alerted under that name. Only files
// that raised something are remembered, their names and detections as fixed-size digests;
// past its capacity the file remembered longest ago is forgotten, which can only cost a
// repeated alert.
#pragma once

#include <array>
#include <cstddef>
#include <list>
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

/// Files whose detections are remembered at most.
inline constexpr std::size_t kRememberedDetectingFiles = 4096;

/// The memory of raised detections; safe to use from any thread.
class RepeatedDetections {
public:
    explicit RepeatedDetections(std::size_t capacity = kRememberedDetectingFiles);

    /// Of `detections`, raised by one judgement of the file `identity` under `path` with the
    /// content whose SHA-256 is `sha256` (empty when none was read), those that do not repeat
    /// one raised before, in order; all of them are remembered as raised under `path`. A
    /// judgement of other content forgets what the file raised before. Without an identity
    /// or a digest nothing is known to repeat.
    std::vector<DetectionMap> keep_new(const std::optional<platform::FileIdentity>& identity, std::string_view sha256,
                                       std::string_view path, std::vector<DetectionMap> detections);

    /// Forgets the file that `path` led to (removed): a file made later may reuse its inode.
    void forget_name(std::string_view path);

    /// Files remembered.
    std::size_t size() const;

private:
    static constexpr std::size_t kNames = 4;
    static constexpr std::size_t kRaised = 4;
    using Digest = utils::crypto::ShortDigest;
    // One name of a file and the detections raised under it, newest last.
    struct Name {
        Digest name{};
        std::array<Digest, kRaised> raised{};
        std::size_t raised_count = 0;
        bool has(const Digest& detection) const;
        void add(const Digest& detection);
    };
    struct Entry {
        Digest content{};
        std::array<Name, kNames> names{};
        std::size_t name_count = 0;
        std::list<platform::FileIdentity>::iterator age;
        Name* find(const Digest& name);
    };
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const;
    };

    Entry& entry_for(const platform::FileIdentity& identity, const Digest& content);
    Name& add_name(Entry& entry, const platform::FileIdentity& identity, const Digest& name);
    void unindex(const Digest& name, const platform::FileIdentity& identity);
    void erase(const platform::FileIdentity& identity);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::unordered_map<platform::FileIdentity, Entry, platform::FileIdentityHash> entries_;
    // Oldest first.
    std::list<platform::FileIdentity> ages_;
    // The file each remembered name led to when it was last judged.
    std::unordered_map<Digest, platform::FileIdentity, DigestHash> by_name_;
};

}  // namespace zelto::detection::engine
