// The files judged before the first hash list was in: a large stored list takes a while to
// load, and the watch runs from the start, so a file written meanwhile was scanned against an
// empty hash set. Each such file is kept with the digests its scan was given (the path text,
// the name it was read by, its device and inode), and when the first list comes it is looked
// up in it, once: no file is read again. Those the list names become matches that the engine
// reports as any hash-list detection. A file judged again before the list keeps only its
// last judgement; files judged once a list is in are not kept. The kept files are bounded in
// bytes; past the bound a file is left out (said once in the log), and is checked against the
// list when it next changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detection/indicator.h"
#include "detection/scan_event.h"
#include "platform/file_identity.h"

namespace zelto::detection::ioc {

/// Bytes the files judged before the first hash list may take at most.
inline constexpr std::size_t kFilesBeforeHashListBytes = 8u << 20;

/// One file judged before the first hash list.
struct FileBeforeHashList {
    /// The path text and the digests its scan was given.
    FileEvent file;
    /// The file the digests were read from (none: not known).
    std::optional<platform::FileIdentity> identity;
    /// The name the file was read by (any bytes).
    std::string name;
};

/// A kept file that the first hash list names, with the rule that matched it.
struct HashListMatch {
    FileBeforeHashList file;
    IndicatorMatch match;
};

/// The files judged before the first hash list; safe to use from any thread.
class FilesBeforeHashList {
public:
    /// Finds a file in the hash list that came (the file scan's hash-set rule).
    using HashSetMatch = std::function<std::optional<IndicatorMatch>(const FileEvent&)>;

    explicit FilesBeforeHashList(std::size_t max_bytes = kFilesBeforeHashListBytes);

    /// Keeps the file `file` describes, read as `identity` by `name`, in place of an earlier
    /// judgement under that name, unless the first hash list is in or it has no digest. The
    /// caller holds the detector's read lock across the file's match and this call, so that
    /// the list cannot come in between.
    void keep(const FileEvent& file, const std::optional<platform::FileIdentity>& identity, std::string_view name);

    /// The first hash list is in (later calls do nothing): each kept file that `match` finds
    /// becomes a match to take, the others are let go, and nothing is kept from then on. The
    /// caller holds the detector's write lock.
    void settle(const HashSetMatch& match);

    /// The matches settle found that were not taken yet, in the order the files were judged.
    std::vector<HashListMatch> take_matches();

    /// Called, from the thread that settles, when settle found matches (empty: nobody).
    void set_wake(std::function<void()> wake);

    /// Bytes the kept files take.
    std::size_t bytes() const;

private:
    static std::size_t cost(const FileBeforeHashList& file);

    mutable std::mutex mutex_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    // Read without the lock on every judgement, so that once a list is in a file costs nothing.
    std::atomic<bool> settled_{false};
    bool overflow_said_ = false;
    // Oldest judgement first; the index finds a name's entry.
    std::list<FileBeforeHashList> kept_;
    std::unordered_map<std::string, std::list<FileBeforeHashList>::iterator> by_name_;
    std::vector<HashListMatch> matches_;
    std::function<void()> wake_;
};

}  // namespace zelto::detection::ioc
