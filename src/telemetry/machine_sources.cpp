/*
 * Binds the engine's sources to the collectors: two slots take static functions directly, while
 * processes need a lambda, since collect() runs on an object, made anew per call.
 */
#include "telemetry/machine_sources.h"

#include "telemetry/file_watch.h"
#include "telemetry/network.h"
#include "telemetry/process.h"

namespace zelto::telemetry {

events::MachineSources machine_sources() {
    events::MachineSources sources;
    sources.start_file_watch = file::FileCollector::start_watching;
    sources.list_connections = network::NetworkCollector::collect_connections;
    sources.list_processes = [] {
        process::ProcessCollector collector;
        return collector.collect();
    };
    return sources;
}

}  // namespace zelto::telemetry
