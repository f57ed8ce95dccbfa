#include "detection/engine.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "detection/alert.h"
#include "detection/indicator_scan.h"
#include "detection/intel_sync.h"
#include "detection/recent_reads.h"
#include "detection/text.h"
#include "logging/log.h"
#include "platform/file_read.h"
#include "platform/ip_address.h"
#include "runtime/blocking.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "utils/log_text.h"
#include "utils/utf8.h"

namespace zelto::detection::engine {

namespace asio = boost::asio;

namespace {

const std::string& field(const events::Record& record, const std::string& key) {
    static const std::string empty;
    const auto found = record.find(key);
    return found == record.end() ? empty : found->second;
}

const std::string& event_field(const events::FileEventMap& event, const std::string& key) {
    static const std::string empty;
    const auto found = event.find(key);
    return found == event.end() ? empty : found->second;
}

// The heuristic as the watch thread's content check: fed the pieces of its one read.
class HeuristicCheck final : public events::ContentCheck {
public:
    explicit HeuristicCheck(std::shared_ptr<const heuristic::HeuristicDetector> heuristic)
        : heuristic_(std::move(heuristic)) {}
    void feed(std::string_view piece) override { scan_.feed(piece); }
    std::optional<double> score(std::string_view path) const override {
        return heuristic_->analyze_scanned(path, scan_);
    }
    std::optional<double> entropy() const override { return scan_.entropy(); }
    bool restart() override {
        scan_.clear();
        return true;
    }
    const heuristic::ContentScan& scan() const { return scan_; }

private:
    std::shared_ptr<const heuristic::HeuristicDetector> heuristic_;
    heuristic::ContentScan scan_;
};

/// The analysis detection of the file at `path` (its text) from its digest and heuristic
/// score (keys "signature", "heuristic_confidence", and "file_path" naming the file); empty
/// when neither found anything.
DetectionMap file_analysis(const config::Config& config, const std::vector<signature::FileSignature>& signatures,
                           const std::string& path, bool have_content, const std::string& digest,
                           std::optional<double> score) {
    DetectionMap analysis;
    if (have_content && config.detection.signature_enabled) {
        for (const auto& signature : signatures) {
            if (signature.kind == "hash" && signature.sha256 && *signature.sha256 == digest) {
                analysis["signature"] = signature.name;
                break;
            }
        }
    }
    if (have_content && config.detection.heuristic_enabled && score && *score > kHeuristicReportScore) {
        analysis["heuristic_confidence"] = format_shortest(*score);
    }
    if (!analysis.empty()) analysis["file_path"] = utils::replace_invalid_utf8(path);
    return analysis;
}

// The intel syncs of a running engine, each in a task of its own beside the engine's task, so
// that neither the file events nor the cycles wait on the server: the request holds no lock,
// and only the swap of the list takes the write lock. One sync runs at a time; a re-sync that
// comes due while the last one still waits on the server is left out. A sync that changed
// the indicators wakes the engine, which then runs a cycle with them at once rather than at
// the next tick. Ending the engine cancels a sync still under way.
class BackgroundSyncs {
public:
    BackgroundSyncs(runtime::Executor executor, std::shared_ptr<ioc::SharedIoCDetector> detector,
                    runtime::Interrupter<events::FileEvent> wake)
        : executor_(std::move(executor)),
          detector_(std::move(detector)),
          state_(std::make_shared<State>(std::move(wake))) {
        // The syncs run beside the engine's task, not on its strand.
        if (const auto* strand = executor_.target<asio::strand<runtime::Executor>>()) {
            executor_ = strand->get_inner_executor();
        }
    }
    BackgroundSyncs(const BackgroundSyncs&) = delete;
    BackgroundSyncs& operator=(const BackgroundSyncs&) = delete;
    ~BackgroundSyncs() { task_.cancel(); }

    /// Starts a sync unless one is still under way.
    void start() {
        if (!task_.finished()) return;
        auto body = [detector = detector_, state = state_]() -> asio::awaitable<void> {
            if (co_await ioc::sync_shared_intel(*detector)) {
                state->arrived.store(true);
                state->wake.interrupt();
            }
        };
        task_ = runtime::Task::spawn(executor_, std::move(body));
    }

    /// True once after a sync changed the indicators.
    bool take_arrival() { return state_->arrived.exchange(false); }

private:
    struct State {
        explicit State(runtime::Interrupter<events::FileEvent> w) : wake(std::move(w)) {}
        std::atomic<bool> arrived{false};
        runtime::Interrupter<events::FileEvent> wake;
    };

    runtime::Executor executor_;
    std::shared_ptr<ioc::SharedIoCDetector> detector_;
    std::shared_ptr<State> state_;
    runtime::Task task_;
};

// What the engine's own read of a file gave; the content itself stays on the blocking pool.

}  // namespace

Engine::Engine(config::Config config, grpc::client::Client client, std::vector<signature::FileSignature> signatures,
               std::shared_ptr<const heuristic::HeuristicDetector> heuristic,
               std::shared_ptr<ioc::SharedIoCDetector> ioc_detector, events::MachineSources sources,
               std::shared_ptr<const platform::OwnFiles> own_files)
    : config_(std::make_shared<const config::Config>(std::move(config))),
      client_(std::move(client)),
      signatures_(std::move(signatures)),
      heuristic_(std::move(heuristic)),
      ioc_detector_(std::move(ioc_detector)),
      sources_(std::move(sources)),
      own_files_(std::move(own_files)) {}

Engine::Engine(config::Config config, grpc::client::Client client, std::vector<signature::FileSignature> signatures,
               std::shared_ptr<const heuristic::HeuristicDetector> heuristic,
               std::shared_ptr<ioc::SharedIoCDetector> ioc_detector, DetectionSubmitter submit,
               events::MachineSources sources, std::shared_ptr<const platform::OwnFiles> own_files)
    : Engine(std::move(config), std::move(client), std::move(signatures), std::move(heuristic),
             std::move(ioc_detector), std::move(sources), std::move(own_files)) {
    submit_ = std::move(submit);
}

std::vector<std::string> Engine::watch_paths() const {
    if (config_->telemetry.monitor_paths) return *config_->telemetry.monitor_paths;
    return {"/tmp"};
}

events::WatchOptions Engine::watch_options() const {
    events::WatchOptions options;
    options.own_files = own_files_;
    if (config_->detection.heuristic_enabled) {
        options.content_check = [heuristic = heuristic_]() -> std::unique_ptr<events::ContentCheck> {
            return std::make_unique<HeuristicCheck>(heuristic);
        };
    }
    // With the client's own submission, an event whose content the watch thread has
    // checked is analysed and recorded there and then, when the indicators are free to
    // read: handing it to the engine's task would cost the alert a thread wake-up.
    if (!submit_) {
        ImmediateSubmitter submit = [client = client_](std::vector<DetectionMap> detections,
                                                       const grpc::client::DeferredDetections& then) {
            client.submit_detections(std::move(detections), then);
        };
        options.handle_at_once = [config = config_, signatures = signatures_, detector = ioc_detector_,
                                  repeated = repeated_, handed_over = handed_over_,
                                  submit = std::move(submit)](const events::FileEvent& event) {
            // Behind an event the task still holds, an event waits its turn there.
            if (handed_over->load(std::memory_order_acquire) == 0 &&
                analyze_file_event_at_once(*config, signatures, *detector, *repeated, submit, event)) {
                return true;
            }
            handed_over->fetch_add(1, std::memory_order_acq_rel);
            return false;
        };
    }
    // A file made later may reuse a removed file's inode: what that file raised is forgotten.
    options.removed = [repeated = repeated_](const std::string& path) { repeated->forget_name(path); };
    // Told without waiting: while the lists are being replaced it is not known.
    options.lists_generation = [detector = ioc_detector_]() -> std::optional<std::uint64_t> {
        auto guard = detector->try_read();
        if (!guard) return std::nullopt;
        return (*guard)->lists_generation();
    };
    return options;
}

bool analyze_file_event_at_once(const config::Config& config, const std::vector<signature::FileSignature>& signatures,
                                ioc::SharedIoCDetector& detector, RepeatedDetections& repeated,
                                const ImmediateSubmitter& submit, const events::FileEvent& event) {
    const auto& record = event.record;
    const auto path_entry = record.find("path");
    if (path_entry == record.end()) return true;  // nothing to analyse, as for the engine
    const std::string& digest = event_field(record, "hash_sha256");
    // An event without digests (the watch left them to the engine's read, or could not
    // read the file) is scanned with those of the engine's read: it is the engine's to read.
    if (digest.empty() && event_field(record, "hash_md5").empty()) return false;
    const bool have_content = !digest.empty();
    // A file the watch thread did not read, or did not check, is the engine's to read.
    if (config.detection.signature_enabled && !have_content) return false;
    if (config.detection.heuristic_enabled && !(have_content && event.content_check)) return false;
    std::optional<double> score;
    if (event.content_check) score = event.content_check->score;
    const std::string& name = event.path.empty() ? path_entry->second : event.path;
    // The parts of the event's indicator scan data (path|sha256|md5), handed over as they are.
    const ioc::FileMatchAtOnce scan = ioc::match_file_at_once(
        detector, ioc::FileEvent{path_entry->second, digest, event_field(record, "hash_md5")}, event.identity, name);
    if (!scan.done) return false;
    // The file analysis's served line is written before the indicator's alert is put
    // together, so that it waits for nothing it does not carry; the alert follows in the same
    // submission. Each is checked against what the file raised before, as the engine's task
    // checks both together.
    std::vector<DetectionMap> first;
    DetectionMap analysis = file_analysis(config, signatures, path_entry->second, have_content, digest, score);
    if (!analysis.empty()) first.push_back(std::move(analysis));
    first = repeated.keep_new(event.identity, digest, name, std::move(first));
    if (!scan.match) {
        if (!first.empty()) submit(std::move(first), {});
        return true;
    }
    const grpc::client::DeferredDetections alert = [&scan, &repeated, &event, &digest, &name] {
        std::vector<DetectionMap> second;
        second.push_back(ioc::file_alert_at_once(*scan.match));
        return repeated.keep_new(event.identity, digest, name, std::move(second));
    };
    submit(std::move(first), alert);
    return true;
}

namespace {

// The path by which a file event left unanalysed at the stop is named.
const std::string& left_path(const events::FileEvent& event) {
    static const std::string none;
    if (!event.path.empty()) return event.path;
    const auto entry = event.record.find("path");
    return entry != event.record.end() ? entry->second : none;
}

void name_left(EngineStop& names, std::string_view path) {
    if (names.name(path)) logging::warn(kTarget, "File not analysed before shutdown: {}", utils::log_text(path));
}

// An engine cut at the stop (its task cancelled past the deadline) leaves the file it was
// analysing and those still queued: this names them as its frame unwinds, in the order they
// came. An engine that finished has named its own and leaves none.
class LeftWhenCut {
public:
    LeftWhenCut(runtime::Receiver<events::FileEvent>& receiver, EngineStop* stop) : receiver_(receiver), stop_(stop) {}
    LeftWhenCut(const LeftWhenCut&) = delete;
    LeftWhenCut& operator=(const LeftWhenCut&) = delete;
    ~LeftWhenCut() {
        if (stop_ == nullptr || !stop_->requested()) return;
        if (const std::string serving = stop_->take_serving(); !serving.empty()) name_left(*stop_, serving);
        while (auto left = receiver_.try_receive()) name_left(*stop_, left_path(*left));
    }

private:
    runtime::Receiver<events::FileEvent>& receiver_;
    EngineStop* stop_;
};

// Lets the files judged before the first hash list wake the engine while it runs.
class WakeOnHashListMatches {
public:
    WakeOnHashListMatches(ioc::FilesBeforeHashList& files, runtime::Interrupter<events::FileEvent> wake)
        : files_(files) {
        files_.set_wake([wake = std::move(wake)] { wake.interrupt(); });
    }
    WakeOnHashListMatches(const WakeOnHashListMatches&) = delete;
    WakeOnHashListMatches& operator=(const WakeOnHashListMatches&) = delete;
    ~WakeOnHashListMatches() { files_.set_wake({}); }

private:
    ioc::FilesBeforeHashList& files_;
};

}  // namespace

asio::awaitable<void> Engine::start(EngineTiming timing, std::shared_ptr<EngineStop> stop) const {
    if (!config_->detection.enabled) {
        logging::info(kTarget, "Detection engine is disabled");
        co_return;
    }
    logging::info(kTarget, "Starting detection engine");

    // The watch starts at once, and the first intel sync runs beside the engine: files
    // written while the server takes its time are analysed with the lists in force.
    // The engine keeps a sender of its own, so the channel stays open (and empty) without
    // collect_files or once the watch thread has ended: the ticks then come alone.
    auto [sender, receiver] = runtime::make_channel<events::FileEvent>(kFileEventCapacity);
    if (config_->telemetry.collect_files) {
        sources_.start_file_watch(watch_paths(), sender, watch_options());
    }
    if (stop) stop->attach(receiver.interrupter());
    const LeftWhenCut left_when_cut(receiver, stop.get());
    auto executor = co_await asio::this_coro::executor;
    BackgroundSyncs syncs(executor, ioc_detector_, receiver.interrupter());
    syncs.start();
    // The files judged before the first hash list are looked up in it as it comes in; the
    // engine is woken to report those it names.
    std::shared_ptr<ioc::FilesBeforeHashList> before_list;
    {
        const auto detector = co_await ioc_detector_->read();
        before_list = detector->files_before_hash_list();
    }
    const WakeOnHashListMatches wake_on_matches(*before_list, receiver.interrupter());

    const std::uint32_t resync_after = std::max<std::uint32_t>(timing.resync_ticks, 1);
    std::uint32_t ticks = 0;
    runtime::Interval interval(executor, timing.tick_period);
    // The indicators the last cycle matched against: a cycle that a sync wakes reports only
    // what the indicators that came since add to it.
    ioc::IndicatorList last_cycle;

    while (!(stop && stop->requested())) {
        // One wait for whichever comes first, an event, the next tick or a stop. A queued
        // event is taken even when the tick is due as well: each turn then serves one of
        // each, so neither kind of work waits behind the other for more than one turn.
        auto received = co_await receiver.receive_until(interval.next_due());
        bool ticked = false;
        if (interval.due()) {
            interval.advance();
            ticked = true;
        }
        if (received.value) {
            if (stop) stop->serving(left_path(*received.value));
            co_await serve_file_event(std::move(*received.value));
            if (stop) stop->serving({});
        }
        co_await report_hash_list_matches(*before_list);
        // Indicators that just arrived are looked for among the sockets and processes at
        // once, and only they: what the earlier indicators found was reported by the cycle
        // that matched them. A tick's cycle reports all it finds, new indicators with it.
        const bool arrived = syncs.take_arrival();
        if (ticked) last_cycle = co_await run_detection_cycle();
        else if (arrived) last_cycle = co_await run_detection_cycle(last_cycle);
        // The re-sync of this tick runs beside the next turns; its indicators count from
        // its answer on.
        if (ticked && ++ticks >= resync_after) {
            syncs.start();
            ticks = 0;
        }
    }
    co_await report_hash_list_matches(*before_list);
    EngineStop unshared;
    co_await serve_last_file_events(receiver, stop ? stop->deadline() : std::chrono::steady_clock::now(),
                                    stop ? *stop : unshared);
}

asio::awaitable<void> Engine::report_hash_list_matches(ioc::FilesBeforeHashList& files) const {
    for (auto& [file, match] : files.take_matches()) {
        std::vector<DetectionMap> found;
        found.push_back(ioc::alert_without_dialog(match.indicator, match.matched_value, "file").value_or(DetectionMap{}));
        found = repeated_->keep_new(file.identity, file.file.sha256, file.name, std::move(found));
        co_await submit_all(std::move(found));
    }
}

asio::awaitable<void> Engine::serve_last_file_events(runtime::Receiver<events::FileEvent>& receiver,
                                                     std::chrono::steady_clock::time_point limit,
                                                     EngineStop& names) const {
    // Events of files written just before the stop may still be on their way from the watch
    // thread: they are waited for as long as they keep coming, within the limit.
    for (auto now = std::chrono::steady_clock::now(); now < limit; now = std::chrono::steady_clock::now()) {
        auto received = co_await receiver.receive_until(std::min(now + kStopQuietPeriod, limit));
        if (received.value) {
            names.serving(left_path(*received.value));
            co_await serve_file_event(std::move(*received.value));
            names.serving({});
        } else if (!received.interrupted) {
            co_return;
        }
    }
    // Past the limit, each file still queued is named, once, in the order it came.
    while (auto left = receiver.try_receive()) name_left(names, left_path(*left));
}

asio::awaitable<std::optional<DetectionMap>> Engine::scan_ioc(std::string event_type, std::string data) const {
    co_return co_await ioc::scan_ioc(*ioc_detector_, std::move(event_type), std::move(data));
}

asio::awaitable<void> Engine::submit(DetectionMap detection) const {
    std::vector<DetectionMap> one;
    one.push_back(std::move(detection));
    co_await submit_all(std::move(one));
}

asio::awaitable<void> Engine::submit_all(std::vector<DetectionMap> detections) const {
    if (detections.empty()) co_return;
    // The submission logs its own outcome; the engine goes on either way.
    if (submit_) co_await submit_(std::move(detections));
    else client_.submit_detections(std::move(detections));
}

namespace {

// One finding of a detection cycle: the line that tells it and its detection.
using Finding = std::pair<std::string, DetectionMap>;

// True when `indicator` gives a finding to report: it is not among `known`, the indicators an
// earlier cycle matched against (none: every indicator counts).
bool is_new(const ioc::IoCIndicator& indicator, const std::vector<ioc::IoCIndicator>* known) {
    return known == nullptr || std::find(known->begin(), known->end(), indicator) == known->end();
}

// The alert of a socket's or a process's match. Only URL and Domain indicators ask the user,
// and neither matches a socket or a process: the alert is made at once, under the lock.
DetectionMap cycle_alert(const ioc::IoCIndicator& indicator, const std::string& matched_value,
                         const std::string& source) {
    return ioc::alert_without_dialog(indicator, matched_value, source).value_or(DetectionMap{});
}

// The outbound and listening-port findings of one socket against `detector`, whose read lock
// the caller holds; those of an indicator in `known` are left out.
void connection_findings(const ioc::IoCDetector& detector, const events::ConnectionRecord& connection,
                         const std::vector<ioc::IoCIndicator>* known, std::vector<Finding>& out) {
    const std::string& remote_address = field(connection, "remote_address");
    const std::string& remote_port = field(connection, "remote_port");
    const std::string& local_port = field(connection, "local_port");
    const std::string state = to_lower(field(connection, "state"));

    if (!remote_address.empty() && remote_address != "0.0.0.0" && remote_address != "::") {
        const std::string endpoint = platform::join_address_port(remote_address, remote_port);
        // The scan of scan_ioc's "network" event.
        const auto event = ioc::parse_scan_event("network", "conn:" + endpoint);
        auto match = event ? detector.match_event(*event) : std::nullopt;
        if (match && is_new(match->indicator, known)) {
            out.push_back({fmt::format("[DETECTION] Suspicious outbound connection: {}", utils::log_text(endpoint)),
                           cycle_alert(match->indicator, match->matched_value, "network")});
        }
    }

    if (state.find("listen") == std::string::npos) return;
    const auto port = ioc::parse_port(local_port);
    if (!port) return;
    const ioc::IoCIndicator* found = detector.find_port_indicator(*port);
    if (found == nullptr || !is_new(*found, known)) return;
    ioc::IoCIndicator indicator = *found;
    indicator.description = fmt::format("Suspicious port {} is LISTENING locally - possible backdoor", *port);
    out.push_back({fmt::format("[DETECTION] Suspicious LISTENING port detected: {}", *port),
                   cycle_alert(indicator, fmt::format("LISTEN:0.0.0.0:{}", *port), "network")});
}

// The indicator finding of one process, as connection_findings does a socket's.
void process_findings(const ioc::IoCDetector& detector, const events::ProcessRecord& process,
                      const std::vector<ioc::IoCIndicator>* known, std::vector<Finding>& out) {
    // The scan of scan_ioc's "process" event.
    const auto event =
        ioc::parse_scan_event("process", fmt::format("{}:{}", field(process, "name"), field(process, "command_line")));
    auto match = event ? detector.match_event(*event) : std::nullopt;
    if (!match || !is_new(match->indicator, known)) return;
    const auto name = process.find("name");
    out.push_back({fmt::format("[DETECTION] Suspicious process detected: {}",
                               utils::log_text(name == process.end() ? std::string("unknown") : name->second)),
                   cycle_alert(match->indicator, match->matched_value, "process")});
}

}  // namespace

asio::awaitable<void> Engine::report(std::vector<std::pair<std::string, DetectionMap>> findings) const {
    for (auto& [line, detection] : findings) {
        logging::info(kTarget, "{}", line);
        co_await submit(std::move(detection));
    }
}

asio::awaitable<ioc::IndicatorList> Engine::run_detection_cycle(ioc::IndicatorList reported_with) const {
    if (reported_with) {
        // No indicator came since that cycle: there is nothing new to look for.
        const auto detector = co_await ioc_detector_->read();
        if (detector->indicator_list() == reported_with) co_return reported_with;
    }
    auto list_sockets = [this](std::stop_token) { return sources_.list_connections(); };
    const std::vector<events::ConnectionRecord> connections = co_await runtime::blocking(std::move(list_sockets));
    auto list_processes = [this](std::stop_token) { return sources_.list_processes(); };
    const std::vector<events::ProcessRecord> processes = co_await runtime::blocking(std::move(list_processes));

    // Every socket and process is matched against one list, held for the matching alone (the
    // submissions come after): what this cycle reported is then exactly what that list gives.
    std::vector<Finding> findings;
    ioc::IndicatorList matched;
    {
        const auto detector = co_await ioc_detector_->read();
        matched = detector->indicator_list();
        const std::vector<ioc::IoCIndicator>* known = reported_with.get();
        for (const auto& connection : connections) connection_findings(*detector, connection, known, findings);
        for (const auto& process : processes) process_findings(*detector, process, known, findings);
    }
    co_await report(std::move(findings));
    co_return matched;
}

asio::awaitable<void> Engine::check_connection(const events::ConnectionRecord& connection) const {
    std::vector<Finding> findings;
    {
        const auto detector = co_await ioc_detector_->read();
        connection_findings(*detector, connection, nullptr, findings);
    }
    co_await report(std::move(findings));
}

asio::awaitable<void> Engine::check_process(const events::ProcessRecord& process) const {
    std::vector<Finding> findings;
    {
        const auto detector = co_await ioc_detector_->read();
        process_findings(*detector, process, nullptr, findings);
    }
    co_await report(std::move(findings));
}

asio::awaitable<void> Engine::serve_file_event(events::FileEvent event) const {
    co_await analyze_file_event(std::move(event));
    // Only the events the watch thread counted as handed over are counted off.
    std::uint64_t held = handed_over_->load(std::memory_order_acquire);
    while (held > 0 && !handed_over_->compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) {
    }
}

asio::awaitable<void> Engine::analyze_file_event(events::FileEvent event) const {
    auto& record = event.record;
    const auto path_entry = record.find("path");
    if (path_entry == record.end()) co_return;
    // The text is what detections carry; the raw path is the one the file has.
    const std::string path = path_entry->second;
    const std::string& read_path = event.path.empty() ? path : event.path;

    const bool signatures_on = config_->detection.signature_enabled;
    const bool heuristic_on = config_->detection.heuristic_enabled;
    // The watch thread's one read gave the digest, and the heuristic's score when it ran there.
    std::string digest = event_field(record, "hash_sha256");
    bool have_content = !digest.empty();
    std::optional<double> score;
    if (have_content && event.content_check) score = event.content_check->score;
    // What the repeated detections are told apart by: the file and the content judged.
    std::optional<platform::FileIdentity> identity = event.identity;
    std::string judged_digest = digest;
    // The indicator scan takes the event's digests; an event that carries none (a file the
    // watch gives no digests, for its size or because it could not read it then) is scanned
    // with those of this read, which then computes the MD5 digest too. The record stays as
    // the watch made it.
    ioc::FileEvent scanned{path, digest, event_field(record, "hash_md5")};
    const bool scan_needs_read = scanned.sha256.empty() && scanned.md5.empty();
    const bool need_digest = (signatures_on && !have_content) || scan_needs_read;
    const bool need_score = heuristic_on && !(have_content && event.content_check);
    if (need_digest || need_score) {
        // A file the watch thread did not read (too large for it, unreadable then, or an
        // event from elsewhere) is read here once, on the blocking pool. Only regular files
        // are opened, without blocking and up to a size cap, so a FIFO or a link to a device
        // under a watched path cannot stall the engine; such a file counts as unreadable.
        auto examine = [this, &read_path, &path, scan_needs_read, need_score](std::stop_token stop) {
            ContentRead found;
            // The heuristic is fed from the same reads as the digest; nothing of the file is kept.
            HeuristicCheck check(heuristic_);
            platform::StreamOptions options;
            options.max_bytes = kMaxFileBytes;
            options.md5 = scan_needs_read;
            if (need_score) options.on_chunk = [&check](std::string_view piece) { check.feed(piece); };
            options.stop = std::move(stop);
            auto streamed = platform::stream_regular_file(read_path, options);
            if (!streamed) {
                // A file passed over for want of descriptors, or for its size, is named; one
                // that is gone, unreadable or no regular file is not a file to analyse.
                if (platform::is_descriptor_shortage(streamed.error())) {
                    logging::warn(kTarget, "File {} could not be analysed: {}", utils::log_text(read_path),
                                  streamed.error().message);
                } else if (platform::is_too_large(streamed.error(), kMaxFileBytes)) {
                    logging::info(kTarget, "File {} could not be analysed: {}", utils::log_text(read_path),
                                  streamed.error().message);
                }
                return found;
            }
            found.read = true;
            found.sha256 = std::move(streamed->sha256);
            found.md5 = std::move(streamed->md5);
            found.identity = platform::identity_of(streamed->opened);
            if (need_score) {
                found.score = check.score(path);
                found.scan = check.scan();
            }
            return found;
        };
        // A read that began after the watch looked at this file, for this very file, saw at
        // least the change reported: its content facts serve this name too (a flood of names
        // of one large file costs one read, not one per name).
        std::optional<ContentRead> found = recent_reads_->covering(read_path, event.seen_at, need_score, scan_needs_read);
        if (found && need_score) found->score = heuristic_->analyze_scanned(path, *found->scan);
        if (!found) {
            const auto read_started = std::chrono::steady_clock::now();
            found = co_await runtime::blocking(std::move(examine));
            if (found->read) recent_reads_->keep(*found, read_started);
        }
        if (found->read) {
            have_content = true;
            identity = found->identity;
            judged_digest = found->sha256;
            if (need_score) score = found->score;
            if (scan_needs_read) {
                scanned.sha256 = found->sha256;
                scanned.md5 = found->md5;
            }
            if (need_digest) digest = std::move(found->sha256);
        }
    }

    DetectionMap analysis = file_analysis(*config_, signatures_, path, have_content, digest, score);
    // The indicator check does not wait for the analysis's submission: both are decided
    // first, then submitted together in that order, so that the second detection's alert
    // line does not wait for the server's answer to the first.
    auto detection = co_await ioc::scan_judged_file(*ioc_detector_, std::move(scanned), identity, read_path);
    std::vector<DetectionMap> found;
    if (!analysis.empty()) found.push_back(std::move(analysis));
    if (detection) found.push_back(std::move(*detection));
    found = repeated_->keep_new(identity, judged_digest, read_path, std::move(found));
    co_await submit_all(std::move(found));
}

asio::awaitable<void> run_detection_task(std::shared_ptr<SharedEngine> engine, EngineTiming timing,
                                         std::shared_ptr<EngineStop> stop) {
    {
        auto guard = co_await engine->read();
        co_await guard->start(timing, std::move(stop));
    }
    engine.reset();
}

asio::awaitable<std::optional<DetectionMap>> scan_ioc_shared(std::shared_ptr<SharedEngine> engine,
                                                             std::string event_type, std::string data) {
    const auto guard = co_await engine->read();
    co_return co_await guard->scan_ioc(std::move(event_type), std::move(data));
}

}  // namespace zelto::detection::engine
