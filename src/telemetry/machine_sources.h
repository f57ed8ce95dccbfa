// The collectors the detection engine observes the machine through: the file-watch thread,
// the socket list and a fresh process snapshot, as the sources the engine is handed.
#pragma once

#include "events/sources.h"

namespace zelto::telemetry {

/// FileCollector::start_watching, NetworkCollector::collect_connections and a new
/// ProcessCollector's collect().
events::MachineSources machine_sources();

}  // namespace zelto::telemetry
