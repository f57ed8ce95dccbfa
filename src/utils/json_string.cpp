#include "utils/json_string.h"

#include <nlohmann/json.hpp>

#include "utils/utf8.h"

namespace zelto::utils {

void append_json_string(std::string& out, std::string_view text) {
    if (!is_ascii(text)) {
        // Bytes above 0x7F go through the JSON library itself, which also decides what is
        // ill-formed and how it is replaced: the text stays the library's to the byte.
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
                    out.push_back(kDigits[static_cast<unsigned char>(c) & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace zelto::utils
