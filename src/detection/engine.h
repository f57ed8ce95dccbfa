// The detection engine: the daemon's continuous detector. Its task starts the file-watch
// thread at once and then serves, as they come, a detection cycle every 30 seconds
// (connections, listening ports, processes) and the file events the watch thread sends
// (built-in test signature, heuristic, indicator scan). The threat intel is synced beside
// it, at the start and on every 60th tick, without holding the indicators' lock across
// the request: nothing of the engine waits on the server. A sync that brings indicators
// wakes a cycle at once, which reports only the findings of indicators the last cycle did
// not have. A file event's checks use the digests and the heuristic score that the watch
// thread took from its one read of the file; only a file the watch thread did not read is
// read here, and a file whose event carries no digests is scanned with that read's. Files
// judged before the first hash list is in are looked up in it when it comes. An event whose checks need no
// read and no wait is analysed on the watch thread itself, without the hand-over to the
// engine's task (analyze_file_event_at_once); the others come to the task. Every finding goes to the server
// through Client::submit_detection, which records it at once and leaves the exchange to the
// client's sender: the engine never waits on the network. The detections of one file event
// go together (one time, the entries beside the executable in one append); on the watch
// thread the file analysis's served line is written before the indicator's alert is made,
// and the alert's served line right after it. The engine is shared behind a
// read-write lock that is only ever read: its task holds a read guard for its whole run,
// and the telemetry collector takes read guards for its indicator scans. The file watch
// and the socket and process lists are the sources it is handed; it knows nothing else of
// the collectors behind them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "detection/engine_stop.h"
#include "detection/heuristic.h"
#include "detection/ioc.h"
#include "detection/recent_reads.h"
#include "detection/repeated_detections.h"
#include "detection/signature.h"
#include "events/detection_map.h"
#include "events/file_event.h"
#include "events/records.h"
#include "events/sources.h"
#include "grpc/client.h"
#include "platform/own_files.h"
#include "runtime/rwlock.h"

namespace zelto::detection::engine {

/// Detections are the events module's maps, made here.
using events::DetectionMap;

/// Log target of the engine.
inline constexpr std::string_view kTarget = "zelto_agent::detection::engine";

/// Capacity of the file event channel.
inline constexpr std::size_t kFileEventCapacity = 100;
/// Largest file the engine reads for its signature and heuristic checks.
inline constexpr std::size_t kMaxFileBytes = 50'000'000;
/// Heuristic scores above this are reported.
inline constexpr double kHeuristicReportScore = 0.5;
/// Once a stop is requested, the engine ends when no file event came for this long...
inline constexpr std::chrono::milliseconds kStopQuietPeriod{500};
/// ...or at the stop's deadline; this long after the request is a usual one.
inline constexpr std::chrono::milliseconds kStopServeLimit{1500};

/// The schedule of the detection task.
struct EngineTiming {
    /// Period of the detection cycle; the first cycle runs at once.
    std::chrono::steady_clock::duration tick_period = std::chrono::seconds(30);
    /// The intel is synced again on every this many ticks (the 60th, 120th, ...).
    std::uint32_t resync_ticks = 60;
};

/// Hands detections over, in order, and completes when the submitter has taken them; the
/// outcome stays with the submitter.
using DetectionSubmitter = std::function<boost::asio::awaitable<void>(std::vector<DetectionMap>)>;

/// Takes detections, in order, and then those the second argument gives (when it is set:
/// called once, after the first ones are in the served alert log), and returns once all are
/// recorded (the client's own submission writes the alert logs before it returns and sends
/// them later).
using ImmediateSubmitter = std::function<void(std::vector<DetectionMap>, const grpc::client::DeferredDetections&)>;

/// analyze_file_event done at once on the calling thread (the file watch's), the detections
/// that do not repeat one in `repeated` handed to `submit`: true when it was done; false,
/// doing nothing, when it must be left to the engine's task (the file was not read or not
/// checked by the watch thread, the indicators are being replaced, or a match would ask the
/// user).
bool analyze_file_event_at_once(const config::Config& config, const std::vector<signature::FileSignature>& signatures,
                                ioc::SharedIoCDetector& detector, RepeatedDetections& repeated,
                                const ImmediateSubmitter& submit, const events::FileEvent& event);

/// The detection engine; built once at start-up and never changed afterwards.
class Engine {
public:
    /// The engine from its own configuration and client copies, the signature list, the
    /// shared heuristic, the shared indicator detector, the sources it watches and lists the
    /// machine through, and the daemon's own files (which the file watch passes over; none:
    /// no such files); no other effect. Detections go through Client::submit_detection of
    /// `client`.
    Engine(config::Config config, grpc::client::Client client, std::vector<signature::FileSignature> signatures,
           std::shared_ptr<const heuristic::HeuristicDetector> heuristic,
           std::shared_ptr<ioc::SharedIoCDetector> ioc_detector, events::MachineSources sources,
           std::shared_ptr<const platform::OwnFiles> own_files = nullptr);

    /// The same engine with detections handed to `submit` instead (a submission that
    /// keeps its local traces elsewhere, as tests do).
    Engine(config::Config config, grpc::client::Client client, std::vector<signature::FileSignature> signatures,
           std::shared_ptr<const heuristic::HeuristicDetector> heuristic,
           std::shared_ptr<ioc::SharedIoCDetector> ioc_detector, DetectionSubmitter submit,
           events::MachineSources sources, std::shared_ptr<const platform::OwnFiles> own_files = nullptr);

    /// The engine's main loop. Returns at once when detection is disabled; otherwise starts
    /// the file-watch thread (with collect_files) and the first intel sync beside it, and
    /// serves ticks, file events, a cycle after each sync that brought indicators (reporting
    /// only what they add to the last cycle's) and the files that the first hash list names
    /// among those judged before it came, until
    /// the task is cancelled, or until `stop` (may be null) is requested:
    /// then it serves the file events that are queued or come within kStopQuietPeriod of
    /// each other until the stop's deadline, logs each one still queued then as not
    /// analysed, and returns.
    boost::asio::awaitable<void> start(EngineTiming timing = {}, std::shared_ptr<EngineStop> stop = nullptr) const;

    /// The indicator scan of one observed fact ("url", "domain", "file", "process",
    /// "network"); at most one detection, never a failure.
    boost::asio::awaitable<std::optional<DetectionMap>> scan_ioc(std::string event_type, std::string data) const;

    /// One detection cycle: every socket, then every process of a fresh snapshot, all matched
    /// against one list of indicators, which it gives back. With `reported_with`, the list an
    /// earlier cycle matched against (the cycle an intel sync wakes), only the findings of an
    /// indicator that list does not hold are reported, and a cycle whose list is that very
    /// list looks at nothing.
    boost::asio::awaitable<ioc::IndicatorList> run_detection_cycle(ioc::IndicatorList reported_with = nullptr) const;

    /// The outbound and listening-port checks of one socket.
    boost::asio::awaitable<void> check_connection(const events::ConnectionRecord& connection) const;

    /// The indicator check of one process.
    boost::asio::awaitable<void> check_process(const events::ProcessRecord& process) const;

    /// The analysis of one file event: signature and heuristic on the file's content (one
    /// detection), and the indicator scan with the event's digests (another). The signature
    /// takes the event's SHA-256 and the heuristic the event's content check when the watch
    /// thread read the file; otherwise the file is read here, once, at its raw path. Both
    /// checks are done before either detection is submitted; a detection that repeats one
    /// the same file and content raised under that name (see RepeatedDetections) is not.
    boost::asio::awaitable<void> analyze_file_event(events::FileEvent event) const;

    /// The paths the file-watch thread watches: monitor_paths, or "/tmp" without the key.
    std::vector<std::string> watch_paths() const;

    /// What the file-watch thread is given: the daemon's own files, the heuristic as its
    /// content check when the heuristic is on, and (with the client's own submission)
    /// analyze_file_event_at_once, so that most events are analysed on the watch thread.
    events::WatchOptions watch_options() const;

    /// The engine's configuration copy.
    const config::Config& config() const { return *config_; }

private:
    boost::asio::awaitable<void> submit(DetectionMap detection) const;
    // Logs each finding's line, then submits its detection, in order.
    boost::asio::awaitable<void> report(std::vector<std::pair<std::string, DetectionMap>> findings) const;
    // Reports the files judged before the first hash list that it names.
    boost::asio::awaitable<void> report_hash_list_matches(ioc::FilesBeforeHashList& files) const;
    boost::asio::awaitable<void> submit_all(std::vector<DetectionMap> detections) const;
    // Analyses one event of the channel and counts it served.
    boost::asio::awaitable<void> serve_file_event(events::FileEvent event) const;
    // Serves the events that come until `limit`, then names the rest through `names`.
    boost::asio::awaitable<void> serve_last_file_events(runtime::Receiver<events::FileEvent>& receiver,
                                                        std::chrono::steady_clock::time_point limit,
                                                        EngineStop& names) const;

    std::shared_ptr<const config::Config> config_;
    grpc::client::Client client_;
    std::vector<signature::FileSignature> signatures_;
    std::shared_ptr<const heuristic::HeuristicDetector> heuristic_;
    std::shared_ptr<ioc::SharedIoCDetector> ioc_detector_;
    events::MachineSources sources_;
    std::shared_ptr<const platform::OwnFiles> own_files_;
    // Shared with the file watch's analysis at once.
    std::shared_ptr<RepeatedDetections> repeated_ = std::make_shared<RepeatedDetections>();
    // File events the watch thread handed to the engine's task and the task has not served
    // yet: while there are any, later events follow them there rather than being analysed at
    // once, so that the alert logs keep the order in which the files were written.
    std::shared_ptr<std::atomic<std::uint64_t>> handed_over_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The content facts of the files the task read last, for the other names of each.
    std::shared_ptr<RecentReads> recent_reads_ = std::make_shared<RecentReads>();
    DetectionSubmitter submit_;  // empty: Client::submit_detection
};

/// The engine as the daemon shares it.
using SharedEngine = runtime::RwLock<Engine>;

/// The detection task: holds a read guard on the engine while Engine::start runs (with
/// `stop`, may be null), then releases the guard and the handle.
boost::asio::awaitable<void> run_detection_task(std::shared_ptr<SharedEngine> engine, EngineTiming timing = {},
                                                std::shared_ptr<EngineStop> stop = nullptr);

/// Engine::scan_ioc under a read guard on the shared engine, which the scan holds on to
/// until it completes: the indicator scan as the telemetry collector is handed it.
boost::asio::awaitable<std::optional<DetectionMap>> scan_ioc_shared(std::shared_ptr<SharedEngine> engine,
                                                                    std::string event_type, std::string data);

}  // namespace zelto::detection::engine
