// Process-wide set-up of the server tests: libcurl, and the logging facility writing into
// a private directory whose lines the tests can look for.
#pragma once

#include <string>

namespace zelto::ipc::test_support {

/// Everything logged so far by this process (the log files' content).
std::string logged_text();

/// Waits (at most five seconds) until `text` has been logged.
bool wait_for_log(const std::string& text);

}  // namespace zelto::ipc::test_support
