#include "grpc/log_text.h"

#include <fmt/format.h>

#include "utils/utf8.h"

namespace zelto::grpc::client {
namespace {

/// Length of the UTF-8 sequence that starts with `lead` (the text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

std::string escape(std::string_view raw, std::size_t max_bytes, bool quote) {
    const std::string text = utils::replace_invalid_utf8(raw);
    std::string out;
    if (quote) out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        if (i >= max_bytes) {
            out += "…";
            break;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequence_length(lead);
        if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // C1 control characters (U+0080 to U+009F) steer terminals too.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
        } else if (length > 1) {
            out.append(text, i, length);
        } else if (lead == '\n') {
            out += "\\n";
        } else if (lead == '\r') {
            out += "\\r";
        } else if (lead == '\t') {
            out += "\\t";
        } else if (lead == 0) {
            out += "\\0";
        } else if (lead < 0x20 || lead == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", lead);
        } else if (quote && (lead == '"' || lead == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(lead));
        } else {
            out.push_back(static_cast<char>(lead));
        }
        i += length;
    }
    if (quote) out.push_back('"');
    return out;
}

}  // namespace

std::string printable(std::string_view text, std::size_t max_bytes) { return escape(text, max_bytes, false); }

std::string quoted(std::string_view text, std::size_t max_bytes) { return escape(text, max_bytes, true); }

}  // namespace zelto::grpc::client
