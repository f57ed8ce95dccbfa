// What the file-watch thread remembers of the files it has had analysed, so that a file is
// not analysed again while it stays as it was: tools that make one file often report it
// several times (a folder's listing racing its own events, metadata set after the content,
// the walk after lost events, a save that moves the old file aside). A file is known by
// device and inode; its state by size, modification and change time; its content by digest.
// A change of state with the same content, under a name the file was analysed by (or an
// editor's backup name of one, "~" or ".bak" behind it, that the file was moved to), is no
// change for the analysis. A move to any other name is analysed, since the verdict can depend
// on the name; so is a new name of a file that its old name still leads to (a hard link). The memory is bounded: past its
// capacity the file analysed longest ago is forgotten, which can only cost an analysis.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelto::telemetry::file {

/// Files remembered at most.
inline constexpr std::size_t kRememberedFiles = 16384;

/// One state of one file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

/// The identity in a stat result.
FileIdentity identity_of(const struct stat& info);

/// The files analysed, most recent first.
class AnalysedFiles {
public:
    explicit AnalysedFiles(std::size_t capacity = kRememberedFiles);

    /// True when the file at `path` was analysed in exactly the state `id` under that name
    /// (or under an editor's backup name of one that no longer leads to it: it was moved).
    bool unchanged(const FileIdentity& id, const std::string& path);

    /// True when the file's last analysis read the content whose SHA-256 is `sha256` under
    /// a name as in unchanged(); the state `id` is then remembered as analysed.
    bool same_content(const FileIdentity& id, const std::string& sha256, const std::string& path);

    /// Remembers the file as analysed in the state `id` at `path`, with the content digest
    /// `sha256` (empty when its content was not read).
    void remember(const FileIdentity& id, const std::string& sha256, const std::string& path);

    /// Forgets `path` (removed): a file made later may reuse the inode.
    void forget_path(const std::string& path);

    /// Files remembered.
    std::size_t size() const { return entries_.size(); }

private:
    struct Key {
        dev_t device;
        ino_t inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Entry {
        FileIdentity identity;
        std::string sha256;
        // The names it was analysed by, newest last.
        std::vector<std::string> paths;
        // Names it was analysed by that now lead to another file, newest last.
        std::vector<std::string> former;
        std::list<Key>::iterator age;
    };

    Entry* find(const FileIdentity& id);
    bool known_name(Entry& entry, const Key& key, const std::string& path);
    void add_name(Entry& entry, const Key& key, const std::string& path);
    void drop_name(const std::string& path);
    void erase(const Key& key);

    std::size_t capacity_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    // Oldest analysis first.
    std::list<Key> ages_;
    std::unordered_map<std::string, Key> by_path_;
};

}  // namespace zelto::telemetry::file
