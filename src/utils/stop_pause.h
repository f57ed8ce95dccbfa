// A pause of a plain thread that a stop request ends early.
#pragma once

#include <chrono>
#include <stop_token>

namespace zelto::utils {

/// Sleeps for `pause`, or until `stop` is requested; false when it was.
bool pause_unless_stopped(std::chrono::steady_clock::duration pause, const std::stop_token& stop);

}  // namespace zelto::utils
