#include "ipc/alert_tail.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "ipc/json_value.h"
#include "ipc/text_file.h"
#include "utils/utf8.h"

namespace zelto::ipc {
namespace {

constexpr std::string_view kEmptyAnswer = R"({"alerts":[],"count":0})";
/// The unit of the backward search for the newest lines.
constexpr std::size_t kBlockBytes = 64 * 1024;

/// Hands a large read buffer back once its build is done: only a usual tail's is kept.
class ReadBufferRelease {
public:
    explicit ReadBufferRelease(std::string& buffer) : buffer_(buffer) {}
    ReadBufferRelease(const ReadBufferRelease&) = delete;
    ReadBufferRelease& operator=(const ReadBufferRelease&) = delete;
    ~ReadBufferRelease() {
        if (buffer_.capacity() > AlertTail::kKeptReadBufferBytes) std::string().swap(buffer_);
    }

private:
    std::string& buffer_;
};

}  // namespace

AlertTail::AlertTail(std::size_t lines) : count_(std::max<std::size_t>(lines, 1)) {}

AlertTail::Line AlertTail::parse_line(std::string raw, bool complete, std::string& json) {
    Line line;
    json.clear();
    std::string_view content = raw;
    // A complete line loses its line feed and a carriage return right before it; the text
    // after the last line feed is taken as it stands.
    if (complete) {
        content.remove_suffix(1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    }
    line.valid_utf8 = utils::is_valid_utf8(content);
    if (line.valid_utf8) {
        // The daemon writes its lines in the compact form already: such a line is its own
        // text, without a parse and a write that would give the same bytes (a build waits
        // for this, and every request that comes meanwhile waits for the build).
        if (is_compact_json(content)) {
            line.is_json = true;
            json.assign(content);
        } else if (auto value = parse_json_value(content)) {
            line.is_json = true;
            json = compact_json(*value);
        }
    }
    if (line.is_json) line.item_size = json.size() + 1;
    line.raw = std::move(raw);
    return line;
}

void AlertTail::place_item(std::string_view json) {
    const std::size_t size = json.size() + 1;
    if (items_begin_ < size) {
        // Room before the items again: they move to the end of a buffer twice their size.
        const std::size_t active = items_end_ - items_begin_;
        const std::size_t capacity = std::max<std::size_t>(2 * (active + size), 16 * 1024);
        std::string next(capacity, '\0');
        std::memcpy(next.data() + capacity - active, items_.data() + items_begin_, active);
        items_ = std::move(next);
        items_begin_ = capacity - active;
        items_end_ = capacity;
    }
    items_begin_ -= size;
    std::memcpy(items_.data() + items_begin_, json.data(), json.size());
    items_[items_begin_ + json.size()] = ',';
}

void AlertTail::drop_oldest() {
    start_ += lines_.front().raw.size();
    kept_bytes_ -= lines_.front().raw.size();
    items_end_ -= lines_.front().item_size;
    lines_.pop_front();
}

void AlertTail::forget() {
    kept_ = false;
    start_ = 0;
    kept_bytes_ = 0;
    lines_.clear();
    partial_.clear();
    items_begin_ = items_end_ = items_.size();
    if (items_.size() > kKeptReadBufferBytes) {
        std::string().swap(items_);
        items_begin_ = items_end_ = 0;
    }
}

void AlertTail::take_lines(std::string_view text) {
    std::size_t begin = 0;
    std::string json;
    for (std::size_t feed; (feed = text.find('\n', begin)) != std::string_view::npos; begin = feed + 1) {
        lines_.push_back(parse_line(std::string(text.substr(begin, feed + 1 - begin)), true, json));
        kept_bytes_ += lines_.back().raw.size();
        if (lines_.back().is_json) place_item(json);
    }
    partial_.assign(text.substr(begin));
}

bool AlertTail::extend(const RegularFile& file) {
    const struct stat& info = file.info();
    if (!kept_ || info.st_dev != device_ || info.st_ino != inode_) return false;
    const std::size_t size = file.size();
    if (size < start_ + kept_bytes_) return false;
    // The byte before the oldest kept line must still end a line, or that line would now
    // be part of a longer one.
    const std::size_t from = start_ > 0 ? static_cast<std::size_t>(start_) - 1 : 0;
    // Read into the buffer of the build before: a log that grows by a line at a time needs
    // neither a new allocation nor the clearing of one each time.
    std::string& text = read_buffer_;
    text.resize(size - from);
    const bool read = file.read_at(from, text);
    const ReadBufferRelease release(read_buffer_);
    if (!read) return false;
    if (start_ > 0 && text[0] != '\n') return false;
    std::size_t at = static_cast<std::size_t>(start_) - from;
    for (const Line& line : lines_) {
        if (text.compare(at, line.raw.size(), line.raw) != 0) return false;
        at += line.raw.size();
    }
    take_lines(std::string_view(text).substr(at));
    while (lines_.size() > count_) drop_oldest();
    // Fewer lines than an answer takes while older ones lie before them: read afresh.
    return lines_.size() >= count_ || start_ == 0;
}

bool AlertTail::rebuild(const RegularFile& file) {
    forget();
    const std::size_t size = file.size();
    // Blocks read backwards until they hold count_ + 1 line feeds (count_ complete lines
    // and the end of the line before them) or reach the start of the file.
    std::vector<std::string> blocks;
    std::size_t position = size;
    std::size_t feeds = 0;
    while (position > 0 && feeds <= count_) {
        const std::size_t n = std::min(kBlockBytes, position);
        std::string block(n, '\0');
        if (!file.read_at(position - n, block)) return false;
        feeds += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
        position -= n;
        blocks.push_back(std::move(block));
    }
    std::string text;
    text.reserve(size - position);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) text += *it;

    const std::size_t last_feed = text.rfind('\n');
    const std::size_t complete_end = last_feed == std::string::npos ? 0 : last_feed + 1;
    std::size_t begin = 0;
    std::size_t seen = 0;
    for (std::size_t i = complete_end; i > 0; --i) {
        if (text[i - 1] == '\n' && ++seen == count_ + 1) {
            begin = i;
            break;
        }
    }
    const struct stat& info = file.info();
    device_ = info.st_dev;
    inode_ = info.st_ino;
    start_ = position + begin;
    take_lines(std::string_view(text).substr(begin));
    kept_ = true;
    return true;
}

std::string AlertTail::render() const {
    std::string partial_json;
    std::optional<Line> partial;
    if (!partial_.empty()) partial = parse_line(partial_, false, partial_json);
    const std::size_t complete = std::min(lines_.size(), partial ? count_ - 1 : count_);
    // Lines that are not valid UTF-8 among those taken make the file unreadable as text.
    if (partial && !partial->valid_utf8) return std::string(kEmptyAnswer);
    // The oldest kept lines beyond those taken leave their items at the end out.
    const std::size_t left_out = lines_.size() - complete;
    std::size_t left_out_bytes = 0;
    std::size_t values = partial && partial->is_json ? 1 : 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (i < left_out) {
            left_out_bytes += line.item_size;
            continue;
        }
        if (!line.valid_utf8) return std::string(kEmptyAnswer);
        if (line.is_json) ++values;
    }
    // The items hold each value's text and a comma, newest first: the answer's array but
    // for the last comma.
    const std::string_view items(items_.data() + items_begin_, items_end_ - items_begin_ - left_out_bytes);
    std::string body;
    body.reserve(32 + partial_json.size() + 1 + items.size());
    body += R"({"alerts":[)";
    if (partial && partial->is_json) {
        body += partial_json;
        body += ',';
    }
    body += items;
    if (values > 0) body.pop_back();
    body += R"(],"count":)";
    body += fmt::format_int(values).c_str();
    body += '}';
    return body;
}

std::string AlertTail::answer(const std::string& path) {
    RegularFile file(path);
    if (!file.is_open()) {
        forget();
        return std::string(kEmptyAnswer);
    }
    if (!extend(file) && !rebuild(file)) {
        forget();
        return std::string(kEmptyAnswer);
    }
    std::string body = render();
    const std::size_t held = kept_bytes_ + partial_.size() + (items_end_ - items_begin_);
    if (held > kKeptBytes) forget();
    return body;
}

}  // namespace zelto::ipc
