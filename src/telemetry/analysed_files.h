// What the file-watch thread remembers of the files it has had judged, so that an event that
// can change nothing is neither read nor judged again: the same file (device and inode) in
// the same state (size, modification and change time), under a name it was judged by,
// against the same lists (the hash list and the indicators, told by their generation). Its
// judgement could only repeat itself. A state is trusted only when its change and
// modification times lie at least kTrustMargin before the moment its content was read: a
// file changed within that margin may change again under the same time stamps (volumes keep
// whole, or even two, seconds), the rule version-control tools use for "racily clean" files.
// Names are kept as fixed-size digests; past its capacity the file judged longest ago is
// forgotten, which can only cost a read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string_view>
#include <unordered_map>

#include "platform/file_identity.h"
#include "utils/crypto.h"

namespace zelto::telemetry::file {

/// Files remembered at most.
inline constexpr std::size_t kRememberedFiles = 16384;
/// How long before the read of its content a state's times must lie to be trusted.
inline constexpr std::chrono::seconds kTrustMargin{2};
/// Names remembered per file (hard links); past it the oldest is let go.
inline constexpr std::size_t kNamesPerFile = 4;

/// One state of one file: which file it is, and what its stat says of its content.
struct FileState {
    platform::FileIdentity identity;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

/// The state in a stat result.
FileState state_of(const struct stat& info);

/// The files judged, most recent last. Not thread-safe: the watch thread owns it.
class AnalysedFiles {
public:
    explicit AnalysedFiles(std::size_t capacity = kRememberedFiles);

    /// True when the file was judged in exactly `state`, under `path`, against the lists of
    /// `generation`, and that state was trusted when its content was read.
    bool judged(const FileState& state, std::string_view path, std::uint64_t generation) const;

    /// True when the file was judged in exactly `state` under `path`, whether or not that
    /// state was trusted or the lists have changed since: its content as it stands has been
    /// analysed once, so a stop does not name it as left unanalysed.
    bool analysed(const FileState& state, std::string_view path) const;

    /// Remembers that the file in `state` (as the read found it when it opened the file) was
    /// judged under `path` against the lists of `generation`, its content read at `read_at`
    /// (the wall clock, taken before the file was looked at).
    void remember(const FileState& state, std::string_view path, timespec read_at, std::uint64_t generation);

    /// Files remembered.
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        FileState state;
        timespec read_at{};
        std::uint64_t generation = 0;
        std::array<utils::crypto::ShortDigest, kNamesPerFile> names{};
        std::size_t name_count = 0;
        std::list<platform::FileIdentity>::iterator age;
    };

    static bool has_name(const Entry& entry, std::string_view path);

    std::size_t capacity_;
    std::unordered_map<platform::FileIdentity, Entry, platform::FileIdentityHash> entries_;
    // Oldest judgement first.
    std::list<platform::FileIdentity> ages_;
};

}  // namespace zelto::telemetry::file
