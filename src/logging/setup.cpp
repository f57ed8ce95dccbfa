/*
 * Starts the file writer, installs it with the colour choices as process-wide outputs, and gives a
 * share of it to a guard whose release first detaches the file, then stops the writer.
 */
#include "logging/setup.h"

#include <cstdlib>
#include <utility>

#include "logging/file_writer.h"
#include "logging/line_format.h"
#include "logging/outputs.h"

namespace zelto::logging {

namespace {

// The stop request is handed over at once; this bounds the wait for the queued lines.
constexpr std::chrono::seconds kDrainLimit{1};

}  // namespace

Result<LogGuard> init_logging(const std::string& file_path, DayFileObserver opened) {
    Result<std::shared_ptr<detail::FileWriter>> writer = detail::FileWriter::start(
        detail::log_location(file_path), detail::Clock::now(), detail::kQueueCapacity, std::move(opened));
    // Nothing is installed yet, so a failed start leaves the current outputs in place.
    if (!writer) return writer.error();

    auto outputs = std::make_shared<detail::Outputs>();
    outputs->stdout_colour = detail::colour_enabled(std::getenv("NO_COLOR"));
    outputs->file_colour = detail::colour_enabled(std::getenv("NO_COLOR"));
    outputs->file = *writer;
    detail::install(std::move(outputs));
    return LogGuard(std::move(*writer));
}

LogGuard::LogGuard(std::shared_ptr<detail::FileWriter> writer) : writer_(std::move(writer)) {}

LogGuard::LogGuard(LogGuard&& other) noexcept : writer_(std::move(other.writer_)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        release();
        writer_ = std::move(other.writer_);
    }
    return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() {
    // Null after a move or an earlier release, which makes repeated calls harmless.
    if (!writer_) return;
    // Detached before the stop, so new lines stop picking up this writer; one installed since by
    // another init_logging stays.
    detail::remove_file_output(writer_.get());
    writer_->stop(kDrainLimit);
    writer_.reset();
}

}  // namespace zelto::logging
