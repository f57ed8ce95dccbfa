// The log written into a temporary directory of its own while a test looks on, and the
// lines read back from it without their time stamps.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logging/setup.h"
#include "support/temp_dir.h"

namespace zelto::test_support {

/// Installs the logging facility (without colours) into "agent.log" of a fresh directory
/// from construction until stop().
class LogDirectory {
public:
    LogDirectory() {
        ::setenv("NO_COLOR", "1", 1);
        auto guard = logging::init_logging(dir_ / "agent.log");
        if (!guard) throw std::runtime_error(guard.error().message);
        guard_.emplace(std::move(*guard));
    }

    /// True until stop().
    bool capturing() const { return guard_.has_value(); }

    /// Drains the file output and ends the capture; true on the first call only.
    bool stop() {
        if (!guard_) return false;
        guard_->release();
        guard_.reset();
        return true;
    }

    /// The files of the directory (the log and any rotated ones), sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(entry.path().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    TempDir dir_;
    std::optional<logging::LogGuard> guard_;
};

/// A log line without its time stamp: "LEVEL target: message" (the level's padding gone).
inline std::string without_time_stamp(const std::string& line) {
    const auto space = line.find(' ');
    std::string rest = space == std::string::npos ? line : line.substr(space + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    return rest;
}

/// Sends every log line to a file of its own until lines() is called; the lines come back
/// without their time stamps, as "LEVEL target: message".
class LogCapture {
public:
    /// Drains the log file and gives its lines (capturing ends).
    std::vector<std::string> lines() {
        log_.stop();
        std::vector<std::string> lines;
        for (const auto& file : log_.files()) {
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) lines.push_back(without_time_stamp(line));
        }
        return lines;
    }

private:
    LogDirectory log_;
};

}  // namespace zelto::test_support
