/*
 * Remembers judged files by identity, so that a caller can tell whether judging one again could
 * give anything new. remember() records a judgement; judged() demands the same state, generation
 * and name plus times old enough at the read, while analysed() asks only for state and name. The
 * map and the age list hold the same identities, each entry keeping its own position in the list,
 * so both must change together.
 */
#include "telemetry/analysed_files.h"

#include <algorithm>

namespace zelto::telemetry::file {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The change time counts too: a program can set the modification time back, but doing so moves the
// change time.
bool same_state(const FileState& a, const FileState& b) {
    return a.identity == b.identity && a.size == b.size && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed);
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// True when a write after `read_at` cannot leave the state's times as they are.
bool trusted(const FileState& state, const timespec& read_at) {
    // With a read at 100 s and the margin of 2 s, times up to 98 s pass and 98.5 s does not.
    const std::int64_t latest =
        nanoseconds(read_at) - std::chrono::duration_cast<std::chrono::nanoseconds>(kTrustMargin).count();
    return nanoseconds(state.modified) <= latest && nanoseconds(state.changed) <= latest;
}

}  // namespace

FileState state_of(const struct stat& info) {
    return FileState{platform::identity_of(info), info.st_size, info.st_mtim, info.st_ctim};
}

// At least one entry is allowed, so the age list is never empty when remember() has to evict.
AnalysedFiles::AnalysedFiles(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool AnalysedFiles::judged(const FileState& state, std::string_view path, std::uint64_t generation) const {
    const auto found = entries_.find(state.identity);
    if (found == entries_.end()) return false;
    const Entry& entry = found->second;
    // The margin is measured from the stored read, not from now: an entry that fails it does not
    // come to pass by waiting, only through a new remember().
    if (!same_state(entry.state, state) || entry.generation != generation || !trusted(entry.state, entry.read_at)) {
        return false;
    }
    return has_name(entry, path);
}

bool AnalysedFiles::analysed(const FileState& state, std::string_view path) const {
    const auto found = entries_.find(state.identity);
    return found != entries_.end() && same_state(found->second.state, state) && has_name(found->second, path);
}

bool AnalysedFiles::has_name(const Entry& entry, std::string_view path) {
    const auto name = utils::crypto::short_digest(path);
    // Slots past name_count are unset or left from an earlier state, so the search stops before
    // them.
    const auto end = entry.names.begin() + static_cast<std::ptrdiff_t>(entry.name_count);
    return std::find(entry.names.begin(), end, name) != end;
}

void AnalysedFiles::remember(const FileState& state, std::string_view path, timespec read_at,
                             std::uint64_t generation) {
    auto found = entries_.find(state.identity);
    if (found == entries_.end()) {
        if (entries_.size() >= capacity_) {
            // The map entry goes first, because its key is read from the list node that the next
            // line destroys.
            entries_.erase(ages_.front());
            ages_.pop_front();
        }
        ages_.push_back(state.identity);
        found = entries_.emplace(state.identity, Entry{}).first;
        found->second.age = std::prev(ages_.end());
    } else {
        // Splicing moves the node to the newest end and keeps the stored iterator valid.
        ages_.splice(ages_.end(), ages_, found->second.age);
    }
    Entry& entry = found->second;
    // Names judged since a trusted read of this very state saw this very content; any other
    // earlier judgement may have seen other content or other lists.
    const bool same_content = same_state(entry.state, state) && entry.generation == generation &&
                              trusted(entry.state, entry.read_at);
    // A new entry comes through here as well: its zero times do not lie two seconds before its
    // zero read time. When the content is the same, the earlier read time stays.
    if (!same_content) {
        entry.state = state;
        entry.read_at = read_at;
        entry.generation = generation;
        entry.name_count = 0;
    }
    const auto name = utils::crypto::short_digest(path);
    const auto end = entry.names.begin() + static_cast<std::ptrdiff_t>(entry.name_count);
    if (std::find(entry.names.begin(), end, name) != end) return;
    if (entry.name_count == kNamesPerFile) {
        // With a, b, c, d stored, adding e leaves b, c, d, e. A name found above keeps its place,
        // so the one added first goes, not the one used least recently.
        std::rotate(entry.names.begin(), entry.names.begin() + 1, entry.names.end());
        entry.names.back() = name;
        return;
    }
    entry.names[entry.name_count++] = name;
}

}  // namespace zelto::telemetry::file
