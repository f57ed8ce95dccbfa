// The loop of a runtime thread: runs its io_context until it is stopped. An error that
// escapes a handler (a descriptor the system refused, "epoll: Too many open files", when
// the limit is tight) is logged, and the thread runs on after a short pause, so that the
// work still queued is done and the failed step is tried again by whoever asked for it;
// it never ends the daemon.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace zelto::runtime {

/// Pause after an error escaped a handler, before the thread runs on.
inline constexpr std::chrono::milliseconds kRunRetryPause{100};

/// Runs `context` until it is stopped or out of work, through any error of its handlers.
void run_context(boost::asio::io_context& context);

}  // namespace zelto::runtime
