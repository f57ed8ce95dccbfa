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

utils::crypto::ShortDigest detection_digest(const DetectionMap& detection) {
    std::string text;
    for (const auto key : kIdentifyingKeys) {
        const auto found = detection.find(std::string(key));
        if (found == detection.end()) continue;
        // Lengths first, so that no two different maps give the same text.
        text += std::to_string(key.size()) + ":" + std::string(key) + std::to_string(found->second.size()) + ":" +
                found->second;
    }
    return utils::crypto::short_digest(text);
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

bool RepeatedDetections::Name::has(const Digest& detection) const {
    const auto end = raised.begin() + static_cast<std::ptrdiff_t>(raised_count);
    return std::find(raised.begin(), end, detection) != end;
}

void RepeatedDetections::Name::add(const Digest& detection) {
    if (has(detection)) return;
    if (raised_count == kRaised) {
        std::rotate(raised.begin(), raised.begin() + 1, raised.end());
        raised.back() = detection;
        return;
    }
    raised[raised_count++] = detection;
}

RepeatedDetections::Name* RepeatedDetections::Entry::find(const Digest& name) {
    for (std::size_t i = 0; i < name_count; ++i) {
        if (names[i].name == name) return &names[i];
    }
    return nullptr;
}

std::size_t RepeatedDetections::DigestHash::operator()(const Digest& digest) const {
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

RepeatedDetections::Name& RepeatedDetections::add_name(Entry& entry, const platform::FileIdentity& identity,
                                                        const Digest& name) {
    by_name_[name] = identity;
    if (Name* known = entry.find(name)) return *known;
    if (entry.name_count == kNames) {
        unindex(entry.names.front().name, identity);
        std::rotate(entry.names.begin(), entry.names.begin() + 1, entry.names.end());
        entry.names.back() = Name{name};
        return entry.names.back();
    }
    entry.names[entry.name_count] = Name{name};
    return entry.names[entry.name_count++];
}

void RepeatedDetections::unindex(const Digest& name, const platform::FileIdentity& identity) {
    const auto found = by_name_.find(name);
    if (found != by_name_.end() && found->second == identity) by_name_.erase(found);
}

RepeatedDetections::RepeatedDetections(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t RepeatedDetections::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::vector<DetectionMap> RepeatedDetections::keep_new(const std::optional<platform::FileIdentity>& identity,
                                                       std::string_view sha256, std::string_view path,
                                                       std::vector<DetectionMap> detections) {
    if (!identity || sha256.empty()) return detections;
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(*identity);
    // A file that raised nothing before and raises nothing now leaves nothing to forget or
    // to remember: the most common judgement costs no digest.
    if (found == entries_.end() && detections.empty()) return detections;
    const Digest content = utils::crypto::short_digest(sha256);
    if (found != entries_.end() && found->second.content != content) erase(*identity);
    if (detections.empty()) return detections;

    Entry& entry = entry_for(*identity, content);
    const Digest name = utils::crypto::short_digest(path);
    const Name* same_name = entry.find(name);
    // The name the file had before an editor moved it to this backup name: it no longer
    // leads to the file (a hard link under a backup name is a further name).
    const Name* moved_from = nullptr;
    if (const auto old = backed_up_name(path)) {
        moved_from = entry.find(utils::crypto::short_digest(*old));
        if (moved_from != nullptr && leads_to(*old, *identity)) moved_from = nullptr;
    }
    std::vector<Digest> raised;
    std::vector<DetectionMap> kept;
    for (auto& detection : detections) {
        const Digest digest = detection_digest(detection);
        raised.push_back(digest);
        const bool repeated =
            (same_name != nullptr && same_name->has(digest)) || (moved_from != nullptr && moved_from->has(digest));
        if (!repeated) kept.push_back(std::move(detection));
    }
    Name& under = add_name(entry, *identity, name);
    for (const auto& digest : raised) under.add(digest);
    return kept;
}

RepeatedDetections::Entry& RepeatedDetections::entry_for(const platform::FileIdentity& identity,
                                                        const Digest& content) {
    auto found = entries_.find(identity);
    if (found != entries_.end()) {
        ages_.splice(ages_.end(), ages_, found->second.age);
        return found->second;
    }
    if (entries_.size() >= capacity_) erase(ages_.front());
    ages_.push_back(identity);
    found = entries_.emplace(identity, Entry{}).first;
    found->second.content = content;
    found->second.age = std::prev(ages_.end());
    return found->second;
}

void RepeatedDetections::forget_name(std::string_view path) {
    const Digest name = utils::crypto::short_digest(path);
    std::lock_guard lock(mutex_);
    const auto found = by_name_.find(name);
    if (found == by_name_.end()) return;
    // The whole file is forgotten, its other names with it: that can only cost a repeated alert.
    const platform::FileIdentity identity = found->second;
    erase(identity);
    by_name_.erase(name);
}

void RepeatedDetections::erase(const platform::FileIdentity& identity) {
    const auto found = entries_.find(identity);
    if (found == entries_.end()) return;
    for (std::size_t i = 0; i < found->second.name_count; ++i) unindex(found->second.names[i].name, identity);
    ages_.erase(found->second.age);
    entries_.erase(found);
}

}  // namespace zelto::detection::engine
