#include "detection/repeated_detections.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/reachable_path.h"

namespace zelto::detection::engine {

namespace {

// What makes two detections of one file equal: their kind, rule and score. What names the
// file or the moment (matched value, description, time stamp) is left out.
constexpr std::array<std::string_view, 6> kIdentifyingKeys = {"indicator_type", "ioc_id", "confidence",
                                                              "severity", "signature", "heuristic_confidence"};

std::uint64_t first_bytes(const utils::crypto::ShortDigest& digest) {
    std::uint64_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

std::uint64_t detection_digest(const DetectionMap& detection) {
    std::string text;
    for (const auto key : kIdentifyingKeys) {
        const auto found = detection.find(std::string(key));
        if (found == detection.end()) continue;
        // Lengths first, so that no two different maps give the same text.
        text += std::to_string(key.size()) + ":" + std::string(key) + std::to_string(found->second.size()) + ":" +
                found->second;
    }
    return first_bytes(utils::crypto::short_digest(text));
}

// The name `path` is an editor's backup name of ("~" or ".bak" behind it); none otherwise.
std::optional<std::string_view> backed_up_name(std::string_view path) {
    for (const std::string_view suffix : {std::string_view("~"), std::string_view(".bak")}) {
        if (path.size() > suffix.size() && path.ends_with(suffix)) return path.substr(0, path.size() - suffix.size());
    }
    return std::nullopt;
}

bool leads_to(std::string_view path, const platform::FileIdentity& identity) {
    struct stat info {};
    return platform::stat_path(path, info) == 0 && platform::identity_of(info) == identity;
}

}  // namespace

// A node of the table holds the record beside its key and the link to the next node; the
// table keeps up to two buckets per node as it grows, and the allocator a header and
// rounding of up to two words per node.
const std::size_t RepeatedDetections::kRecordBytes =
    sizeof(RepeatedDetections::Records::value_type) + sizeof(void*) + 2 * sizeof(void*) + 2 * sizeof(void*);

bool RepeatedDetections::Record::has(std::uint64_t detection) const {
    const auto end = raised.begin() + raised_count;
    return std::find(raised.begin(), end, detection) != end;
}

void RepeatedDetections::Record::add(std::uint64_t detection) {
    if (has(detection)) return;
    if (raised_count == kRaised) {
        std::rotate(raised.begin(), raised.begin() + 1, raised.end());
        raised.back() = detection;
        return;
    }
    raised[raised_count++] = detection;
}

RepeatedDetections::RepeatedDetections(std::size_t budget)
    : capacity_(std::max<std::size_t>(budget / kRecordBytes, 1)) {}

std::size_t RepeatedDetections::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::size_t RepeatedDetections::bytes() const {
    std::lock_guard lock(mutex_);
    return records_.size() * kRecordBytes;
}

std::vector<DetectionMap> RepeatedDetections::keep_new(const std::optional<platform::FileIdentity>& identity,
                                                       std::string_view sha256, std::string_view path,
                                                       std::vector<DetectionMap> detections) {
    if (!identity || sha256.empty()) return detections;
    const Digest name = utils::crypto::short_digest(path);
    std::lock_guard lock(mutex_);
    auto found = records_.find(name);
    // A name that raised nothing before and raises nothing now leaves nothing to forget or
    // to remember: the most common judgement costs no further digest.
    if (found == records_.end() && detections.empty()) return detections;
    const std::uint64_t content = first_bytes(utils::crypto::short_digest(sha256));
    if (found != records_.end() && (found->second.identity != *identity || found->second.content != content)) {
        // Another file under this name: the one that raised these may have been moved to an
        // editor's backup name of it (the new file's judgement can come before the backup's),
        // and what it raised goes with it there.
        const Record gone = found->second;
        erase(found);
        if (gone.identity != *identity) keep_under_backup_name(gone, path);
        found = records_.end();
    }
    if (detections.empty()) return detections;

    const Record* same_name = found != records_.end() ? &found->second : nullptr;
    // The name the file had before an editor moved it to this backup name: it no longer
    // leads to the file (a hard link under a backup name is a further name).
    const Record* moved_from = nullptr;
    if (const auto old = backed_up_name(path)) {
        const auto from = records_.find(utils::crypto::short_digest(*old));
        if (from != records_.end() && from->second.identity == *identity && from->second.content == content &&
            !leads_to(*old, *identity)) {
            moved_from = &from->second;
        }
    }
    std::vector<std::uint64_t> raised;
    std::vector<DetectionMap> kept;
    for (auto& detection : detections) {
        const std::uint64_t digest = detection_digest(detection);
        raised.push_back(digest);
        const bool repeated =
            (same_name != nullptr && same_name->has(digest)) || (moved_from != nullptr && moved_from->has(digest));
        if (!repeated) kept.push_back(std::move(detection));
    }
    Record& record = found != records_.end() ? found->second : remember(name, *identity, content);
    touch(record);
    for (const auto digest : raised) record.add(digest);
    return kept;
}

void RepeatedDetections::keep_under_backup_name(const Record& record, std::string_view path) {
    for (const std::string_view suffix : {std::string_view("~"), std::string_view(".bak")}) {
        const std::string backup = std::string(path) + std::string(suffix);
        const Digest key = utils::crypto::short_digest(backup);
        if (records_.contains(key) || !leads_to(backup, record.identity)) continue;
        const auto raised = record.raised;
        const auto count = record.raised_count;
        const platform::FileIdentity identity = record.identity;
        const std::uint64_t content = record.content;
        Record& moved = remember(key, identity, content);
        moved.raised = raised;
        moved.raised_count = count;
        touch(moved);
        return;
    }
}

RepeatedDetections::Record& RepeatedDetections::remember(const Digest& name, const platform::FileIdentity& identity,
                                                        std::uint64_t content) {
    if (records_.size() >= capacity_ && oldest_ != nullptr) erase(records_.find(*oldest_->name));
    const auto added = records_.emplace(name, Record{}).first;
    Record& record = added->second;
    record.identity = identity;
    record.content = content;
    // A node's key stays in place however the table grows.
    record.name = &added->first;
    return record;
}

void RepeatedDetections::touch(Record& record) {
    if (newest_ == &record) return;
    unlink(record);
    record.older = newest_;
    if (newest_ != nullptr) newest_->newer = &record;
    newest_ = &record;
    if (oldest_ == nullptr) oldest_ = &record;
}

void RepeatedDetections::unlink(Record& record) {
    if (record.older != nullptr) record.older->newer = record.newer;
    if (record.newer != nullptr) record.newer->older = record.older;
    if (oldest_ == &record) oldest_ = record.newer;
    if (newest_ == &record) newest_ = record.older;
    record.older = record.newer = nullptr;
}

void RepeatedDetections::erase(Records::iterator found) {
    if (found == records_.end()) return;
    unlink(found->second);
    records_.erase(found);
}

void RepeatedDetections::forget_name(std::string_view path) {
    const Digest name = utils::crypto::short_digest(path);
    std::lock_guard lock(mutex_);
    erase(records_.find(name));
}

}  // namespace zelto::detection::engine
