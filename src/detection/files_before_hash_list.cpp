/*
 * Keeps judged files in a list with an index by name until settle runs its lookup, after which
 * matches wait for take_matches. One mutex guards the list, index, byte count and matches; the
 * settled_ flag is also read before locking, so that keep returns early once a list is in.
 */
#include "detection/files_before_hash_list.h"

#include <utility>

#include "detection/ioc.h"
#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::detection::ioc {

namespace {

// What a kept file costs besides its texts: the list node, the index entry and its bucket.
constexpr std::size_t kEntryOverhead = 160;

}  // namespace

FilesBeforeHashList::FilesBeforeHashList(std::size_t max_bytes) : max_bytes_(max_bytes) {}

// With a 40-byte path and name, a 64-byte sha256 and no md5: 160 + 40 + 64 + 2 * 40 = 344 bytes.
std::size_t FilesBeforeHashList::cost(const FileBeforeHashList& file) {
    // The name is held twice: in the entry and as the index's key.
    return kEntryOverhead + file.file.path.size() + file.file.sha256.size() + file.file.md5.size() +
           2 * file.name.size();
}

void FilesBeforeHashList::keep(const FileEvent& file, const std::optional<platform::FileIdentity>& identity,
                               std::string_view name) {
    // An empty digest never matches: such a file has nothing to look up.
    if (settled_.load(std::memory_order_acquire) || (file.sha256.empty() && file.md5.empty())) return;
    FileBeforeHashList entry{file, identity, std::string(name)};
    const std::size_t entry_cost = cost(entry);
    const std::lock_guard lock(mutex_);
    // settle may have run since the unlocked test; a file kept after it would not be looked up,
    // because settle acts only once.
    if (settled_.load(std::memory_order_relaxed)) return;
    // The earlier entry goes before the bound is tested, so its bytes count as free for the new
    // one.
    if (const auto found = by_name_.find(entry.name); found != by_name_.end()) {
        bytes_ -= cost(*found->second);
        kept_.erase(found->second);
        by_name_.erase(found);
    }
    if (bytes_ + entry_cost > max_bytes_) {
        if (!overflow_said_) {
            overflow_said_ = true;
            logging::warn(kTarget,
                          "Files judged before the first hash list take more than {} bytes: {} and later ones are "
                          "checked against the list when they next change",
                          max_bytes_, utils::log_text(entry.name));
        }
        return;
    }
    bytes_ += entry_cost;
    // The key is copied before the entry is moved from; list iterators stay valid as other nodes
    // come and go, so the index can hold them.
    auto name_key = entry.name;
    kept_.push_back(std::move(entry));
    by_name_.emplace(std::move(name_key), std::prev(kept_.end()));
}

void FilesBeforeHashList::settle(const HashSetMatch& match) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(mutex_);
        if (settled_.load(std::memory_order_relaxed)) return;
        settled_.store(true, std::memory_order_release);
        for (auto& file : kept_) {
            if (auto found = match(file.file)) matches_.push_back(HashListMatch{std::move(file), std::move(*found)});
        }
        kept_.clear();
        by_name_.clear();
        bytes_ = 0;
        if (!matches_.empty()) wake = wake_;
    }
    // Called after the lock is released: a callback that calls take_matches would otherwise
    // deadlock on the mutex.
    if (wake) wake();
}

std::vector<HashListMatch> FilesBeforeHashList::take_matches() {
    const std::lock_guard lock(mutex_);
    return std::exchange(matches_, {});
}

void FilesBeforeHashList::set_wake(std::function<void()> wake) {
    const std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::size_t FilesBeforeHashList::bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace zelto::detection::ioc
