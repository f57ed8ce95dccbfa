#include "protection/log_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace zelto::protection {

namespace {

/// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
    const utils::Utf8Sequence sequence = utils::read_utf8_sequence(text);
    return sequence.valid ? sequence.length : 0;
}

void append_control(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", c); break;
    }
}

}  // namespace

std::string loggable(std::string_view text, std::size_t limit) {
    const bool cut = text.size() > limit;
    const std::string_view shown = cut ? text.substr(0, limit) : text;
    std::string out;
    out.reserve(shown.size() + (cut ? 3 : 0));
    std::size_t i = 0;
    while (i < shown.size()) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7F) {
            append_control(out, c);
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(shown.substr(i));
        if (length == 0) {
            // A sequence that the cut split is not the sender's fault: drop it quietly.
            if (cut && utf8_sequence_length(text.substr(i)) > shown.size() - i) break;
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(shown[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(shown[i + 1]));  // C1 control
        } else {
            out.append(shown.substr(i, length));
        }
        i += length;
    }
    if (cut) out += "...";
    return out;
}

}  // namespace zelto::protection
