// The interrupt signal (SIGINT) for the agent's final wait. Once installed, the handler
// stays for the rest of the process, so later interrupts have no further effect.
#pragma once

namespace zelto::platform {

/// Installs the SIGINT handler; false when it cannot be installed.
bool install_interrupt_handler();

/// Blocks the calling thread until an interrupt has arrived since the handler was
/// installed. Returns at once when no handler is installed.
void wait_for_interrupt();

}  // namespace zelto::platform
