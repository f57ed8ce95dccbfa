/*
 * Splits text into views of the caller's bytes, which must outlive the returned fields.
 */
#include "telemetry/text.h"

namespace zelto::telemetry {

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    bool in_field = false;
    // One code point, or one ill-formed run (never a space), at a time.
    for (std::size_t at = 0; at < text.size();) {
        const utils::Utf8Sequence sequence = utils::read_utf8_sequence(text.substr(at));
        const bool space = sequence.valid && is_unicode_space(sequence.code_point);
        if (space) {
            if (in_field) fields.push_back(text.substr(start, at - start));
            in_field = false;
        } else if (!in_field) {
            in_field = true;
            start = at;
        }
        at += sequence.length;
    }
    // A field that reaches the end has no space after it to close it: of "a b", the loop adds "a"
    // and this line "b".
    if (in_field) fields.push_back(text.substr(start));
    return fields;
}

}  // namespace zelto::telemetry
