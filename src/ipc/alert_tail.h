// The /api/alerts answer, built from the newest lines of the alert log so that each build
// reads and parses only the lines added since the one before. It keeps the newest complete
// lines of its last build: their bytes and the compact JSON text of each (or that it is no
// JSON). A later build reuses them only when the file still holds exactly those bytes at the
// same place, checked byte for byte (the same file, the line before them still ending
// there): then it parses the lines after them alone and copies the kept texts as they are.
// Anything else (another file, a shorter one, changed bytes) builds the answer afresh. The
// answer is always the one a fresh read of the same bytes gives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::ipc {

class RegularFile;

class AlertTail {
public:
    /// Keeps at most `lines` lines, the number of newest lines an answer looks at.
    explicit AlertTail(std::size_t lines);

    /// The compact JSON answer `{"alerts":[...],"count":N}` for the file at `path` as it
    /// is now. Builds of one AlertTail must not run at the same time.
    std::string answer(const std::string& path);

    /// Kept lines and their texts take at most this many bytes; beyond it nothing is kept.
    static constexpr std::size_t kKeptBytes = 8u << 20;
    /// The read buffer is kept from one build to the next up to this size.
    static constexpr std::size_t kKeptReadBufferBytes = 256u << 10;

private:
    /// One complete line (its line feed included) and what it gives.
    struct Line {
        std::string raw;
        bool valid_utf8 = false;
        /// Whether the line is one JSON value.
        bool is_json = false;
        /// Bytes of its item (its compact JSON text and a comma); none when it is no value.
        std::size_t item_size = 0;
    };

    /// What `raw` gives; `json` gets its compact JSON text when it is one JSON value.
    static Line parse_line(std::string raw, bool complete, std::string& json);
    /// Puts the compact text of the newest line before the items.
    void place_item(std::string_view json);
    /// Forgets the oldest kept line and its item.
    void drop_oldest();
    bool extend(const RegularFile& file);
    bool rebuild(const RegularFile& file);
    void take_lines(std::string_view text);
    std::string render() const;
    void forget();

    std::size_t count_;
    bool kept_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    /// File offset of the oldest kept line.
    std::uint64_t start_ = 0;
    /// Bytes of the kept lines together.
    std::size_t kept_bytes_ = 0;
    /// The kept complete lines, oldest first.
    std::deque<Line> lines_;
    /// Text after the last line feed (a line still being written, or one without an end).
    std::string partial_;
    /// What the last extend() read: the kept lines and the ones after them.
    std::string read_buffer_;
    /// The answer's values, kept from build to build: items_[items_begin_, items_end_)
    /// holds the compact JSON text of each kept line that is a JSON value, newest first,
    /// each followed by a comma, so that an answer copies them in one piece. A new line's
    /// item goes before them, into the room left there; the oldest line's leaves the end.
    std::string items_;
    std::size_t items_begin_ = 0;
    std::size_t items_end_ = 0;
};

}  // namespace zelto::ipc
