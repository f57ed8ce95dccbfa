/*
 * Reads the kernel's list of mounts as pairs of id and mount point and reports how it differs from
 * the previous reading. One descriptor stays open for the life of the table: open() stores a first
 * reading in mounts_, and each later changes() rereads the text, compares it both ways with
 * mounts_ and then makes it the one to compare with next. A failed reading leaves mounts_ as it
 * was, so the next that succeeds still reports what differs from the last good one.
 */
#include "platform/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zelto::platform {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

// The mount point's field escapes space, tab, newline and backslash as three octal digits.
std::string unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three characters after the backslash; a shorter tail is copied as it
        // stands. For \040 the octal digits give 32, a space, and i moves past them, while \777
        // would be 511, more than a byte, and stays literal.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            int value = 0;
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
            if (parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size() && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::string>> parse_mountinfo_line(std::string_view line) {
    // Fields: mount id, parent id, major:minor, root, mount point, then options.
    std::string_view fields[5];
    std::size_t at = 0;
    for (auto& field : fields) {
        while (at < line.size() && line[at] == ' ') ++at;
        // min turns the npos of a field with no space after it into the line's end. end equals at
        // only when the line has run out of fields.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end == at) return std::nullopt;
        field = line.substr(at, end - at);
        at = end;
    }
    std::uint64_t id = 0;
    const auto parsed = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id);
    if (parsed.ec != std::errc() || parsed.ptr != fields[0].data() + fields[0].size()) return std::nullopt;
    return std::make_pair(id, unescaped(fields[4]));
}

Result<MountTable> MountTable::open() {
    utils::FileDescriptor fd(::open(kMountInfo, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return make_error(std::strerror(errno));
    MountTable table(std::move(fd));
    auto mounts = table.read_table();
    if (!mounts) return make_error(std::strerror(errno));
    for (auto& [id, path] : *mounts) table.mounts_.emplace(id, std::move(path));
    return table;
}

std::optional<std::vector<std::pair<std::uint64_t, std::string>>> MountTable::read_table() const {
    // The previous reading left the descriptor at the end of the file; without the seek the next
    // one would find no lines.
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return std::nullopt;
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::pair<std::uint64_t, std::string>> mounts;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (auto mount = parse_mountinfo_line(std::string_view(text).substr(start, end - start))) {
            mounts.push_back(std::move(*mount));
        }
        // A last line without a newline puts start at size + 1, which ends the loop.
        start = end + 1;
    }
    return mounts;
}

std::vector<MountChange> MountTable::changes() {
    auto now = read_table();
    if (!now) return {};
    std::unordered_map<std::uint64_t, std::string> current;
    std::vector<MountChange> appeared;
    for (auto& [id, path] : *now) {
        const auto known = mounts_.find(id);
        // A mount moved elsewhere keeps its id: it went away here and appeared there.
        if (known == mounts_.end() || known->second != path) appeared.push_back(MountChange{path, true});
        // The path may be moved only here, after the comparison and the copy into appeared have
        // used it.
        current.emplace(id, std::move(path));
    }
    // Departures go first: a mount moved from /a to /b gives /a as gone, then /b as present.
    std::vector<MountChange> found;
    for (const auto& [id, path] : mounts_) {
        const auto still = current.find(id);
        if (still == current.end() || still->second != path) found.push_back(MountChange{path, false});
    }
    for (auto& change : appeared) found.push_back(std::move(change));
    mounts_ = std::move(current);
    return found;
}

}  // namespace zelto::platform
