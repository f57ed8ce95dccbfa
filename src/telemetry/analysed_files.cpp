#include "telemetry/analysed_files.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/reachable_path.h"

namespace zelto::telemetry::file {

namespace {

// Names a file may be analysed by at once (hard links); past it the oldest is let go.
constexpr std::size_t kNamesPerFile = 4;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_state(const FileIdentity& a, const FileIdentity& b) {
    return a.size == b.size && same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

bool leads_to(const std::string& path, dev_t device, ino_t inode) {
    const platform::ReachablePath reachable(path);
    struct stat info {};
    return ::stat(reachable.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// True when `path` is `old` followed by an editor's backup suffix ("~" or ".bak").
bool is_backup_name(const std::string& old, const std::string& path) {
    if (!path.starts_with(old)) return false;
    const std::string_view suffix = std::string_view(path).substr(old.size());
    return suffix == "~" || suffix == ".bak";
}

}  // namespace

FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::size_t AnalysedFiles::KeyHash::operator()(const Key& key) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.inode) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(key.device));
}

AnalysedFiles::AnalysedFiles(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

AnalysedFiles::Entry* AnalysedFiles::find(const FileIdentity& id) {
    const auto found = entries_.find(Key{id.device, id.inode});
    return found == entries_.end() ? nullptr : &found->second;
}

bool AnalysedFiles::known_name(Entry& entry, const Key& key, const std::string& path) {
    if (std::find(entry.paths.begin(), entry.paths.end(), path) != entry.paths.end()) return true;
    for (const auto& old : entry.paths) {
        if (leads_to(old, key.device, key.inode)) return false;  // a further name: analysed
    }
    // Moved. The verdict can depend on the name (an executable suffix, the folder), so a move
    // to another name is analysed again; only an editor's backup name of an analysed name is
    // not, since a suffix behind the whole name can only weaken what the name alone says.
    const auto backup_of = [&path](const std::string& old) { return is_backup_name(old, path); };
    const bool backup = std::any_of(entry.paths.begin(), entry.paths.end(), backup_of) ||
                        std::any_of(entry.former.begin(), entry.former.end(), backup_of);
    if (!backup) return false;
    // The backup name takes the place of the old ones.
    const std::vector<std::string> old = entry.paths;
    for (const auto& name : old) drop_name(name);
    add_name(entries_.at(key), key, path);
    return true;
}

bool AnalysedFiles::unchanged(const FileIdentity& id, const std::string& path) {
    Entry* entry = find(id);
    return entry != nullptr && same_state(entry->identity, id) && known_name(*entry, Key{id.device, id.inode}, path);
}

bool AnalysedFiles::same_content(const FileIdentity& id, const std::string& sha256, const std::string& path) {
    Entry* entry = find(id);
    if (entry == nullptr || sha256.empty() || entry->sha256 != sha256) return false;
    const Key key{id.device, id.inode};
    if (!known_name(*entry, key, path)) return false;
    remember(id, sha256, path);
    return true;
}

void AnalysedFiles::remember(const FileIdentity& id, const std::string& sha256, const std::string& path) {
    const Key key{id.device, id.inode};
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= capacity_) erase(ages_.front());
        ages_.push_back(key);
        found = entries_.emplace(key, Entry{id, sha256, {}, {}, std::prev(ages_.end())}).first;
    } else {
        ages_.splice(ages_.end(), ages_, found->second.age);
        found->second.identity = id;
        found->second.sha256 = sha256;
    }
    add_name(found->second, key, path);
}

void AnalysedFiles::add_name(Entry& entry, const Key& key, const std::string& path) {
    auto& paths = entry.paths;
    const auto known = std::find(paths.begin(), paths.end(), path);
    if (known != paths.end()) paths.erase(known);
    if (paths.size() >= kNamesPerFile) {
        const auto named = by_path_.find(paths.front());
        if (named != by_path_.end() && named->second == key) by_path_.erase(named);
        paths.erase(paths.begin());
    }
    paths.push_back(path);
    // A name leads to one file: one it led to before is no longer known by it.
    const auto [at, added] = by_path_.try_emplace(path, key);
    if (!added && !(at->second == key)) {
        const Key previous = at->second;
        at->second = key;
        // The file it led to keeps the name as a former one: an editor that moves it aside
        // to a backup name may write the new file before the move is looked at.
        const auto other = entries_.find(previous);
        if (other != entries_.end()) {
            std::erase(other->second.paths, path);
            auto& former = other->second.former;
            if (former.size() >= kNamesPerFile) former.erase(former.begin());
            former.push_back(path);
        }
    }
}

void AnalysedFiles::drop_name(const std::string& path) {
    const auto found = by_path_.find(path);
    if (found == by_path_.end()) return;
    const auto entry = entries_.find(found->second);
    by_path_.erase(found);
    if (entry != entries_.end()) std::erase(entry->second.paths, path);
}

void AnalysedFiles::forget_path(const std::string& path) {
    const auto found = by_path_.find(path);
    if (found == by_path_.end()) return;
    const Key key = found->second;
    drop_name(path);
    const auto entry = entries_.find(key);
    if (entry != entries_.end() && entry->second.paths.empty()) erase(key);
}

void AnalysedFiles::erase(const Key& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    for (const auto& path : found->second.paths) {
        const auto named = by_path_.find(path);
        if (named != by_path_.end() && named->second == key) by_path_.erase(named);
    }
    ages_.erase(found->second.age);
    entries_.erase(found);
}

}  // namespace zelto::telemetry::file
