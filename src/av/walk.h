// The walk of one watched folder: depth-first with an explicit stack (no recursion), down
// to directories three levels below the root, never entering the folders that only hold
// tooling or caches. Blocking: it lists directories and looks entries up as it goes.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zelto::av::scanner {

/// Deepest directory that is listed (the root is 0).
inline constexpr std::size_t kMaxWalkDepth = 3;

/// One entry met by the walk.
struct WalkEntry {
    enum class Kind {
        directory,          ///< a directory that will be walked (or dropped for its depth)
        skipped_directory,  ///< a directory by one of the skipped names
        other,              ///< anything else: to be scanned as a file
    };
    std::string path;
    Kind kind;
};

/// The entries below one root, one at a time, in the walk's order: the entries of a
/// directory in the order the file system lists them, then the subdirectory found last.
class FolderWalk {
public:
    /// A walk that starts at `root` (as written: paths below it keep its text).
    explicit FolderWalk(std::string root);

    /// The next entry, or none once the walk is over or `stop` was requested. Directories
    /// that cannot be listed and entries that cannot be read are passed over silently, but
    /// for a directory that could not be opened for want of descriptors (logged).
    std::optional<WalkEntry> next(std::stop_token stop = {});

    /// One name of a directory listing.
    struct Name {
        std::string text;
        bool regular;  ///< the listing says a regular file (not a link, not a directory)
    };

private:
    struct Pending {
        std::string path;
        std::size_t depth;
    };
    bool open_next_directory(const std::stop_token& stop);

    std::vector<Pending> stack_;
    std::string directory_;           // the directory being listed
    std::size_t depth_ = 0;           // its depth
    std::vector<Name> names_;         // its entries, in listing order
    std::size_t next_name_ = 0;
};

}  // namespace zelto::av::scanner
