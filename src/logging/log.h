// The logging facility: leveled events with a target (the module path rooted at
// "zelto_agent") and a message, written to standard output and to a daily log file.
// init_logging (logging/setup.h) installs the outputs; before that, events are dropped.
// Text from outside (server bodies, file and process names, indicator values) goes into a
// message only through utils::log_text (included here for every caller), so that it
// cannot start a line of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "utils/log_text.h"

namespace zelto::logging {

/// Severity of an event. Trace and Debug never pass the fixed filter.
enum class Level { Trace, Debug, Info, Warn, Error };

/// Sends one event to the installed outputs (thread-safe, never blocks on the file).
void emit(Level level, std::string_view target, std::string_view message);

/// While one lives, the events this thread emits are held and, when the outermost one ends,
/// written to standard output in one write and handed to the file writer with one wake-up,
/// in the order they were emitted. For work that must reach something else first (an alert
/// line) and should not pay a system call and a wake-up per log line before it.
class LineBatch {
public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
};

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zelto::logging
