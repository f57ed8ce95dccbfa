/*
 * Holds the detector's lists and matches events against them. Two sources are consulted: a set of
 * known file hashes, and an ordered indicator list with a parallel list of lower-cased values. A
 * match carries a copy of its indicator, which the alert code then turns into a detection.
 * Matching is const, while replacing a list changes shared state and raises a generation counter,
 * so the shared detector needs its write lock for that. After new hashes arrive, files kept from
 * before are checked against them.
 */
#include "detection/ioc.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "detection/alert.h"
#include "detection/notification.h"
#include "detection/text.h"
#include "logging/log.h"
#include "platform/ip_address.h"
#include "runtime/blocking.h"

namespace zelto::detection::ioc {

namespace {

constexpr std::array<std::string_view, 6> kDropperExtensions{".exe", ".dll", ".bat", ".ps1", ".vbs", ".cmd"};
// Searched as substrings of the lower-cased path, so they must be lower case themselves. The
// leading separator makes the name begin a path component: "/var/tmp/a.exe" contains "/tmp/", but
// "/mytmp/a.exe" does not.
constexpr std::array<std::string_view, 7> kDropperDirectories{
    "\\temp\\", "/tmp/", "\\tmp\\", "\\appdata\\local\\temp", "\\windows\\temp", "\\users\\public\\", "\\downloads\\"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_dropped_executable(std::string_view path) {
    const std::string lowered = to_lower(path);
    bool executable = false;
    for (auto extension : kDropperExtensions) executable = executable || lowered.ends_with(extension);
    if (!executable) return false;
    for (auto directory : kDropperDirectories) {
        if (contains(lowered, directory)) return true;
    }
    return false;
}

}  // namespace

IoCDetector::IoCDetector(config::Config config, grpc::client::Client client)
    : config_(std::move(config)), client_(std::move(client)) {}

// Appends to whatever the list holds, so a second call without replace_indicators in between would
// list the built-ins twice.
void IoCDetector::load_default_indicators() {
    ++lists_generation_;
    // A list once made never changes (others may hold it): the longer one is a new list.
    auto list = std::make_shared<std::vector<IoCIndicator>>(*indicators_);
    for (auto& indicator : builtin_indicators()) {
        // Keeps lowered_values_[i] the lowered value of indicator i, which the matching loops
        // index without a check. The value has to be read before the next line moves the indicator
        // away.
        lowered_values_.push_back(to_lower(indicator.value));
        list->push_back(std::move(indicator));
    }
    indicators_ = std::move(list);
}

// Installs a new list and rebuilds the lowered values to the same length and order. The built-ins
// are gone afterwards until load_default_indicators appends them.
void IoCDetector::replace_indicators(std::vector<IoCIndicator> indicators) {
    ++lists_generation_;
    indicators_ = std::make_shared<const std::vector<IoCIndicator>>(std::move(indicators));
    lowered_values_.clear();
    lowered_values_.reserve(indicators_->size());
    for (const auto& indicator : *indicators_) lowered_values_.push_back(to_lower(indicator.value));
}

void IoCDetector::reload_signatures() {
    // When the load gives nothing, the current hash set stays in use.
    if (auto hashes = hash_list::load_signature_hashes(hash_list::signature_file_path(config_), {}, hash_lists_.get())) {
        (void)replace_signature_hashes(std::move(*hashes));
    }
}

// Hands the old set back instead of destroying it, so that a caller holding the write lock can
// free a large set after letting the lock go.
SignatureHashes IoCDetector::replace_signature_hashes(SignatureHashes hashes) {
    SignatureHashes previous = std::exchange(signature_hashes_, std::move(hashes));
    ++lists_generation_;
    logging::info(kTarget, "Loaded {} file hashes into memory for O(1) lookup", signature_hashes_.size());
    // Under the write lock: no file can be judged between the swap and this.
    files_before_hash_list_->settle([this](const FileEvent& file) { return match_hash_set(file); });
    return previous;
}

// Looks up the SHA-256 first and the MD5 only when that is absent or unlisted. Lookups use lower
// case, so the set's entries must be lower case to be found; the indicator reports the digest as
// the event spelled it.
std::optional<IndicatorMatch> IoCDetector::match_hash_set(const FileEvent& file) const {
    if (signature_hashes_.empty()) return std::nullopt;
    const std::string* matched = nullptr;
    if (!file.sha256.empty() && signature_hashes_.contains(to_lower(file.sha256))) matched = &file.sha256;
    else if (!file.md5.empty() && signature_hashes_.contains(to_lower(file.md5))) matched = &file.md5;
    if (matched == nullptr) return std::nullopt;
    return IndicatorMatch{{fmt::format("hash-{}", *matched), IoCType::FileHash, *matched, "critical", 1.0,
                           "Matched synced malware signature database", {"malware", "sync"}},
                          file.path};
}

// The first rule that holds wins: hash set, then dropper path, then listed FileHash indicators. An
// .exe in "/tmp/" whose MD5 equals a listed indicator is therefore reported as
// behavioral-dropper-001, unless the hash set has it.
std::optional<IndicatorMatch> IoCDetector::match_file(const FileEvent& file) const {
    if (auto listed = match_hash_set(file)) return listed;
    const std::string sha256 = to_lower(file.sha256);
    const std::string md5 = to_lower(file.md5);

    if (is_dropped_executable(file.path)) {
        return IndicatorMatch{{"behavioral-dropper-001", IoCType::FilePath, file.path, "high", 0.85,
                               fmt::format("Executable file dropped in suspicious directory: {}", file.path),
                               {"dropper", "malware", "suspicious-path"}},
                              file.path};
    }

    const std::vector<IoCIndicator>& indicators = *indicators_;
    for (std::size_t i = 0; i < indicators.size(); ++i) {
        if (indicators[i].indicator_type != IoCType::FileHash) continue;
        const std::string& value = lowered_values_[i];
        // The emptiness checks keep a digest that was not supplied from equalling an empty
        // indicator value.
        if ((!sha256.empty() && sha256 == value) || (!md5.empty() && md5 == value)) {
            return IndicatorMatch{indicators[i], file.path};
        }
    }
    return std::nullopt;
}

// Picks the rule by event kind and returns the first match in list order, so server indicators win
// over the built-ins that follow them. Text is compared in lower case, but the match reports it as
// it came.
std::optional<IndicatorMatch> IoCDetector::match_event(const ScanEvent& event) const {
    const std::vector<IoCIndicator>& indicators = *indicators_;
    if (const auto* url = std::get_if<UrlEvent>(&event)) {
        const std::string data = to_lower(url->url);
        for (std::size_t i = 0; i < indicators.size(); ++i) {
            if (indicators[i].indicator_type == IoCType::URL && contains(data, lowered_values_[i])) {
                return IndicatorMatch{indicators[i], url->url};
            }
        }
    } else if (const auto* domain = std::get_if<DomainEvent>(&event)) {
        const std::string data = to_lower(domain->domain);
        for (std::size_t i = 0; i < indicators.size(); ++i) {
            // A substring test, so the value "malicious-c2.example.com" also matches
            // "api.malicious-c2.example.com".
            if (indicators[i].indicator_type == IoCType::Domain && contains(data, lowered_values_[i])) {
                return IndicatorMatch{indicators[i], domain->domain};
            }
        }
    } else if (const auto* process = std::get_if<ProcessEvent>(&event)) {
        const std::string name = to_lower(process->name);
        const std::string command_line = to_lower(process->command_line);
        // Name and command line are tested in the same pass, so the position in the list decides
        // between them, not the kind.
        for (std::size_t i = 0; i < indicators.size(); ++i) {
            const auto type = indicators[i].indicator_type;
            if (type == IoCType::ProcessName && contains(name, lowered_values_[i])) {
                return IndicatorMatch{indicators[i], process->name};
            }
            if (type == IoCType::CommandLine && contains(command_line, lowered_values_[i])) {
                return IndicatorMatch{indicators[i], process->command_line};
            }
        }
    } else if (const auto* network = std::get_if<NetworkEvent>(&event)) {
        const std::string port = std::to_string(network->port);
        // A dual-stack socket shows an IPv4 peer as "::ffff:a.b.c.d": it is matched, and
        // reported, as the IPv4 address it is.
        const std::optional<std::string> ipv4 = platform::mapped_ipv4(network->address);
        const std::string& address = ipv4 ? *ipv4 : network->address;
        for (const auto& indicator : indicators) {
            const bool address_matches = indicator.value == address || indicator.value == network->address;
            if ((indicator.indicator_type == IoCType::IPAddress && address_matches) ||
                (indicator.indicator_type == IoCType::NetworkPort && indicator.value == port)) {
                return IndicatorMatch{indicator, platform::join_address_port(address, port)};
            }
        }
    } else if (const auto* file = std::get_if<FileEvent>(&event)) {
        return match_file(*file);
    }
    return std::nullopt;
}

// The pointer leads into the current list: use it only while that list is kept, for the shared
// detector under the guard it was obtained with.
const IoCIndicator* IoCDetector::find_port_indicator(std::uint16_t port) const {
    const std::string text = std::to_string(port);
    for (const auto& indicator : *indicators_) {
        if (indicator.indicator_type == IoCType::NetworkPort && indicator.value == text) return &indicator;
    }
    return nullptr;
}

boost::asio::awaitable<std::optional<DetectionMap>> IoCDetector::scan_file(std::string path, std::string sha256,
                                                                           std::string md5) const {
    auto match = match_file(FileEvent{std::move(path), std::move(sha256), std::move(md5)});
    if (!match) co_return std::nullopt;
    // `match` lives in this coroutine's frame, so the indicator passed by reference outlasts the
    // await; only the separate matched_value is moved from.
    co_return co_await create_alert(match->indicator, std::move(match->matched_value), "file");
}

boost::asio::awaitable<DetectionMap> IoCDetector::create_alert(const IoCIndicator& indicator,
                                                               std::string matched_value,
                                                               std::string source) const {
    const notification::NotificationManager dialogs;
    // The ioc:: prefix is needed, since the plain name would find this member instead of the free
    // function. `indicator` is a reference, so the caller must keep it alive until the alert is
    // done.
    co_return co_await ioc::create_alert(*this, dialogs, indicator, std::move(matched_value), std::move(source));
}

// Loads the hash list on the blocking pool without the lock, then takes the write lock for the
// swap. Path and cache are taken by value, so the references in the lambda stay valid in this
// frame while it is suspended; the detector must outlive the call.
boost::asio::awaitable<void> reload_shared_signatures(SharedIoCDetector& detector, std::string hash_list_path,
                                                      std::shared_ptr<HashListCache> cache) {
    auto load = [&hash_list_path, &cache](std::stop_token stop) {
        return hash_list::load_signature_hashes(hash_list_path, stop, cache.get());
    };
    std::optional<SignatureHashes> hashes = co_await runtime::blocking(std::move(load));
    // A load without a result leaves the present set in place and never asks for the write lock.
    if (!hashes) co_return;
    SignatureHashes previous;
    {
        auto guard = co_await detector.write();
        previous = guard->replace_signature_hashes(std::move(*hashes));
    }
    // `previous` (possibly a million entries) is freed here, after the lock is released.
}

}  // namespace zelto::detection::ioc
