#include "ipc/json_value.h"

#include <exception>
#include <optional>

#include "utils/log_text.h"

namespace zelto::ipc {
namespace {

using Json = nlohmann::json;

/// Builds the value like the library's own DOM builder, refusing to go too deep.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& result, std::size_t max_depth) : dom_(result, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(Json::string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        failed_ = true;
        return dom_.parse_error(position, token, e);
    }

    bool failed() const { return failed_ || dom_.is_errored(); }

private:
    bool enter() {
        if (++depth_ > max_depth_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<nlohmann::json> parse_json_value(std::string_view text, std::size_t max_depth) {
    // The library skips a leading byte-order mark by itself; it is not JSON white space.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    Json result;
    DepthLimitedBuilder builder(result, max_depth);
    try {
        const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
        if (!ok || builder.failed()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return result;
}

namespace {

/// Walks text that must be in compact_json()'s own form; any doubt ends the walk with false.
class CompactForm {
public:
    CompactForm(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    bool whole() { return value() && at_ == text_.size(); }

private:
    bool value() {
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return container('}', true);
            case '[': return container(']', false);
            case '"': return string().has_value();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return integer();
        }
    }

    bool word(std::string_view literal) {
        if (text_.substr(at_, literal.size()) != literal) return false;
        at_ += literal.size();
        return true;
    }

    /// An integer as the writer prints one: no leading zero, no minus zero, and few enough
    /// digits to stay in range. Fractions and exponents are left to the parser (the writer
    /// may print a parsed number differently).
    bool integer() {
        const std::size_t begin = at_;
        if (text_[at_] == '-') ++at_;
        const std::size_t digits = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const std::size_t count = at_ - digits;
        if (count == 0 || count > 18) return false;
        if (text_[digits] == '0' && (count > 1 || digits > begin)) return false;
        return at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
    }

    /// A string whose bytes the writer gives back as they are: printable ASCII, with only
    /// the escapes the writer itself uses for quote, backslash and the named controls. Gives
    /// the text between the quotes, and whether any escape was in it.
    struct Text {
        std::string_view raw;
        bool escaped = false;
    };
    std::optional<Text> string() {
        ++at_;  // the opening quote
        const std::size_t begin = at_;
        bool escaped = false;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                const Text found{text_.substr(begin, at_ - begin), escaped};
                ++at_;
                return found;
            }
            if (c < 0x20 || c >= 0x7F) return std::nullopt;
            if (c == '\\') {
                if (at_ + 1 >= text_.size()) return std::nullopt;
                switch (text_[at_ + 1]) {
                    case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
                    default: return std::nullopt;
                }
                escaped = true;
                at_ += 2;
                continue;
            }
            ++at_;
        }
        return std::nullopt;
    }

    bool enter() { return ++depth_ <= max_depth_; }

    /// An object's key and its colon. Members come in strictly ascending order of their keys,
    /// as the writer's sorted map puts them (which also rules out a key given twice); a key
    /// with an escape is left to the parser, as its order is that of the unescaped text.
    bool key(std::optional<std::string_view>& previous) {
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        const std::optional<Text> name = string();
        if (!name || name->escaped) return false;
        if (previous && !(*previous < name->raw)) return false;
        previous = name->raw;
        if (at_ >= text_.size() || text_[at_] != ':') return false;
        ++at_;
        return true;
    }

    /// An object (`keyed`) or an array, ending at `close`.
    bool container(char close, bool keyed) {
        if (!enter()) return false;
        ++at_;
        std::optional<std::string_view> previous;
        if (at_ < text_.size() && text_[at_] == close) {
            ++at_;
            --depth_;
            return true;
        }
        for (;;) {
            if (keyed && !key(previous)) return false;
            if (!value()) return false;
            if (at_ >= text_.size()) return false;
            if (text_[at_] == close) break;
            if (text_[at_] != ',') return false;
            ++at_;
        }
        ++at_;
        --depth_;
        return true;
    }

    std::string_view text_;
    std::size_t max_depth_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

bool is_compact_json(std::string_view text, std::size_t max_depth) { return CompactForm(text, max_depth).whole(); }

std::string compact_json(const nlohmann::json& value) {
    return utils::json_text_for_lines(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zelto::ipc
