/*
 * Opens a path once, accepts it only if the descriptor proves to be a regular file, and reads
 * through that same descriptor. Two readers build on this: one takes the whole text, the other
 * collects blocks from the end until enough line feeds are seen, then splits the joined text. Both
 * check UTF-8 on the assembled bytes and return none on failure, so partial text never reaches the
 * caller.
 */
#include "ipc/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utils/utf8.h"

namespace zelto::ipc {

RegularFile::RegularFile(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
    if (fd_ >= 0 && (::fstat(fd_, &info_) != 0 || !S_ISREG(info_.st_mode))) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) size_ = static_cast<std::size_t>(info_.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Positional reads leave no file offset to maintain, so calls may come in any order. After false,
// `out` may be partly overwritten.
bool RegularFile::read_at(std::size_t offset, std::string& out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RegularFile::read_all(std::string& out) const {
    out.clear();
    // The size is only a hint for the allocation; the loop ends when a read returns 0 bytes.
    out.reserve(size_);
    char buf[64 * 1024];
    std::size_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        offset += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> read_text_file(const std::string& path) {
    RegularFile file(path);
    if (!file.is_open()) return std::nullopt;
    std::string text;
    if (!file.read_all(text) || !utils::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::vector<std::string>> read_newest_lines(const std::string& path, std::size_t count,
                                                          std::size_t block_size) {
    RegularFile file(path);
    if (!file.is_open()) return std::nullopt;
    std::vector<std::string> lines;
    const std::size_t size = file.size();
    if (size == 0 || count == 0) return lines;
    // A block size of 0 would read nothing and leave `start` unmoved, so the loop below would
    // never end.
    block_size = std::max<std::size_t>(block_size, 1);

    // Blocks read so far, newest first; together they hold the bytes [start, size).
    std::vector<std::string> blocks;
    std::size_t start = size;
    std::string last(1, '\0');
    if (!file.read_at(size - 1, last)) return std::nullopt;
    const bool final_line_feed = last[0] == '\n';
    // The lines lie in [0, content_end); a final line feed only closes the last one.
    const std::size_t content_end = final_line_feed ? size - 1 : size;
    // The closing feed is set aside uncounted; otherwise a count of 1 would stop at it and yield
    // an empty line.
    if (final_line_feed) {
        blocks.push_back(last);
        start = size - 1;
    }

    // The count-th line feed from the end (inside the content) is where the oldest line
    // taken begins; without one, the lines start at the beginning of the file.
    std::size_t feeds = 0;
    bool found = false;
    while (start > 0 && !found) {
        const std::size_t n = std::min(block_size, start);
        std::string block(n, '\0');
        if (!file.read_at(start - n, block)) return std::nullopt;
        std::size_t i = n;
        while (i > 0) {
            --i;
            if (block[i] == '\n' && ++feeds == count) {
                found = true;
                block.erase(0, i + 1);
                break;
            }
        }
        // For "a\nb\nc\n" and count 2, the block "a\nb\nc" starts at 0 and the second feed is at i
        // = 1, so `start` becomes 2 and "b\nc" is kept.
        start = found ? start - n + i + 1 : start - n;
        blocks.push_back(std::move(block));
    }

    std::string text;
    text.reserve(size - start);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) text += *it;
    // Checked only after joining, since a block border may split a multi-byte character.
    if (!utils::is_valid_utf8(text)) return std::nullopt;

    const std::size_t end = content_end - start;  // the content part of `text`
    std::size_t begin = 0;
    for (;;) {
        const std::size_t feed = text.find('\n', begin);
        // In that example `end` is 3: the feed at 1 closes "b", and the one at 3 is the closing
        // feed, so "c" is the last line.
        if (feed == std::string::npos || feed >= end) {
            std::string line = text.substr(begin, end - begin);
            // The last line loses a carriage return only when a line feed follows it.
            if (final_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            break;
        }
        std::size_t line_end = feed;
        if (line_end > begin && text[line_end - 1] == '\r') --line_end;
        lines.push_back(text.substr(begin, line_end - begin));
        begin = feed + 1;
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace zelto::ipc
