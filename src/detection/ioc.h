// The indicator detector: the daemon's store of indicators of compromise (the built-in
// ones and those the server distributes) and of the hash set of known malicious digests,
// and the place where files are matched against them. It lives behind an asynchronous
// read-write lock: scans and alerts take the read side, the intel sync and the hash-set
// swap the write side. The indicator scan over the shared detector is in
// "detection/indicator_scan.h"; alerts are built as "detection/alert.h" describes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "detection/files_before_hash_list.h"
#include "detection/indicator.h"
#include "detection/scan_event.h"
#include "events/detection_map.h"
#include "hash_list/signature_hashes.h"
#include "grpc/client.h"
#include "runtime/rwlock.h"

namespace zelto::detection::ioc {

/// Detections are the events module's maps, made here.
using events::DetectionMap;
// The hash set and its readers come from the hash_list library.
using hash_list::HashListCache;
using hash_list::SignatureHashes;

/// Log target of the detector.
inline constexpr std::string_view kTarget = "zelto_agent::detection::ioc";

/// A list of indicators that never changes, shared by its holders.
using IndicatorList = std::shared_ptr<const std::vector<IoCIndicator>>;

class IoCDetector {
public:
    /// An empty detector (no indicators, empty hash set) with its own configuration and
    /// client copies; the client serves the intel sync and the URL analysis.
    IoCDetector(config::Config config, grpc::client::Client client);

    /// Appends the fifteen built-in indicators, in order, behind what the list holds.
    void load_default_indicators();

    /// Replaces the whole indicator list (the intel sync's step before the built-ins).
    void replace_indicators(std::vector<IoCIndicator> indicators);

    /// Rebuilds the hash set from the hash list file of the configuration; when the file
    /// cannot be read or is not a JSON array nothing changes and nothing is logged. For
    /// the owner before the detector is shared; shared detectors use
    /// reload_shared_signatures, which keeps the parsing out of the write lock.
    void reload_signatures();

    /// Swaps in a new hash set and logs its size; gives back the previous set, so that the
    /// caller can free it after releasing the lock. The first set settles the files judged
    /// before it (files_before_hash_list).
    SignatureHashes replace_signature_hashes(SignatureHashes hashes);

    /// The indicators in match order.
    const std::vector<IoCIndicator>& indicators() const { return *indicators_; }
    /// The same list as one that never changes: a holder keeps it as it is after the
    /// detector's list is replaced (the detection cycles tell new indicators by it).
    const IndicatorList& indicator_list() const { return indicators_; }
    /// The lower-cased digests of the last hash list that loaded.
    const SignatureHashes& signature_hashes() const { return signature_hashes_; }
    /// The detector's configuration copy.
    const config::Config& config() const { return config_; }
    /// The detector's client copy.
    const grpc::client::Client& client() const { return client_; }
    /// Changes with every replacement of the indicators or the hash set: a file judged
    /// against another generation is judged again.
    std::uint64_t lists_generation() const { return lists_generation_; }
    /// Where the readers of the hash list file share its set (the antivirus scanner's too);
    /// fixed for the detector's life.
    const std::shared_ptr<HashListCache>& hash_lists() const { return hash_lists_; }
    /// The files judged before the first hash list, looked up in it when it comes; fixed for
    /// the detector's life.
    const std::shared_ptr<FilesBeforeHashList>& files_before_hash_list() const { return files_before_hash_list_; }

    /// The file scan's decision for a file: hash set, then the dropper rule, then the
    /// FileHash indicators. Empty digests never match.
    std::optional<IndicatorMatch> match_file(const FileEvent& file) const;

    /// The hash-set rule of the file scan alone.
    std::optional<IndicatorMatch> match_hash_set(const FileEvent& file) const;

    /// The first indicator matching a non-file event (URL, domain, process, network).
    std::optional<IndicatorMatch> match_event(const ScanEvent& event) const;

    /// The first NetworkPort indicator whose value is `port` in decimal.
    const IoCIndicator* find_port_indicator(std::uint16_t port) const;

    /// The file scan: the alert for the first rule that matches, with the path as the
    /// matched value and the source "file". The caller holds the read lock.
    boost::asio::awaitable<std::optional<DetectionMap>> scan_file(std::string path, std::string sha256,
                                                                  std::string md5) const;

    /// Fetches the server's indicators and, when the answer holds at least one usable
    /// indicator, makes the list those indicators followed by the built-in ones. Failures
    /// are logged and leave the list as it was. For a detector held alone: the shared one
    /// is synced by sync_shared_intel ("detection/intel_sync.h"), which holds no lock
    /// across the request.
    boost::asio::awaitable<void> sync_intel_from_server();

    /// Turns a match into a detection; for URL and Domain indicators the user is asked
    /// first through the warning dialog. The caller holds the read lock.
    boost::asio::awaitable<DetectionMap> create_alert(const IoCIndicator& indicator, std::string matched_value,
                                                      std::string source) const;

private:
    config::Config config_;
    grpc::client::Client client_;
    IndicatorList indicators_ = std::make_shared<const std::vector<IoCIndicator>>();
    // The values of the indicators lower-cased once, in the same order, for the containment
    // and digest tests.
    std::vector<std::string> lowered_values_;
    SignatureHashes signature_hashes_;
    std::uint64_t lists_generation_ = 0;
    std::shared_ptr<HashListCache> hash_lists_ = std::make_shared<HashListCache>();
    std::shared_ptr<FilesBeforeHashList> files_before_hash_list_ = std::make_shared<FilesBeforeHashList>();
};

/// The detector as the daemon shares it.
using SharedIoCDetector = runtime::RwLock<IoCDetector>;

/// Rebuilds the hash set of a shared detector from `hash_list_path`: the file is read and
/// parsed on the blocking pool without the lock, and only the swap takes the write lock.
/// Nothing changes when the file cannot be read or is not a JSON array. With `cache` (the
/// detector's hash_lists()), an unchanged file's set is shared rather than read again.
boost::asio::awaitable<void> reload_shared_signatures(SharedIoCDetector& detector, std::string hash_list_path,
                                                      std::shared_ptr<HashListCache> cache = nullptr);

}  // namespace zelto::detection::ioc
