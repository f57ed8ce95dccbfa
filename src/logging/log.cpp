#include "logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/line_format.h"
#include "logging/outputs.h"
#include "logging/setup.h"

namespace zelto::logging {

namespace {

// The one piece of process-wide mutable state. Never destroyed, so that threads that log
// while the process exits find it intact.
struct State {
    std::mutex mutex;
    std::shared_ptr<const detail::Outputs> outputs;
    // Serialises standard output so that a line cut short by a partial write is finished
    // before another thread's line starts.
    std::mutex stdout_mutex;
};

State& state() {
    static State* const instance = new State;
    return *instance;
}

std::shared_ptr<const detail::Outputs> current_outputs() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.outputs;
}

void write_stdout(std::string_view line) {
    std::lock_guard lock(state().stdout_mutex);
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed or broken standard output loses the line
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The lines a thread holds while a LineBatch lives on it.
struct HeldLines {
    int depth = 0;
    std::string out;
    std::vector<std::pair<detail::Clock::time_point, std::string>> file;
};

HeldLines& held_lines() {
    thread_local HeldLines held;
    return held;
}

bool passes_filter(Level level) { return level == Level::Info || level == Level::Warn || level == Level::Error; }

}  // namespace

namespace detail {

void install(std::shared_ptr<const Outputs> outputs) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.outputs = std::move(outputs);
}

void remove_file_output(const FileWriter* writer) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.outputs || s.outputs->file.get() != writer) return;
    auto stdout_only = std::make_shared<Outputs>(*s.outputs);
    stdout_only->file.reset();
    s.outputs = std::move(stdout_only);
}

}  // namespace detail

std::string current_log_file() {
    const auto outputs = current_outputs();
    return outputs && outputs->file ? outputs->file->current_file() : std::string();
}

void emit(Level level, std::string_view target, std::string_view message) {
    if (!passes_filter(level)) return;
    const auto outputs = current_outputs();
    if (!outputs) return;  // not installed yet

    const auto now = detail::Clock::now();
    std::string line = detail::format_line(level, target, message, now, outputs->stdout_colour);
    HeldLines& held = held_lines();
    if (held.depth > 0) held.out += line;
    else write_stdout(line);
    if (outputs->file) {
        if (outputs->file_colour != outputs->stdout_colour) {
            line = detail::format_line(level, target, message, now, outputs->file_colour);
        }
        if (held.depth > 0) held.file.emplace_back(now, std::move(line));
        else outputs->file->push(now, std::move(line));
    }
}

LineBatch::LineBatch() { ++held_lines().depth; }

LineBatch::~LineBatch() {
    HeldLines& held = held_lines();
    if (--held.depth > 0) return;
    if (!held.out.empty()) write_stdout(held.out);
    held.out.clear();  // its room is kept for the next batch
    auto file = std::exchange(held.file, {});
    if (file.empty()) return;
    // The file writer installed now: the one the lines were meant for, unless the guard
    // was released meanwhile (then they reach standard output only, as any line would).
    const auto outputs = current_outputs();
    if (outputs && outputs->file) outputs->file->push_all(std::move(file));
}

}  // namespace zelto::logging
