// The stop signals for the agent's final wait: SIGINT, and SIGTERM as launchd, systemd and the
// dashboard's Stop send it; both ask for the same stop. Once installed, the handler stays for
// the rest of the process, so later signals of either kind have no further effect.
#pragma once

namespace zelto::platform {

/// Installs the handler of both stop signals; false when it cannot be installed for both, and
/// then neither is handled.
bool install_interrupt_handler();

/// Blocks the calling thread until a stop signal has arrived since the handler was installed.
/// Returns at once when no handler is installed.
void wait_for_interrupt();

}  // namespace zelto::platform
