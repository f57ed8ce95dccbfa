#include "utils/log_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace zelto::utils {
namespace {

/// Characters outside ASCII that end a line in some readers or reorder what a reader sees.
bool is_steering_character(char32_t c) {
    return (c >= 0x80 && c <= 0x9F)         // C1 controls (CSI, NEL, ...)
           || c == 0x2028 || c == 0x2029    // line and paragraph separators
           || (c >= 0x202A && c <= 0x202E)  // bidirectional embeddings and overrides
           || (c >= 0x2066 && c <= 0x2069)  // bidirectional isolates
           || c == 0x061C || c == 0x200E || c == 0x200F;  // bidirectional marks
}

void append_byte_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", c); break;
    }
}

std::string escape(std::string_view text, std::size_t limit, bool quote) {
    const bool cut = text.size() > limit;
    const std::string_view shown = cut ? text.substr(0, limit) : text;
    std::string out;
    out.reserve(shown.size() + (quote ? 2 : 0) + (cut ? 3 : 0));
    if (quote) out.push_back('"');
    std::size_t i = 0;
    while (i < shown.size()) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7F) {
            append_byte_escape(out, c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (quote && (c == '"' || c == '\\')) out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const Utf8Sequence sequence = read_utf8_sequence(shown.substr(i));
        if (!sequence.valid) {
            // A character that the cut split is not the sender's fault: leave it out quietly.
            if (cut) {
                const Utf8Sequence whole = read_utf8_sequence(text.substr(i));
                if (whole.valid && i + whole.length > shown.size()) break;
            }
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (is_steering_character(sequence.code_point)) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(sequence.code_point));
        } else {
            out.append(shown.substr(i, sequence.length));
        }
        i += sequence.length;
    }
    if (cut) out += "...";
    if (quote) out.push_back('"');
    return out;
}

}  // namespace

std::string log_text(std::string_view text, std::size_t limit) { return escape(text, limit, false); }

std::string json_text_for_lines(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Outside strings JSON text is ASCII, so every such character sits inside a string,
        // where "\uNNNN" stands for it (all of them lie in the Basic Multilingual Plane).
        const Utf8Sequence sequence = read_utf8_sequence(json.substr(i));
        if (sequence.valid && is_steering_character(sequence.code_point)) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(sequence.code_point));
        } else {
            out.append(json.substr(i, sequence.length));
        }
        i += sequence.length;
    }
    return out;
}

std::string quoted_log_text(std::string_view text, std::size_t limit) { return escape(text, limit, true); }

}  // namespace zelto::utils
