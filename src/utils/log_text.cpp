#include "utils/log_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace zelto::utils {
namespace {

/// What the text to escape already is.
enum class Form {
    plain,   // any bytes, shown as they are
    quoted,  // any bytes, shown in double quotes
    json,    // JSON text: only the steering characters inside its strings are written as escapes
};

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

/// The one escaping loop of the family. JSON text is taken whole; outside JSON strings it is
/// ASCII, so every character beyond ASCII sits inside a string, where "\uNNNN" stands for it
/// (all the steering characters lie in the Basic Multilingual Plane).
void append_escaped(std::string& out, std::string_view text, std::size_t limit, Form form) {
    const bool cut = form != Form::json && text.size() > limit;
    const std::string_view shown = cut ? text.substr(0, limit) : text;
    const bool quote = form == Form::quoted;
    if (quote) out.push_back('"');
    std::size_t i = 0;
    while (i < shown.size()) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x80) {
            if (form != Form::json && (c < 0x20 || c == 0x7F)) {
                append_byte_escape(out, c);
            } else {
                if (quote && (c == '"' || c == '\\')) out.push_back('\\');
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const Utf8Sequence sequence = read_utf8_sequence(shown.substr(i));
        if (!sequence.valid) {
            if (form == Form::json) {
                out.append(shown.substr(i, sequence.length));
                i += sequence.length;
                continue;
            }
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
}

std::string escaped(std::string_view text, std::size_t limit, Form form) {
    std::string out;
    out.reserve(text.size() + 5);
    append_escaped(out, text, limit, form);
    return out;
}

}  // namespace

std::string log_text(std::string_view text, std::size_t limit) { return escaped(text, limit, Form::plain); }

std::string quoted_log_text(std::string_view text, std::size_t limit) { return escaped(text, limit, Form::quoted); }

std::string quoted_list_text(const std::vector<std::string>& texts, std::size_t limit) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        append_escaped(out, texts[i], limit, Form::quoted);
    }
    out += "]";
    return out;
}

std::string json_text_for_lines(std::string_view json) { return escaped(json, json.size(), Form::json); }

}  // namespace zelto::utils
