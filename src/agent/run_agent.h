// run_agent: the spine of the daemon. Sets up logging, builds every component in a fixed
// order, starts the long-lived tasks, waits for a stop signal (SIGINT or SIGTERM), then cancels
// the tasks and releases everything.
#pragma once

#include "config/config.h"
#include "runtime/runtime.h"
#include "utils/result.h"

namespace zelto::agent {

/// Runs the agent on `runtime` until SIGINT or SIGTERM. Fails only when logging cannot be set up.
/// Called on the main thread, which it blocks for the whole run.
Result<void> run_agent(runtime::Runtime& runtime, config::Config config);

}  // namespace zelto::agent
