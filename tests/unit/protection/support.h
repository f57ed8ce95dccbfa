// Helpers of the protection tests: temporary directories, small files, and the log lines
// written while a LogCapture lives (read back from the real log file).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zelto::protection::test {

using test_support::TempDir;

using test_support::read_file;
using test_support::write_file;

/// One parsed log line.
struct LogLine {
    std::string level;  ///< "INFO", "WARN", "ERROR"
    std::string target;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
    *os << line.level << " " << line.target << ": " << line.message;
}

/// Sends the log into a file of its own from construction until lines() is first called.
class LogCapture {
public:
    /// Every line written meanwhile, in order (stops the capture).
    const std::vector<LogLine>& lines() {
        if (log_.stop()) {
            for (const auto& file : log_.files()) parse(read_file(file), lines_);
        }
        return lines_;
    }

    /// The lines written so far, while the capture goes on (the writer may lag a little).
    std::vector<LogLine> snapshot() const {
        if (!log_.capturing()) return lines_;
        std::vector<LogLine> found;
        for (const auto& file : log_.files()) parse(read_file(file), found);
        return found;
    }

    /// Waits (at most `timeout`) until a line has exactly this level, target and message.
    bool wait_for(const std::string& level, const std::string& target, const std::string& message,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const LogLine wanted{level, target, message};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto now = snapshot();
            if (std::find(now.begin(), now.end(), wanted) != now.end()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    /// The lines of one target.
    std::vector<LogLine> of(const std::string& target) {
        std::vector<LogLine> found;
        for (const auto& line : lines()) {
            if (line.target == target) found.push_back(line);
        }
        return found;
    }

    /// True when some line has exactly this level, target and message.
    bool has(const std::string& level, const std::string& target, const std::string& message) {
        const LogLine wanted{level, target, message};
        const auto& all = lines();
        return std::find(all.begin(), all.end(), wanted) != all.end();
    }

    /// Everything, for failure messages.
    std::string dump() {
        std::string text;
        for (const auto& line : lines()) text += line.level + " " + line.target + ": " + line.message + "\n";
        return text;
    }

private:
    static void parse(const std::string& text, std::vector<LogLine>& out) {
        std::istringstream in(text);
        std::string raw;
        while (std::getline(in, raw)) {
            // "<time stamp> <level, 5 wide> <target>: <message>"
            const auto space = raw.find(' ');
            if (space == std::string::npos || raw.size() < space + 7) continue;
            std::string level = raw.substr(space + 1, 5);
            level.erase(0, level.find_first_not_of(' '));
            const std::string rest = raw.substr(space + 7);
            const auto colon = rest.find(": ");
            if (colon == std::string::npos) continue;
            out.push_back({level, rest.substr(0, colon), rest.substr(colon + 2)});
        }
    }

    test_support::LogDirectory log_;
    std::vector<LogLine> lines_;
};

}  // namespace zelto::protection::test
