#include "telemetry/logs.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "telemetry/file_read.h"
#include "telemetry/text.h"
#include "utils/time_text.h"

namespace zelto::telemetry::apps {

namespace {

class FileLines {
public:
    FileLines(const std::string& source, std::vector<events::LogEntryRecord>& records)
        : source_(to_valid_utf8(source)), records_(records) {}

    // Feeds the bytes of one read; false once the file has given all it may.
    bool feed(std::string_view bytes) {
        for (;;) {
            const auto eol = bytes.find('\n');
            add(bytes.substr(0, eol));
            if (eol == std::string_view::npos) return true;
            bytes.remove_prefix(eol + 1);
            if (!finish_line()) return false;
        }
    }

    // The last line of a file that does not end with a line feed.
    void end_of_file() {
        if (!line_.empty() || oversized_) finish_line(false);
    }

private:
    void add(std::string_view part) {
        if (oversized_) return;
        if (line_.size() + part.size() > LogCollector::kMaxLineBytes + 1) {
            // One byte of slack keeps the '\r' of a "\r\n" ending on a line of the full size.
            oversized_ = true;
            line_.clear();
            return;
        }
        line_.append(part);
    }

    bool finish_line(bool had_line_feed = true) {
        std::string_view line = line_;
        if (had_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool usable = !oversized_ && line.size() <= LogCollector::kMaxLineBytes &&
                            is_valid_utf8(line);
        if (usable) {
            events::LogEntryRecord record;
            record["source"] = source_;
            record["message"] = std::string(line);
            record["level"] = "info";
            record["timestamp"] = utils::format_rfc3339_utc(std::chrono::system_clock::now());
            records_.push_back(std::move(record));
            ++count_;
        }
        line_.clear();
        oversized_ = false;
        return count_ < LogCollector::kMaxRecordsPerFile;
    }

    const std::string source_;
    std::vector<events::LogEntryRecord>& records_;
    std::string line_;
    bool oversized_ = false;
    std::size_t count_ = 0;
};

void read_log_file(const std::string& path, std::vector<events::LogEntryRecord>& records) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    const auto fd = open_regular_file(path);
    if (!fd) return;

    FileLines lines(path, records);
    std::size_t total = 0;
    char buffer[8192];
    while (total < LogCollector::kMaxFileBytes) {
        const std::size_t want = std::min(sizeof buffer, LogCollector::kMaxFileBytes - total);
        const ssize_t n = ::read(fd->get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) {
            lines.end_of_file();
            return;
        }
        total += static_cast<std::size_t>(n);
        if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
    // The cap was reached: a last line without line feed that ends exactly there is still
    // whole; any other open line is cut off and dropped.
    char probe = 0;
    ssize_t n = 0;
    do {
        n = ::read(fd->get(), &probe, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) lines.end_of_file();
}

}  // namespace

std::vector<events::LogEntryRecord> LogCollector::collect(const std::vector<std::string>& paths) {
    std::vector<events::LogEntryRecord> records;
    for (const auto& path : paths) read_log_file(path, records);
    return records;
}

}  // namespace zelto::telemetry::apps
